// The container commands, run as the built binary on a temporary vfs store.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "cmd/molvar/test_util.h"
#include "testing/image_store.h"
#include "testing/matchers.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using cmd::molvar::testing::Molvar;
using cmd::molvar::testing::Ran;
using cmd::molvar::testing::Tool;
using cmd::molvar::testing::WaitFor;


// A vfs store with one image and containers on it, and an ostrel.conf that
// names it.
class ContainerStoreTest : public ::testing::Test {
 protected:
  // Skips without root or when the store can't be had here, which Open reports as a null store
  // with a reason and not as an error.
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    std::string reason;
    auto s = testing_support::ImageStore::Open("vfs", &reason);
    ASSERT_OK(s);
    if (*s == nullptr) GTEST_SKIP() << reason;
    store_ = std::move(*s);
    // Two layers, so that a mount or an export has to combine them: the small files come from the
    // first, the large one from the second.
    auto image = store_->Add(
        {.names = {"localhost/app:1"},
         .layers = {{{"etc/hostname", "box\n"}, {"bin/sh", "#!"}}, {{"data/big", Big()}}}});
    ASSERT_OK(image);
    image_ = *image;
    // The file points at the graph and run directories of the store this process holds open, so
    // the binary sees the containers that a test adds directly.
    conf_ = store_->root() + "/ostrel.conf";
    ASSERT_OK(base::WriteFile(conf_, fmt::format("[ostrel]\nroot = \"{}/graph\"\n"
                                                 "runroot = \"{}/run\"\nstorage_driver = \"vfs\"\n",
                                                 store_->root(), store_->root())));
  }

  // One MiB, built once. The size matters to the signal test, which needs an archive larger than a
  // pipe can hold.
  static const std::string& Big() {
    static const std::string big(1 << 20, 'x');
    return big;
  }

  // A store container on the image, with `names`.
  std::string AddContainer(std::vector<std::string> names) {
    auto c = store_->store()->CreateContainer("", names, image_.ID, "", "", nullptr);
    EXPECT_OK(c);
    // A failure is recorded above, but the test goes on with an empty ID.
    return c.ok() ? c->ID : "";
  }

  // The configuration is a global option, so it goes in front of the command name.
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", conf_});
    return Molvar({.args = std::move(args)});
  }
  // The full argument vector, program name included, for tests that start the process themselves
  // because they must act while it runs.
  std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), {MOLVAR_BINARY, "--config", conf_});
    return args;
  }

  std::unique_ptr<testing_support::ImageStore> store_;
  storage::Image image_;
  std::string conf_;
};

