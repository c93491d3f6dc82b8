#pragma once

// Writing and reading the entries of a header record, one JSON object per
// line. Both sides refuse a file entry whose name, after lexical cleaning,
// repeats an earlier one: a rebuild takes each member's content from the
// extracted tree by name, where a repeated path holds only the last copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/io.h"
#include "base/path.h"
#include "storage/pkg/tarsplit/entry.h"

namespace storage::pkg::tarsplit {

inline constexpr base::Sentinel ErrDuplicatePath{"duplicates of file paths not supported"};

// Takes the entries of one stream in order.
class Packer {
 public:
  Packer() = default;
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;
  virtual ~Packer() = default;
  // Records an entry and returns its position; the entry's own position is
  // replaced by the count so far. A repeated file name fails with
  // ErrDuplicatePath and records nothing.
  virtual base::Result<int64_t> AddEntry(Entry e) = 0;
};

// Gives back the entries of one stream in order.
class Unpacker {
 public:
  Unpacker() = default;
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  virtual ~Unpacker() = default;
  // The next entry, or nullopt at the end. A repeated file name fails with
  // ErrDuplicatePath.
  virtual base::Result<std::optional<Entry>> Next() = 0;
};

// Writes each entry as one JSON line to a writer it does not own.
class JsonPacker final : public Packer {
 public:
  explicit JsonPacker(base::io::Writer& w) : w_(w) {}
  base::Result<int64_t> AddEntry(Entry e) override;

 private:
  base::io::Writer& w_;
  int64_t pos_ = 0;
  std::unordered_set<std::string> seen_;
  std::string line_;
};

// Reads JSON lines from text that outlives it; blank lines are skipped.
class JsonUnpacker final : public Unpacker {
 public:
  explicit JsonUnpacker(std::string_view text) : rest_(text) {}
  base::Result<std::optional<Entry>> Next() override;

 private:
  std::string_view rest_;
  std::unordered_set<std::string> seen_;
};

using base::CleanPath;

}  // namespace storage::pkg::tarsplit
