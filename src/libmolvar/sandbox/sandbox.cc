/*
 * Ties a pod sandbox to its containers and to a network namespace reached through a symbolic link
 * that is kept open. A sandbox takes its namespace once, by joining an existing path through
 * NetNsGet or by creating a new one, and both ways leave a NetNs record with the handle and, on
 * success, the link. Removal and link release work from that record under its mutex, and its flags
 * tell which steps are done and what was made here. The link directory is read at the join or
 * creation, so it must be set before.
 */
#include "libmolvar/sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"

namespace libmolvar::sandbox {
namespace {


// Makes the link DIR/STEM-XXXXXXXX to `target` and opens it (through the
// link). The stem is refused when it holds "/" or NUL: the link must stay
// in `dir`.
base::Result<std::pair<std::string, base::Fd>> MakeLink(const std::string& dir,
                                                         const std::string& stem,
                                                         const std::string& target) {
  if (stem.find('/') != std::string::npos || stem.find('\0') != std::string::npos) {
    return base::Error::Format(
        "invalid name for a network namespace link {}: it may not hold \"/\" or NUL",
        base::Quote(stem));
  }
  unsigned char b[4];
  size_t got = 0;
  // Goes on after a short read and retries after a signal, so all four bytes are filled before the
  // name is built.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("getrandom");
    }
    got += static_cast<size_t>(n);
  }
  // Two digits per byte keep leading zeros: stem "pod1" with bytes 0a ff 03 7c gives
  // "pod1-0aff037c".
  std::string path =
      dir + "/" + fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", stem, b[0], b[1], b[2], b[3]);
  // symlink() does not replace an existing name, so a clash fails with EEXIST instead of taking
  // over another link.
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    return base::Error::FromErrno(fmt::format("symlink {} {}", target, path));
  }
  auto file = base::Open(path, O_RDONLY);
  // A link that cannot be opened is not left behind; if removing it fails too, that error is
  // returned instead of the open's.
  if (!file) {
    if (::unlink(path.c_str()) != 0) return base::Error::FromErrno("remove " + path);
    return file.error();
  }
  return std::pair{std::move(path), std::move(*file)};
}

}  // namespace

// Still returns the path after the link was released or removed, since symlink_ is marked and not
// reset.
std::string NetNs::SymlinkPath() const {
  std::lock_guard lock(mu_);
  return symlink_ ? symlink_->path : "";
}

bool NetNs::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool NetNs::LinkMade() const {
  std::lock_guard lock(mu_);
  return symlink_ && symlink_->made;
}

base::Result<std::unique_ptr<NetNs>> NetNsGet(const std::string& path, const std::string& name,
                                              const std::string& dir) {
  if (!IsNetNs(path)) return base::Error::From(ErrNetNsClosed);
  struct stat st;
  // lstat looks at the path itself; stat would follow the link and is_link would never be true.
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno("lstat " + path);
  bool is_link = S_ISLNK(st.st_mode);
  // A link's target is taken from the link's own directory, and followed
  // to the namespace itself, whose file a removal deletes.
  std::string target = is_link ? TRY(ResolveNsPath(path)) : path;
  std::shared_ptr<NsHandle> ns = TRY(NsHandle::Open(target));
  auto netns = std::make_unique<NetNs>(ns, /*restored=*/true);
  if (is_link) {
    base::Fd file = TRY(base::Open(path, O_RDONLY));
    // No lock is needed here, as the record is not yet visible to any other thread. With made
    // false, NetNsReleaseLink leaves this link on disk.
    netns->symlink_ = NetNs::Link{.path = path, .file = std::move(file), .made = false};
  } else {
    auto [link, file] = TRY(MakeLink(dir, name, ns->Path()));
    netns->symlink_ = NetNs::Link{.path = std::move(link), .file = std::move(file), .made = true};
  }
  return netns;
}

Sandbox::Sandbox(NewSandboxArgs args) : a_(std::move(args)), containers_(oci::NewMemoryStore()) {}

std::shared_ptr<Sandbox> New(NewSandboxArgs args) {
  return std::make_shared<Sandbox>(std::move(args));
}

void Sandbox::AddContainer(std::shared_ptr<oci::Container> c) {
  // The name is read before the pointer is moved from; inside one call the order of the two
  // arguments would be unspecified. `c` must not be null.
  std::string name = c->Name();
  containers_->Add(name, std::move(c));
}

std::shared_ptr<oci::Container> Sandbox::GetContainer(const std::string& name) const {
  return containers_->Get(name);
}

