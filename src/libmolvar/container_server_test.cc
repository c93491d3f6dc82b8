#include "libmolvar/container_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/process.h"
#include "libmolvar/internal/annotations.h"
#include "libmolvar/sandbox/ns_handle.h"
#include "libmolvar/server_test_util.h"
#include "testing/daemon_standin.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/runc_bundle.h"

namespace libmolvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing_support::ContainerInfo;
using testing_support::DaemonStandIn;
using testing_support::SandboxInfo;

// Counts direct entries only, without descending. The iterator leaves out "." and "..", so an
// empty directory gives 0; a missing directory throws instead of counting as 0.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Takes one server through repeated Update calls while records vanish from the store underneath
// it. Container b1 goes before its sandbox, so that each kind of forgetting is seen in a run of
// its own.
TEST_F(ServerTest, UpdateLoadsForgetsAndRefreshes) {
  auto pod_a = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "web-1"}));
  auto pod_b = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "db-1"}));
  auto a1 = ASSERT_OK_AND_GET(daemon_->AddContainer(pod_a, {.name = "a1"}));
  // With start off the container exists in the runtime without running, which gives the later
  // status check a "created" beside a "running".
  auto a2 = ASSERT_OK_AND_GET(daemon_->AddContainer(pod_a, {.name = "a2", .start = false}));
  auto b1 = ASSERT_OK_AND_GET(daemon_->AddContainer(pod_b, {.name = "b1"}));

  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());
  auto all = ASSERT_OK_AND_GET(s->ListContainers());
  // Five containers exist in the store, two of them infra containers. The listing holds just a1,
  // a2 and b1, so infra containers must stay out of it.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(s->ListSandboxes().size(), 2u);

  auto c = ASSERT_OK_AND_GET(s->LookupContainer("a1"));
  EXPECT_EQ(c->ID(), a1.id);
  EXPECT_EQ(c->Sandbox(), pod_a.id);
  EXPECT_EQ(c->Labels().at("tier"), "app");
  EXPECT_EQ(c->Annotations().at("ctr-note"), "a1");
  EXPECT_EQ(s->Runtime().ContainerStatus(*c)->Status, "running");
  // A lookup also takes a unique ID prefix. Twelve characters reach past the shared "test-" start,
  // which on its own would match several containers.
  auto c2 = ASSERT_OK_AND_GET(s->LookupContainer(a2.id.substr(0, 12)));
  EXPECT_EQ(s->Runtime().ContainerStatus(*c2)->Status, "created");

  auto sb = ASSERT_OK_AND_GET(s->LookupSandbox("web-1"));
  EXPECT_EQ(sb->KubeName(), "web-1");
  EXPECT_EQ(sb->LogDir(), base::JoinPath(daemon_->LogDir(), pod_a.id));
  EXPECT_EQ(sb->Namespace(), "");
  EXPECT_TRUE(sb->Trusted());
  EXPECT_FALSE(sb->Privileged());
  ASSERT_NE(sb->InfraContainer(), nullptr);
  EXPECT_EQ(sb->InfraContainer()->ID(), pod_a.id);
  // Compares pointers: the sandbox and the server's index must hold the same record, or a state
  // refreshed through one would be stale in the other.
  EXPECT_EQ(sb->GetContainer("a1"), c);

  // An infra container's name resolves, but commands cannot address it.
  EXPECT_EQ(s->LookupContainer(pod_a.infraName).error().Message(),
            "specified container not found: " + pod_a.id);
  // Every test container ID begins with "test-".
  EXPECT_THAT(s->LookupContainer("test-").error().Message(),
              HasSubstr("container with ID starting with test- not found: Multiple IDs found"));
  EXPECT_EQ(s->LookupContainer("").error().Message(), "container ID or name should not be empty");

  // Nothing changed: the same records stay, refreshed.
  ASSERT_OK(s->Update());
  // Pointer equality again. A caller that kept a record across Update goes on seeing its current
  // state, because the record is refreshed in place and not built anew.
  EXPECT_EQ(ASSERT_OK_AND_GET(s->LookupContainer("a1")), c);
  EXPECT_EQ(ASSERT_OK_AND_GET(s->ListContainers()).size(), 3u);

  // A container record gone from the store is forgotten with its name.
  ASSERT_OK(daemon_->DeleteRecord(b1.id));
  ASSERT_OK(s->Update());
  EXPECT_EQ(ASSERT_OK_AND_GET(s->ListContainers()).size(), 2u);
  EXPECT_FALSE(s->HasContainer(b1.id));
  // A reservation under a different ID succeeds only if the name is free, so this shows that
  // forgetting b1 gave its name back.
  EXPECT_THAT(s->ReserveContainerName("other", "b1"), testing_support::IsOkAndHolds("b1"));
  // The trial reservation is undone, so the name is not left held by an ID that has no container.
  s->ReleaseContainerName("b1");

  // So is a sandbox, and both of its names.
  ASSERT_OK(daemon_->DeleteRecord(pod_b.id));
  {
    // The capture lives in its own block, so the text belongs to this one Update and not to
    // earlier runs.
    testing_support::LogCapture log;
    ASSERT_OK(s->Update());
    EXPECT_THAT(log.Text(), HasSubstr("forgetting removed pod " + pod_b.id));
  }
  EXPECT_FALSE(s->HasSandbox(pod_b.id));
  // Pod names and container names are reserved separately. The sandbox held one of each, its own
  // and that of its infra container, and both must come free.
  EXPECT_OK(s->ReservePodName("other", "db-1"));
  EXPECT_OK(s->ReserveContainerName("other", pod_b.infraName));
  EXPECT_OK(s->Shutdown());
}

