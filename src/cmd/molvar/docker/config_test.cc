/*
 * Pins the JSON form of the image configuration records, mostly by comparing whole or partial text
 * with what base::ToJson gives and by reading text back through base::FromJson. Those two calls
 * reach the WriteJson and ReadJson overloads of the record under test, so key order, omitted keys
 * and null against empty are checked as a consumer of the JSON would see them. The tests share no
 * state. Input that should parse goes through the Read helper, while the tests of bad input call
 * base::FromJson directly because they need the error.
 */
#include "cmd/molvar/docker/config.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_json.h"
#include "testing/matchers.h"

namespace cmd::molvar::docker {
namespace {

using ::testing::Eq;
using testing_support::IsOkAndHolds;

// Fills a default-constructed T, so a key that text lacks keeps the default of its field. A failed
// read is recorded without stopping the test, and the caller goes on with whatever out holds by
// then.
template <typename T>
T Read(const std::string& text) {
  T out;
  auto r = base::FromJson(text, &out);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  return out;
}

TEST(ConfigTest, EmptyConfigWritesNullsAndLeavesOutTheOmittableKeys) {
  // Env, Cmd, Volumes, Entrypoint, OnBuild and Labels can be absent and then show as null, while
  // ExposedPorts is a plain map whose key disappears when it is empty.
  EXPECT_THAT(base::ToJson(Config{}),
              IsOkAndHolds(std::string(
                  R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,)"
                  R"("AttachStdout":false,"AttachStderr":false,"Tty":false,"OpenStdin":false,)"
                  R"("StdinOnce":false,"Env":null,"Cmd":null,"Image":"","Volumes":null,)"
                  R"("WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":null})")));
}

// Every key in table order, and the same record read back.
TEST(ConfigTest, FullConfigRoundTrips) {
  // Every field gets a value that differs from its default, so a key forgotten by the reader makes
  // the final comparison fail.
  Config c;
  c.Hostname = "h";
  c.Domainname = "d";
  c.User = "u";
  c.AttachStdin = c.AttachStdout = c.AttachStderr = true;
  // Inserted as 80 then 53 but expected the other way round: std::map sorts its keys as strings,
  // and "5" comes before "8". Labels below is reordered in the same way.
  c.ExposedPorts = {{"80/tcp", {}}, {"53/udp", {}}};
  c.Tty = c.OpenStdin = c.StdinOnce = true;
  c.Env = std::vector<std::string>{"A=1"};
  c.Cmd = {"sh", "-c", "x<y"};
  // Durations are counted in nanoseconds: 30 seconds becomes 30000000000 and 1500 milliseconds
  // becomes 1500000000.
  c.Healthcheck = HealthConfig{.Test = {"CMD", "true"},
                               .Interval = 30 * base::kSecond,
                               .Timeout = 1500 * base::kMillisecond,
                               .Retries = 3};
  c.ArgsEscaped = true;
  c.Image = "sha256:abc";
  c.Volumes = std::map<std::string, EmptyObject>{{"/data", {}}};
  c.WorkingDir = "/w";
  c.Entrypoint = {"/init"};
  c.NetworkDisabled = true;
  c.MacAddress = "02:42:ac:11:00:02";
  // Present but empty, so it must come out as [] and not as null.
  c.OnBuild = std::vector<std::string>{};
  c.Labels = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  c.StopSignal = "SIGTERM";
  // A timeout of 0 that is present must still be written; only an absent one is left out.
  c.StopTimeout = 0;
  c.Shell = {"/bin/sh", "-c"};
  const std::string want =
      R"({"Hostname":"h","Domainname":"d","User":"u","AttachStdin":true,"AttachStdout":true,)"
      R"("AttachStderr":true,"ExposedPorts":{"53/udp":{},"80/tcp":{}},"Tty":true,)"
      R"("OpenStdin":true,"StdinOnce":true,"Env":["A=1"],"Cmd":["sh","-c","x\u003cy"],)"
      R"("Healthcheck":{"Test":["CMD","true"],"Interval":30000000000,"Timeout":1500000000,)"
      R"("Retries":3},"ArgsEscaped":true,"Image":"sha256:abc","Volumes":{"/data":{}},)"
      R"("WorkingDir":"/w","Entrypoint":["/init"],"NetworkDisabled":true,)"
      R"("MacAddress":"02:42:ac:11:00:02","OnBuild":[],"Labels":{"a":"1","b":"2"},)"
      R"("StopSignal":"SIGTERM","StopTimeout":0,"Shell":["/bin/sh","-c"]})";
  EXPECT_THAT(base::ToJson(c), IsOkAndHolds(want));
  EXPECT_EQ(Read<Config>(want), c);
}

TEST(ConfigTest, NullAndEmptyListsStayApart) {
  Config c = Read<Config>(R"({"Env":[],"Cmd":null,"Volumes":{},"Labels":null,"OnBuild":[]})");
  // ASSERT ends the test here if Env is absent, since dereferencing an empty optional on the next
  // line would be undefined.
  ASSERT_TRUE(c.Env.has_value());
  EXPECT_TRUE(c.Env->empty());
  EXPECT_FALSE(c.Cmd.list.has_value());
  ASSERT_TRUE(c.Volumes.has_value());
  EXPECT_FALSE(c.Labels.has_value());
  EXPECT_THAT(base::ToJson(c), IsOkAndHolds(testing::HasSubstr(
                                   R"("Env":[],"Cmd":null,"Image":"","Volumes":{},)")));
  // A present, empty health check is still written; an empty Shell is not.
  c.Healthcheck = HealthConfig{};
  // Shell now holds a list with no elements, which counts as empty just like an absent one. The
  // expected text ends right after Labels, which proves that no Shell key follows.
  c.Shell = std::vector<std::string>{};
  EXPECT_THAT(base::ToJson(c), IsOkAndHolds(testing::EndsWith(
                                   R"("Healthcheck":{},"Image":"","Volumes":{},"WorkingDir":"",)"
                                   R"("Entrypoint":null,"OnBuild":[],"Labels":null})")));
}

TEST(ConfigTest, CommandListsAlsoReadFromOneString) {
  // A string becomes a list of one element and is not split at spaces, so "/bin/run me" stays
  // whole. Writing gives the list form, so such input does not come back as the same text.
  Config c = Read<Config>(R"({"Cmd":"sh","Entrypoint":"/bin/run me","Shell":"bash"})");
  EXPECT_EQ(c.Cmd, StrSlice({"sh"}));
  EXPECT_EQ(c.Entrypoint, StrSlice({"/bin/run me"}));
  EXPECT_EQ(c.Shell, StrSlice({"bash"}));
  EXPECT_THAT(base::ToJson(c), IsOkAndHolds(testing::HasSubstr(R"("Cmd":["sh"])")));
}

TEST(ConfigTest, WrongTypesFailTheRead) {
  // The wrong type sits at different depths: the field itself, a list element, a map value, a
  // field of the nested health check, and in the last case the whole document.
  for (const char* text : {
           R"({"Tty":"yes"})",
           R"({"Env":"A=1"})",
           R"({"Cmd":7})",
           R"({"Cmd":["a",1]})",
           R"({"ExposedPorts":["80/tcp"]})",
           R"({"ExposedPorts":{"80/tcp":true}})",
           R"({"Volumes":{"/v":"x"}})",
           R"({"Labels":{"a":1}})",
           R"({"StopTimeout":"10"})",
           R"({"Healthcheck":{"Interval":"30s"}})",
           R"({"Healthcheck":[]})",
           R"([])",
       }) {
    SCOPED_TRACE(text);
    Config c;
    auto r = base::FromJson(text, &c);
    // Stops at the first text that is wrongly accepted, because r.error() below needs a failed
    // result. The texts after it are then not tried.
    ASSERT_FALSE(r.ok());
    // Being a JsonTypeError shows that the text was refused for a value's type and not for its
    // syntax.
    EXPECT_NE(r.error().As<base::JsonTypeError>(), nullptr) << r.error().Message();
  }
}

TEST(ConfigTest, KeysMatchWithoutLetterCaseAndUnknownKeysAreIgnored) {
  // The unknown key carries a nested object, so the read must pass over a whole value and not just
  // a scalar.
  Config c = Read<Config>(R"({"hostname":"h","WORKINGDIR":"/w","Other":{"x":[1]}})");
  EXPECT_EQ(c.Hostname, "h");
  EXPECT_EQ(c.WorkingDir, "/w");
}

TEST(V1ImageTest, NullConfigIsLeftOutAndContainerConfigIsAlwaysWritten) {
  V1Image img;
  // 500000000 nanoseconds is half a second and is written as ".5", without trailing zeros.
  img.Created = base::Time::Date(2017, 7, 14, 2, 40, 0, 500000000);
  EXPECT_THAT(base::ToJson(img),
              IsOkAndHolds(testing::MatchesRegex(
                  R"(\{"created":"2017-07-14T02:40:00.5Z","container_config":\{"Hostname":.*"Labels":null\}\})")));
  // A present Config is written in full even though its fields are all defaults; presence alone
  // decides. Architecture and OS are still empty, so Size comes directly after it.
  img.Config = Config{};
  img.Size = 12;
  EXPECT_THAT(base::ToJson(img), IsOkAndHolds(testing::HasSubstr(R"(,"config":{"Hostname":"")")));
  EXPECT_THAT(base::ToJson(img), IsOkAndHolds(testing::EndsWith(R"("Labels":null},"Size":12})")));
}

TEST(V1ImageTest, TimesKeepNanosecondsAndOffsets) {
  // The offset must come back as it was given, not converted to UTC, and the fraction with the
  // same digits. The third value is the time a default record writes.
  for (const char* t : {"2017-07-14T02:40:00.123456789+02:00", "2017-07-14T02:40:00Z",
                        "0001-01-01T00:00:00Z", "2020-02-29T23:59:59.1-05:30"}) {
    SCOPED_TRACE(t);
    const std::string text = std::string(R"({"created":")") + t + R"("})";
    V1Image img = Read<V1Image>(text);
    EXPECT_THAT(base::ToJson(img.Created), IsOkAndHolds(std::string("\"") + t + "\""));
  }
  V1Image img;
  // This one is a string but not RFC 3339, with a space for the "T" and no offset; the next is a
  // number. Only the failure is checked here, not the kind of error.
  EXPECT_FALSE(base::FromJson(R"({"created":"2017-07-14 02:40:00"})", &img).ok());
  EXPECT_FALSE(base::FromJson(R"({"created":12})", &img).ok());
}

TEST(V2ImageTest, OwnParentOwnsTheKey) {
  V2Image img;
  img.ID = "id1";
  // The Parent of V2Image hides the inherited one, so the qualified name is needed to set the
  // version-1 field.
  img.V1Image::Parent = "from-v1";
  img.Parent = "sha256:v2";
  auto text = base::ToJson(img);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("from-v1"), std::string::npos) << *text;
  // An inherited "parent" would stand between "id" and "created", so this prefix also shows that
  // it is not written.
  EXPECT_THAT(*text, testing::StartsWith(R"({"id":"id1","created":"0001-01-01T00:00:00Z",)"));
  EXPECT_THAT(*text, testing::EndsWith(R"("Labels":null},"parent":"sha256:v2"})"));

  // Both spellings are given, and the exact key wins although the other comes later in the text.
  V2Image back = Read<V2Image>(R"({"id":"x","parent":"p","Parent":"q"})");
  EXPECT_EQ(back.Parent, "p");
  EXPECT_EQ(back.V1Image::Parent, "");
  // The version-1 record alone reads the key as its own.
  EXPECT_EQ(Read<V1Image>(R"({"parent":"p"})").Parent, "p");
}

TEST(V2ImageTest, ConfigurationRoundTrips) {
  // Keys stand in write order and empty omittable ones are missing, so the text must come back
  // byte for byte. One Labels is {} and the other null, to show that the two stay apart when
  // nested.
  const std::string text =
      R"({"id":"abc","comment":"c","created":"2018-01-02T03:04:05.06Z","container":"ctr",)"
      R"("container_config":{"Hostname":"","Domainname":"","User":"","AttachStdin":false,)"
      R"("AttachStdout":false,"AttachStderr":false,"Tty":false,"OpenStdin":false,)"
      R"("StdinOnce":false,"Env":null,"Cmd":["/bin/sh","-c","#(nop) CMD [\"sh\"]"],)"
      R"("Image":"","Volumes":null,"WorkingDir":"","Entrypoint":null,"OnBuild":null,)"
      R"("Labels":{}},"docker_version":"17.06","author":"me",)"
      R"("config":{"Hostname":"","Domainname":"","User":"","AttachStdin":false,)"
      R"("AttachStdout":false,"AttachStderr":false,"Tty":false,"OpenStdin":false,)"
      R"("StdinOnce":false,"Env":["PATH=/bin"],"Cmd":["sh"],"Image":"","Volumes":null,)"
      R"("WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":null},)"
      R"("architecture":"amd64","os":"linux","Size":5,"parent":"sha256:p",)"
      R"("rootfs":{"type":"layers","diff_ids":["sha256:aa","sha256:bb"]},)"
      R"("history":[{"created":"2018-01-02T03:04:05Z","created_by":"/bin/sh","empty_layer":true},)"
      R"({"created":"2018-01-02T03:04:06Z","author":"a","comment":"x"}],)"
      R"("os.version":"10.0","os.features":["win32k"]})";
  V2Image img = Read<V2Image>(text);
  EXPECT_EQ(img.Architecture, "amd64");
  ASSERT_EQ(img.History.size(), 2u);
  EXPECT_TRUE(img.History[0].EmptyLayer);
  ASSERT_TRUE(img.RootFS.has_value());
  EXPECT_EQ(img.RootFS->DiffIDs.size(), 2u);
  EXPECT_THAT(base::ToJson(img), IsOkAndHolds(text));

  // An empty layer list is left out; the type is always written.
  EXPECT_THAT(base::ToJson(V2S2RootFS{.Type = "layers"}),
              IsOkAndHolds(std::string(R"({"type":"layers"})")));
}

TEST(V2ImageTest, WrongTypesFailTheRead) {
  // "Size" and "config" belong to the version-1 part, so their errors must come through the
  // V2Image read as well. The last case shows that 1 is not accepted as a bool.
  for (const char* text : {R"({"history":{}})", R"({"rootfs":"layers"})",
                           R"({"rootfs":{"diff_ids":"sha256:aa"}})", R"({"Size":"5"})",
                           R"({"os.features":"x"})", R"({"config":[]})",
                           R"({"history":[{"empty_layer":1}]})"}) {
    SCOPED_TRACE(text);
    V2Image img;
    auto r = base::FromJson(text, &img);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().As<base::JsonTypeError>(), nullptr) << r.error().Message();
  }
}

}  // namespace
}  // namespace cmd::molvar::docker
