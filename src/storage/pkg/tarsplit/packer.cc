/*
 * Numbers entries and writes them as JSON lines, or splits such text back into entries, while each
 * side keeps its own set of cleaned file names to refuse repeats.
 */
#include "storage/pkg/tarsplit/packer.h"

#include <vector>

namespace storage::pkg::tarsplit {
namespace {

// Enters a file entry's cleaned name into `seen`; false when it was there.
bool FirstSight(std::unordered_set<std::string>& seen, const Entry& e) {
  if (e.type != EntryType::kFile) return true;
  return seen.insert(CleanPath(e.GetName())).second;
}

}  // namespace

base::Result<int64_t> JsonPacker::AddEntry(Entry e) {
  if (!FirstSight(seen_, e)) return base::Error::From(ErrDuplicatePath);
  e.position = pos_;
  line_.clear();
  AppendEntryJson(line_, e);
  line_ += '\n';
  TRY(w_.Write(line_));
  // Reached only after a successful write, so a failed one uses up no position.
  return pos_++;
}

base::Result<std::optional<Entry>> JsonUnpacker::Next() {
  while (!rest_.empty()) {
    size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    // Moves on before decoding, so a call after a bad line starts at the next one. A last line
    // without a newline leaves nothing.
    rest_ = nl == std::string_view::npos ? std::string_view{} : rest_.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    Entry e = TRY(DecodeEntry(line));
    if (!FirstSight(seen_, e)) return base::Error::From(ErrDuplicatePath);
    return std::optional<Entry>(std::move(e));
  }
  return std::optional<Entry>();
}

}  // namespace storage::pkg::tarsplit