// Loads good, broken and merely unusual records in a single Update. A bad record is logged and
// skipped while Update itself succeeds, and whatever names it had claimed on the way must be given
// back.
TEST_F(ServerTest, FailedLoadsKeepNoName) {
  using Map = std::map<std::string, std::string>;
  auto ok = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "good"}));
  // Without labels the sandbox cannot load, which also decides the fate of the container put into
  // it below.
  auto no_labels = ASSERT_OK_AND_GET(daemon_->AddSandbox(
      {.name = "nolabels", .edit = [](Map& a) { a.erase(kLabels); }}));
  auto bad_volumes = ASSERT_OK_AND_GET(daemon_->AddSandbox(
      {.name = "badvolumes", .edit = [](Map& a) { a[kVolumes] = "{"; }}));
  // Unusual values that must still load: a capitalised "True", an empty JSON array for volumes,
  // and a creation time with a fraction and a zone offset.
  auto capital = ASSERT_OK_AND_GET(daemon_->AddSandbox(
      {.name = "capital", .edit = [](Map& a) {
         a[kPrivilegedRuntime] = "True";
         a[kVolumes] = "[]";
         a[kCreated] = "2017-06-01T10:00:00.5+02:00";
       }}));
  // Nothing is wrong with this container's own record; it fails because its sandbox did.
  auto orphan = ASSERT_OK_AND_GET(daemon_->AddContainer(no_labels, {.name = "orphan"}));
  // The reverse case: the sandbox loads, but the container's creation time has no zone offset and
  // is rejected.
  auto no_zone = ASSERT_OK_AND_GET(daemon_->AddContainer(
      ok, {.name = "nozone", .edit = [](Map& a) { a[kCreated] = "2017-06-01T10:00:00"; }}));

  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  // The capture has to start before Update, since the skipped records show up there and not in the
  // returned result.
  testing_support::LogCapture log;
  ASSERT_OK(s->Update());
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("could not load new pod sandbox " + no_labels.id));
  EXPECT_THAT(text, HasSubstr("failed to unmarshal container volumes: "));
  EXPECT_THAT(text, HasSubstr("could not get sandbox with id " + no_labels.id + ", skipping"));
  EXPECT_THAT(text, HasSubstr("could not load new sandbox container " + no_zone.id));

  EXPECT_TRUE(s->HasSandbox(ok.id));
  EXPECT_TRUE(s->HasSandbox(capital.id));
  EXPECT_FALSE(s->HasSandbox(no_labels.id));
  EXPECT_FALSE(s->HasSandbox(bad_volumes.id));
  auto cap = ASSERT_OK_AND_GET(s->LookupSandbox("capital"));
  // The flag is compared by exact spelling: "True" loads without error but does not make the
  // sandbox privileged.
  EXPECT_FALSE(cap->Privileged());
  EXPECT_THAT(cap->InfraContainer()->Volumes(), IsEmpty());

  // No name of a failed load stays reserved.
  for (const auto& [id, name] : {std::pair{bad_volumes.id, bad_volumes.name},
                                 std::pair{no_labels.id, no_labels.name}}) {
    SCOPED_TRACE(name);
    EXPECT_OK(s->ReservePodName("someone-else", name));
  }
  // These are container names: the infra container of a sandbox that failed, a container whose
  // sandbox failed, and one that failed by itself.
  for (const std::string& name : {bad_volumes.infraName, orphan.name, no_zone.name}) {
    SCOPED_TRACE(name);
    EXPECT_OK(s->ReserveContainerName("someone-else", name));
  }
  EXPECT_OK(s->Shutdown());
}

// Removes run directories before the load and checks which ones come back. Loading may create a
// directory, but a record that fails early must leave nothing on disk.
TEST_F(ServerTest, LoadsMakeMissingDirectoriesOnlyForRecordsThatGetThatFar) {
  using Map = std::map<std::string, std::string>;
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  auto broken = ASSERT_OK_AND_GET(daemon_->AddSandbox(
      {.name = "broken", .edit = [](Map& a) { a.erase(kLabels); }}));
  // With runc off no runtime container backs the record, so its run directory can be deleted
  // without disturbing a process.
  auto kept = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "kept", .runc = false}));
  auto remade = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "remade", .runc = false}));
  auto orphan = ASSERT_OK_AND_GET(daemon_->AddContainer(broken, {.name = "orphan", .runc = false}));
  // The directory of "kept" is left out on purpose, as the case where it already exists. Asserting
  // a removal count above zero proves that the other four were there, so finding them later means
  // the load made them.
  for (const std::string& dir : {pod.runDir, broken.runDir, remade.runDir, orphan.runDir}) {
    ASSERT_TRUE(std::filesystem::remove_all(dir) > 0) << dir;
  }

  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());
  // Both must look the same afterwards: a directory found and a directory made anew lead to the
  // same bundle path.
  for (const ContainerInfo& info : {kept, remade}) {
    SCOPED_TRACE(info.name);
    auto c = ASSERT_OK_AND_GET(s->LookupContainer(info.name));
    EXPECT_EQ(c->BundlePath(), info.runDir);
    EXPECT_EQ(c->Dir(), info.dir);
    EXPECT_TRUE(std::filesystem::is_directory(info.runDir));
  }
  // The infra container goes through the same step, so the sandbox's own run directory is back
  // too.
  auto infra = ASSERT_OK_AND_GET(s->LookupSandbox("pod"))->InfraContainer();
  ASSERT_NE(infra, nullptr);
  EXPECT_EQ(infra->BundlePath(), pod.runDir);
  EXPECT_TRUE(std::filesystem::is_directory(pod.runDir));
  // A sandbox whose labels cannot be read, and a container of that sandbox,
  // fail before their directories are asked for.
  EXPECT_FALSE(s->HasSandbox(broken.id));
  EXPECT_FALSE(s->HasContainer(orphan.id));
  EXPECT_FALSE(std::filesystem::exists(broken.runDir));
  EXPECT_FALSE(std::filesystem::exists(orphan.runDir));
  EXPECT_OK(s->Shutdown());
}

