// The namespace tests run as root in this binary's private mount namespace
// (see the namespaced test main) and put their links and namespaces into
// temporary directories.

#include "libmolvar/sandbox/sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/temp.h"
#include "storage/pkg/mount/mount.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace libmolvar::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;

// Sets just the two fields these tests tell apart: the store is keyed by name, not by ID.
std::shared_ptr<oci::Container> Ctr(const std::string& id, const std::string& name) {
  return oci::NewContainer({.id = id, .name = name});
}

TEST(SandboxTest, NewKeepsItsArgumentsAndStartsEmpty) {
  // Filled in declaration order: host port 8080 maps to container port 80.
  auto pm = std::make_shared<PortMapping>(PortMapping{"http", 8080, 80, "TCP", "127.0.0.1"});
  auto sb = New({.id = "sb1",
                 .namespace_ = "default",
                 .name = "k8s_pod1",
                 .kubeName = "pod1",
                 .logDir = "/var/log/pods/sb1",
                 .labels = {{"app", "web"}},
                 .annotations = {{"a", "b"}},
                 .processLabel = "p",
                 .mountLabel = "m",
                 .metadata = {"pod1", "uid-1", "default", 2},
                 .shmPath = "/run/shm",
                 .cgroupParent = "pod.slice",
                 .privileged = true,
                 .trusted = false,
                 .resolvPath = "/etc/resolv.conf",
                 .hostname = "host1",
                 .portMappings = {pm}});
  EXPECT_EQ(sb->ID(), "sb1");
  EXPECT_EQ(sb->Namespace(), "default");
  EXPECT_EQ(sb->Name(), "k8s_pod1");
  EXPECT_EQ(sb->KubeName(), "pod1");
  EXPECT_EQ(sb->LogDir(), "/var/log/pods/sb1");
  EXPECT_EQ(sb->Labels().at("app"), "web");
  EXPECT_EQ(sb->Annotations().at("a"), "b");
  EXPECT_EQ(sb->ProcessLabel(), "p");
  EXPECT_EQ(sb->MountLabel(), "m");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(sb->Metadata(), (PodSandboxMetadata{"pod1", "uid-1", "default", 2}));
  EXPECT_EQ(sb->ShmPath(), "/run/shm");
  EXPECT_EQ(sb->CgroupParent(), "pod.slice");
  EXPECT_TRUE(sb->Privileged());
  EXPECT_FALSE(sb->Trusted());
  EXPECT_EQ(sb->ResolvPath(), "/etc/resolv.conf");
  EXPECT_EQ(sb->Hostname(), "host1");
  // Compares shared pointers, so it passes only if the sandbox holds this very mapping and not an
  // equal copy.
  EXPECT_THAT(sb->PortMappings(), ElementsAre(pm));

  // None of these is part of the arguments; they start empty and change only through the setters
  // exercised below.
  EXPECT_EQ(sb->HostnamePath(), "");
  EXPECT_EQ(sb->IP(), "");
  EXPECT_FALSE(sb->Stopped());
  EXPECT_EQ(sb->InfraContainer(), nullptr);
  EXPECT_EQ(sb->Containers().Size(), 0u);
  EXPECT_EQ(sb->NetNs(), nullptr);
  EXPECT_EQ(sb->NetNsPath(), "");

  sb->AddIP("10.0.0.2");
  sb->AddHostnamePath("/run/hostname");
  sb->SetStopped();
  EXPECT_EQ(sb->IP(), "10.0.0.2");
  EXPECT_EQ(sb->HostnamePath(), "/run/hostname");
  EXPECT_TRUE(sb->Stopped());
}

TEST(SandboxTest, InfraContainerIsSetOnceAndKeptApart) {
  auto sb = New({.id = "sb1", .name = "pod1"});
  // Null is tried while the sandbox has no infra container, because SetInfraContainer checks for
  // an existing one first and would otherwise report that.
  EXPECT_THAT(sb->SetInfraContainer(nullptr), ErrorMessage("must provide non-nil infra container"));
  auto infra = Ctr("infra-id", "infra");
  ASSERT_OK(sb->SetInfraContainer(infra));
  EXPECT_THAT(sb->SetInfraContainer(Ctr("other", "other")),
              ErrorMessage("sandbox already has an infra container"));
  EXPECT_EQ(sb->InfraContainer(), infra);
  // The infra container lives in its own field, so setting it does not add to the store.
  EXPECT_EQ(sb->Containers().Size(), 0u);
  sb->RemoveInfraContainer();
  EXPECT_EQ(sb->InfraContainer(), nullptr);
  // Removal resets the field, after which the "already has" check lets a container in again.
  ASSERT_OK(sb->SetInfraContainer(infra));
}

