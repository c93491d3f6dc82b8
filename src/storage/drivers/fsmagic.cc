/*
 * Finds out which file system a path is on by calling statfs and comparing or naming the type
 * number. GetFSMagic asks about the parent directory and Mounted about the path itself, both
 * through StatfsType; FsName is a separate table lookup.
 */
#include "storage/drivers/fsmagic.h"

#include <sys/vfs.h>

#include <array>
#include <utility>

namespace storage::drivers {

namespace {

// The array size is written out, so a new entry needs it raised as well.
constexpr std::array<std::pair<FsMagic, const char*>, 19> kFsNames = {{
    {kFsMagicAufs, "aufs"},     {kFsMagicBtrfs, "btrfs"},
    {kFsMagicCramfs, "cramfs"}, {kFsMagicExtfs, "extfs"},
    {kFsMagicF2fs, "f2fs"},     {kFsMagicGPFS, "gpfs"},
    {kFsMagicJffs2Fs, "jffs2"}, {kFsMagicJfs, "jfs"},
    {kFsMagicNfsFs, "nfs"},     {kFsMagicOverlay, "overlay"},
    {kFsMagicRAMFs, "ramfs"},   {kFsMagicReiserFs, "reiserfs"},
    {kFsMagicSmbFs, "smb"},     {kFsMagicSquashFs, "squashfs"},
    {kFsMagicTmpFs, "tmpfs"},   {kFsMagicUnsupported, "unsupported"},
    {kFsMagicVxFS, "vxfs"},     {kFsMagicXfs, "xfs"},
    {kFsMagicZfs, "zfs"},
}};

base::Result<FsMagic> StatfsType(const std::string& path) {
  struct statfs buf;
  if (::statfs(path.c_str(), &buf) != 0) return base::Error::FromErrno("statfs " + path);
  // The cast keeps the low 32 bits, so a type with the top bit set, such as 0x9123683E, still
  // equals its constant where f_type is a signed 32-bit field.
  return static_cast<FsMagic>(buf.f_type);
}

// The path with its last element removed, as a directory name.
std::string ParentDir(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives "/a" and not "/a/b". A bare "home" gives "." and
  // "/home" gives "/".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::optional<std::string> FsName(FsMagic magic) {
  for (const auto& [m, name] : kFsNames) {
    if (m == magic) return name;
  }
  return std::nullopt;
}

base::Result<FsMagic> GetFSMagic(const std::string& path) { return StatfsType(ParentDir(path)); }

base::Result<bool> Mounted(FsMagic magic, const std::string& path) {
  FsMagic got = TRY(StatfsType(path));
  return got == magic;
}

}  // namespace storage::drivers
