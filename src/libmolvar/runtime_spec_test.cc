/*
 * Checks that the two parse functions agree and that a rewrite keeps what it does not own. One
 * sample configuration serves reading, rewriting and saving; its annotations are out of order, its
 * linux section is empty and one member has no field, so the encoder's handling of each shows in
 * the expected text. The agreement test also runs a list of good and malformed texts through both
 * parsers. The last test goes through updateConfigName and a real file.
 */
#include "libmolvar/runtime_spec.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "libmolvar/container_server.h"
#include "testing/matchers.h"

namespace libmolvar {
namespace {

using ::testing::ElementsAre;

// A configuration as the daemon writes it, but with a member this record
// has no field for and an empty Linux section.
constexpr char kInput[] = R"({
	"ociVersion": "1.0.0",
	"process": {
		"user": {"uid": 0, "gid": 0},
		"args": ["/bin/sh", "-c", "a<b"],
		"cwd": "/",
		"apparmorProfile": "prof"
	},
	"root": {"path": "rootfs", "readonly": true},
	"hostname": "h",
	"mounts": [{"destination": "/proc", "type": "proc", "source": "proc"}],
	"annotations": {"io.kubernetes.ostrel.Name": "old", "b": "2", "a": "1"},
	"linux": {},
	"vm": {"hypervisor": {"path": "/hv"}}
})";

TEST(RuntimeSpec, ReadsTheServersSections) {
  RuntimeSpec spec = ASSERT_OK_AND_GET(ParseRuntimeSpec(kInput));
  EXPECT_THAT(*spec.Args, ElementsAre("/bin/sh", "-c", "a<b"));
  EXPECT_EQ(spec.ApparmorProfile, "prof");
  ASSERT_EQ(spec.Mounts.size(), 1u);
  EXPECT_EQ(spec.Mounts[0], (SpecMount{"/proc", "proc", "proc", {}}));
  EXPECT_TRUE(spec.HasLinux);
  EXPECT_EQ(spec.Annotations.at("a"), "1");
  // Without a process section there is no list at all, which is not the same as an empty one.
  EXPECT_EQ(ASSERT_OK_AND_GET(ParseRuntimeSpec("{}")).Args, std::nullopt);
  EXPECT_FALSE(ParseRuntimeSpec(R"({"annotations": {"a": 1}})").has_value());
  EXPECT_FALSE(ParseRuntimeSpec("").has_value());
}

// The read-only parse must take and refuse exactly what the full one does,
// so that a configuration a load accepts can still be rewritten later.
TEST(RuntimeSpec, SectionsParseAgreesWithTheFullParse) {
  // deep is 1001 nested arrays, and deep_member is an object around 999, which makes 1000 levels,
  // so the parsers are compared on both sides of 1000. deep is refused in either case, as its top
  // level is not an object; there the equal messages matter.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string deep_member = R"({"x": )" + std::string(999, '[') + std::string(999, ']') + "}";
  // The list covers places where two readers of JSON can differ: null and non-objects, trailing
  // text, repeated keys, keys in another case, lone surrogates, bytes that are not UTF-8, raw
  // control characters, very large numbers, stray commas and a byte-order mark. The test does not
  // state which are accepted, only that both parsers decide alike.
  const std::vector<std::string> texts = {
      kInput,
      "{}",
      "null",
      " \n{ } \t",
      "",
      "[]",
      "\"x\"",
      "{} x",
      "{}{}",
      R"({"annotations": {"a": "1"}, "annotations": {"b": "2"}})",
      R"({"Annotations": {"a": "1"}, "LINUX": {"mountLabel": "m"}})",
      R"({"process": null, "mounts": null, "linux": null})",
      R"({"a": "\ud800", "b": "\udc00x", "c": "\u00e9\uD83D\uDE00"})",
      "{\"a\": \"\xff\xfe bad utf-8\"}",
      "{\"a\": \"tab\tinside\"}",
      R"({"n": 1e400, "m": -0, "o": 12345678901234567890123})",
      R"({"n": 01})",
      R"({"a": [1, 2,]})",
      R"({"a": 1,})",
      R"({'a': 1})",
      "\xef\xbb\xbf{}",
      R"({"process": {"args": "not a list"}})",
      R"({"linux": {"namespaces": [{"type": "network", "path": "/p"}]}})",
      deep,
      deep_member,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    auto full = ParseRuntimeSpec(text);
    auto sections = ParseRuntimeSpecSections(text);
    // Stops the test on a difference, since the code below reads the value or the error of both
    // results.
    ASSERT_EQ(full.has_value(), sections.has_value());
    if (!full) {
      EXPECT_EQ(full.error().Message(), sections.error().Message());
      continue;
    }
    EXPECT_EQ(full->Annotations, sections->Annotations);
    EXPECT_EQ(full->Args, sections->Args);
    EXPECT_EQ(full->ApparmorProfile, sections->ApparmorProfile);
    EXPECT_EQ(full->Mounts, sections->Mounts);
    EXPECT_EQ(full->HasLinux, sections->HasLinux);
    // SpecNamespace has no equality operator, so the entries are compared field by field, and the
    // sizes must match before indexing.
    ASSERT_EQ(full->Namespaces.size(), sections->Namespaces.size());
    for (size_t i = 0; i < full->Namespaces.size(); ++i) {
      EXPECT_EQ(full->Namespaces[i].Type, sections->Namespaces[i].Type);
      EXPECT_EQ(full->Namespaces[i].Path, sections->Namespaces[i].Path);
    }
    EXPECT_EQ(full->MountLabel, sections->MountLabel);
    EXPECT_TRUE(sections->members.empty());
  }
}