TEST(SandboxTest, ContainersAreFoundByName) {
  auto sb = New({.id = "sb1", .name = "pod1"});
  auto c = Ctr("0123abcd", "web");
  sb->AddContainer(c);
  EXPECT_EQ(sb->GetContainer("web"), c);
  // The ID is a valid identifier of the same container, yet the look-up must miss, as only the
  // name is the key.
  EXPECT_EQ(sb->GetContainer("0123abcd"), nullptr);
  sb->RemoveContainer(*c);
  EXPECT_EQ(sb->GetContainer("web"), nullptr);
}

// A private directory for links and namespaces; namespace tests need root.
class NetNsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    auto d = base::TempDir::Make({}, "netns-test-");
    ASSERT_OK(d);
    dir_ = std::move(*d);
  }
  std::shared_ptr<Sandbox> MakeSandbox(const std::string& name = "pod1") {
    auto sb = New({.id = "sb-" + name, .name = name});
    sb->SetNetNsDir(dir_.path());
    return sb;
  }
  // A failed read yields the single entry "?", so a check for an empty directory cannot pass just
  // because the directory was unreadable.
  std::vector<std::string> Entries() {
    return base::ReadDirNames(dir_.path()).value_or(std::vector<std::string>{"?"});
  }
  // Returns the target exactly as stored, relative or not, and "" on failure. readlink() adds no
  // terminating NUL, so the string is built from the returned length.
  static std::string LinkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  // Compares paths as text, so `path` has to be spelled as the mount table spells it.
  static bool IsMountPoint(const std::string& path) {
    for (const auto& m : storage::pkg::mount::GetMounts().value_or(
             std::vector<storage::pkg::mount::Info>{})) {
      if (m.Mountpoint == path) return true;
    }
    return false;
  }
  // The whole table as text, for comparing the state before and after a removal.
  static std::string MountTable() {
    return base::ReadFile("/proc/self/mountinfo").value_or("");
  }

  base::TempDir dir_;
};

TEST_F(NetNsTest, CreateMakesANamespaceAndALinkNamedAfterTheSandbox) {
  auto sb = MakeSandbox("pod1");
  ASSERT_OK(sb->NetNsCreate());
  std::string link = sb->NetNsPath();
  EXPECT_EQ(base::PathDir(link), dir_.path());
  // Four random bytes printed as two digits each make the eight digits expected here.
  EXPECT_THAT(base::PathBase(link), MatchesRegex("pod1-[0-9a-f]{8}"));
  std::string ns = sb->NetNs()->Path();
  EXPECT_EQ(LinkTarget(link), ns);
  EXPECT_TRUE(IsNetNs(ns));
  EXPECT_TRUE(IsNetNs(link));
  // The namespace has no process of its own to keep it; the bind mount on this file is what makes
  // it persist.
  EXPECT_TRUE(IsMountPoint(ns));
  EXPECT_FALSE(sb->NetNsRecord()->Restored());
  EXPECT_TRUE(sb->NetNsRecord()->LinkMade());
  // A fresh namespace: not the one this process is in.
  struct stat ours, theirs;
  ASSERT_EQ(::stat("/proc/self/ns/net", &ours), 0);
  ASSERT_EQ(::stat(ns.c_str(), &theirs), 0);
  // A namespace file's inode number identifies the namespace, so different numbers mean different
  // namespaces.
  EXPECT_NE(ours.st_ino, theirs.st_ino);

  // Both ways of getting a namespace are refused while a record is attached, and neither refusal
  // touches the existing one.
  EXPECT_THAT(sb->NetNsCreate(), ErrorMessage("net NS already created"));
  EXPECT_THAT(sb->NetNsJoin(ns, "pod1"),
              ErrorMessage("sandbox already has a network namespace, cannot join another"));

  ASSERT_OK(sb->NetNsRemove());
  EXPECT_TRUE(sb->NetNsRecord()->Closed());
  EXPECT_FALSE(IsMountPoint(ns));
  // The link was unlinked by the sandbox and the namespace file by its handle, so nothing remains
  // in the directory.
  EXPECT_THAT(Entries(), ElementsAre());
  // A second removal does nothing.
  ASSERT_OK(sb->NetNsRemove());
}

