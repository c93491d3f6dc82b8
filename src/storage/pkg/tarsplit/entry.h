#pragma once

// The entries of a tar stream's header record: one JSON object per line, in
// stream order. Segment entries carry raw bytes of the stream (headers,
// padding, end-of-archive blocks, trailing bytes); file entries stand for
// one member's content and carry only its size and CRC-64, so that the
// content can be taken from the extracted tree when the stream is rebuilt.
//
// Keys, in the order written: "type", "name" (omitted when empty),
// "name_raw" (base64, omitted when empty), "size" (omitted when 0),
// "sparse" (omitted when empty), "payload" (base64, or null), "position".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/pkg/tar/tar.h"

namespace storage::pkg::tarsplit {

enum class EntryType : int {
  kFile = 1,     // a member's content, taken from a file on rebuild
  kSegment = 2,  // raw bytes of the stream, kept as they were
};

struct Entry {
  EntryType type = EntryType::kSegment;
  // File entries: the member's name when it is valid UTF-8, else empty and
  // the bytes are in name_raw.
  std::string name;
  std::string name_raw;
  // File entries: the content size, as the member stores it.
  int64_t size = 0;
  // File entries of a file with holes (a PAX sparse member): the regions of
  // the file that hold data, in order, as [offset, length] pairs. The
  // member stores only their data (`size` bytes in all), which a rebuild
  // reads from those ranges of the extracted file; the member's sparse map
  // itself is raw bytes of a segment. Empty for every other entry.
  std::vector<tar::SparseEntry> sparse;
  // Segments: the raw bytes (an empty segment has an empty payload). File
  // entries: the 8 big-endian bytes of the CRC-64, absent without content.
  std::optional<std::string> payload;
  // The entry's index in its record, from 0.
  int64_t position = 0;

  // The member's name as bytes, whichever field holds it.
  const std::string& GetName() const { return name_raw.empty() ? name : name_raw; }
  // Stores a name in "name" when it is valid UTF-8, else in "name_raw".
  void SetName(std::string_view n);

  bool operator==(const Entry&) const = default;
};

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view s);

// Appends the entry's JSON object (without a line end) to `out`.
void AppendEntryJson(std::string& out, const Entry& e);

// Decodes one entry from its JSON object. Fails on text that is not a JSON
// object, on fields of the wrong JSON type, on bad base64, on an unknown
// type, and on sparse regions that are out of order, negative or do not
// add up to the size.
base::Result<Entry> DecodeEntry(std::string_view json);
// DecodeEntry through the general JSON reader alone (DecodeEntry reads the
// form it writes directly and gives the same entry or error).
base::Result<Entry> DecodeEntryGeneral(std::string_view json);

}  // namespace storage::pkg::tarsplit
