/*
 * Exercises the building of store options from built-in values, a TOML file and two environment
 * variables, and their conversion to and from JSON. The fixture names a path in a fresh temporary
 * directory and leaves it to each test to put a file, a directory or nothing there. Read then
 * hands that path, a map-backed environment lookup and message_ to ReadStoreOptions, and the tests
 * compare the returned fields and the message. A missing file is silent, while one that cannot be
 * read or decoded gives a message and the built-in values.
 */
#include "storage/options.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::IsOkAndHolds;

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make({}, "options");
    ASSERT_OK(d);
    dir_ = std::move(*d);
    // Nothing is created here: a Read before any write finds no file, and the directory test can
    // mkdir this very name.
    path_ = dir_.Join("storage.conf");
  }

  StoreOptions Read(const std::map<std::string, std::string>& env = {}) {
    return ReadStoreOptions(
        path_,
        [&env](const char* name) {
          auto it = env.find(name);
          // An absent name and one set to "" look the same to the reader. The last case of the
          // table sets both variables to "" so that the found branch is taken as well.
          return it == env.end() ? std::string() : it->second;
        },
        &message_);
  }

  void ExpectBuiltin(const StoreOptions& o) {
    EXPECT_EQ(o.RunRoot, "/var/run/containers/storage");
    EXPECT_EQ(o.GraphRoot, "/var/lib/containers/storage");
    EXPECT_EQ(o.GraphDriverName, "");
    EXPECT_THAT(o.GraphDriverOptions, IsEmpty());
    // The maps must be absent; a present but empty vector would fail here.
    EXPECT_FALSE(o.UIDMap.has_value());
    EXPECT_FALSE(o.GIDMap.has_value());
  }

  base::TempDir dir_;
  std::string path_;
  std::string message_;
};

TEST_F(OptionsTest, NoFileNoEnvironmentGivesBuiltinValues) {
  ExpectBuiltin(Read());
  EXPECT_EQ(message_, "");
  ExpectBuiltin(DefaultStoreOptions());
}

