/*
 * Runs the configuration through its TOML form in both directions, writing a Config to a file and
 * overlaying files onto the defaults. The results are largely compared as whole Config values with
 * ==, so a change to an unrelated field fails a test as well. The fixture hands out a temporary
 * directory, and the paths used lie under it. Expected values start from DefaultConfig() or from a
 * Config the test fills in, because the default of SELinux depends on the host and cannot be a
 * fixed literal.
 */
#include "libmolvar/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace libmolvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;

// googletest builds a new fixture object for each test, so fixed names such as "case.conf" do not
// meet between tests.
class ConfigTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use dir_ without checking
  // it.
  void SetUp() override {
    auto d = base::TempDir::Make({}, "config-test");
    ASSERT_OK(d);
    dir_ = std::move(*d);
  }

  // The path comes back even when the write fails: a fatal assertion needs a void function, so the
  // failure is only recorded. A directory inside `name`, as in "etc/real.conf", has to exist
  // beforehand.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    EXPECT_OK(base::WriteFile(path, text));
    return path;
  }

  base::TempDir dir_;
};

// Expected file text, compared byte for byte, indentation included. The raw string is cut in two
// around `selinux`, the one value that varies by host. The keys storage_option,
// insecure_registries and registries do not appear, since the defaults never set those lists.
std::string DefaultsText(bool selinux) {
  return std::string(R"([ostrel]
  root = "/var/lib/containers/storage"
  runroot = "/var/run/containers/storage"
  storage_driver = ""
  log_dir = "/var/log/ostrel/pods"
  file_locking = true

  [ostrel.runtime]
    runtime = "/usr/bin/runc"
    runtime_untrusted_workload = ""
    default_workload_trust = "trusted"
    no_pivot = false
    wardrel = "/usr/local/libexec/ostrel/wardrel"
    wardrel_env = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]
    selinux = )") +
         (selinux ? "true" : "false") + R"(
    seccomp_profile = "/etc/ostrel/seccomp.json"
    apparmor_profile = "ostrel-default"
    cgroup_manager = "cgroupfs"
    hooks_dir_path = "/usr/share/containers/oci/hooks.d"
    pids_limit = 1024
    log_size_max = -1
    container_exits_dir = "/var/run/molvar/exits"

  [ostrel.image]
    default_transport = "docker://"
    pause_image = "kubernetes/pause"
    pause_command = "/pause"
    signature_policy = ""
    image_volumes = "mkdir"

  [ostrel.network]
    network_dir = "/etc/cni/net.d/"
    plugin_dir = "/opt/cni/bin/"
)";
}

TEST_F(ConfigTest, ToFileOfDefaultsWritesTheFileFormAndReadsBack) {
  Config defaults = DefaultConfig();
  std::string path = dir_.Join("ostrel.conf");
  ASSERT_OK(defaults.ToFile(path));
  auto text = base::ReadFile(path);
  ASSERT_OK(text);
  // Lists never set stay out; the rest in table order, two spaces per level.
  EXPECT_EQ(*text, DefaultsText(defaults.SELinux));
  // The mask 07777 drops the file type from st_mode and keeps the permission, set-id and sticky
  // bits: a regular file's 0100644 becomes 0644.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Reading starts from the defaults, so a key lost from the file would go unnoticed by this
  // comparison. The text check above catches that, and EveryKeyRoundTrips does so for reading.
  Config back = DefaultConfig();
  ASSERT_OK(back.UpdateFromFile(path));
  EXPECT_EQ(back, defaults);
  // Absent and empty are different values: a list that was left out must not come back as a set,
  // empty one.
  EXPECT_FALSE(back.StorageOptions.has_value());
}