TEST_F(ContainerStoreTest, MountListsAndUmountReleases) {
  std::string web = AddContainer({"web"});
  // Has no name on purpose: its names appear as null in the JSON listing below.
  std::string db = AddContainer({});
  // With nothing mounted the plain listing is empty, while JSON still prints an empty array.
  EXPECT_EQ(Run({"mount"}).out, "");
  Ran none = Run({"mount", "--format", "json"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");

  Ran mounted = Run({"mount", "web"});
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  ASSERT_FALSE(mounted.out.empty());
  // Cuts the line feed off, which leaves the bare mount point for the comparisons below.
  std::string web_mp = mounted.out.substr(0, mounted.out.size() - 1);
  EXPECT_EQ(mounted.out, web_mp + "\n");
  EXPECT_EQ(base::ReadFile(web_mp + "/etc/hostname").value_or(""), "box\n");
  // The first ten characters of the ID are enough to find the container.
  Ran db_mounted = Run({"mount", db.substr(0, 10)});
  ASSERT_EQ(db_mounted.status, 0) << db_mounted.err;
  std::string db_mp = db_mounted.out.substr(0, db_mounted.out.size() - 1);

  // The listing follows the store's order of containers.
  Ran list = Run({"mount"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, web.substr(0, 12) + " " + web_mp + "\n" + db.substr(0, 12) + " " + db_mp +
                          "\n");
  // The long option is accepted with a single dash, and the IDs are then printed whole instead of
  // cut to 12 characters.
  Ran whole = Run({"mount", "-notruncate"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, web + " " + web_mp + "\n" + db + " " + db_mp + "\n");
  Ran json = Run({"mount", "--format=json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith("[\n    {\n        \"id\": \""));
  // jq reduces each entry to three values, so the check depends neither on the layout nor on
  // further keys.
  EXPECT_EQ(Tool({"/usr/bin/jq", "-c", "map([.id, .names, .mountpoint])"}, json.out),
            fmt::format("[[\"{}\",[\"web\"],\"{}\"],[\"{}\",null,\"{}\"]]\n", web, web_mp, db,
                        db_mp));

  // Mounted twice, it takes two unmounts to leave the listing.
  ASSERT_EQ(Run({"mount", "web"}).status, 0);
  // The count goes from 2 to 1 here, so the container stays listed; the next call takes it to 0.
  // The two calls also cover both spellings of the command.
  ASSERT_EQ(Run({"unmount", "web"}).status, 0);
  EXPECT_THAT(Run({"mount"}).out, HasSubstr(web.substr(0, 12)));
  Ran umount = Run({"umount", "web"});
  ASSERT_EQ(umount.status, 0) << umount.err;
  EXPECT_EQ(umount.out, "");
  ASSERT_EQ(Run({"umount", db}).status, 0);
  EXPECT_EQ(Run({"mount"}).out, "");
}

TEST_F(ContainerStoreTest, MountAndUmountErrors) {
  AddContainer({"web"});
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a prefix of standard error
  } cases[] = {
      {{"mount", "--format", "table"}, "\"table\" is not a supported format\n"},
      // The format is checked before the arguments.
      {{"mount", "--format", "yaml", "a", "b"}, "\"yaml\" is not a supported format\n"},
      {{"mount", "a", "b"}, "too many arguments specified\n"},
      {{"mount", "--format", "json", "web"}, "json option can not be used with a container id\n"},
      {{"mount", "nope"}, "error finding container \"nope\": "},
      {{"umount"}, "container ID must be specified\n"},
      {{"umount", "a", "b"}, "too many arguments specified\n"},
      {{"umount", "nope"}, "error unmounting container \"nope\": "},
      {{"export"}, "container id must be specified\n"},
      {{"export", "a", "b"}, "too many arguments given, need 1 at most.\n"},
      {{"export", "-o", "/dev/null", "nope"}, "error finding container \"nope\": "},
  };
  // Only the start of the message is compared, because the text of the underlying error may follow
  // it. Standard output must stay empty on failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(r.out, "");
  }
  // Nothing stayed mounted.
  EXPECT_EQ(Run({"mount"}).out, "");
  // The root given here overrides the one in the file. /proc/version is a regular file, so no
  // store directory can be made beneath it.
  Ran bad = Run({"--root", "/proc/version", "mount"});
  EXPECT_THAT(bad.err, StartsWith("error getting store: "));
}

TEST_F(ContainerStoreTest, ExportWritesTheWholeFileSystem) {
  std::string web = AddContainer({"web"});
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  std::string out = dir->Join("web.tar");
  // An existing file is truncated and keeps its mode.
  ASSERT_OK(base::WriteFile(out, std::string(3 << 20, 'y'), 0600));
  // The old content is 3 MiB, longer than the archive of a little over 1 MiB, so a missing
  // truncation would leave a tail of y's.
  Ran r = Run({"export", "-o", out, "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string names = Tool({"/usr/bin/tar", "-tf", out});
  EXPECT_THAT(names, HasSubstr("etc/hostname\n"));
  EXPECT_THAT(names, HasSubstr("bin/sh\n"));
  EXPECT_THAT(names, HasSubstr("data/big\n"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
  EXPECT_TRUE(Tool({"/usr/bin/tar", "-xOf", out, "data/big"}) == Big());
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new file is made 0666 less the file-creation mask.
  std::string fresh = dir->Join("fresh.tar");
  // The shell sets the mask and then becomes the binary; the second "sh" fills $0, so "$@" starts
  // at the program. 0666 less 027 gives 0640.
  auto made = base::Run({.path = "/bin/sh",
                         .args = {"sh", "-c", "umask 027; exec \"$@\"", "sh", MOLVAR_BINARY,
                                  "--config", conf_, "export", "--output=" + fresh, web}});
  ASSERT_OK(made);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Standard output that is no terminal takes the archive; the mount count
  // is back where it was.
  Ran piped = Run({"export", web.substr(0, 6)});
  ASSERT_EQ(piped.status, 0) << piped.err;
  // The archive goes to tar on its standard input, and one known file is taken out of it.
  EXPECT_EQ(Tool({"/usr/bin/tar", "-xOf", "-", "etc/hostname"}, piped.out), "box\n");
  EXPECT_EQ(Run({"mount"}).out, "");
}

TEST_F(ContainerStoreTest, ExportStoppedBySignalStillUnmounts) {
  AddContainer({"web"});
  // A pipe that nobody reads: the export blocks once it is full.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both ends stay open in the test: with the read end open the child blocks on a full pipe
  // instead of failing with a broken one.
  base::Fd read_end(fds[0]), write_end(fds[1]);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto child = base::ChildProcess::Start(
        {.path = MOLVAR_BINARY, .args = Argv({"export", "web"}), .out = base::Stdio::FromFd(fds[1])});
    ASSERT_OK(child);
    // A listed mount shows that the export has got past mounting; a signal sent sooner could find
    // nothing to undo.
    ASSERT_TRUE(WaitFor([&] { return !Run({"mount"}).out.empty(); }));
    // The archive is bigger than the pipe: the copy is blocked in a write.
    std::this_thread::sleep_for(200ms);
    ASSERT_OK(child->Signal(sig));
    auto waited = child->Wait();
    ASSERT_FALSE(waited.ok());
    // The process must die of the signal itself and not exit with a status, yet still have
    // unmounted first, as the next check shows.
    EXPECT_EQ(waited.error().As<base::ExitError>()->signal, sig);
    EXPECT_EQ(Run({"mount"}).out, "");
    // Drain what the export wrote.
    std::string junk(1 << 20, '\0');
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Empties the pipe for the second signal. The read end is non-blocking because the test still
    // holds the write end, so an empty pipe would never report its end. The write end stays
    // blocking, so the next export gets stuck as well.
    while (::read(fds[0], junk.data(), junk.size()) > 0) {
    }
  }
}

// tmux gives the program a terminal of its own.
class TerminalTest : public ContainerStoreTest {
 protected:
  // The socket name is set only by Start, so a skipped test has no server to kill. Killing it also
  // ends the session's sleep.
  void TearDown() override {
    if (!tmux_socket_.empty()) (void)Tmux({"kill-server"});
    ContainerStoreTest::TearDown();
  }
  // A socket of its own keeps the test away from any tmux server the user is running.
  base::Result<std::string> Tmux(std::vector<std::string> args) {
    std::vector<std::string> all = {"tmux", "-S", tmux_socket_};
    all.insert(all.end(), args.begin(), args.end());
    auto r = TRY(base::Run({.path = "/usr/bin/tmux", .args = all}));
    return r.out;
  }
  // Runs `command` in a new tmux session; `done` is a file it writes last.
  void Start(const std::string& command, int width = 200, int height = 20) {
    // Lies under the store's root, so each test has its own server.
    tmux_socket_ = store_->root() + "/tmux.sock";
    ASSERT_OK(Tmux({"new-session", "-d", "-x", std::to_string(width), "-y",
                    std::to_string(height), command}));
  }
  std::string tmux_socket_;
};

TEST_F(TerminalTest, ExportRefusesATerminalBeforeMounting) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  AddContainer({"web"});
  std::string rc = store_->root() + "/rc";
  // Standard error joins the terminal so that the message can be captured. The status file is
  // written after the export ends, and the sleep keeps the pane alive until it is read.
  Start(fmt::format("{} --config {} export web 2>&1; echo rc=$? > {}; sleep 60", MOLVAR_BINARY,
                    conf_, rc));
  // Waits for the line feed, since the redirection creates the file empty before echo writes to
  // it.
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(rc).value_or("").ends_with("\n"); }));
  EXPECT_EQ(base::ReadFile(rc).value_or(""), "rc=1\n");
  // The pane is 200 columns wide, so the message is not wrapped.
  EXPECT_THAT(ASSERT_OK_AND_GET(Tmux({"capture-pane", "-p"})),
              StartsWith("refusing to export to terminal. Use -o flag or redirect\n"));
  EXPECT_EQ(Run({"mount"}).out, "");
}

}  // namespace
