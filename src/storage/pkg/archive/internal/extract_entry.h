#pragma once

// Making one file-system object from one tar header, shared by plain
// extraction and layer application. Objects are made through a directory
// descriptor and a single name, so that nothing is ever reached through a
// symbolic link out of the extraction directory.

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/archive/internal/root_dir.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/tar/tar.h"

namespace storage::pkg::archive::internal {

// Where an entry goes: `name` in the directory `dirfd`; an empty name means
// `dirfd` itself, an O_RDONLY descriptor of the extraction directory (only
// directory entries go there). `path` is the full path, for messages.
struct Target {
  int dirfd;
  std::string name;
  std::string path;
};

// Options of CreateTarFile.
struct CreateOptions {
  bool lchown = true;
  std::optional<idtools::IDPair> chown_opts;
  bool in_userns = false;
};

// Makes the object of `hdr` at `target`, then applies owner, extended
// attributes, mode and times. Hard-link targets and symbolic-link names are
// checked against `extraction`; hard-link targets are resolved inside it.
// `content` is read for regular files through `buf`. For a sparse file
// (hdr.sparse), `content` holds only the stored data of its regions (a tar
// reader that does not expand sparse files), which are written at their
// offsets; the rest of the file's size stays holes.
base::Result<> CreateTarFile(const RootDir& extraction, const Target& target,
                             const tar::Header& hdr, base::io::Reader& content, std::span<char> buf,
                             const CreateOptions& opts);

// CreateTarFile of a regular, not sparse file in two steps, so that the
// content can be written elsewhere once the file exists: the file created
// at `target` and open for writing, then its whole `content` written and
// the steps after it (owner, extended attributes, mode, times, close).
// `target` needs only its path in the second step.
base::Result<base::Fd> CreateRegularFile(const Target& target, const tar::Header& hdr);
base::Result<> CompleteRegularFile(const Target& target, const tar::Header& hdr, base::Fd fd,
                                   std::string_view content, const CreateOptions& opts);

// CreateTarFile of a symbolic link, its target checked against the
// extraction directory's path `extraction`.
base::Result<> CreateSymlink(std::string_view extraction, const Target& target,
                             const tar::Header& hdr, const CreateOptions& opts);

// Replaces the header's owner and group by their host IDs.
base::Result<> RemapIDs(const idtools::IDMappings& mappings, tar::Header& hdr);

// Sets the access and modification times of a directory entry's object from
// its header, the access time as the header has it (none is the epoch),
// both clamped as Chtimes does. A final symbolic link is not followed.
base::Result<> SetDirectoryTimes(int dirfd, const std::string& name, const tar::Header& hdr);

// Sets an extended attribute on `name` in `dirfd` without following a final
// symbolic link.
base::Result<> SetXattrAt(int dirfd, const std::string& name, const std::string& key,
                          std::string_view value);

// Makes SetXattrAt name the file through /proc, as on kernels without
// setxattrat (true), or use setxattrat where the kernel has it (false).
void ForceProcXattrForTesting(bool on);

// Whether this process runs in a user namespace: the first line of
// "/proc/self/uid_map" is readable and is not the identity map 0 0
// 4294967295. Read once and remembered, so that a confined child that asked
// before giving up /proc keeps the answer.
bool RunningInUserNS();

}  // namespace storage::pkg::archive::internal
