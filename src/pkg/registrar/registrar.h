#pragma once

// Unique names for keys, in memory only. A key (a container or pod sandbox
// ID) may hold several names; a name belongs to at most one key at a time.
// Every operation takes the registrar's one lock and nothing else, so it is
// always the innermost lock.

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace pkg::registrar {

inline constexpr base::Sentinel ErrNameReserved{"name is reserved"};
inline constexpr base::Sentinel ErrNameNotReserved{"name is not reserved"};
inline constexpr base::Sentinel ErrKeyNotExist{"provided key does not exist"};

class Registrar {
 public:
  Registrar() = default;
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Reserves `name` for `key` (note: name first). Reserving a name again for
  // the key that holds it succeeds and changes nothing; a name held by
  // another key fails with ErrNameReserved.
  base::Result<> Reserve(const std::string& name, const std::string& key);
  // Gives `name` up; nothing when it is not reserved. A key left without
  // names is forgotten.
  void Release(const std::string& name);
  // Gives up every name of `key` and forgets it; nothing when unknown.
  void Delete(const std::string& key);
  // The names of `key` in reservation order, or ErrKeyNotExist.
  base::Result<std::vector<std::string>> GetNames(const std::string& key) const;
  // The key that holds `name`, or ErrNameNotReserved.
  base::Result<std::string> Get(const std::string& name) const;
  // A copy of every key with its names.
  std::map<std::string, std::vector<std::string>> GetAll() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> idx_;  // key -> names
  std::unordered_map<std::string, std::string> names_;            // name -> key
};

}  // namespace pkg::registrar
