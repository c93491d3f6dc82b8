#pragma once

// One pod sandbox of the runtime daemon: its identity in Kubernetes and in
// the daemon, the files it shares with its containers, its infra container,
// the store of its other containers (keyed by container name), and its
// network namespace.
//
//   std::shared_ptr<sandbox::Sandbox> sb = sandbox::New({.id = id, .name = name, ...});
//   TRY(sb->SetInfraContainer(infra));
//   auto joined = sb->NetNsJoin(config_netns_path, sb->Name());
//   if (!joined && !joined.error().Is(sandbox::ErrNetNsClosed)) return joined.error();
//   ... oci::NewContainer({..., .netns = sb->NetNs()}) ...
//   TRY(sb->NetNsReleaseLink());  // before the process lets go of it
//
// A network namespace is reached through a symbolic link in
// "/var/run/netns" (SetNetNsDir() moves it) named after a stem, a hyphen and
// 8 random hexadecimal digits; the sandbox keeps the link open while it
// holds the namespace. The fields are set while the container server builds
// the record and only read after that: the record has no lock of its own,
// its container store locks itself, and its NetNs has a lock for removal.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "libmolvar/sandbox/ns_handle.h"
#include "oci/container.h"
#include "oci/store.h"

namespace libmolvar::sandbox {

// A path that is not a network namespace (or no longer exists), from
// NetNsGet() and NetNsJoin(): the sandbox loads without a namespace.
inline constexpr base::Sentinel ErrNetNsClosed{"PodSandbox networking namespace is closed"};
// For callers that check sandbox IDs; nothing here returns it.
inline constexpr base::Sentinel ErrSandboxIDEmpty{"PodSandboxId should not be empty"};

// Where namespace links (and the namespaces NetNsCreate makes) live.
inline constexpr char kNetNsDir[] = "/var/run/netns";

// The CRI metadata of a sandbox.
struct PodSandboxMetadata {
  std::string Name;
  std::string Uid;
  std::string Namespace;
  uint32_t Attempt = 0;

  friend bool operator==(const PodSandboxMetadata&, const PodSandboxMetadata&) = default;
};

// One host-port mapping of a sandbox.
struct PortMapping {
  std::string Name;
  int32_t HostPort = 0;
  int32_t ContainerPort = 0;
  std::string Protocol;
  std::string HostIP;

  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

// A sandbox's network namespace: the open handle and the open link that
// names it. Its lock serialises removals, so that the second of two
// concurrent removals sees `Closed()`.
class NetNs {
 public:
  NetNs(std::shared_ptr<NsHandle> ns, bool restored)
      : ns_(std::move(ns)), restored_(restored) {}
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::shared_ptr<NsHandle>& Ns() const { return ns_; }
  // The link's path, or empty when it has none.
  std::string SymlinkPath() const;
  // The namespace has been removed.
  bool Closed() const;
  // The namespace existed before and was opened by path (NetNsGet), rather
  // than created by NetNsCreate.
  bool Restored() const { return restored_; }
  // The link was made here (by NetNsCreate, or by NetNsGet for a path that
  // is no link), rather than an existing one reused.
  bool LinkMade() const;

 private:
  friend class Sandbox;
  friend base::Result<std::unique_ptr<NetNs>> NetNsGet(const std::string&, const std::string&,
                                                       const std::string&);

  // The link, opened through it; `path` is the name it was opened under.
  struct Link {
    std::string path;
    base::Fd file;
    bool made = false;
    bool removed = false;  // closed, and removed when it was made here
  };

