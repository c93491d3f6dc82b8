/*
 * Keeps two hash maps that mirror each other: one finds the key that holds a name, the other lists
 * a key's names in the order they were reserved. Both change under the same lock, so no caller
 * sees one updated without the other. The name map settles conflicts, and the lists let a whole
 * key be dropped without a scan of all names.
 */
#include "pkg/registrar/registrar.h"

#include <algorithm>

namespace pkg::registrar {

base::Result<> Registrar::Reserve(const std::string& name, const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = names_.find(name); it != names_.end()) {
    if (it->second == key) return base::Ok();
    return base::Error::From(ErrNameReserved);
  }
  idx_[key].push_back(name);
  names_.emplace(name, key);
  return base::Ok();
}

void Registrar::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return;
  auto list = idx_.find(it->second);
  if (list != idx_.end()) {
    auto& v = list->second;
    if (auto pos = std::find(v.begin(), v.end(), name); pos != v.end()) v.erase(pos);
    if (v.empty()) idx_.erase(list);
  }
  // Goes last because `it->second` was needed above to find the key's list.
  names_.erase(it);
}

void Registrar::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  auto list = idx_.find(key);
  if (list == idx_.end()) return;
  // The list supplies the names to erase, so it has to outlive this loop.
  for (const std::string& name : list->second) names_.erase(name);
  idx_.erase(list);
}

base::Result<std::vector<std::string>> Registrar::GetNames(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto list = idx_.find(key);
  if (list == idx_.end()) return base::Error::From(ErrKeyNotExist);
  return list->second;
}

base::Result<std::string> Registrar::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return base::Error::From(ErrNameNotReserved);
  return it->second;
}

std::map<std::string, std::vector<std::string>> Registrar::GetAll() const {
  std::map<std::string, std::vector<std::string>> all;
  std::lock_guard lock(mu_);
  for (const auto& [key, names] : idx_) all.emplace(key, names);
  return all;
}

}  // namespace pkg::registrar
