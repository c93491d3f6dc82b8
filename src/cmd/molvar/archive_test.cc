// `molvar save` and `molvar load`, run as the built binary on temporary
// vfs stores, with a permissive "/etc/containers/policy.json" and a
// "/var/tmp" of the test's own, both in its private mount namespace.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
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
#include "testing/mount_namespace.h"
#include "testing/registry_push.h"

namespace cmd::molvar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Molvar;
using testing::Ran;
using testing::Tool;

// A store and the config file that points the binary at it. Commands get the file, while
// StoredConfig reads the store object directly.
struct StoreConf {
  std::unique_ptr<testing_support::ImageStore> store;
  std::string conf;
};

// Gives each test store a_, holding the image localhost/app:1, and an empty store b_ to load into.
// Tests that need another clean target make one with MakeStore.
class MolvarArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here still runs TearDown, which is why the mount is tracked by a flag.
    if (::geteuid() != 0) GTEST_SKIP() << "the /etc overlay and /var/tmp need root";
    auto dir = base::TempDir::Make();
    ASSERT_OK(dir);
    dir_ = std::move(*dir);
    auto etc = testing_support::DirOverlay::Mount("/etc");
    ASSERT_OK(etc);
    etc_ = std::move(*etc);
    ASSERT_OK(etc_->Write("containers/policy.json", testing_support::kAcceptAnythingPolicy));
    // What the commands leave in /var/tmp is theirs alone to see.
    ASSERT_EQ(::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
    // Set after the mount has succeeded, so TearDown does not detach a /var/tmp that this test did
    // not mount.
    var_tmp_mounted_ = true;
    a_ = MakeStore("a");
    b_ = MakeStore("b");
    // Two layers of different content, so that the layer lists compared later have an order to
    // keep.
    auto img = a_.store->Add({.names = {"localhost/app:1"},
                              .layers = {{{"a", "1"}}, {{"b", std::string(5000, 'b')}}}});
    ASSERT_OK(img);
    image_ = *img;
  }
  void TearDown() override {
    if (var_tmp_mounted_) ::umount2("/var/tmp", MNT_DETACH);
  }

  StoreConf MakeStore(const std::string& name) {
    std::string reason;
    auto store = testing_support::ImageStore::Open("vfs", &reason, dir_.path());
    EXPECT_OK(store);
    // The ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
    // an empty StoreConf is returned.
    if (!store.ok()) return {};
    std::string conf = dir_.Join(name + ".conf");
    // With a store root of "/r" the file names "/r/graph" as root and "/r/run" as runroot.
    EXPECT_OK(base::WriteFile(conf, "[ostrel]\nroot = \"" + (*store)->root() +
                                        "/graph\"\nrunroot = \"" + (*store)->root() +
                                        "/run\"\nstorage_driver = \"vfs\"\n"));
    return {std::move(*store), conf};
  }

  static Ran Run(const StoreConf& s, std::vector<std::string> args, std::string_view input = {},
                 int in_fd = -1) {
    // "--config" is a global option and has to stand before the command: {"load", "-q"} becomes
    // {"--config", conf, "load", "-q"}.
    args.insert(args.begin(), {"--config", s.conf});
    return Molvar({.args = std::move(args), .input = input, .in_fd = in_fd});
  }

  // The names in /var/tmp.
  static std::string VarTmp() { return Tool({"/bin/ls", "-A", "/var/tmp"}); }

  // The names of a store's images, one line each.
  static std::string Names(const StoreConf& s) {
    Ran r = Run(s, {"images", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return Tool({"/usr/bin/jq", "-r", ".[] | .names[0]"}, r.out);
  }

  // The configuration digest that a docker-archive's manifest names.
  static std::string ArchiveConfig(const std::string& tar) {
    // jq ends its output with a newline, which the steps below must strip along with the suffix.
    std::string config = Tool(
        {"/bin/sh", "-c", "tar -xOf " + tar + " manifest.json | jq -r '.[0].Config'"});
    // Drops the five characters of ".json" and the newline: "ab12.json\n" becomes "ab12", then
    // "sha256:ab12". A name without that suffix loses its newline in the last loop.
    if (config.ends_with(".json\n")) config.resize(config.size() - 6);
    if (!config.starts_with("sha256:")) config = "sha256:" + config;
    while (config.ends_with("\n")) config.pop_back();
    return config;
  }

  // The configuration digest of the image `name` of a store: its data item
  // named by a digest.
  static std::string StoredConfig(const StoreConf& s, const std::string& name) {
    // Goes through the store library and not the binary, so the check does not depend on the
    // commands under test.
    auto img = s.store->store()->Image(name);
    EXPECT_OK(img);
    if (!img.ok()) return "";
    for (const auto& key : img->BigDataNames) {
      if (key.starts_with("sha256:")) return key;
    }
    // An empty result cannot equal what ArchiveConfig returns, since that begins with "sha256:".
    return "";
  }

  base::TempDir dir_;
  std::unique_ptr<testing_support::DirOverlay> etc_;
  bool var_tmp_mounted_ = false;
  StoreConf a_, b_;
  storage::Image image_;
};

// Saves to a named file, loads it from a pipe and from a regular file, then saves once more to
// standard output. The configuration digest ties each loaded image to the archive it came from.
TEST_F(MolvarArchiveTest, SaveThenLoadKeepsTheImage) {
  std::string tar = dir_.Join("app.tar");
  Ran saved = Run(a_, {"save", "-o", tar, "localhost/app:1"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  // Joining the two streams checks in one step that both are silent.
  EXPECT_EQ(saved.out + saved.err, "");
  EXPECT_THAT(Tool({"/bin/tar", "-tf", tar}), HasSubstr("manifest.json\n"));
  EXPECT_EQ(Tool({"/bin/sh", "-c", "tar -xOf " + tar + " manifest.json | jq -r '.[0].RepoTags[0]'"}),
            "localhost/app:1\n");

  // Through a pipe: spooled to /var/tmp, and nothing is left there.
  std::string bytes = base::ReadFile(tar).value_or("");
  // The archive is passed as bytes, so the command cannot seek in its input and has to spool it.
  Ran loaded = Run(b_, {"load"}, bytes);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_THAT(loaded.out, HasSubstr("Writing manifest to image destination\n"));
  EXPECT_EQ(Names(b_), "localhost/app:1\n");
  EXPECT_EQ(StoredConfig(b_, "localhost/app:1"), ArchiveConfig(tar));
  EXPECT_EQ(VarTmp(), "");

  // Quiet, from a regular file as standard input (read in place).
  StoreConf c = MakeStore("c");
  base::Fd in(::open(tar.c_str(), O_RDONLY | O_CLOEXEC));
  // Uses a fresh store, because b_ already holds the image and would match even if this load did
  // nothing.
  Ran quiet = Run(c, {"load", "-q"}, {}, in.get());
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(StoredConfig(c, "localhost/app:1"), ArchiveConfig(tar));

  // To standard output redirected to a file: the archive alone.
  std::string redirected = dir_.Join("stdout.tar");
  base::Fd out(::open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // exec replaces the shell with the binary, whose standard output is then the file itself. What
  // base::Run captures is anything that strayed elsewhere.
  auto r = base::Run({.path = "/bin/sh",
                      .args = {"sh", "-c", fmt::format("exec {} --config {} save localhost/app:1 > {}",
                                                       MOLVAR_BINARY, a_.conf, redirected)}});
  ASSERT_OK(r);
  EXPECT_EQ(r->out + r->err, "");
  // The same layers (the configuration is written afresh each time).
  auto layers = [](const std::string& archive) {
    return Tool({"/bin/sh", "-c",
                 "tar -xOf " + archive + " manifest.json | jq -c '[.[0].Layers, .[0].RepoTags]'"});
  };
  // Layers and tags are compared in place of whole files, because the two archives differ in their
  // configuration.
  EXPECT_EQ(layers(redirected), layers(tar));
  EXPECT_THAT(layers(tar), HasSubstr("localhost/app:1"));
}

// Saves in the OCI format, checks the name and layout version inside the archive, then loads it
// without a name, with the right name and with a wrong one.
TEST_F(MolvarArchiveTest, OCIArchives) {
  std::string tar = dir_.Join("app-oci.tar");
  Ran saved = Run(a_, {"save", "--format", "oci-archive", "--output", tar, "localhost/app:1"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  // The full image name is expected in the annotation, which is what a later load by name has to
  // match.
  EXPECT_EQ(Tool({"/bin/sh", "-c",
                  "tar -xOf " + tar +
                      " index.json | jq -r '.manifests[0].annotations[\"org.opencontainers.image."
                      "ref.name\"]'"}),
            "localhost/app:1\n");
  EXPECT_EQ(Tool({"/bin/sh", "-c", "tar -xOf " + tar + " oci-layout | jq -r .imageLayoutVersion"}),
            "1.0.0\n");

  // Not a docker-archive: read again as an OCI archive, stored under its
  // name, or under the name that selects it in the archive.
  Ran loaded = Run(b_, {"load", "-i", tar});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(Names(b_), "localhost/app:1\n");
  StoreConf c = MakeStore("c");
  Ran named = Run(c, {"load", "-i", tar, "localhost/app:1"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(Names(c), "localhost/app:1\n");
  // The archive is good and the store already has its image, so the failure can come just from the
  // name not being in the archive.
  Ran other = Run(c, {"load", "-i", tar, "localhost/other:1"});
  EXPECT_EQ(other.status, 1);
  EXPECT_THAT(other.err, StartsWith("error pulling from \"" + tar + "\": "));
  // Covers all three loads above, the failed one included.
  EXPECT_EQ(VarTmp(), "");
}

// Each case must end with status 1, an error on standard error and nothing on standard output. The
// expected text is a prefix, as the rest may hold temporary names or wording from deeper layers.
TEST_F(MolvarArchiveTest, Failures) {
  std::string junk = dir_.Join("junk.tar");
  ASSERT_OK(base::WriteFile(junk, "not an archive"));
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a prefix
    std::string input = {};
  } cases[] = {
      {{"save"}, "need at least 1 argument\n"},
      {{"save", "--format", "oci", "-o", dir_.Join("x.tar"), "localhost/app:1"},
       "unknown format option \"oci\"\n"},
      {{"save", "-o", dir_.Join("x.tar"), "localhost/nope:1"}, "unable to save \"localhost/nope:1\": "},
      {{"load", "a", "b"}, "too many arguments. Requires exactly 1\n"},
      {{"load", "-i", junk}, "error pulling from \"" + junk + "\": "},
      // Spooled input is named by its temporary file.
      {{"load"}, "error pulling from \"/var/tmp/molvar", "junk"},
      {{"push", "localhost/app:1"}, "molvar push requires exactly 2 arguments\n"},
      {{"push", "localhost/nope:1", "dir:" + dir_.Join("d")},
       "error locating image \"localhost/nope:1\" for importing settings: "},
  };
  // All cases run on a_, where localhost/app:1 exists, so cases naming it fail for their other
  // arguments.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(a_, c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(r.out, "");
  }
  // The case that spools "junk" creates a temporary file, which has to be removed on failure too.
  EXPECT_EQ(VarTmp(), "");
}

// Interrupts a load in the middle of its input, once per signal, and checks that the spool file is
// removed.
TEST_F(MolvarArchiveTest, ASignalWhileSpoolingLeavesNothingInVarTmp) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto child = base::ChildProcess::Start({.path = MOLVAR_BINARY,
                                            .args = {"molvar", "--config", a_.conf, "load"},
                                            .in = base::Stdio::Pipe(),
                                            .out = base::Stdio::Pipe(),
                                            .err = base::Stdio::Pipe()});
    ASSERT_OK(child);
    // Some input, and the pipe held open: the spooling waits for more.
    ASSERT_EQ(::write(child->stdin_pipe().get(), "partial", 7), 7);
    // The signal must wait for the spool file to appear. Sent earlier, it could end the process
    // before there was anything to clean up, and the test would prove nothing.
    ASSERT_TRUE(testing::WaitFor([] { return VarTmp().starts_with("molvar"); })) << VarTmp();
    ASSERT_OK(child->Signal(sig));
    // After the signal, Wait has to report an error and the exit code has to be -1, not an
    // ordinary status such as 0 or 1.
    EXPECT_FALSE(child->Wait().ok());
    EXPECT_EQ(child->ExitCode(), -1);
    EXPECT_EQ(VarTmp(), "");
  }
}

// Needs a real terminal as standard output, which a tmux session supplies.
TEST_F(MolvarArchiveTest, SaveRefusesATerminal) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  std::string rc = dir_.Join("rc");
  // The rc file appears after the save has ended and so tells the test when to look. The sleep
  // keeps the session alive long enough for its pane to be captured.
  auto tmux = testing::TmuxSession::Start(
      dir_.path(), fmt::format("{} --config {} save localhost/app:1; echo rc=$? > {}; sleep 60",
                               MOLVAR_BINARY, a_.conf, rc));
  ASSERT_OK(tmux);
  ASSERT_TRUE(testing::WaitFor([&] { return ::access(rc.c_str(), F_OK) == 0; }));
  EXPECT_EQ(base::ReadFile(rc).value_or(""), "rc=1\n");
  auto pane = (*tmux)->Capture();
  ASSERT_OK(pane);
  // The refusal must come first on the screen, and the check below makes sure that no archive
  // content followed it.
  EXPECT_THAT(*pane, StartsWith("refusing to save to terminal. Use -o flag or redirect\n"));
  EXPECT_THAT(*pane, ::testing::Not(HasSubstr("manifest")));
}

}  // namespace
}  // namespace cmd::molvar
