#pragma once

// The calling process's mount table, and mounting with option strings.
// Nothing is kept between calls: every operation reads the table afresh or
// issues system calls, so an answer reflects the moment of the call.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace storage::pkg::mount {

// One line of the mount table ("/proc/self/mountinfo"). Root, Mountpoint,
// Fstype and Source are unescaped: the kernel writes a space as \040 (also
// \011 tab, \012 newline, \134 backslash).
struct Info {
  int64_t ID = 0;
  int64_t Parent = 0;
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Root;
  std::string Mountpoint;
  std::string Opts;
  // The first optional field ("shared:1", "master:2"); empty when none.
  std::string Optional;
  std::string Fstype;
  std::string Source;
  // The super-block options: every field after the source, joined with
  // single spaces.
  std::string VfsOpts;
};

// The mount table, in table order.
base::Result<std::vector<Info>> GetMounts();

// Whether the directory that `path` names (symbolic links resolved) is a
// mount point. Fails when the path is missing or not a directory.
base::Result<bool> Mounted(const std::string& path);

// Mounts `device` on `target` unless `target` is a mount point already (a
// "remount" is always done). `options` is a comma-separated list of mount
// option words ("ro", "bind", "private", ...) and file-system data.
base::Result<> Mount(const std::string& device, const std::string& target,
                     const std::string& type, const std::string& options);

// Mounts without looking at the table first. With the device empty or
// "none", or a remount, and no file-system data, only the propagation change
// and the read-only remount of a bind mount are issued, if asked for.
base::Result<> ForceMount(const std::string& device, const std::string& target,
                          const std::string& type, const std::string& options);

// Unmounts `target` if it is a mount point; otherwise does nothing.
base::Result<> Unmount(const std::string& target);

// Unmounts `target`, trying up to ten times 100 ms apart; after ten failures
// (about a second) returns the last try's error.
base::Result<> ForceUnmount(const std::string& target);

// Makes `path` a private (or recursively private) mount point, bind-mounting
// the directory onto itself first when it is not a mount point. A bind mount
// made here stays when the propagation change fails.
base::Result<> MakePrivate(const std::string& path);
base::Result<> MakeRPrivate(const std::string& path);

namespace internal {

// Mount flags and file-system data of an option string. Empty pieces and
// unknown words ("defaults" too) go to the data, in order.
std::pair<uint64_t, std::string> ParseOptions(const std::string& options);

// Parses mountinfo lines; lines longer than 64 KiB are refused.
base::Result<std::vector<Info>> ParseInfoFile(base::io::Reader& r);

// Undoes the kernel's octal escapes (\ooo) in a mountinfo field.
std::string Unescape(std::string_view field);

}  // namespace internal

}  // namespace storage::pkg::mount