TEST_F(OptionsTest, FileAndEnvironment) {
  // The prefix of an image store option is the driver named in the file, not the final one: with
  // "overlay" in the file and STORAGE_DRIVER=vfs the driver is "vfs" but the option stays
  // "overlay.imagestore=/a", and with no driver in the file it is ".imagestore=/a". STORAGE_OPTS
  // is split at each comma and empty pieces count, so "a,,b," gives four options, the second and
  // fourth empty.
  struct Case {
    const char* name;
    const char* file;
    std::map<std::string, std::string> env;
    std::string driver, runroot, graphroot;
    std::vector<std::string> options;
  } cases[] = {
      {"image stores then STORAGE_OPTS",
       "[storage]\ndriver = \"overlay\"\n[storage.options]\nadditionalimagestores = [\"/a\", \"/b\"]\n",
       {{"STORAGE_OPTS", "overlay.override_kernel_check=true"}},
       "overlay", "/var/run/containers/storage", "/var/lib/containers/storage",
       {"overlay.imagestore=/a", "overlay.imagestore=/b", "overlay.override_kernel_check=true"}},
      {"image stores without a driver",
       "[storage.options]\nadditionalimagestores = [\"/a\", \"/b\"]\n", {}, "",
       "/var/run/containers/storage", "/var/lib/containers/storage",
       {".imagestore=/a", ".imagestore=/b"}},
      {"STORAGE_DRIVER wins but keeps the file's prefix",
       "[storage]\ndriver = \"overlay\"\n[storage.options]\nadditionalimagestores = [\"/a\"]\n",
       {{"STORAGE_DRIVER", "vfs"}}, "vfs", "/var/run/containers/storage",
       "/var/lib/containers/storage", {"overlay.imagestore=/a"}},
      {"roots from the file, taken as written",
       "[storage]\nrunroot = \"/run/x/\"\ngraphroot = \"/g//h\"\n", {}, "", "/run/x/", "/g//h", {}},
      {"empty values keep the built-in ones",
       "[storage]\ndriver = \"\"\nrunroot = \"\"\ngraphroot = \"\"\n", {}, "",
       "/var/run/containers/storage", "/var/lib/containers/storage", {}},
      {"STORAGE_OPTS keeps empty pieces", "", {{"STORAGE_OPTS", "a,,b,"}}, "",
       "/var/run/containers/storage", "/var/lib/containers/storage", {"a", "", "b", ""}},
      {"unknown keys are ignored",
       "top = 1\n[storage]\ndriver = \"zfs\"\nfuture = [1, 2]\n[storage.options]\nsize = \"10G\"\n"
       "[other]\nx = true\n",
       {}, "zfs", "/var/run/containers/storage", "/var/lib/containers/storage", {}},
      {"empty environment values are unset", "[storage]\ndriver = \"overlay\"\n",
       {{"STORAGE_DRIVER", ""}, {"STORAGE_OPTS", ""}}, "overlay", "/var/run/containers/storage",
       "/var/lib/containers/storage", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(base::WriteFile(path_, c.file, 0644));
    StoreOptions o = Read(c.env);
    // Unknown keys and empty values must also pass without a message.
    EXPECT_EQ(message_, "");
    EXPECT_EQ(o.GraphDriverName, c.driver);
    EXPECT_EQ(o.RunRoot, c.runroot);
    EXPECT_EQ(o.GraphRoot, c.graphroot);
    // The order matters too: image stores as the file lists them, then the pieces of STORAGE_OPTS.
    EXPECT_THAT(o.GraphDriverOptions, ElementsAreArray(c.options));
  }
}

TEST_F(OptionsTest, UndecodableFileGivesOneLineAndBuiltinValues) {
  // Both variables are set to show that a failed parse drops the environment along with the file:
  // a driver of "vfs" would fail ExpectBuiltin.
  const std::map<std::string, std::string> env = {{"STORAGE_DRIVER", "vfs"},
                                                  {"STORAGE_OPTS", "x=y"}};
  // The first text is a syntax error. The others are well formed but of the wrong type: a number
  // as driver, a string as the storage table, a number inside the list, and a string in place of
  // the list.
  for (const char* bad : {"[storage\ndriver = \"overlay\"\n", "[storage]\ndriver = 5\n",
                          "storage = \"x\"\n",
                          "[storage.options]\nadditionalimagestores = [1]\n",
                          "[storage.options]\nadditionalimagestores = \"/a\"\n"}) {
    SCOPED_TRACE(bad);
    ASSERT_OK(base::WriteFile(path_, bad, 0644));
    StoreOptions o = Read(env);
    EXPECT_THAT(message_, StartsWith("Failed to parse " + path_ + " "));
    EXPECT_EQ(message_.back(), '\n');
    // The first newline is also the last character, hence one line. As message_ is not reset
    // between passes, a reader that appended to it would fail here on the second pass.
    EXPECT_EQ(message_.find('\n'), message_.size() - 1);
    ExpectBuiltin(o);
  }
}

TEST_F(OptionsTest, UnreadableFileGivesOneLineAndBuiltinValues) {
  // A directory cannot be read as a file whoever runs the test.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  StoreOptions o = Read({{"STORAGE_DRIVER", "vfs"}});
  EXPECT_THAT(message_, StartsWith("Failed to read " + path_ + " "));
  EXPECT_THAT(message_, HasSubstr("directory"));
  EXPECT_EQ(message_.find('\n'), message_.size() - 1);
  ExpectBuiltin(o);
}

TEST(UsesDefaultStoreOptionsTest, OnlyRootsDriverAndOptionsCount) {
  // Both maps are present though empty, and the options must still count as default.
  StoreOptions only_maps;
  only_maps.UIDMap.emplace();
  only_maps.GIDMap.emplace();
  EXPECT_TRUE(UsesDefaultStoreOptions(StoreOptions{}));
  EXPECT_TRUE(UsesDefaultStoreOptions(only_maps));
  EXPECT_FALSE(UsesDefaultStoreOptions(StoreOptions{.RunRoot = "/r"}));
  EXPECT_FALSE(UsesDefaultStoreOptions(StoreOptions{.GraphRoot = "/g"}));
  EXPECT_FALSE(UsesDefaultStoreOptions(StoreOptions{.GraphDriverName = "vfs"}));
  // A list holding one empty string is not an empty list, so it counts as set.
  EXPECT_FALSE(UsesDefaultStoreOptions(StoreOptions{.GraphDriverOptions = {""}}));
}

TEST(StoreOptionsJsonTest, EmptyFieldsAreLeftOutAndListsRoundTrip) {
  // A present but empty map is written like an absent one, so that difference does not survive a
  // round trip.
  EXPECT_THAT(base::ToJson(StoreOptions{.UIDMap = std::vector<pkg::idtools::IDMap>{}}),
              IsOkAndHolds("{}"));
  StoreOptions o{.RunRoot = "/r",
                 .GraphRoot = "/g",
                 .GraphDriverName = "overlay",
                 .GraphDriverOptions = {"a=b", ""},
                 .GIDMap = std::vector<pkg::idtools::IDMap>{{0, 100000, 65536}}};
  // The text is compared whole, which fixes the order of the keys too. Empty fields are dropped
  // but empty list elements are not: "" stays in driver-options, while the unset UIDMap leaves no
  // key.
  const std::string text =
      R"({"runroot":"/r","root":"/g","driver":"overlay","driver-options":["a=b",""],)"
      R"("gidmap":[{"container_id":0,"host_id":100000,"size":65536}]})";
  EXPECT_THAT(base::ToJson(o), IsOkAndHolds(text));
  StoreOptions back;
  ASSERT_OK(base::FromJson(text, &back));
  EXPECT_EQ(back.RunRoot, "/r");
  EXPECT_EQ(back.GraphRoot, "/g");
  EXPECT_EQ(back.GraphDriverName, "overlay");
  EXPECT_THAT(back.GraphDriverOptions, ElementsAre("a=b", ""));
  EXPECT_FALSE(back.UIDMap.has_value());
  EXPECT_EQ(back.GIDMap, o.GIDMap);
}

}  // namespace
}  // namespace storage
