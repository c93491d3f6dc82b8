#pragma once

// What a layer changed, as a list of Change records, and the layer tar of
// such a list.
//
// A change list comes from one of three sources: the walk of a layer's own
// directory against the directories of the layers below it, with the aufs
// naming rules (Changes) or the overlay ones (OverlayChanges), or the direct
// comparison of two complete trees (ChangesDirs).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/idtools/idtools.h"

namespace storage::pkg::archive {

// The kind of one change; the values are part of the system's records.
enum class ChangeType : int {
  ChangeModify = 0,
  ChangeAdd = 1,
  ChangeDelete = 2,
};
using enum ChangeType;

// "C", "A" or "D"; any other value gives the empty text.
std::string String(ChangeType kind);

struct Change {
  std::string Path;  // inside the layer, always beginning with "/"
  ChangeType Kind = ChangeModify;

  friend bool operator==(const Change&, const Change&) = default;
};

// The kind's letter, a blank and the path: "A /etc/hosts".
std::string String(const Change& change);

// The order of a list by Path, comparing bytes, ascending.
struct ChangesByPath {
  bool operator()(const Change& a, const Change& b) const { return a.Path < b.Path; }
};
void SortChangesByPath(std::vector<Change>& changes);

// Walks the read-write directory `rw` of an aufs layer against the
// directories of the layers below it (`layers`, searched in order). Entries
// named ".wh." + name are deletions of name; top-level aufs metadata entries
// ("/.wh..wh.*") are not recorded. A directory that exists below with the
// same size, mode and modification time is not recorded by itself; an added
// or deleted entry records its parent as modified first. A read-write
// directory that does not exist gives an empty list.
base::Result<std::vector<Change>> Changes(const std::vector<std::string>& layers,
                                          const std::string& rw);

// The same walk over an overlay upper directory: a 0/0 character device is
// the deletion of its own path, and a directory whose "trusted.overlay.opaque"
// attribute is "y" is reported as deleted, followed by its contents.
base::Result<std::vector<Change>> OverlayChanges(const std::vector<std::string>& layers,
                                                 const std::string& upper);

// Compares the complete tree `new_dir` with `old_dir` and returns the changes
// that turn the old tree into the new one. Each directory comes ahead of its
// contents; the order among siblings is not fixed. An empty `old_dir` stands
// for an empty tree. Errors reading either tree end the comparison.
base::Result<std::vector<Change>> ChangesDirs(const std::string& new_dir,
                                              const std::string& old_dir);

// The bytes that the added and modified non-directories of `changes` take in
// `dir`, counting a multiply-linked inode once. Entries that cannot be
// examined are logged and left out.
int64_t ChangesSize(const std::string& dir, const std::vector<Change>& changes);

// A layer tar of `changes` of the tree `dir`: each added or modified path as
// its entries (owners mapped back through the two lists), each deletion as
// an aufs whiteout ".wh." + name (so the deletion of "/d/.wh..opq" becomes
// the opaque marker "d/.wh..wh..opq"), in path order. A task owned by the
// returned stream writes it; closing the stream early stops the task and
// waits for it. Nothing that goes wrong while writing reaches the reader:
// files that vanish or cannot be read are logged and left out.
base::Result<std::unique_ptr<base::io::ReadCloser>> ExportChanges(const std::string& dir,
                                                                  std::vector<Change> changes,
                                                                  idtools::IDMapList uid_maps,
                                                                  idtools::IDMapList gid_maps);

}  // namespace storage::pkg::archive