// Covers who may hold a name and how listing filters combine. Update has already reserved the
// names of the loaded records under their IDs.
TEST_F(ServerTest, NameReservationsAndListFilters) {
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  auto running = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "running"}));
  // Added last, so it has the newest creation time and must head the listing although it was not
  // started.
  auto created = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "created", .start = false}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());

  // Reserving a name again for the ID that already holds it succeeds; only another ID gets the
  // conflict error, which names the holder.
  EXPECT_THAT(s->ReserveContainerName(running.id, "running"),
              testing_support::IsOkAndHolds("running"));
  EXPECT_EQ(s->ReserveContainerName("x", "running").error().Message(),
            "conflict, name \"running\" already reserved for ctr \"" + running.id + "\"");
  EXPECT_EQ(s->ReservePodName("x", "pod").error().Message(),
            "conflict, name \"pod\" already reserved for pod \"" + pod.id + "\"");

  // Newest created first.
  auto all = ASSERT_OK_AND_GET(s->ListContainers());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->ID(), created.id);
  oci::StoreFilter is_running = [&](const std::shared_ptr<oci::Container>& c) {
    return s->Runtime().ContainerStatus(*c)->Status == "running";
  };
  oci::StoreFilter any = [](const std::shared_ptr<oci::Container>&) { return true; };
  oci::StoreFilter none = [](const std::shared_ptr<oci::Container>&) { return false; };
  // Filters are joined by "and": "any" accepts both containers, "is_running" accepts one, and one
  // comes back. Joined by "or" the result would have two.
  auto r = ASSERT_OK_AND_GET(s->ListContainers({is_running, any}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->ID(), running.id);
  // Rejecting everything gives an empty list, not an error.
  EXPECT_THAT(ASSERT_OK_AND_GET(s->ListContainers({none})), IsEmpty());
  EXPECT_OK(s->Shutdown());
}

