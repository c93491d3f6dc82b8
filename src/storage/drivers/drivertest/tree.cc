/*
 * Gives tests one in-memory form of a file tree, made of Entry values, and moves it to and from
 * disk and tar. WriteTree and MakeTar turn a list of entries into a directory or an archive;
 * ReadTree and ReadTar turn those back into maps keyed by relative path, with names and link modes
 * brought to the same form so that the maps can be compared. The mount helpers read the process's
 * mount table to test for a mount point or to unmount what lies at or below a directory.
 */
#include "storage/drivers/drivertest/tree.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/fd.h"
#include "storage/pkg/tar/tar.h"

namespace storage::drivers::drivertest {

namespace {

// Turns "./a/b/" into "a/b" and "./" into an empty name, so that tar names match the relative keys
// Walk produces.
std::string Trim(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (name.starts_with("/")) name.erase(0, 1);
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// Goes depth first; `rel` is the path below root and is empty for root itself, which gets no
// entry. Because lstat does not follow links, a link to a parent directory cannot make the
// recursion endless.
base::Result<> Walk(const std::string& root, const std::string& rel,
                    std::map<std::string, Entry>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Error::FromErrno("opendir " + dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // The names were gathered and the directory closed first, so a deep tree does not hold one open
  // handle per level.
  for (const std::string& name : names) {
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + child_rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno("lstat " + path);
    Entry entry;
    entry.path = child_rel;
    entry.mode = static_cast<mode_t>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      entry.kind = Kind::kDir;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = Kind::kSymlink;
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
      if (n < 0) return base::Error::FromErrno("readlink " + path);
      // readlink writes no terminating NUL, so the length has to come from n.
      entry.content.assign(buf, n);
      // ReadTar sets the same fixed mode for links, so that trees from disk and from tar agree.
      entry.mode = 0777;
    } else if (S_ISCHR(st.st_mode)) {
      entry.kind = Kind::kCharDev;
      entry.major = major(st.st_rdev);
      entry.minor = minor(st.st_rdev);
    } else {
      entry.content = TRY(base::ReadFile(path));
    }
    out[child_rel] = entry;
    if (entry.kind == Kind::kDir) TRY(Walk(root, child_rel, out));
  }
  return base::Ok();
}

}  // namespace

// Works in the given order, so a parent must come before its children: mkdir makes one level only.
// An existing directory is accepted and takes the new mode, while an existing path fails a symlink
// or device entry.
base::Result<> WriteTree(const std::string& root, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    std::string path = root + "/" + e.path;
    switch (e.kind) {
      case Kind::kDir:
        if (::mkdir(path.c_str(), e.mode) != 0 && errno != EEXIST) {
          return base::Error::FromErrno("mkdir " + path);
        }
        // mkdir applies the umask, so 0777 under a umask of 022 would end up as 0755; chmod sets
        // the exact mode.
        if (::chmod(path.c_str(), e.mode) != 0) return base::Error::FromErrno("chmod " + path);
        break;
      case Kind::kFile:
        TRY(base::WriteFile(path, e.content, e.mode));
        if (::chmod(path.c_str(), e.mode) != 0) return base::Error::FromErrno("chmod " + path);
        break;
      case Kind::kSymlink:
        if (::symlink(e.content.c_str(), path.c_str()) != 0) {
          return base::Error::FromErrno("symlink " + path);
        }
        break;
      case Kind::kCharDev:
        if (::mknod(path.c_str(), S_IFCHR | e.mode, makedev(e.major, e.minor)) != 0) {
          return base::Error::FromErrno("mknod " + path);
        }
        break;
    }
  }
  return base::Ok();
}

base::Result<std::map<std::string, Entry>> ReadTree(const std::string& root) {
  std::map<std::string, Entry> out;
  TRY(Walk(root, "", out));
  return out;
}

std::string MakeTar(const std::vector<Entry>& entries) {
  base::io::StringWriter sink;
  pkg::tar::Writer w(sink);
  for (const Entry& e : entries) {
    pkg::tar::Header h;
    h.name = e.path;
    h.mode = e.mode;
    // A constant, so the archive does not vary with the clock.
    h.mod_time = {1500000000, 0};
    switch (e.kind) {
      case Kind::kDir:
        h.typeflag = pkg::tar::kTypeDir;
        h.name += "/";
        break;
      case Kind::kFile:
        h.typeflag = pkg::tar::kTypeReg;
        // The header goes out before the content, so the size must be set here.
        h.size = static_cast<int64_t>(e.content.size());
        break;
      case Kind::kSymlink:
        h.typeflag = pkg::tar::kTypeSymlink;
        h.linkname = e.content;
        break;
      case Kind::kCharDev:
        h.typeflag = pkg::tar::kTypeChar;
        h.devmajor = e.major;
        h.devminor = e.minor;
        break;
    }
    // Test input is always valid for the writer; a failure here is a bug in
    // the test itself and shows up as a short tar.
    if (!w.WriteHeader(h).ok()) break;
    if (e.kind == Kind::kFile && !w.Write(e.content).ok()) break;
  }
  (void)w.Close();
  return sink.Take();
}

base::Result<std::map<std::string, Entry>> ReadTar(base::io::Reader& r) {
  std::map<std::string, Entry> out;
  pkg::tar::Reader tr(r);
  while (true) {
    auto h = TRY(tr.Next());
    if (!h) break;
    Entry e;
    e.path = Trim(h->name);
    e.mode = static_cast<mode_t>(h->mode & 07777);
    switch (h->typeflag) {
      case pkg::tar::kTypeDir:
        e.kind = Kind::kDir;
        break;
      case pkg::tar::kTypeSymlink:
        e.kind = Kind::kSymlink;
        e.content = h->linkname;
        e.mode = 0777;
        break;
      case pkg::tar::kTypeChar:
        e.kind = Kind::kCharDev;
        e.major = static_cast<unsigned>(h->devmajor);
        e.minor = static_cast<unsigned>(h->devminor);
        break;
      default:
        e.content = TRY(base::io::ReadAll(tr));
        break;
    }
    if (e.path.empty()) continue;  // the root directory itself
    // A path that occurs twice keeps its last entry.
    out[e.path] = e;
  }
  // Reads the underlying stream to its end, including bytes that follow the archive.
  TRY(base::io::Drain(r));
  return out;
}

}  // namespace storage::drivers::drivertest

