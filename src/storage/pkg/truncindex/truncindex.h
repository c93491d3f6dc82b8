#pragma once

// The ID-prefix index of one catalogue: a caller may name a record by any
// unambiguous leading part of its full identifier.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace storage::pkg::truncindex {

inline constexpr base::Sentinel ErrPrefixEmpty{"Prefix can't be empty"};
inline constexpr base::Sentinel ErrBlankInID{"illegal character: ' '"};
inline constexpr base::Sentinel ErrIDNotKnown{"ID does not exist"};

// Detail of the error of a lookup whose prefix names more than one ID; find
// it with error.As<ErrAmbiguousPrefix>().
struct ErrAmbiguousPrefix {
  std::string prefix;
  // "Multiple IDs found with provided prefix: <prefix>"
  std::string Error() const;
};

class TruncIndex {
 public:
  TruncIndex();
  ~TruncIndex();
  TruncIndex(const TruncIndex&) = delete;
  TruncIndex& operator=(const TruncIndex&) = delete;

  // Adds a full identifier. Fails with ErrBlankInID when it holds a blank,
  // ErrPrefixEmpty when it is empty, and "id already exists: '<id>'" when it
  // is present already.
  base::Result<> Add(std::string_view id);
  // Removes a full identifier; "no such id: '<id>'" when it is absent.
  base::Result<> Delete(std::string_view id);
  // Returns the one stored identifier that begins with `prefix` (an equal one
  // included). Fails with ErrPrefixEmpty for an empty prefix, an
  // ErrAmbiguousPrefix detail when two or more match (so a full ID that
  // begins another stored ID is ambiguous too), else ErrIDNotKnown.
  base::Result<std::string> Get(std::string_view prefix) const;
  // Calls `handler` with every stored identifier. Takes no lock: the caller
  // must keep Add and Delete away meanwhile.
  void Iterate(const std::function<void(const std::string&)>& handler) const;

 private:
  struct Node;

  mutable std::shared_mutex mu_;
  // A radix trie of the identifiers. Each node knows how many identifiers
  // lie below it, so a lookup walks only along the prefix.
  std::unique_ptr<Node> root_;
};

// Returns an index of `ids`; identifiers that Add would refuse (blank,
// empty, repeated) are skipped without a report.
std::unique_ptr<TruncIndex> NewTruncIndex(const std::vector<std::string>& ids);

}  // namespace storage::pkg::truncindex