// The lock file is the daemon's kind of lock: a helper process that holds
// it keeps table operations waiting until it lets go.
TEST_F(ServerTest, LockFileExcludesOtherProcesses) {
  {
    // The argument switches the file lock. Without it the server must not even create the lock
    // file, which is checked before the second server makes one.
    auto s = NewServer(false);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(std::filesystem::exists(daemon_->LockFile()));
  }
  auto s = NewServer(true);
  ASSERT_NE(s, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(daemon_->LockFile().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Just the owner may read or write
  // the lock file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One pipe in each direction: the child reports that it holds the lock, and the parent tells it
  // when to let go.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // A second process is needed because fcntl record locks belong to the process: two takers inside
  // one process would not shut each other out. The child uses _exit on both of its ways out, so it
  // does not run the test framework's or the fixture's clean-up a second time.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(daemon_->LockFile().c_str(), O_RDWR);
    // Zeroed start and length together with SEEK_SET cover the whole file, however long it grows.
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLKW, &lk) != 0) ::_exit(1);
    char c = 'x';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c;
  // Waits for the child's byte, which is sent after the lock is taken. Starting the lookup earlier
  // could let it win the race and finish unblocked.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  auto blocked = std::async(std::launch::async, [&] { return s->HasSandbox("x"); });
  // Even a lookup of an unknown ID takes the lock, so after 300 ms it must still be waiting.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // This byte lets the child exit, and the kernel drops a process's record locks when it ends. The
  // blocked lookup can then finish.
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  EXPECT_FALSE(blocked.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A raw status of 0 means a normal exit with code 0, so the child had opened and locked the
  // file.
  EXPECT_EQ(status, 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  EXPECT_OK(s->Shutdown());
}

// Follows two containers, one stopped and then removed, the other removed while running. The order
// matters: the state file is moved aside and put back before "stopme" is removed.
TEST_F(ServerTest, StopAndRemove) {
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  // Ends on the stop signal; the plain sleep (process 1, no handler) would
  // only go after the time-out.
  std::vector<std::string> trapping = {"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 0.1; done"};
  auto stopme = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "stopme", .args = trapping}));
  auto rmme = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "rmme", .args = trapping}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());

  EXPECT_EQ(s->ContainerStop("nosuch", 1).error().Message(),
            "failed to find container nosuch: container with ID starting with nosuch not "
            "found: ID does not exist");
  // The name goes in and the full ID comes out, so a caller can rely on the result whichever form
  // it passed.
  EXPECT_THAT(s->ContainerStop("stopme", 5), testing_support::IsOkAndHolds(stopme.id));
  auto c = ASSERT_OK_AND_GET(s->LookupContainer("stopme"));
  EXPECT_EQ(s->Runtime().ContainerStatus(*c)->Status, "stopped");
  // Reads the file back rather than trusting the record in memory, because other processes learn
  // of the stop from the disk.
  oci::ContainerState on_disk;
  ASSERT_OK(base::FromJson(ASSERT_OK_AND_GET(base::ReadFile(c->StatePath())), &on_disk));
  EXPECT_EQ(on_disk.Status, "stopped");
  struct stat st;
  ASSERT_EQ(::stat(c->StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Stopping again only rewrites the state file.
  EXPECT_THAT(s->ContainerStop(stopme.id, 5), testing_support::IsOkAndHolds(stopme.id));
  // A state file that cannot be replaced is an error, and the old one stays.
  const std::string state_path = c->StatePath();
  // A directory at the path blocks replacement by a regular file even for root, whom permission
  // bits would not stop.
  ASSERT_EQ(::rename(state_path.c_str(), (state_path + ".saved").c_str()), 0);
  ASSERT_EQ(::mkdir(state_path.c_str(), 0755), 0);
  EXPECT_FALSE(s->ContainerStateToDisk(c).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(state_path));
  // rmdir succeeds only on an empty directory, so this also shows that the failed write left
  // nothing inside. The saved file then goes back under its own name.
  ASSERT_EQ(::rmdir(state_path.c_str()), 0);
  ASSERT_EQ(::rename((state_path + ".saved").c_str(), state_path.c_str()), 0);

  // A running container is removed only by force.
  EXPECT_EQ(s->Remove("rmme", false).error().Message(),
            "cannot remove running container " + rmme.id);
  // The refusal must come before anything is torn down, so the container is still known
  // afterwards.
  EXPECT_TRUE(s->HasContainer(rmme.id));
  // The process ends on its stop signal, so a forced removal should return well within ten
  // seconds.
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(s->Remove("rmme", true), testing_support::IsOkAndHolds(rmme.id));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // From here each place that knew the container is checked in turn: the index, the store, the
  // exit file, the name reservation and the runtime.
  EXPECT_FALSE(s->HasContainer(rmme.id));
  EXPECT_FALSE(daemon_->store()->Exists(rmme.id));
  EXPECT_FALSE(std::filesystem::exists(base::JoinPath(daemon_->ExitsDir(), rmme.id)));
  EXPECT_OK(s->ReserveContainerName("other", "rmme"));
  auto state = base::Run({.path = testing_support::kRuncPath,
                          .args = {"runc", "state", rmme.id}});
  EXPECT_FALSE(state.has_value());

  // A stopped container whose exit file is gone is removed all the same.
  ASSERT_EQ(::unlink(base::JoinPath(daemon_->ExitsDir(), stopme.id).c_str()), 0);
  // The unlink before this had to succeed, so the exit file did exist and is now missing. No force
  // is needed, as the container is already stopped.
  EXPECT_THAT(s->Remove("stopme", false), testing_support::IsOkAndHolds(stopme.id));
  // The layers of the removed containers were unmounted with them; the
  // sandbox's layer is still mounted, which Shutdown tolerates.
  EXPECT_OK(s->Shutdown());
}

// A container's name is kept in the state file, two copies of config.json, the store and the
// server's index. The test checks that a rename changes them all and that a refused one changes
// nothing.
TEST_F(ServerTest, RenameRewritesEveryCopy) {
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  auto c = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "old", .attempt = 2}));
  auto other = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "taken"}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());
  auto rec = ASSERT_OK_AND_GET(s->LookupContainer("old"));
  // The two copies lie in the run directory and in the container's own directory; both are
  // compared below.
  std::string bundle_config = base::JoinPath(c.runDir, "config.json");
  std::string dir_config = base::JoinPath(c.dir, "config.json");
  // Snapshots taken before the first attempt. They serve to show that the refused rename wrote
  // nothing, and later as the base for the expected contents.
  std::string before = ASSERT_OK_AND_GET(base::ReadFile(bundle_config));
  std::string state_before = ASSERT_OK_AND_GET(base::ReadFile(rec->StatePath()));

  EXPECT_EQ(s->ContainerRename("old", "taken").error().Message(),
            "conflict, name \"taken\" already reserved for ctr \"" + other.id + "\"");
  EXPECT_EQ(ASSERT_OK_AND_GET(base::ReadFile(bundle_config)), before);
  EXPECT_EQ(ASSERT_OK_AND_GET(base::ReadFile(rec->StatePath())), state_before);

  ASSERT_OK(s->ContainerRename("old", "new"));
  // The attempt number 2 comes from the record and has to survive; only the name inside the
  // metadata changes.
  const std::string metadata = R"({"name":"new","attempt":2})";
  // "state.json": the state record's own annotations, one object, a line
  // feed, nothing else changed.
  std::string state_text = ASSERT_OK_AND_GET(base::ReadFile(rec->StatePath()));
  oci::ContainerState want, got;
  ASSERT_OK(base::FromJson(state_before, &want));
  // The expected state is the old one with two annotations replaced, so a field lost or altered by
  // the rewrite makes the comparison fail.
  want.Annotations[kName] = "new";
  want.Annotations[kMetadata] = metadata;
  ASSERT_OK(base::FromJson(state_text, &got));
  EXPECT_EQ(got, want);
  base::JsonWriter w;
  w.Value(want);
  // Compares bytes as well as fields. Re-encoding the expected state and adding a line feed must
  // give the file exactly, so trailing remains of an older text would show.
  EXPECT_EQ(state_text, ASSERT_OK_AND_GET(w.Finish()) + "\n");

  for (const std::string& path : {bundle_config, dir_config}) {
    SCOPED_TRACE(path);
    std::string text = ASSERT_OK_AND_GET(base::ReadFile(path));
    // Unlike the state file, config.json is indented with tabs and has no final line feed.
    EXPECT_TRUE(text.starts_with("{\n\t\"ociVersion\": "));
    EXPECT_FALSE(text.ends_with("\n"));
    RuntimeSpec spec = ASSERT_OK_AND_GET(ParseRuntimeSpec(text));
    EXPECT_EQ(spec.Annotations.at(kName), "new");
    EXPECT_EQ(spec.Annotations.at(kMetadata), metadata);
    // Apart from the two name fields, the file says what it said.
    RuntimeSpec old_spec = ASSERT_OK_AND_GET(ParseRuntimeSpec(before));
    old_spec.Annotations[kName] = "new";
    old_spec.Annotations[kMetadata] = metadata;
    EXPECT_EQ(text, ASSERT_OK_AND_GET(EncodeRuntimeSpec(old_spec)));
  }
  EXPECT_THAT(ASSERT_OK_AND_GET(daemon_->store()->Names(c.id)), ElementsAre("new"));
  // The record object is the one held since before the rename, now found by its new name.
  EXPECT_EQ(ASSERT_OK_AND_GET(s->LookupContainer("new")), rec);
  EXPECT_OK(s->ReserveContainerName("someone", "old"));
  EXPECT_OK(s->Shutdown());

  // A fresh server sees the new name.
  auto s2 = NewServer();
  // The second server shares no memory with the first, so what it finds comes from the rewritten
  // files and the store.
  ASSERT_NE(s2, nullptr);
  ASSERT_OK(s2->Update());
  EXPECT_EQ(ASSERT_OK_AND_GET(s2->LookupContainer("new"))->ID(), c.id);
  EXPECT_OK(s2->Shutdown());
}