namespace storage::drivers::drivertest {

namespace {

// Mount points of the process, with the table's octal escapes undone.
std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  auto table = base::ReadFile("/proc/self/mountinfo");
  // An unreadable table looks like no mounts: IsMountPoint then returns false and UnmountUnder
  // does nothing.
  if (!table.ok()) return out;
  size_t pos = 0;
  while (pos < table->size()) {
    size_t end = table->find('\n', pos);
    if (end == std::string::npos) end = table->size();
    std::string line = table->substr(pos, end - pos);
    pos = end + 1;
    // Fields: ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...
    size_t f = 0;
    // Stops at the space before the fifth field. In "36 35 98:0 / /mnt rw" the spaces found are at
    // 2, 5, 10 and 12, so f is 12, g becomes 17, and the four characters from 13 are "/mnt".
    for (int i = 0; i < 4 && f != std::string::npos; ++i) f = line.find(' ', f + 1);
    if (f == std::string::npos) continue;
    size_t g = line.find(' ', f + 1);
    std::string raw = line.substr(f + 1, g - f - 1), mp;
    for (size_t i = 0; i < raw.size(); ++i) {
      // An escape is a backslash and three octal digits, and the bound makes sure all three are
      // there: "/a\040b" becomes "/a b".
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        mp.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        mp.push_back(raw[i]);
      }
    }
    out.push_back(mp);
  }
  return out;
}

}  // namespace

// Compares plain text, so the path must be written as the table has it: absolute, links resolved,
// no trailing slash.
bool IsMountPoint(const std::string& path) {
  for (const std::string& mp : MountPoints()) {
    if (mp == path) return true;
  }
  return false;
}

// Takes the full list before the first unmount. The results are ignored, and MNT_DETACH detaches a
// mount even while it is busy.
void UnmountUnder(const std::string& dir) {
  std::vector<std::string> under;
  for (const std::string& mp : MountPoints()) {
    // The added slash keeps siblings out: "/t/a" takes in "/t/a/b" but not "/t/ab".
    if (mp == dir || mp.starts_with(dir + "/")) under.push_back(mp);
  }
  // Later mounts sit on earlier ones: undo them in reverse order.
  for (auto it = under.rbegin(); it != under.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

}  // namespace storage::drivers::drivertest