TEST(RuntimeSpec, RewriteChangesOnlyTheAnnotations) {
  RuntimeSpec spec = ASSERT_OK_AND_GET(ParseRuntimeSpec(kInput));
  spec.Annotations["io.kubernetes.ostrel.Name"] = "new";
  EXPECT_EQ(ASSERT_OK_AND_GET(EncodeRuntimeSpec(spec)),
            "{\n"
            "\t\"ociVersion\": \"1.0.0\",\n"
            "\t\"process\": {\n"
            "\t\t\"user\": {\n"
            "\t\t\t\"uid\": 0,\n"
            "\t\t\t\"gid\": 0\n"
            "\t\t},\n"
            "\t\t\"args\": [\n"
            "\t\t\t\"/bin/sh\",\n"
            "\t\t\t\"-c\",\n"
            "\t\t\t\"a\\u003cb\"\n"
            "\t\t],\n"
            "\t\t\"cwd\": \"/\",\n"
            "\t\t\"apparmorProfile\": \"prof\"\n"
            "\t},\n"
            "\t\"root\": {\n"
            "\t\t\"path\": \"rootfs\",\n"
            "\t\t\"readonly\": true\n"
            "\t},\n"
            "\t\"hostname\": \"h\",\n"
            "\t\"mounts\": [\n"
            "\t\t{\n"
            "\t\t\t\"destination\": \"/proc\",\n"
            "\t\t\t\"type\": \"proc\",\n"
            "\t\t\t\"source\": \"proc\"\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"annotations\": {\n"
            "\t\t\"a\": \"1\",\n"
            "\t\t\"b\": \"2\",\n"
            "\t\t\"io.kubernetes.ostrel.Name\": \"new\"\n"
            "\t},\n"
            "\t\"vm\": {\n"
            "\t\t\"hypervisor\": {\n"
            "\t\t\t\"path\": \"/hv\"\n"
            "\t\t}\n"
            "\t}\n"
            "}");

  // A file without annotations gets them where the record keeps them.
  RuntimeSpec bare = ASSERT_OK_AND_GET(
      ParseRuntimeSpec(R"({"ociVersion":"1.0.0","linux":{"mountLabel":"m"}})"));
  // The new section goes in ahead of linux, which is kept here because it has content.
  bare.Annotations["k"] = "v";
  EXPECT_EQ(ASSERT_OK_AND_GET(EncodeRuntimeSpec(bare)),
            "{\n\t\"ociVersion\": \"1.0.0\",\n\t\"annotations\": {\n\t\t\"k\": \"v\"\n\t},\n"
            "\t\"linux\": {\n\t\t\"mountLabel\": \"m\"\n\t}\n}");
}

TEST(RuntimeSpec, UpdateConfigNameKeepsTheFileWhole) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "spec-"));
  std::string path = dir.Join("config.json");
  EXPECT_EQ(updateConfigName(path, "x").error().Message(),
            "template configuration at " + path + " not found");
  // Under the common mask of 022 a new file would get 0644, so finding 0640 below shows that the
  // old mode was carried over.
  ASSERT_OK(base::WriteFile(path, kInput, 0640));
  ASSERT_OK(updateConfigName(path, "new"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  RuntimeSpec spec = ASSERT_OK_AND_GET(LoadRuntimeSpec(path));
  EXPECT_EQ(spec.Annotations.at("io.kubernetes.ostrel.Name"), "new");
  EXPECT_EQ(spec.Annotations.at("b"), "2");
  // Nothing is left beside it.
  EXPECT_THAT(ASSERT_OK_AND_GET(base::ReadDirNames(dir.path())), ElementsAre("config.json"));
}

}  // namespace
}  // namespace libmolvar