// Runs updateMetadata over both known kinds and the inputs it has to leave alone. Unreadable JSON,
// an unknown kind and a missing kind give the old text back unchanged; known kinds keep their
// other fields and their order.
TEST(UpdateMetadata, KindsAndFaults) {
  struct Case {
    std::string kind, old_text, want;
  } cases[] = {
      {"container", R"({"name":"old","attempt":2})", R"({"name":"new","attempt":2})"},
      {"container", R"({"name":"old"})", R"({"name":"new"})"},
      {"sandbox", R"({"name":"old","uid":"u1","namespace":"ns","attempt":1})",
       R"({"name":"new","uid":"u1","namespace":"ns","attempt":1})"},
      {"container", "{", "{"},
      {"other", R"({"name":"old"})", R"({"name":"old"})"},
      {"", R"({"name":"old"})", R"({"name":"old"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.old_text);
    std::map<std::string, std::string> a = {{kMetadata, c.old_text}};
    // A case without a kind leaves the annotation out of the map altogether, which is not the same
    // as setting it to an empty value.
    if (!c.kind.empty()) a[kContainerType] = c.kind;
    EXPECT_EQ(updateMetadata(a, "new"), c.want);
  }
}

// Reads a real container's log first, then a handwritten one whose lines probe time parsing, the
// start time and the tail count.
TEST_F(ServerTest, Logs) {
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  auto c = ASSERT_OK_AND_GET(
      daemon_->AddContainer(pod, {.name = "talker", .args = {"sh", "-c", "echo one; echo two"}}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());
  // Runs GetLogs here while a second thread drains the queue. The reader stops when Receive yields
  // nothing, which takes a closed queue, so GetLogs has to close it on failure too or the join
  // would hang.
  auto read = [&](const std::string& name, LogOptions o) -> base::Result<std::vector<std::string>> {
    LogQueue q;
    std::vector<std::string> got;
    std::thread reader([&] {
      while (auto t = q.Receive()) got.push_back(*t);
    });
    auto r = s->GetLogs(name, q, o);
    // Joined before the result is examined: an early return with the thread still running would
    // end the program, and "got" is complete only now.
    reader.join();
    TRY(std::move(r));
    return got;
  };
  // The monitor writes the log as the container runs; wait for its end.
  for (int i = 0; i < 100 && !std::filesystem::exists(base::JoinPath(daemon_->ExitsDir(), c.id));
       ++i) {
    // A hundred rounds of 50 ms allow about five seconds for the exit file to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(read("talker", {}), testing_support::IsOkAndHolds(ElementsAre("one", "two")));

  // A log of our own, at the path the container names.
  ASSERT_OK(base::WriteFile(c.logPath,
                            "2017-06-01T10:00:00.5+00:00 stdout hello world\n"
                            "2017-06-01T10:00:00Z stdout zulu\n"
                            "garbage\n"
                            "2017-06-01T10:00:00.500000001+00:00\n"
                            "2017-06-01T12:00:01+02:00 stderr last line without feed"));
  // Two of the five lines are dropped: the one whose time ends in "Z" and the one that has no
  // time. The line holding just a timestamp has no message to cut out and is passed on whole, and
  // the last line counts although it has no line feed.
  EXPECT_THAT(read(c.id, {}),
              testing_support::IsOkAndHolds(ElementsAre("hello world",
                                                        "2017-06-01T10:00:00.500000001+00:00",
                                                        "last line without feed")));
  // Half past the second, equal to the first line's time to the nanosecond.
  base::Time t = base::Time::Date(2017, 6, 1, 10, 0, 0, 500000000);
  // The start time is inclusive, so a line stamped exactly then is kept. Offsets are taken into
  // account: 12:00:01+02:00 is 10:00:01 UTC and therefore later.
  EXPECT_THAT(read(c.id, {.SinceTime = t}),
              testing_support::IsOkAndHolds(ElementsAre("hello world",
                                                        "2017-06-01T10:00:00.500000001+00:00",
                                                        "last line without feed")));
  // One nanosecond more drops "hello world" but keeps the line stamped .500000001, so the
  // comparison works to the full nanosecond.
  EXPECT_THAT(read(c.id, {.SinceTime = t.Add(1)}),
              testing_support::IsOkAndHolds(
                  ElementsAre("2017-06-01T10:00:00.500000001+00:00", "last line without feed")));
  // At .500000002 that line falls out as well, and the one from the next second remains.
  EXPECT_THAT(read(c.id, {.SinceTime = t.Add(2)}),
              testing_support::IsOkAndHolds(ElementsAre("last line without feed")));
  EXPECT_THAT(read(c.id, {.Tail = 2}),
              testing_support::IsOkAndHolds(
                  ElementsAre("2017-06-01T10:00:00.500000001+00:00", "last line without feed")));

  // No container, or no log yet: the error, and the queue is closed.
  EXPECT_THAT(read("nosuch", {}).error().Message(),
              HasSubstr("container with ID starting with nosuch not found"));
  ASSERT_EQ(::unlink(c.logPath.c_str()), 0);
  // The system error code reaches the caller, who can tell a log not yet written from other
  // failures.
  EXPECT_EQ(read(c.id, {}).error().Errno(), ENOENT);
  EXPECT_OK(s->Shutdown());
}

// Following reads on as the file grows and waits for a file that is not
// there yet; it ends when the reader closes the queue.
TEST_F(ServerTest, LogsFollow) {
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  // With no runtime container nothing else writes to this log, so the test decides when the file
  // appears and grows.
  auto c = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "quiet", .runc = false}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());
  // Shared by this thread and the one running GetLogs. It is declared before the future and so is
  // destroyed after it.
  LogQueue q;
  auto logs = std::async(std::launch::async,
                         [&] { return s->GetLogs("quiet", q, {.Follow = true}); });
  ASSERT_OK(base::WriteFile(c.logPath, "2017-06-01T10:00:00+00:00 stdout first\n"));
  // Receive blocks until the follower has found the new file and sent its line, so no sleep is
  // needed.
  EXPECT_EQ(q.Receive(), "first");
  {
    // Appends to the same file instead of writing it anew, so the follower must read on from where
    // it stood. The descriptor closes at the end of the block.
    base::Fd f(::open(c.logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(f);
    std::string more = "2017-06-01T10:00:01+00:00 stdout second\n";
    ASSERT_EQ(::write(f.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
  }
  EXPECT_EQ(q.Receive(), "second");
  // Closing from the reader's side is what ends the follow; waiting for the future before this
  // would block. Ending this way counts as success, not as an error.
  q.Close();
  EXPECT_OK(logs.get());
  EXPECT_OK(s->Shutdown());
}

// Checks separately the two steps of handling a log line: whether its time can be read, and where
// its message begins.
TEST(LogLines, TimesAndCuts) {
  struct Case {
    std::string line;
    bool valid;
    std::string sent;
  } cases[] = {
      {"2017-06-01T10:00:00.5+00:00 stdout hello world", true, "hello world"},
      {"2017-06-01T10:00:00Z stdout hello world", false, ""},
      {"2017-06-01T10:00:00.123456789-07:30 stderr x", true, "x"},
      {"2017-06-01T10:00:00+00:00", true, "2017-06-01T10:00:00+00:00"},
      {"2017-06-01T10:00:00+00:00 stdout", true, "2017-06-01T10:00:00+00:00 stdout"},
      {"nospace", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The empty start time sets no lower limit, so the answer depends on the timestamp alone. An
    // error and a plain "no" both count as not valid here.
    auto keep = logSinceTime({}, c.line);
    EXPECT_EQ(keep.has_value() && *keep, c.valid);
    if (c.valid) {
      // The index points just past the second space. In the first case the time takes 27
      // characters and "stdout" 6, so with two spaces the message starts at 35. With fewer than
      // two spaces the index is 0 and the whole line is sent.
      EXPECT_EQ(c.line.substr(secondSpaceIndex(c.line)), c.sent);
    }
  }
}

// Pure arithmetic on a hand-filled record, with no cgroup or runtime involved.
TEST(Stats, Arithmetic) {
  LibcontainerStatsRecord st;
  st.CgroupStats.PercpuUsage = {1, 2, 3, 4};
  // Total CPU time in nanoseconds since the container began. Against an earlier 1.0 s this 1.5 s
  // leaves 0.5 s used; over 1 s of wall time and with four CPUs that is 0.5 * 4 * 100 = 200.
  st.CgroupStats.CpuTotalUsage = 1'500'000'000;
  const uint64_t sec = 1'000'000'000;
  // 0.5 s of CPU time in 1 s on four CPUs.
  EXPECT_DOUBLE_EQ(calculateCPUPercent(st, 1'000'000'000, 100 * sec, 101 * sec), 200.0);
  // No CPU time since the last reading gives exactly 0.
  EXPECT_EQ(calculateCPUPercent(st, 1'500'000'000, 100 * sec, 101 * sec), 0.0);
  // A first reading has zeros for its predecessor, so the use is spread over the time since the
  // epoch: 1.5 s in 1.7 billion seconds is practically nothing.
  EXPECT_LT(calculateCPUPercent(st, 0, 0, 1'700'000'000 * sec), 0.001);

  st.CgroupStats.IoServiceBytesRecursive = {
      {8, 0, "Read", 10}, {8, 0, "Write", 20}, {8, 0, "Sync", 40}, {8, 0, "Total", 80},
      {8, 16, "read", 1}};
  // Reads are 10 + 1 = 11 over both devices, whatever the case of the operation's name, and writes
  // are 20. "Sync" and "Total" are left out, as adding them would count the same bytes again.
  EXPECT_EQ(calculateBlockIO(st), std::make_pair(uint64_t{11}, uint64_t{20}));
  // A container without interfaces yields zeros, not an error.
  EXPECT_EQ(getContainerNetIO(st), std::make_pair(uint64_t{0}, uint64_t{0}));
  st.Interfaces = {{"veth1", 5, 7}, {"veth2", 1, 1}};
  // Summed over the interfaces: 5 + 1 = 6 received and 7 + 1 = 8 sent.
  EXPECT_EQ(getContainerNetIO(st), std::make_pair(uint64_t{6}, uint64_t{8}));
  EXPECT_EQ(getMemLimit(4096), 4096u);
  // A limit of 4096 passes through as it is, while the largest 64-bit value is replaced by a
  // smaller one, so that a use percentage stays meaningful.
  EXPECT_LT(getMemLimit(UINT64_MAX), UINT64_MAX);
}

// Takes two readings of a container that spins in a loop, because a CPU percentage needs an
// earlier reading to compare with.
TEST_F(ServerTest, StatsFromRealCgroups) {
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  auto c = ASSERT_OK_AND_GET(daemon_->AddContainer(
      pod, {.name = "busy", .args = {"sh", "-c", "while true; do :; done"}}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());
  auto rec = ASSERT_OK_AND_GET(s->LookupContainer("busy"));
  // An empty earlier reading measures from time zero, so even this busy container comes out below
  // 1 per cent.
  auto first = ASSERT_OK_AND_GET(s->GetContainerStats(rec, {}));
  EXPECT_EQ(first.Container, c.id);
  EXPECT_LT(first.CPU, 1.0);
  EXPECT_GT(first.MemUsage, 0u);
  EXPECT_GT(first.MemLimit, 0u);
  EXPECT_GE(first.PIDs, 1u);
  EXPECT_EQ(first.NetInput, 0u);
  EXPECT_EQ(first.NetOutput, 0u);
  // Leaves time for the loop to gather CPU time that stands out clearly from the first reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = ASSERT_OK_AND_GET(s->GetContainerStats(rec, first));
  // A busy loop keeps about one CPU busy.
  EXPECT_GT(second.CPU, 10.0);
  EXPECT_GT(second.cpuNano, first.cpuNano);
  base::JsonWriter w;
  w.Value(second);
  std::string json = ASSERT_OK_AND_GET(w.Finish());
  EXPECT_TRUE(json.starts_with(R"({"Container":")" + c.id + R"(","CPU":)"));
  // The raw nanosecond counter is kept for the next calculation and must not leak into the JSON.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("cpuNano")));

  // A container that runc does not know.
  ASSERT_OK(base::Run({.path = testing_support::kRuncPath,
                       .args = {"runc", "delete", "--force", c.id}}));
  // The server still holds the record, so this error has to come from asking the runtime.
  EXPECT_THAT(s->GetContainerStats(rec, {}).error().Message(),
              HasSubstr("container \"" + c.id + "\" does not exist"));
  EXPECT_OK(s->Shutdown());
}

// Namespace links this process makes go again at Shutdown, also those of
// a sandbox whose load failed after the join.
TEST_F(ServerTest, ShutdownReleasesNamespaceLinks) {
  // The namespace belongs to the test, not to a server, and has to outlive both rounds below.
  auto ns = ASSERT_OK_AND_GET(sandbox::NsHandle::Create(daemon_->Scratch()));
  auto ok = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "withns", .netnsPath = ns->Path()}));
  ASSERT_OK_AND_GET(daemon_->AddSandbox(
      {.name = "failsafter",
       .netnsPath = ns->Path(),
       .edit = [](std::map<std::string, std::string>& a) { a[kVolumes] = "{"; }}));
  auto empty = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "emptyns", .netnsPath = ""}));
  // The second round shows that Shutdown in the first released the server's own links and left the
  // namespace itself usable.
  for (int round = 0; round < 2; ++round) {
    auto s = NewServer();
    ASSERT_NE(s, nullptr);
    ASSERT_OK(s->Update());
    auto sb = ASSERT_OK_AND_GET(s->LookupSandbox("withns"));
    ASSERT_NE(sb->NetNs(), nullptr);
    EXPECT_EQ(sb->InfraContainer()->NetNs()->Path(), sb->NetNs()->Path());
    // This sandbox loads but has no namespace handle, so users of NetNs must expect null.
    EXPECT_EQ(ASSERT_OK_AND_GET(s->LookupSandbox("emptyns"))->NetNs(), nullptr);
    // Checked before Shutdown, since the count of 0 afterwards would prove nothing if no link had
    // been made.
    EXPECT_GE(CountEntries(daemon_->NetNsDir()), 1u);
    EXPECT_OK(s->Shutdown());
    EXPECT_EQ(CountEntries(daemon_->NetNsDir()), 0u);
  }
  (void)ok;
  (void)empty;
  // The test's own handle still closes without error after two servers have joined and left.
  EXPECT_OK(ns->Close());
}

// The daemon names an infra container after its sandbox; one that is not
// is reported on every resynchronisation, and stays loaded.
TEST_F(ServerTest, InfraContainerOfAnotherIDIsReportedEachTime) {
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "odd", .infraID = "infra-of-odd"}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  // The first run loads it; each later one finds the infra ID in the index
  // but not among the store's records.
  ASSERT_OK(s->Update());
  for (int round = 0; round < 2; ++round) {
    // A new capture for each round, so that each message must come from its own Update and not
    // from the one before.
    testing_support::LogCapture log;
    ASSERT_OK(s->Update());
    EXPECT_THAT(log.Text(), HasSubstr("bad state when getting container removed infra-of-odd"));
  }
  EXPECT_TRUE(s->HasSandbox(pod.id));
  EXPECT_OK(s->Shutdown());
}

// A server that refreshes on demand asks the runtime only for what a
// caller reaches, and then ends in the states and order a full one has.
TEST_F(ServerTest, StatesRefreshedOnDemandAgreeWithAFullUpdate) {
  // Runs two servers over the same records: "full" refreshes states during Update, "lazy" when
  // asked. The lazy one uses a wrapper script as its runtime, which makes its calls countable.
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  auto a = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "a"}));
  auto b = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "b", .start = false}));
  auto c = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "c"}));
  std::string calls = base::JoinPath(daemon_->Scratch(), "calls");
  std::string runtime = base::JoinPath(daemon_->Scratch(), "runtime");
  // The script appends its arguments as one line to the call file, then replaces itself with runc,
  // so output and exit status are those of runc. The mode must allow execution.
  ASSERT_OK(base::WriteFile(
      runtime,
      fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec {} \"$@\"\n", calls,
                  testing_support::kRuncPath),
      0755));
  // The file does not exist before the first call, and a failed read then counts as an empty
  // record.
  auto calls_so_far = [&] {
    auto text = base::ReadFile(calls);
    return text ? *text : std::string();
  };

  auto full = NewServer();
  ASSERT_NE(full, nullptr);
  ASSERT_OK(full->Update());
  Config config = MakeConfig();
  config.Runtime = runtime;
  auto lazy = ASSERT_OK_AND_GET(New(config, Paths()));
  lazy->Runtime().SetExitFileBackoff({.steps = 1});
  // Has to be set before Update, which would otherwise ask the runtime for each container as it
  // loads. The empty call file after Update confirms that none was asked.
  lazy->RefreshStatesOnDemand();
  ASSERT_OK(lazy->Update());
  EXPECT_EQ(calls_so_far(), "");

  // Comparing process IDs as well as states catches a record that has the right status but was not
  // filled from the runtime. Reaching a container this way is what triggers its refresh on the
  // lazy server.
  auto same_state = [&](const std::string& name) {
    auto want = ASSERT_OK_AND_GET(full->LookupContainer(name));
    auto got = ASSERT_OK_AND_GET(lazy->LookupContainer(name));
    EXPECT_EQ(lazy->Runtime().ContainerStatus(*got)->Status,
              full->Runtime().ContainerStatus(*want)->Status);
    EXPECT_EQ(lazy->Runtime().ContainerStatus(*got)->Pid,
              full->Runtime().ContainerStatus(*want)->Pid);
  };
  same_state("b");
  // Compares the whole call file, so this also shows that the other containers were not asked
  // along with b.
  EXPECT_EQ(calls_so_far(), "state " + b.id + "\n");
  // Once refreshed, a container is not asked again.
  same_state("b");
  EXPECT_EQ(calls_so_far(), "state " + b.id + "\n");

  // A listing refreshes the rest first: its order is that of the states.
  auto ids = [](const oci::History& h) {
    std::vector<std::string> out;
    for (const auto& x : h) out.push_back(x->ID());
    return out;
  };
  auto listed = ASSERT_OK_AND_GET(lazy->ListContainers());
  // The order has to match too, which is why the states must be in before the listing is sorted.
  EXPECT_EQ(ids(listed), ids(ASSERT_OK_AND_GET(full->ListContainers())));
  std::string text = calls_so_far();
  for (const std::string& id : {a.id, b.id, c.id, pod.infraID}) {
    EXPECT_THAT(text, HasSubstr("state " + id + "\n"));
  }
  // Four calls: a, c and the infra container now, and b from before. A fifth would mean that b was
  // asked twice.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  same_state("a");
  same_state("c");
  EXPECT_OK(lazy->Shutdown());
  EXPECT_OK(full->Shutdown());
}

