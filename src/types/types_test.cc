/*
 * Pins the JSON form of the two records: exact text when writing, and tolerance and error wording
 * when reading. Writing tests go through one helper that renders a record with indentation, so key
 * order and null maps show in the compared string. Reading tests parse literals and compare whole
 * records with their defaulted equality, which also checks that untouched fields keep their
 * defaults.
 */
#include "types/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace types {
namespace {

using ::testing::HasSubstr;
using ::testing_support::ErrorMessage;

// A failed write yields the error message in place of the JSON, so the comparison in the test
// fails and shows the cause.
std::string Indented(const auto& record) {
  base::JsonWriter w = base::JsonWriter::Indented("", "    ");
  w.Value(record);
  auto text = w.Finish();
  return text.ok() ? *text : text.error().Message();
}

TEST(TypesTest, DaemonInfoKeysInRecordOrder) {
  OstrelInfo info{.StorageDriver = "overlay",
                  .StorageRoot = "/var/lib/containers/storage",
                  .CgroupDriver = "cgroupfs"};
  EXPECT_EQ(Indented(info),
            "{\n"
            "    \"storage_driver\": \"overlay\",\n"
            "    \"storage_root\": \"/var/lib/containers/storage\",\n"
            "    \"cgroup_driver\": \"cgroupfs\"\n"
            "}");
}

TEST(TypesTest, ContainerInfoWritesEveryKeyAbsentMapsAsNull) {
  // Image, the paths and Labels are left unset to show their defaults in the output, while
  // Annotations is set but empty.
  ContainerInfo info{.Name = "k8s_<web>&",
                     .Pid = -1,
                     .CreatedTime = 1500000000000000000,
                     .Annotations = StringMap{},
                     .OstrelAnnotations = StringMap{{"z", "1"}, {"a", "2"}},
                     .IP = "10.0.0.2"};
  EXPECT_EQ(Indented(info),
            "{\n"
            "    \"name\": \"k8s_\\u003cweb\\u003e\\u0026\",\n"
            "    \"pid\": -1,\n"
            "    \"image\": \"\",\n"
            "    \"created_time\": 1500000000000000000,\n"
            "    \"labels\": null,\n"
            "    \"annotations\": {},\n"
            "    \"ostrel_annotations\": {\n"
            "        \"a\": \"2\",\n"
            "        \"z\": \"1\"\n"
            "    },\n"
            "    \"log_path\": \"\",\n"
            "    \"root\": \"\",\n"
            "    \"sandbox\": \"\",\n"
            "    \"ip_address\": \"10.0.0.2\"\n"
            "}");
}

TEST(TypesTest, ReadingMatchesKeysWithoutCaseAndIgnoresUnknownKeys) {
  // Annotations stays unset here, so the null in the input has to read as an absent map; an empty
  // map would make the records unequal.
  ContainerInfo want{
      .Name = "c", .Pid = 42, .Labels = StringMap{{"a", "b"}}, .LogPath = "/l", .IP = "1.2.3.4"};
  ContainerInfo got;
  EXPECT_THAT(base::FromJson(
                  R"({"NAME":"c","Pid":42,"Labels":{"a":"b"},"annotations":null,"LOG_PATH":"/l",)"
                  R"("Ip_Address":"1.2.3.4","extra":[1,2]})",
                  &got),
              testing_support::IsOk());
  EXPECT_EQ(got, want);

  OstrelInfo info;
  EXPECT_THAT(base::FromJson(R"({"Storage_Driver":"vfs"})", &info), testing_support::IsOk());
  EXPECT_EQ(info, OstrelInfo{.StorageDriver = "vfs"});
}

TEST(TypesTest, ValuesOfTheWrongKindFailNamingTheField) {
  ContainerInfo got;
  EXPECT_THAT(base::FromJson(R"({"pid":"12"})", &got),
              ErrorMessage(HasSubstr("cannot unmarshal string into field \"pid\" of type int64")));
  // The error names the type of the map's values, string, since the number sits inside the map.
  EXPECT_THAT(base::FromJson(R"({"labels":{"a":1}})", &got),
              ErrorMessage(HasSubstr("of type string")));
}

}  // namespace
}  // namespace types