// Table of overlays. Every case is written to the same file but applied to a fresh default Config,
// so the cases do not depend on their order.
TEST_F(ConfigTest, UpdateFromFileCases) {
  const Config defaults = DefaultConfig();
  struct Case {
    std::string name;
    std::string text;
    // The expected configuration, from the defaults; unchanged when null.
    std::function<void(Config&)> expect;
    std::string error;  // a substring of the failure; empty for success
  };
  // The valid root stands before the wrongly typed file_locking, so the case shows that a key
  // decoded before the error does not reach the Config.
  const std::string kLockingYes = R"([ostrel]
root = "/srv/storage"
file_locking = "yes"
)";
  std::vector<Case> cases = {
      {"empty file keeps every default", "", nullptr, ""},
      {"only the runtime program",
       "[ostrel.runtime]\nruntime = \"/usr/local/bin/crun\"\n",
       [](Config& c) { c.Runtime = "/usr/local/bin/crun"; }, ""},
      {"empty storage_option gives an empty, set list", "[ostrel]\nstorage_option = []\n",
       [](Config& c) { c.StorageOptions = std::vector<std::string>{}; }, ""},
      {"two wardrel_env entries replace the one",
       "[ostrel.runtime]\nwardrel_env = [\"A=1\", \"B=2\"]\n",
       [](Config& c) { c.WardrelEnv = std::vector<std::string>{"A=1", "B=2"}; }, ""},
      {"root keys at the top level and unknown tables are ignored",
       "root = \"/top\"\nfile_locking = false\n[ostrel.bogus]\nroot = \"/bogus\"\n"
       "[other]\nx = 1\n[ostrel]\nunknown_key = 3\n",
       nullptr, ""},
      {"keys named apart from their fields",
       "[ostrel]\nstorage_driver = \"overlay\"\n[ostrel.image]\n"
       "signature_policy = \"/etc/p.json\"\ninsecure_registries = [\"r:5000\"]\n",
       [](Config& c) {
         c.Storage = "overlay";
         c.SignaturePolicyPath = "/etc/p.json";
         c.InsecureRegistries = std::vector<std::string>{"r:5000"};
       },
       ""},
      {"dotted keys and inline tables are the same tables",
       "ostrel.network.plugin_dir = \"/p/\"\nostrel.image = { pause_image = \"pause:3\" }\n",
       [](Config& c) {
         // The inline table names pause_image alone, and the other image fields must keep their
         // defaults: it is merged into the sub-table, not put in its place.
         c.PluginDir = "/p/";
         c.PauseImage = "pause:3";
       },
       ""},
      {"file_locking as a string fails and root stays default", kLockingYes, nullptr,
       "incompatible types"},
      {"a later wrong type undoes the earlier keys",
       "[ostrel]\nroot = \"/srv\"\n[ostrel.network]\nplugin_dir = 7\n", nullptr,
       "\"ostrel.network.plugin_dir\""},
      {"a list of numbers", "[ostrel.image]\nregistries = [1, 2]\n", nullptr,
       "destination has type string"},
      {"a list given as a string", "[ostrel]\nstorage_option = \"a=b\"\n", nullptr,
       "destination has type array"},
      {"a float for an integer", "[ostrel.runtime]\nlog_size_max = 1.5\n", nullptr,
       "destination has type integer"},
      {"a sub-table given as a value", "[ostrel]\nruntime = \"/usr/bin/runc\"\n", nullptr,
       "destination has type table"},
      {"the table given as an array of tables", "[[ostrel]]\nroot = \"/a\"\n", nullptr,
       "destination has type table"},
      {"a syntax error", "[ostrel]\nroot = \"/srv\"\nlog_dir = \n", nullptr, "line 3"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages; the assertions in the loop share their source lines
    // and could not be told apart otherwise.
    SCOPED_TRACE(c.name);
    std::string path = Write("case.conf", c.text);
    Config config = DefaultConfig();
    Config want = defaults;
    if (c.expect) c.expect(want);
    base::Result<> r = config.UpdateFromFile(path);
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, ErrorMessage(HasSubstr(c.error)));
    }
    // Checked after success and failure alike. For a failing case `want` still equals the
    // defaults, so this is the proof that nothing of the file was applied.
    EXPECT_EQ(config, want);
  }
}

TEST_F(ConfigTest, UpdateFromFileOfAMissingFileIsNotFoundAndChangesNothing) {
  Config config = DefaultConfig();
  // Moves one field off its default, so that a reset to the defaults would be noticed too, not
  // just a partial read.
  config.Root = "/mine";
  Config before = config;
  EXPECT_THAT(config.UpdateFromFile(dir_.Join("absent.conf")), ErrnoIs(ENOENT));
  EXPECT_EQ(config, before);
}