// Update reads a new container's metadata from the listed record only when
// no layer or image could answer the store's lookup for its ID first.
TEST_F(ServerTest, MetadataOfALayerNamedLikeAContainerStillWins) {
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  auto shadowed = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "shadowed", .runc = false}));
  auto plain = ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "plain", .runc = false}));
  // A layer with no connection to the container; it gets into the way only through the name it is
  // given next.
  auto layer = ASSERT_OK_AND_GET(daemon_->store()->CreateLayer("", "", {}, "", false));
  // The layer's name is now the container's ID, so a store lookup for that ID can find the layer
  // before the container.
  ASSERT_OK(daemon_->store()->SetNames(layer.ID, {shadowed.id}));
  // Broken JSON makes the outcome visible: the container fails to load exactly when the layer's
  // metadata is the one used.
  ASSERT_OK(daemon_->store()->SetMetadata(layer.ID, "{"));

  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  {
    testing_support::LogCapture log;
    ASSERT_OK(s->Update());
    EXPECT_THAT(log.Text(), HasSubstr("error parsing metadata for " + shadowed.id));
  }
  EXPECT_FALSE(s->HasContainer(shadowed.id));
  // The neighbour without such a layer loads normally, so the clash is handled for each ID by
  // itself.
  EXPECT_TRUE(s->HasContainer(plain.id));
  EXPECT_OK(s->Shutdown());
}