TEST_F(NetNsTest, JoinReusesALinkAndResolvesItFromItsOwnDirectory) {
  // Kept in a subdirectory so that the relative target below has a directory part, which would
  // resolve wrongly from the working directory.
  auto ns = ASSERT_OK_AND_GET(NsHandle::Create(dir_.Join("store")));
  std::string file = ns->Path();
  EXPECT_GE(ns->Fd(), 0);
  // A relative target: it names a file beside the link, not one in our
  // working directory.
  std::string link = dir_.Join("daemon-link");
  // The stored target looks like "store/netns-" and 16 digits, without the temporary directory in
  // front.
  ASSERT_EQ(::symlink(("store/" + base::PathBase(file)).c_str(), link.c_str()), 0);

  auto sb = MakeSandbox("pod1");
  ASSERT_OK(sb->NetNsJoin(link, "pod1"));
  EXPECT_EQ(sb->NetNsPath(), link);
  // The handle's path is the absolute file the link leads to, while NetNsPath stays the link
  // itself.
  EXPECT_EQ(sb->NetNs()->Path(), file);
  EXPECT_TRUE(sb->NetNsRecord()->Restored());
  EXPECT_FALSE(sb->NetNsRecord()->LinkMade());
  EXPECT_THAT(Entries(), ElementsAre("daemon-link", "store"));  // no second link

  // Releasing keeps a reused link.
  ASSERT_OK(sb->NetNsReleaseLink());
  // made is false for this link, so the release closed its descriptor and skipped the unlink.
  EXPECT_EQ(LinkTarget(link), "store/" + base::PathBase(file));

  // Removing a restored namespace removes the link, unmounts the
  // namespace's file and deletes it.
  auto again = MakeSandbox("pod1");
  // The first sandbox has given up its link but not removed the namespace, so the same link can be
  // joined once more.
  ASSERT_OK(again->NetNsJoin(link, "pod1"));
  ASSERT_OK(again->NetNsRemove());
  struct stat st;
  // lstat does not follow links, so it would still find the link if it were left dangling.
  EXPECT_NE(::lstat(link.c_str(), &st), 0);
  EXPECT_FALSE(IsMountPoint(file));
  // The handle from Create() is still open at this point, which does not stop the restored sandbox
  // from unmounting and deleting the file.
  EXPECT_NE(::lstat(file.c_str(), &st), 0);
  (void)ns->Close();
}

TEST_F(NetNsTest, JoinOfANamespaceFileMakesALinkThatReleaseRemoves) {
  auto ns = ASSERT_OK_AND_GET(NsHandle::Create(dir_.Join("store")));
  auto sb = MakeSandbox("pod1");
  // This path is the namespace file itself and no symbolic link, so NetNsGet makes a link in the
  // sandbox's directory.
  ASSERT_OK(sb->NetNsJoin(ns->Path(), "pod1"));
  std::string link = sb->NetNsPath();
  EXPECT_EQ(base::PathDir(link), dir_.path());
  EXPECT_THAT(base::PathBase(link), MatchesRegex("pod1-[0-9a-f]{8}"));
  EXPECT_EQ(LinkTarget(link), ns->Path());
  EXPECT_TRUE(sb->NetNsRecord()->LinkMade());

  ASSERT_OK(sb->NetNsReleaseLink());
  struct stat st;
  EXPECT_NE(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(IsMountPoint(ns->Path()));  // the namespace stays
  // A release marks only the link; closed_ is left for NetNsRemove to set.
  EXPECT_FALSE(sb->NetNsRecord()->Closed());
  // The link is already marked removed, so this call returns before it would close or unlink
  // anything.
  ASSERT_OK(sb->NetNsReleaseLink());  // once is enough
  // This handle made the namespace, so its Close unmounts and deletes the file; only the directory
  // "store" is left.
  ASSERT_OK(ns->Close());
  EXPECT_THAT(Entries(), ElementsAre("store"));
}

TEST_F(NetNsTest, PathsThatAreNotNamespacesAreClosed) {
  std::string plain = dir_.Join("plain");
  ASSERT_OK(base::WriteFile(plain, "not a namespace"));
  std::string dangling = dir_.Join("dangling");
  ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
  // Covers a missing path, a regular file, a link to nothing, a namespace of another type (mount,
  // not net) and a directory. IsNetNs turns each down, and all give the same sentinel.
  for (const std::string& path :
       {dir_.Join("missing"), plain, dangling, std::string("/proc/self/ns/mnt"), dir_.path()}) {
    SCOPED_TRACE(path);
    auto sb = MakeSandbox();
    EXPECT_THAT(sb->NetNsJoin(path, "pod1"), ErrorIs(ErrNetNsClosed));
    EXPECT_EQ(sb->NetNs(), nullptr);
    EXPECT_EQ(sb->NetNsPath(), "");
  }
  // The refusal comes before MakeLink runs, so only the two entries made by this test are present.
  EXPECT_THAT(Entries(), ElementsAre("dangling", "plain"));
}

TEST_F(NetNsTest, LinkNamesMayNotLeaveTheDirectory) {
  auto ns = ASSERT_OK_AND_GET(NsHandle::Create(dir_.Join("store")));
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone, it would
  // end after "a".
  for (std::string stem : {std::string("../escape"), std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(base::Quote(stem));
    auto sb = MakeSandbox();
    // The namespace itself is valid and opens, so the error can come only from the stem check in
    // MakeLink.
    EXPECT_THAT(sb->NetNsJoin(ns->Path(), stem),
                ErrorMessage(HasSubstr("invalid name for a network namespace link")));
    EXPECT_EQ(sb->NetNs(), nullptr);
  }
  EXPECT_THAT(Entries(), ElementsAre("store"));

  // A sandbox so named cannot link what it creates: the namespace is
  // closed again and stays attached.
  auto sb = MakeSandbox("x/y");
  testing_support::LogCapture log;
  // NetNsCreate uses the sandbox's own name as the stem, so "x/y" fails after the namespace has
  // already been created.
  EXPECT_THAT(sb->NetNsCreate(), ErrorMessage(HasSubstr("invalid name")));
  EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"Could not create nentns symlink invalid"));
  // The record of the closed namespace is still attached, and that is all the check for a second
  // creation looks at.
  EXPECT_THAT(sb->NetNsCreate(), ErrorMessage("net NS already created"));
  EXPECT_EQ(sb->NetNsPath(), "");
  EXPECT_THAT(Entries(), ElementsAre("store"));  // the new namespace is gone
  ASSERT_OK(ns->Close());
}

