/*
 * Turns paths below a root into directory descriptors that later steps pass to the *at calls with
 * a single name. openat2 does the lookup where the kernel has it, and a component walk that
 * imitates its in-root rules takes over otherwise. MkdirAll builds on that lookup, and Dir and
 * LexicalDir put a descriptor cache in front of both. Two process-wide flags choose the resolver
 * for every RootDir. The Lex functions and IsInside work on text alone and never look at the disk,
 * so their answers ignore symbolic links.
 */
#include "storage/pkg/archive/internal/root_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <vector>

namespace storage::pkg::archive::internal {

namespace {

// Symbolic links followed in one resolution, as the kernel allows.
constexpr int kMaxLinks = 40;

// Also switches off OpenNoLinks, so while it is set no new cache entry is marked lexical.
std::atomic<bool> g_force_components{false};
// Set on the first ENOSYS and never cleared, so later lookups in the process skip the failing
// call.
std::atomic<bool> g_no_openat2{false};

// Empty elements vanish but "." and ".." stay: "/a//./b/" gives "a", ".", "b". The views point
// into `p`, which must outlive them.
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The text serves error messages only; nothing is opened by it.
std::string Describe(std::string_view root, std::string_view rel) {
  if (rel.empty() || rel == ".") return std::string(root);
  return LexJoin(root, rel);
}

}  // namespace

std::string LexJoin(std::string_view dir, std::string_view name) {
  // Joining an empty `dir` would put a slash in front and turn the relative "x" into "/x".
  if (dir.empty()) return LexClean(name);
  if (name.empty()) return LexClean(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return LexClean(joined);
}

// Drops the common leading elements, climbs once for each one left in the base, then descends into
// the target. From "/x/dir" to "/x/dir2/f" only "x" is shared, which gives "../dir2/f".
base::Result<std::string> LexRel(std::string_view base_path, std::string_view target) {
  std::string b = LexClean(base_path), t = LexClean(target);
  if (b == t) return std::string(".");
  if ((b[0] == '/') != (t[0] == '/')) {
    return base::Error::Format("Rel: can't make {} relative to {}", target, base_path);
  }
  // Split(".") would yield a real element and cost a false "..", so "." counts as no elements.
  std::vector<std::string_view> bc = b == "." ? std::vector<std::string_view>{} : Split(b);
  std::vector<std::string_view> tc = t == "." ? std::vector<std::string_view>{} : Split(t);
  size_t i = 0;
  while (i < bc.size() && i < tc.size() && bc[i] == tc[i]) ++i;
  std::string rel;
  for (size_t j = i; j < bc.size(); ++j) {
    // A ".." left in the base names an unknown directory, so no number of steps up can undo it.
    if (bc[j] == "..") {
      return base::Error::Format("Rel: can't make {} relative to {}", target, base_path);
    }
    if (!rel.empty()) rel += '/';
    rel += "..";
  }
  for (size_t j = i; j < tc.size(); ++j) {
    if (!rel.empty()) rel += '/';
    rel += tc[j];
  }
  return rel.empty() ? std::string(".") : rel;
}

bool IsInside(std::string_view root, std::string_view path) {
  std::string r = LexClean(root), p = LexClean(path);
  // "/" already ends in the separator that the general test looks for after the root, so "/etc"
  // would fail there.
  if (r == "/") return p[0] == '/';
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

base::Result<RootDir> RootDir::Open(const std::string& path) {
  auto fd = TRY(base::Open(path, O_PATH | O_DIRECTORY));
  return RootDir(LexClean(path), std::move(fd));
}

base::Result<base::Fd> OpenDirByComponents(int rootfd, std::string_view rel) {
  std::deque<std::string> todo;
  for (auto c : Split(rel)) todo.emplace_back(c);
  // stack[0] stands for the root and is borrowed; the rest are owned.
  std::vector<base::Fd> stack;
  auto current = [&] { return stack.empty() ? rootfd : stack.back().get(); };
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so its text can be read from
    // the same descriptor that was examined.
    int fd = ::openat(current(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Error::FromErrno("open " + c);
    base::Fd next(fd);
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return base::Error::FromErrno("stat " + c);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return base::Error::Errno(ELOOP, "open " + c);
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return base::Error::FromErrno("readlink " + c);
      target.resize(static_cast<size_t>(n));
      auto parts = Split(target);
      // Pushed in reverse to keep their order: target "x/y" before a remaining "z" leaves x, y, z.
      // The link never joins the stack, so a relative target starts from the directory that holds
      // it.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
      // An absolute target restarts at the root, not at the real "/".
      if (!target.empty() && target[0] == '/') stack.clear();
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return base::Error::Errno(ENOTDIR, "open " + c);
    stack.push_back(std::move(next));
  }
  if (stack.empty()) {
    // The caller owns the result, but `rootfd` is only borrowed, so it gets a duplicate.
    int fd = ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::Error::FromErrno("dup");
    return base::Fd(fd);
  }
  return std::move(stack.back());
}

void ForceComponentResolverForTesting(bool on) { g_force_components = on; }

base::Result<base::Fd> RootDir::OpenDir(std::string_view rel) const {
  std::string r = rel.empty() ? std::string(".") : std::string(rel);
  if (!g_force_components && !g_no_openat2) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // The bound keeps constant renaming elsewhere from holding the call forever; after 32 tries
    // EAGAIN goes to the caller.
    for (int attempt = 0; attempt < 32; ++attempt) {
      long fd = ::syscall(SYS_openat2, fd_.get(), r.c_str(), &how, sizeof how);
      if (fd >= 0) return base::Fd(static_cast<int>(fd));
      // EAGAIN: a rename raced with the lookup; the kernel asks for a retry.
      if (errno == EAGAIN) continue;
      if (errno == ENOSYS) {
        g_no_openat2 = true;
        break;
      }
      return base::Error::FromErrno("open " + Describe(path_, r));
    }
    if (!g_no_openat2) return base::Error::Errno(EAGAIN, "open " + Describe(path_, r));
  }
  auto fd = OpenDirByComponents(fd_.get(), r);
  if (!fd.ok()) return fd.error().Wrap("resolving " + Describe(path_, r));
  return fd;
}

base::Result<base::Fd> RootDir::MkdirAll(std::string_view rel, mode_t mode,
                                         std::optional<Owner> owner) const {
  auto existing = OpenDir(rel);
  // Only a missing element leads to creation; errors such as ENOTDIR or ELOOP are returned
  // unchanged.
  if (existing.ok() || existing.error().Errno() != ENOENT) return existing;
  // Each prefix is resolved again from the root, so that a link met on the
  // way is followed inside the root like any other path.
  std::string prefix;
  // Throughout the loop `parent` is the resolved directory in which the next name is looked up or
  // made.
  base::Fd parent = TRY(OpenDir("."));
  for (auto c : Split(rel)) {
    std::string name(c);
    prefix = prefix.empty() ? name : prefix + "/" + name;
    auto next = OpenDir(prefix);
    if (!next.ok() && next.error().Errno() == ENOENT) {
      if (::mkdirat(parent.get(), name.c_str(), mode) != 0) {
        // EEXIST means that another process made the name first or that it is a dangling link. The
        // lookup below tells them apart: the first opens, the second fails with ENOENT. Neither
        // gets `owner`, as this call did not create it.
        if (errno != EEXIST) return base::Error::FromErrno("mkdir " + Describe(path_, prefix));
      } else if (owner && ::fchownat(parent.get(), name.c_str(), owner->uid, owner->gid,
                                     AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Error::FromErrno("lchown " + Describe(path_, prefix));
      }
      next = OpenDir(prefix);
    }
    if (!next.ok()) return next.error();
    parent = std::move(*next);
  }
  return parent;
}

namespace {

// `rel` opened only if no component is a symbolic link; -1 when one is, or
// when anything else stands in the way.
int OpenNoLinks(int rootfd, const std::string& rel) {
  if (g_force_components || g_no_openat2) return -1;
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Every failure is just -1, ENOSYS included; callers that need the reason go on to OpenDir,
  // which also records the missing call.
  return static_cast<int>(::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how));
}

}  // namespace

base::Result<int> RootDir::Dir(std::string_view rel, std::optional<mode_t> create,
                               std::optional<Owner> owner) {
  std::string key(rel.empty() ? "." : rel);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second.fd->get();
  // Tried before MkdirAll, so an existing directory reached without links costs one system call
  // and is known to be lexical.
  if (int plain = OpenNoLinks(fd_.get(), key); plain >= 0) {
    Remember(std::move(key), base::Fd(plain), true);
    return plain;
  }
  base::Fd fd = create ? TRY(MkdirAll(key, *create, owner)) : TRY(OpenDir(key));
  // Made just now, perhaps without a link on the way.
  bool lexical = false;
  if (create) {
    // The first attempt failed because the directory was missing or a link was on the way. A
    // second one after creation tells which, and lets LexicalDir serve the entry later.
    if (int plain = OpenNoLinks(fd_.get(), key); plain >= 0) {
      lexical = true;
      fd.Reset(plain);
    }
  }
  // Read before the move below empties `fd`.
  int raw = fd.get();
  Remember(std::move(key), std::move(fd), lexical);
  return raw;
}

std::shared_ptr<const base::Fd> RootDir::LexicalDir(std::string_view rel) {
  std::string key(rel.empty() ? "." : rel);
  if (auto it = cache_.find(key); it != cache_.end()) {
    // A cached entry reached through a link is refused without asking the kernel again.
    if (it->second.lexical) return it->second.fd;
    return nullptr;
  }
  int plain = OpenNoLinks(fd_.get(), key);
  if (plain < 0) return nullptr;
  Remember(key, base::Fd(plain), true);
  return cache_.at(key).fd;
}

void RootDir::Remember(std::string key, base::Fd fd, bool lexical) {
  // Bounds the open descriptors by dropping the whole cache. This can close a descriptor that Dir
  // returned earlier, while holders of LexicalDir's shared pointer keep theirs.
  if (cache_.size() >= 256) cache_.clear();
  cache_.emplace(std::move(key), Cached{std::make_shared<base::Fd>(std::move(fd)), lexical});
}

base::Result<> RemoveAllAt(int dirfd, const std::string& name) {
  // Only one plain name: "." and ".." would remove the directory itself or
  // its parent.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::Error::Errno(EINVAL, "remove " + name);
  }
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Error::FromErrno("lstat " + name);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Error::FromErrno("unlinkat " + name);
    }
    return base::Ok();
  }
  // Removes an empty directory without listing it. A full one fails with ENOTEMPTY or EEXIST,
  // depending on the file system.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return base::Ok();
  if (errno != ENOTEMPTY && errno != EEXIST) return base::Error::FromErrno("unlinkat " + name);
  // O_NOFOLLOW makes the open fail if the directory was swapped for a link after the check above.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno("open " + name);
  base::Fd dir(fd);
  std::vector<std::string> children;
  {
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and `dir`
    // stays open for the children.
    int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return base::Error::FromErrno("dup");
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      ::close(dup);
      return base::Error::FromErrno("opendir " + name);
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") children.emplace_back(n);
    }
    ::closedir(d);
  }
  // The names were collected first, so nothing is deleted while the directory is being read and no
  // stream stays open during the recursion.
  for (const auto& child : children) {
    auto r = RemoveAllAt(dir.get(), child);
    if (!r.ok()) return r.error().Wrap(name);
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Error::FromErrno("unlinkat " + name);
  }
  return base::Ok();
}

}  // namespace storage::pkg::archive::internal