// Gives each key a value that differs from its default, except that SELinux may match on a host
// that has it enabled. Hooks has no key in the file and is left alone, or the final comparison
// could not hold.
TEST_F(ConfigTest, EveryKeyRoundTrips) {
  Config c;  // zero values everywhere, unlike the defaults
  c.Root = "/r";
  c.RunRoot = "/rr";
  c.Storage = "vfs";
  // Set but empty: has to be written as [] and read back as a set list, while the default is
  // absent.
  c.StorageOptions = std::vector<std::string>{};
  c.LogDir = "/logs";
  c.FileLocking = false;
  c.Runtime = "/rt";
  c.RuntimeUntrustedWorkload = "/untrusted";
  c.DefaultWorkloadTrust = "untrusted";
  c.NoPivot = true;
  c.Wardrel = "/w";
  // A quote and a backslash need escapes in a quoted TOML string, and the tab has to return as a
  // tab, so these entries test the writer's escaping against the reader's.
  c.WardrelEnv = std::vector<std::string>{"A=\"quoted\"", "B=back\\slash", "C=tab\there"};
  c.SELinux = true;
  c.SeccompProfile = "/s";
  c.ApparmorProfile = "aa";
  c.CgroupManager = "systemd";
  c.HooksDirPath = "/h";
  c.PidsLimit = -7;
  // The largest int64_t. A detour through a double would round it up by one and out of range.
  c.LogSizeMax = 9223372036854775807;
  c.ContainerExitsDir = "/exits";
  c.DefaultTransport = "oci:";
  // The bytes c3 a4 are one two-byte UTF-8 character. The escape ends there because the following
  // "u" is no hex digit.
  c.PauseImage = "p\xc3\xa4use";
  c.PauseCommand = "/pause\n--now";
  c.SignaturePolicyPath = "/policy";
  c.InsecureRegistries = std::vector<std::string>{"a", "b"};
  c.ImageVolumes = "bind";
  c.Registries = std::vector<std::string>{"docker.io"};
  c.NetworkDir = "/n";
  // Byte 01 is valid UTF-8, but TOML does not allow it raw in a string, so it has to be escaped.
  c.PluginDir = "/p\x01";

  std::string path = dir_.Join("all.conf");
  ASSERT_OK(c.ToFile(path));
  // Starting from the defaults, not from `c`, makes a key that is not written or not read keep its
  // default and break the equality below.
  Config back = DefaultConfig();
  ASSERT_OK(back.UpdateFromFile(path));
  EXPECT_EQ(back, c);
  auto text = base::ReadFile(path);
  ASSERT_OK(text);
  // The indentation shows the level: two spaces for a key of "ostrel", four for one of a
  // sub-table.
  EXPECT_THAT(*text, HasSubstr("  storage_option = []\n"));
  EXPECT_THAT(*text, HasSubstr("    insecure_registries = [\"a\", \"b\"]\n"));
}

TEST_F(ConfigTest, ToFileReplacesTheFileWhole) {
  Config config = DefaultConfig();
  config.Root = "/new";

  // An existing file keeps its mode and is replaced by a new inode, so a
  // reader holding the old one never sees half a file.
  std::string path = Write("kept.conf", "[ostrel]\nroot = \"/old\"\n");
  // 0600 differs from the 0644 of a new file, so a kept mode can be told from a freshly assigned
  // one.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_OK(config.ToFile(path));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // The temporary file exists beside the old one until the rename, so the two cannot have the same
  // inode number.
  EXPECT_NE(after.st_ino, before.st_ino);
  Config back = DefaultConfig();
  ASSERT_OK(back.UpdateFromFile(path));
  EXPECT_EQ(back.Root, "/new");

  // Through a symbolic link the target is rewritten and the link stays.
  ASSERT_EQ(::mkdir(dir_.Join("etc").c_str(), 0755), 0);
  std::string target = Write("etc/real.conf", "");
  std::string link = dir_.Join("link.conf");
  // A relative link target is resolved from the link's own directory, not from the working
  // directory of the process.
  ASSERT_EQ(::symlink("etc/real.conf", link.c_str()), 0);
  ASSERT_OK(config.ToFile(link));
  struct stat lst;
  // lstat looks at the link itself; stat would follow it and report a regular file even if the
  // link had survived.
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  auto written = base::ReadFile(target);
  ASSERT_OK(written);
  EXPECT_THAT(*written, HasSubstr("root = \"/new\""));

  // A dangling link gets its target created.
  std::string dangling = dir_.Join("dangling.conf");
  // The directory "etc" exists by now but "made.conf" does not, so only the last part of the
  // target is missing.
  ASSERT_EQ(::symlink(dir_.Join("etc/made.conf").c_str(), dangling.c_str()), 0);
  ASSERT_OK(config.ToFile(dangling));
  EXPECT_THAT(base::ReadFile(dir_.Join("etc/made.conf")), IsOk());
}

TEST_F(ConfigTest, ToFileFailuresLeaveTheOldFile) {
  std::string path = Write("old.conf", "[ostrel]\nroot = \"/old\"\n");
  Config config = DefaultConfig();
  // Byte ff occurs nowhere in valid UTF-8, so encoding fails and the old text must still be in
  // place.
  config.Root = "/bad\xff";  // not UTF-8: no TOML reader would take it
  EXPECT_THAT(config.ToFile(path), ErrorMessage(HasSubstr("invalid UTF-8")));
  EXPECT_THAT(base::ReadFile(path), testing_support::IsOkAndHolds("[ostrel]\nroot = \"/old\"\n"));

  // Root is made encodable again, so that the next failure can come only from the missing
  // directory, which ToFile() does not create.
  config.Root = "/good";
  EXPECT_THAT(config.ToFile(dir_.Join("missing/dir/ostrel.conf")), ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace libmolvar