TEST_F(NetNsTest, RestoredThroughAProcessEntryRemovesNothingItDidNotMake) {
  // The child only has to stay alive in a network namespace of its own, so that its /proc entry
  // names one that no file keeps.
  base::ChildProcess holder = ASSERT_OK_AND_GET(base::ChildProcess::Start(
      {.path = "/usr/bin/unshare", .args = {"unshare", "--net", "sleep", "1000"}}));
  std::string entry = fmt::format("/proc/{}/ns/net", holder.pid());
  // unshare runs sleep in place once the namespace is made.
  for (int i = 0; i < 500; ++i) {
    struct stat ours, theirs;
    if (::stat("/proc/self/ns/net", &ours) == 0 && ::stat(entry.c_str(), &theirs) == 0 &&
        ours.st_ino != theirs.st_ino) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Straight, and through a link of the daemon's.
  std::string link = dir_.Join("daemon-link");
  ASSERT_EQ(::symlink(entry.c_str(), link.c_str()), 0);
  // Runs the entry first, then the link, since removal through the link deletes that link.
  for (const std::string& path : {entry, link}) {
    SCOPED_TRACE(path);
    std::string mounts = MountTable();
    auto sb = MakeSandbox("pod1");
    ASSERT_OK(sb->NetNsJoin(path, "pod1"));
    // Holds for both paths: an entry under /proc/PID/ns is itself a symbolic link, so it is reused
    // as the sandbox's link just like the daemon's.
    EXPECT_EQ(sb->NetNsPath(), path);
    EXPECT_EQ(sb->NetNs()->Path(), entry);
    EXPECT_TRUE(sb->NetNsRecord()->Restored());
    // For the entry both the link and the namespace path are on procfs and are left alone; for the
    // daemon's link only the link is unlinked.
    ASSERT_OK(sb->NetNsRemove());
    EXPECT_TRUE(sb->NetNsRecord()->Closed());
    EXPECT_EQ(MountTable(), mounts);
    EXPECT_TRUE(IsNetNs(entry));  // the process keeps its namespace
  }
  EXPECT_THAT(Entries(), ElementsAre());  // the daemon's link was removed
  // Ends the sleep, which would otherwise go on for up to 1000 seconds after the test.
  ASSERT_OK(holder.Signal(SIGKILL));
  (void)holder.Wait();
}

TEST_F(NetNsTest, RemoveWithoutNamespaceOnlyWarns) {
  auto sb = MakeSandbox();
  testing_support::LogCapture log;
  // Having no namespace counts as success, so callers can remove without checking first.
  ASSERT_OK(sb->NetNsRemove());
  EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"no networking namespace\""));
}

TEST_F(NetNsTest, ConcurrentRemovalsRemoveOnce) {
  auto sb = MakeSandbox("pod1");
  ASSERT_OK(sb->NetNsCreate());
  // Each thread writes its own result, and both are read only after the joins, so the results need
  // no lock.
  base::Result<> a = base::Ok(), b = base::Ok();
  std::thread t1([&] { a = sb->NetNsRemove(); });
  std::thread t2([&] { b = sb->NetNsRemove(); });
  t1.join();
  t2.join();
  // Whichever thread gets the lock second finds closed_ set and returns Ok, so neither call may
  // report an error.
  EXPECT_OK(a);
  EXPECT_OK(b);
  EXPECT_THAT(Entries(), ElementsAre());
}

}  // namespace
}  // namespace libmolvar::sandbox
