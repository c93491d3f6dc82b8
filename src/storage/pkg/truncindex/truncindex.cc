#include "storage/pkg/truncindex/truncindex.h"

#include <mutex>

#include <fmt/format.h>

namespace storage::pkg::truncindex {

std::string ErrAmbiguousPrefix::Error() const {
  return fmt::format("Multiple IDs found with provided prefix: {}", prefix);
}

std::unique_ptr<TruncIndex> NewTruncIndex(const std::vector<std::string>& ids) {
  auto idx = std::make_unique<TruncIndex>();
  for (const std::string& id : ids) (void)idx->Add(id);
  return idx;
}

base::Result<> TruncIndex::Add(std::string_view id) {
  std::unique_lock lock(mu_);
  if (id.find(' ') != std::string_view::npos) return base::Error::From(ErrBlankInID);
  if (id.empty()) return base::Error::From(ErrPrefixEmpty);
  if (!ids_.emplace(id).second) return base::Error::Format("id already exists: '{}'", id);
  return base::Ok();
}

base::Result<> TruncIndex::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = ids_.find(id);
  if (id.empty() || it == ids_.end()) return base::Error::Format("no such id: '{}'", id);
  ids_.erase(it);
  return base::Ok();
}

base::Result<std::string> TruncIndex::Get(std::string_view prefix) const {
  if (prefix.empty()) return base::Error::From(ErrPrefixEmpty);
  std::shared_lock lock(mu_);
  auto it = ids_.lower_bound(prefix);
  if (it == ids_.end() || !it->starts_with(prefix)) return base::Error::From(ErrIDNotKnown);
  auto next = std::next(it);
  if (next != ids_.end() && next->starts_with(prefix)) {
    ErrAmbiguousPrefix detail{std::string(prefix)};
    std::string message = detail.Error();
    return base::Error::WithDetail(std::move(detail), std::move(message));
  }
  return *it;
}

void TruncIndex::Iterate(const std::function<void(const std::string&)>& handler) const {
  for (const std::string& id : ids_) handler(id);
}

}  // namespace storage::pkg::truncindex