// Hooks are read when the server is made, so a bad hook file shows as a failure of New and not
// later.
TEST_F(ServerTest, NewReadsHooksAndFailsWithThem) {
  std::string hooks = base::JoinPath(daemon_->Scratch(), "hooks.d");
  ASSERT_EQ(::mkdir(hooks.c_str(), 0755), 0);
  ASSERT_OK(base::WriteFile(base::JoinPath(hooks, "a.json"),
                            R"({"hook": "/bin/true", "stage": ["prestart"]})"));
  Config config = MakeConfig();
  config.HooksDirPath = hooks;
  {
    // The block ends this server before the hook directory changes and another server is made from
    // it.
    auto s = ASSERT_OK_AND_GET(New(config, Paths()));
    ASSERT_EQ(s->Hooks().size(), 1u);
    // Hooks are keyed by file name, extension included, and not by the program they run.
    EXPECT_EQ(s->Hooks().at("a.json").Hook, "/bin/true");
    EXPECT_OK(s->Shutdown());
  }
  // The valid a.json is still there: a single hook whose program does not exist is enough to make
  // New fail.
  ASSERT_OK(base::WriteFile(base::JoinPath(hooks, "b.json"), R"({"hook": "/no/such/hook"})"));
  EXPECT_THAT(New(config, Paths()).error().Message(), HasSubstr("unable to stat hook"));
  config.HooksDirPath = "";
  auto s = ASSERT_OK_AND_GET(New(config, Paths()));
  EXPECT_THAT(s->Hooks(), IsEmpty());
  EXPECT_OK(s->Shutdown());
}

// Walks through the entries a runtime spec may hold: no network namespace, one without a path, and
// two with paths.
TEST(ConfigNetNsPath, Entries) {
  RuntimeSpec spec;
  EXPECT_EQ(configNetNsPath(spec).error().Message(), "missing networking namespace");
  // The "pid" entry is passed over. A network entry without a path gets an error of its own,
  // distinct from having no network entry.
  spec.Namespaces = {{"pid", ""}, {"network", ""}};
  EXPECT_EQ(configNetNsPath(spec).error().Message(), "empty networking namespace");
  // With two network entries the first one wins.
  spec.Namespaces = {{"network", "/var/run/netns/a"}, {"network", "/b"}};
  EXPECT_THAT(configNetNsPath(spec), testing_support::IsOkAndHolds("/var/run/netns/a"));
}

}  // namespace
}  // namespace libmolvar
