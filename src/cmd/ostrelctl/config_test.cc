/*
 * Exercises the JSON reader through container configurations parsed from literals, then the file
 * loaders through a temporary directory. The literal cases go through a helper that parses and
 * fills a message, so they cover key matching, null handling and error wording without touching
 * the disk. The last test covers what only the loaders add: stopping after the first value, and
 * the errors for missing, unreadable and empty files.
 */
#include "cmd/ostrelctl/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "testing/matchers.h"

namespace cmd::ostrelctl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;

// Parse errors and field errors both come back through the same result, so a test sees whichever
// step failed first.
base::Result<runtime::ContainerConfig> Read(std::string_view text) {
  base::Json v = TRY(base::ParseJson(text));
  runtime::ContainerConfig c;
  TRY(ReadMessageJson(v, &c));
  return c;
}

TEST(ConfigTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  auto c = Read(R"({
    "METADATA": {"nAmE": "c", "Attempt": 4294967295, "extra": {"deep": [1]}},
    "image": {"Image": "busybox"},
    "Command": ["a", null, "b"],
    "Envs": [{"KEY": "K", "Value": "V"}, null],
    "Labels": {"x": "1", "y": null},
    "STDIN": true,
    "mounts": [{"propagation": 7}],
    "linux": {"security_context": {"supplemental_groups": [-1, 9007199254740993],
                                   "run_as_user": {"VALUE": -5}}},
    "unknown": {"anything": ["goes"]}
  })");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->metadata().name(), "c");
  // 4294967295 is the largest uint32; reading it through a signed 32-bit type would fail or wrap.
  EXPECT_EQ(c->metadata().attempt(), 4294967295u);
  EXPECT_EQ(c->image().image(), "busybox");
  // The null element keeps its place as an empty string, so the list still has three elements.
  EXPECT_THAT(c->command(), ElementsAre("a", "", "b"));
  ASSERT_EQ(c->envs_size(), 2);
  EXPECT_EQ(c->envs(0).key(), "K");
  // For a list of messages, null gives an empty message.
  EXPECT_EQ(c->envs(1).key(), "");
  EXPECT_THAT(c->labels(), UnorderedElementsAre(Pair("x", "1"), Pair("y", "")));
  EXPECT_TRUE(c->stdin());
  // An enumeration value without a name is kept as sent.
  EXPECT_EQ(c->mounts(0).propagation(), 7);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this fails if integers pass
  // through floating point on the way.
  EXPECT_THAT(c->linux().security_context().supplemental_groups(),
              ElementsAre(-1, 9007199254740993));
  EXPECT_EQ(c->linux().security_context().run_as_user().value(), -5);
  EXPECT_FALSE(c->has_linux() && c->linux().has_resources());
}

TEST(ConfigTest, NullLeavesFieldsAsTheyAre) {
  auto c = Read(R"({"metadata": null, "command": null, "labels": null, "tty": null})");
  ASSERT_THAT(c, IsOk());
  // Presence is checked and not just content: creating the submessage before the null test would
  // make this true.
  EXPECT_FALSE(c->has_metadata());
  EXPECT_EQ(c->command_size(), 0);
  EXPECT_TRUE(c->labels().empty());
  // The exact key is preferred to one that only matches without case.
  c = Read(R"({"Tty": false, "tty": true})");
  ASSERT_THAT(c, IsOk());
  // "Tty" comes first in the text and holds false, so taking the first key that matches without
  // case would fail here.
  EXPECT_TRUE(c->tty());
}

TEST(ConfigTest, ValuesOfTheWrongKindFailNamingTheField) {
  // Where the expected text is only "attempt", the case pins the field name and leaves the wording
  // of range and fraction errors open.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"metadata": {"attempt": "1"}})",
       "cannot unmarshal string into field \"attempt\" of type uint32"},
      {R"({"metadata": {"attempt": -1}})", "attempt"},
      {R"({"metadata": {"attempt": 1.5}})", "attempt"},
      {R"({"metadata": {"name": 5}})",
       "cannot unmarshal number into field \"name\" of type string"},
      {R"({"metadata": []})", "cannot unmarshal array into field \"metadata\" of type object"},
      {R"({"command": "ls"})", "cannot unmarshal string into field \"command\" of type list"},
      {R"({"labels": ["a"]})", "cannot unmarshal array into field \"labels\" of type map"},
      {R"({"labels": {"a": 1}})", "cannot unmarshal number into field \"value\" of type string"},
      {R"({"mounts": [{"propagation": "PROPAGATION_PRIVATE"}]})",
       "cannot unmarshal string into field \"propagation\" of type int32"},
      {R"({"stdin": 1})", "cannot unmarshal number into field \"stdin\" of type bool"},
      {R"([1])", "cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The labels case expects "value" because a map value is read as a field of its entry message.
    EXPECT_THAT(Read(c.text), ErrorMessage(HasSubstr(c.error)));
  }
}

TEST(ConfigTest, FilesHoldOneValueAndMayBeMissing) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "config"));
  std::string path = dir.Join("pod.json");
  // The text after the first object includes a second object and plain junk, so a loader that
  // parsed the whole file would fail or return "x".
  ASSERT_OK(
      base::WriteFile(path, R"({"metadata":{"name":"first"}}{"metadata":{"name":"x"}} junk)"));
  auto pod = loadPodSandboxConfig(path);
  ASSERT_THAT(pod, IsOk());
  EXPECT_EQ(pod->metadata().name(), "first");

  EXPECT_THAT(loadContainerConfig(dir.Join("none.json")),
              ErrorMessage("config at " + dir.Join("none.json") + " not found"));
  // The empty path leaves two spaces in the message, where the path would stand.
  EXPECT_THAT(loadPodSandboxConfig(""), ErrorMessage("config at  not found"));
  // Other open and read errors come back unchanged.
  EXPECT_THAT(loadPodSandboxConfig(dir.path()), ErrorMessage(HasSubstr("is a directory")));
  // An empty file opens and reads without error, so the failure has to come from parsing; it must
  // not pass as an empty configuration.
  ASSERT_OK(base::WriteFile(path, ""));
  EXPECT_THAT(loadPodSandboxConfig(path), ErrorMessage(HasSubstr("invalid JSON")));
}

}  // namespace
}  // namespace cmd::ostrelctl
