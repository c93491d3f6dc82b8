/*
 * Covers the manifest refusal error, the defaults of BlobInfo and the JSON form of OCIImage in
 * both directions. Written JSON is compared as exact text, so key order, escaping and left-out
 * keys are all checked at once. The reading test then feeds in a configuration with foreign keys,
 * writes it again to show what is lost, and ends with inputs that must fail.
 */
#include "image/types/types.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "testing/matchers.h"

namespace image::types {
namespace {

using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Serves as the innermost cause, so that Is() can show it surviving both the refusal detail and a
// later context.
inline constexpr base::Sentinel ErrRefused{"refusing this type"};

TEST(ManifestTypeRejectedErrorTest, RecognisedByItsDetailThroughContexts) {
  base::Error e = NewManifestTypeRejectedError(base::Error::From(ErrRefused));
  EXPECT_EQ(e.Message(), "refusing this type");
  EXPECT_TRUE(e.Is(ErrRefused));
  ASSERT_NE(AsManifestTypeRejected(e), nullptr);
  EXPECT_EQ(AsManifestTypeRejected(e)->Err.Message(), "refusing this type");

  // Wrap puts its context and ": " in front; the detail must still be found beneath that outer
  // layer.
  base::Error wrapped = e.Wrap("Error writing manifest");
  EXPECT_EQ(wrapped.Message(), "Error writing manifest: refusing this type");
  EXPECT_NE(AsManifestTypeRejected(wrapped), nullptr);
  EXPECT_TRUE(wrapped.Is(ErrRefused));

  // The detail alone decides: the same cause and message without it are not a refusal.
  EXPECT_EQ(AsManifestTypeRejected(base::Error::From(ErrRefused)), nullptr);
  EXPECT_EQ(AsManifestTypeRejected(base::Error::New("x").Wrap("y")), nullptr);
}

TEST(BlobInfoTest, NotGivenIsEmptyDigestAndMinusOne) {
  BlobInfo b;
  EXPECT_TRUE(b.Digest.empty());
  // Zero could not mean "not given", since it is the true size of an empty blob.
  EXPECT_EQ(b.Size, -1);
  EXPECT_TRUE(b.URLs.empty());
  EXPECT_TRUE(b.Annotations.empty());
}

TEST(OCIImageTest, WrittenFormKeepsKeyOrderAndLeavesEmptyKeysOut) {
  OCIImage empty;
  // created, author and history disappear, while architecture and os stay as "" and diff_ids as
  // null.
  EXPECT_THAT(base::ToJson(empty), IsOkAndHolds(R"({"architecture":"","os":"","config":{},)"
                                                R"("rootfs":{"type":"","diff_ids":null}})"));

  OCIImage img;
  // The last argument is in nanoseconds: 500000000 is half a second, written as ".5" without
  // trailing zeros.
  img.Created = base::Time::Date(2017, 3, 4, 5, 6, 7, 500000000);
  img.Author = "a <b@c>";
  img.Architecture = "amd64";
  img.OS = "linux";
  img.Config.User = "root";
  // Given out of order on purpose: the map sorts keys as text, so "443/tcp" is written before
  // "80/tcp" because '4' precedes '8'. Labels likewise come out as a, then z.
  img.Config.ExposedPorts = {{"80/tcp", {}}, {"443/tcp", {}}};
  img.Config.Env = {"PATH=/bin"};
  img.Config.Entrypoint = {"/init"};
  img.Config.Cmd = {"sh", "-c", "x && y"};
  img.Config.Volumes = {{"/data", {}}};
  img.Config.WorkingDir = "/w";
  img.Config.Labels = {{"z", "1"}, {"a", "2"}};
  img.Config.StopSignal = "SIGTERM";
  img.RootFS.Type = "layers";
  img.RootFS.DiffIDs = std::vector<base::digest::Digest>{base::digest::FromBytes("")};
  // Between them the two entries set each of the five keys once, so each is seen both written and
  // left out.
  img.History = {OCIHistory{.Created = base::Time::Date(2017, 1, 1), .CreatedBy = "/bin/sh"},
                 OCIHistory{.Author = "x", .Comment = "c", .EmptyLayer = true}};
  const std::string want =
      R"({"created":"2017-03-04T05:06:07.5Z","author":"a \u003cb@c\u003e","architecture":"amd64",)"
      R"("os":"linux","config":{"User":"root","ExposedPorts":{"443/tcp":{},"80/tcp":{}},)"
      R"("Env":["PATH=/bin"],"Entrypoint":["/init"],"Cmd":["sh","-c","x \u0026\u0026 y"],)"
      R"("Volumes":{"/data":{}},"WorkingDir":"/w","Labels":{"a":"2","z":"1"},)"
      R"("StopSignal":"SIGTERM"},"rootfs":{"type":"layers","diff_ids":)"
      R"(["sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"]},)"
      R"("history":[{"created":"2017-01-01T00:00:00Z","created_by":"/bin/sh"},)"
      R"({"author":"x","comment":"c","empty_layer":true}]})";
  auto text = base::ToJson(img);
  ASSERT_THAT(text, IsOkAndHolds(want));

  // The defaulted comparison covers every member, so a key written but not read back would fail
  // here.
  OCIImage back;
  ASSERT_THAT(base::FromJson(*text, &back), IsOk());
  EXPECT_EQ(back, img);

  // A list that is present but empty gives [], unlike the null of the default record above.
  img.RootFS.DiffIDs = std::vector<base::digest::Digest>{};
  EXPECT_THAT(base::ToJson(img.RootFS), IsOkAndHolds(R"({"type":"layers","diff_ids":[]})"));
}

TEST(OCIImageTest, ReadsDockerConfigurationsLeniently) {
  // Keys the record lacks are dropped; keys match regardless of case.
  const std::string docker = R"({
    "architecture": "arm64", "OS": "linux", "docker_version": "1.13",
    "container_config": {"Cmd": ["ignored"]},
    "config": {"Cmd": ["sh"], "Hostname": "h", "ExposedPorts": {"22/tcp": {"x": 1}},
               "Labels": null},
    "rootfs": {"type": "layers", "diff_ids": null},
    "history": [{"created": "2016-06-01T10:20:30.123456789+02:00", "empty_layer": true}]
  })";
  OCIImage img;
  ASSERT_THAT(base::FromJson(docker, &img), IsOk());
  EXPECT_EQ(img.Architecture, "arm64");
  EXPECT_EQ(img.OS, "linux");
  // The only "created" in the input belongs to a history entry, and it must not leak into the
  // image's own field.
  EXPECT_FALSE(img.Created.has_value());
  EXPECT_EQ(img.Config.Cmd, std::vector<std::string>{"sh"});
  EXPECT_EQ(img.Config.ExposedPorts.count("22/tcp"), 1u);
  // A null map reads as an empty one and is no error.
  EXPECT_TRUE(img.Config.Labels.empty());
  EXPECT_FALSE(img.RootFS.DiffIDs.has_value());
  ASSERT_EQ(img.History.size(), 1u);
  ASSERT_TRUE(img.History[0].Created.has_value());
  // The offset and all nine fractional digits survive; the time is not turned into its UTC
  // equivalent, 08:20:30.
  EXPECT_EQ(img.History[0].Created->FormatRFC3339Nano(), "2016-06-01T10:20:30.123456789+02:00");
  // Writing shows the loss: Hostname and docker_version are gone, {"x": 1} has shrunk to {}, and
  // the null Labels is left out while the null diff_ids stays.
  EXPECT_THAT(base::ToJson(img),
              IsOkAndHolds(R"({"architecture":"arm64","os":"linux","config":{"ExposedPorts":)"
                           R"({"22/tcp":{}},"Cmd":["sh"]},"rootfs":{"type":"layers",)"
                           R"("diff_ids":null},"history":[{"created":)"
                           R"("2016-06-01T10:20:30.123456789+02:00","empty_layer":true}]})"));

  struct Bad {
    std::string json, message;
  };
  // Each input has one value of the wrong kind. The expected text names the key nearest to it,
  // such as "ExposedPorts"; an empty message means that only the failure itself is checked.
  const Bad bad[] = {
      {R"({"os": 1})", "cannot unmarshal number into field \"os\" of type string"},
      {R"({"config": {"ExposedPorts": {"22/tcp": 1}}})",
       "cannot unmarshal number into field \"ExposedPorts\" of type object"},
      {R"({"rootfs": {"diff_ids": "sha256:x"}})",
       "cannot unmarshal string into field \"diff_ids\" of type list"},
      {R"({"history": [{"created": "yesterday"}]})", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.json);
    // A fresh record for each case, as a failed read may leave fields set.
    OCIImage x;
    auto r = base::FromJson(b.json, &x);
    if (b.message.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      EXPECT_THAT(r, ErrorMessage(testing::HasSubstr(b.message)));
    }
  }
}

}  // namespace
}  // namespace image::types