void Sandbox::RemoveContainer(const oci::Container& c) { containers_->Delete(c.Name()); }

base::Result<> Sandbox::SetInfraContainer(std::shared_ptr<oci::Container> c) {
  if (infraContainer_) return base::Error::New("sandbox already has an infra container");
  if (!c) return base::Error::New("must provide non-nil infra container");
  infraContainer_ = std::move(c);
  return base::Ok();
}

std::shared_ptr<NsHandle> Sandbox::NetNs() const {
  return netns_ ? netns_->Ns() : nullptr;
}

std::string Sandbox::NetNsPath() const { return netns_ ? netns_->SymlinkPath() : ""; }

base::Result<> Sandbox::NetNsJoin(const std::string& path, const std::string& name) {
  if (netns_) {
    return base::Error::New("sandbox already has a network namespace, cannot join another");
  }
  // TRY returns before the assignment on failure, so a failed join leaves netns_ null and another
  // join may follow.
  netns_ = TRY(NetNsGet(path, name, netnsDir_));
  return base::Ok();
}

base::Result<> Sandbox::NetNsCreate() {
  if (netns_) return base::Error::New("net NS already created");
  std::shared_ptr<NsHandle> ns = TRY(NsHandle::Create(netnsDir_));
  // The full name is needed because inside Sandbox a plain NetNs finds the member function, not
  // the class.
  netns_ = std::make_unique<::libmolvar::sandbox::NetNs>(ns, /*restored=*/false);
  auto link = MakeLink(netnsDir_, a_.name, ns->Path());
  if (!link) {
    base::log::Warnf("Could not create nentns symlink {}", link.error().Message());
    TRY(ns->Close());
    return link.error();
  }
  // The record is already attached, so the link is stored under the lock that its readers take.
  std::lock_guard lock(netns_->mu_);
  netns_->symlink_ = NetNs::Link{
      .path = std::move(link->first), .file = std::move(link->second), .made = true};
  return base::Ok();
}

base::Result<> Sandbox::NetNsRemove() {
  if (!netns_) {
    base::log::Warnf("no networking namespace");
    return base::Ok();
  }
  auto& n = *netns_;
  // Held for the whole removal: a concurrent caller waits, then finds closed_ set and returns Ok.
  std::lock_guard lock(n.mu_);
  if (n.closed_) return base::Ok();
  if (n.symlink_ && !n.symlink_->removed) {
    TRY(n.symlink_->file.Close());
    // A process's own namespace entry is no file of ours to remove.
    if (!OnProcfs(n.symlink_->path) && ::unlink(n.symlink_->path.c_str()) != 0 &&
        errno != ENOENT) {
      return base::Error::FromErrno("remove " + n.symlink_->path);
    }
    n.symlink_->removed = true;
  }
  // For a namespace opened by path this closes only the descriptor; the block below deals with the
  // file.
  TRY(n.ns_->Close());
  // A namespace that was opened by path is removed here; one made by
  // NetNsCreate went with its handle.
  if (n.restored_ && !OnProcfs(n.ns_->Path())) {
    std::string resolved = TRY(ResolveNsPath(n.ns_->Path()));
    // Only a namespace's own bind mount is let go; nothing else that
    // happens to be mounted there.
    if (auto mounted = IsNamespaceMount(resolved); mounted && *mounted) {
      if (::umount2(resolved.c_str(), MNT_DETACH) != 0) {
        return base::Error::FromErrno("unmount " + resolved);
      }
    }
    // Comes after the unmount, since unlinking a file that is still a mount point here fails with
    // EBUSY.
    if (::unlink(n.ns_->Path().c_str()) != 0 && errno != ENOENT) {
      return base::Error::FromErrno("remove " + n.ns_->Path());
    }
  }
  // Set only once every step has succeeded, so a call after a failure tries again, skipping a link
  // already marked removed.
  n.closed_ = true;
  return base::Ok();
}

base::Result<> Sandbox::NetNsReleaseLink() {
  if (!netns_) return base::Ok();
  auto& n = *netns_;
  std::lock_guard lock(n.mu_);
  if (n.closed_ || !n.symlink_ || n.symlink_->removed) return base::Ok();
  TRY(n.symlink_->file.Close());
  if (n.symlink_->made && ::unlink(n.symlink_->path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::FromErrno("remove " + n.symlink_->path);
  }
  // Also set for a reused link that was only closed, so a later NetNsRemove leaves that link on
  // disk.
  n.symlink_->removed = true;
  return base::Ok();
}

}  // namespace libmolvar::sandbox