  mutable std::mutex mu_;
  std::shared_ptr<NsHandle> ns_;
  std::optional<Link> symlink_;
  bool closed_ = false;
  const bool restored_;
};

// Opens the network namespace at `path` for a sandbox whose links are named
// after `name`. A path that is not a network namespace fails with
// ErrNetNsClosed. A path that is a symbolic link is reused as the
// sandbox's link, and the namespace is the file it leads to, its target
// resolved relative to the link's directory (see ResolveNsPath()); any
// other path gets a new link "NAME-XXXXXXXX" in `dir`. A name holding "/"
// or NUL is refused. Other failures of the file system are returned as
// they come; the handle opened so far is dropped.
base::Result<std::unique_ptr<NetNs>> NetNsGet(const std::string& path, const std::string& name,
                                              const std::string& dir = kNetNsDir);

// What New() builds a sandbox from, in the order of its arguments.
struct NewSandboxArgs {
  std::string id;
  std::string namespace_;  // the pod's Kubernetes namespace
  std::string name;        // unique among sandboxes; the stem of its links
  std::string kubeName;
  std::string logDir;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::string processLabel;
  std::string mountLabel;
  PodSandboxMetadata metadata;
  std::string shmPath;
  std::string cgroupParent;
  bool privileged = false;
  bool trusted = false;
  std::string resolvPath;
  std::string hostname;
  std::vector<std::shared_ptr<PortMapping>> portMappings;
};

class Sandbox {
 public:
  // Use New().
  explicit Sandbox(NewSandboxArgs args);
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Plain reads of the fields; none takes a lock.
  const std::string& ID() const { return a_.id; }
  const std::string& Namespace() const { return a_.namespace_; }
  const std::string& Name() const { return a_.name; }
  const std::string& KubeName() const { return a_.kubeName; }
  const std::string& LogDir() const { return a_.logDir; }
  const std::string& ProcessLabel() const { return a_.processLabel; }
  const std::string& MountLabel() const { return a_.mountLabel; }
  const std::string& ShmPath() const { return a_.shmPath; }
  const std::string& CgroupParent() const { return a_.cgroupParent; }
  const std::string& ResolvPath() const { return a_.resolvPath; }
  const std::string& HostnamePath() const { return hostnamePath_; }
  const std::string& Hostname() const { return a_.hostname; }
  const std::string& IP() const { return ip_; }
  const std::map<std::string, std::string>& Labels() const { return a_.labels; }
  const std::map<std::string, std::string>& Annotations() const { return a_.annotations; }
  const PodSandboxMetadata& Metadata() const { return a_.metadata; }
  const std::vector<std::shared_ptr<PortMapping>>& PortMappings() const {
    return a_.portMappings;
  }
  bool Privileged() const { return a_.privileged; }
  bool Trusted() const { return a_.trusted; }
  bool Stopped() const { return stopped_; }
  // The infra container, or null.
  const std::shared_ptr<oci::Container>& InfraContainer() const { return infraContainer_; }
  // The sandbox's other containers, keyed by container name.
  oci::ContainerStorer& Containers() const { return *containers_; }

  void AddIP(std::string ip) { ip_ = std::move(ip); }
  void AddHostnamePath(std::string path) { hostnamePath_ = std::move(path); }
  // Marks the sandbox stopped for good.
  void SetStopped() { stopped_ = true; }
  // Adds a container under its name; the infra container is not one of them.
  void AddContainer(std::shared_ptr<oci::Container> c);
  // The container of that name (not ID), or null.
  std::shared_ptr<oci::Container> GetContainer(const std::string& name) const;
  // Removes the container's name from the store.
  void RemoveContainer(const oci::Container& c);
  void RemoveInfraContainer() { infraContainer_.reset(); }

  // Fails with "sandbox already has an infra container" when it has one and
  // "must provide non-nil infra container" for null.
  base::Result<> SetInfraContainer(std::shared_ptr<oci::Container> c);

  // The namespace handle, or null when the sandbox has no namespace.
  std::shared_ptr<NsHandle> NetNs() const;
  // The namespace's record, or null.
  const ::libmolvar::sandbox::NetNs* NetNsRecord() const { return netns_.get(); }
  // The path of the namespace link; empty without a namespace or link.
  std::string NetNsPath() const;

  // The directory of namespace links and created namespaces (kNetNsDir
  // unless set); set it before the namespace.
  void SetNetNsDir(std::string dir) { netnsDir_ = std::move(dir); }

  // Takes the namespace at `path` (NetNsGet with `name`). Fails with
  // "sandbox already has a network namespace, cannot join another" when it
  // has one, else with NetNsGet's error unchanged (ErrNetNsClosed for a
  // path that is not a namespace), keeping none.
  base::Result<> NetNsJoin(const std::string& path, const std::string& name);

  // Creates a fresh namespace and its link named after the sandbox. Fails
  // with "net NS already created" when it has one, and with the platform's
  // error. When the link cannot be made the warning "Could not create
  // nentns symlink %v" is logged and the new namespace closed again (the
  // close's error is returned if it fails, else the link's); the closed
  // namespace stays attached, so a second creation fails as above.
  base::Result<> NetNsCreate();

  // Removes the namespace: its link, the handle, and for a namespace that
  // was opened by path also its own file (a namespace bind mount there is
  // unmounted lazily first). Kernel entries of processes
  // ("/proc/PID/ns/net") are neither unlinked nor unmounted. Without a
  // namespace it only warns "no networking namespace"; a second removal
  // does nothing. After a failure the namespace stays open.
  base::Result<> NetNsRemove();

  // Closes the namespace link and removes it when it was made here; a
  // reused link, the handle and the namespace stay. A process that only
  // joins sandboxes (a command that reads them) calls it before it lets
  // the sandbox go, so that no link of its own stays behind.
  base::Result<> NetNsReleaseLink();

 private:
  NewSandboxArgs a_;
  std::string hostnamePath_;
  std::string ip_;
  bool stopped_ = false;
  std::shared_ptr<oci::Container> infraContainer_;
  std::unique_ptr<oci::ContainerStorer> containers_;
  std::unique_ptr<::libmolvar::sandbox::NetNs> netns_;
  std::string netnsDir_ = kNetNsDir;
};

// Builds a sandbox with an empty container store of its own, no infra
// container, no network namespace, an empty host-name path and IP address,
// and not stopped. Never fails.
std::shared_ptr<Sandbox> New(NewSandboxArgs args);

}  // namespace libmolvar::sandbox
