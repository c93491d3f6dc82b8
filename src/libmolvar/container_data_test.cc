/*
 * Checks the inspect record of a container, its JSON and sizes, the sharing of image data within a
 * listing, and the lookup of diffs. Each test that builds a server first fills the store through
 * daemon_ and then calls NewServer(). Update() follows where containers are looked up through the
 * server; the diff test does without it, because getLayerID() asks the store directly. The server
 * is shut down at the end of the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "libmolvar/container_server.h"
#include "libmolvar/server_test_util.h"
#include "testing/image_store.h"
#include "testing/matchers.h"

namespace libmolvar {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A writer failure turns into the text "<fault>", which fails the checks for text that must be
// present instead of ending the test program.
std::string ToJson(const ContainerData& d) {
  base::JsonWriter w;
  w.Value(d);
  return w.Finish().value_or("<fault>");
}

// Follows one container from the store to its JSON, then measures its sizes, and at last takes
// "config.json" away to see what remains.
TEST_F(ServerTest, ContainerDataJoinsEverySource) {
  // The files of 4, 8 and 16 bytes differ in size, so a layer skipped or counted twice changes the
  // sum. Two names are given to show that the first one is reported.
  auto image = ASSERT_OK_AND_GET(daemon_->AddImage({
      .names = {"localhost/app:1", "localhost/app:2"},
      .layers = {{{"l1", "aaaa"}}, {{"l2", "bbbbbbbb"}}, {{"l3", "cccccccccccccccc"}}},
      .oci = true,
      .annotations = {{"org.example.note", "image-annotation"}},
  }));
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  auto c = ASSERT_OK_AND_GET(daemon_->AddContainer(
      pod, {.name = "app", .args = {"sh"}, .image = "localhost/app:1", .runc = false}));
  // The container's own layer (L4) gets a file of its own.
  std::string mnt = ASSERT_OK_AND_GET(daemon_->store()->Mount(c.id, ""));
  // 100 bytes is more than the files of the three image layers together (28), so the container's
  // own layer cannot be mistaken for them in a size.
  ASSERT_OK(base::WriteFile(base::JoinPath(mnt, "own"), std::string(100, 'x')));

  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());

  // Looked up by name and without sizes; the call further down uses the ID and asks for them.
  ContainerData d = ASSERT_OK_AND_GET(s->GetContainerData("app", false));
  EXPECT_EQ(d.ID, c.id);
  EXPECT_EQ(d.FromImage, "localhost/app:1");
  EXPECT_EQ(d.FromImageID, image.ID);
  EXPECT_EQ(d.MountPoint, mnt);
  EXPECT_EQ(d.MountLabel, "standin-label");
  EXPECT_EQ(d.AppArmorProfile, "standin-profile");
  ASSERT_EQ(d.Mounts.size(), 1u);
  EXPECT_EQ(d.Mounts[0].Destination, "/proc");
  // The container's own annotation is in the record, though the JSON below must not show it.
  EXPECT_EQ(d.Annotations.at("ctr-note"), "app");
  EXPECT_EQ(d.StopSignal, "TERM");
  EXPECT_EQ(d.GraphDriver.Name, "vfs");
  EXPECT_EQ(d.State->Status, "stopped");
  std::string json = ToJson(d);
  // "Annotations" are the image's; the container's own are not written.
  EXPECT_THAT(json, HasSubstr(R"("Annotations":{"org.example.note":"image-annotation"})"));
  EXPECT_THAT(json, Not(HasSubstr(R"("Annotations":{"ctr-note")")));
  EXPECT_THAT(json, HasSubstr(R"("Image":"localhost/app:1","ImageID":")" + image.ID +
                              R"(","Mountpoint":")"));
  EXPECT_THAT(json, HasSubstr(R"("Args":["sh"])"));
  // Sizes that were not asked for stay 0, and their keys are then left out.
  EXPECT_THAT(json, Not(HasSubstr("SizeRw")));
  EXPECT_THAT(json, Not(HasSubstr("SizeRootFs")));
  // Together with the check of the ending, this pins the order of the first and last keys, which a
  // substring match alone would not.
  EXPECT_TRUE(json.starts_with(R"({"ID":")" + c.id + R"(","Name":"app","LogPath":")"));
  EXPECT_TRUE(json.ends_with(R"("ResolvConfPath":"","HostnamePath":"","HostsPath":"",)"
                             R"("GraphDriver":{"Name":"vfs","Data":null}})"));

  // L1 to L3 below the container's own layer L4.
  auto store = daemon_->store();
  // Finds the layers by following Parent down from the container's own, as sizeFrom() does, so the
  // expected sizes do not depend on the functions under test.
  storage::Layer l4 = ASSERT_OK_AND_GET(store->Layer(ASSERT_OK_AND_GET(store->Container(c.id)).LayerID));
  storage::Layer l3 = ASSERT_OK_AND_GET(store->Layer(l4.Parent));
  storage::Layer l2 = ASSERT_OK_AND_GET(store->Layer(l3.Parent));
  storage::Layer l1 = ASSERT_OK_AND_GET(store->Layer(l2.Parent));
  ASSERT_EQ(l1.Parent, "");
  // Each entry is one layer's difference from its parent, base first; own[3] belongs to the
  // container, the others to the image.
  int64_t own[] = {ASSERT_OK_AND_GET(store->DiffSize("", l1.ID)),
                   ASSERT_OK_AND_GET(store->DiffSize(l1.ID, l2.ID)),
                   ASSERT_OK_AND_GET(store->DiffSize(l2.ID, l3.ID)),
                   ASSERT_OK_AND_GET(store->DiffSize(l3.ID, l4.ID))};
  EXPECT_EQ(own[0], 4);
  EXPECT_EQ(own[3], 100);
  // The root size stops above L4: it is the sum of own[0] to own[2] and leaves the container's 100
  // bytes to the RW size.
  EXPECT_THAT(s->GetContainerRootFsSize(c.id), testing_support::IsOkAndHolds(own[0] + own[1] + own[2]));
  EXPECT_THAT(s->GetContainerRwSize(c.id), testing_support::IsOkAndHolds(own[3]));
  // Must agree with the two separate size calls above, although it reuses records and layers it
  // has already read.
  ContainerData sized = ASSERT_OK_AND_GET(s->GetContainerData(c.id, true));
  EXPECT_EQ(sized.SizeRootFs, static_cast<uint64_t>(own[0] + own[1] + own[2]));
  EXPECT_EQ(sized.SizeRw, 100u);
  EXPECT_THAT(ToJson(sized), HasSubstr(R"("SizeRw":100,"SizeRootFs":)"));

  // Without "config.json" the record is still made, with empty sections.
  ASSERT_OK(base::RemoveAll(base::JoinPath(c.dir, "config.json")));
  ContainerData bare = ASSERT_OK_AND_GET(s->GetContainerData("app", false));
  EXPECT_THAT(bare.Mounts, IsEmpty());
  // Args that are unknown are absent and written as null, whereas Mounts is an empty list and
  // written as [].
  EXPECT_EQ(bare.Args, std::nullopt);
  EXPECT_EQ(bare.MountLabel, "");
  EXPECT_THAT(ToJson(bare), HasSubstr(R"("Mounts":[],"AppArmorProfile":"")"));
  EXPECT_THAT(ToJson(bare), HasSubstr(R"("Args":null)"));

  // The message holds both parts: the prefix added by GetContainerData() and the cause from the
  // lookup.
  EXPECT_EQ(s->GetContainerData("nosuch", false).error().Message(),
            "error reading build container \"nosuch\": container with ID starting with nosuch "
            "not found: ID does not exist");
  EXPECT_OK(s->Shutdown());
}

// Covers the fallbacks for the image's name, and the container that has no image at all.
TEST_F(ServerTest, ContainerDataOfImageNames) {
  // No tags, two digests: the first digest; neither: no "Image" key.
  auto digested = ASSERT_OK_AND_GET(daemon_->AddImage({.names = {"localhost/dig:tmp"}}));
  auto unnamed = ASSERT_OK_AND_GET(daemon_->AddImage({.names = {"localhost/unnamed:tmp"}}));
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  ASSERT_OK_AND_GET(
      daemon_->AddContainer(pod, {.name = "dig", .image = "localhost/dig:tmp", .runc = false}));
  ASSERT_OK_AND_GET(daemon_->AddContainer(
      pod, {.name = "plain", .image = "localhost/unnamed:tmp", .runc = false}));
  ASSERT_OK_AND_GET(daemon_->AddContainer(pod, {.name = "noimg", .noImage = true, .runc = false}));
  // The names change after the containers were made.
  std::string d1 = "localhost/dig@sha256:" + std::string(64, 'a');
  // A sha256 digest is 64 hex digits. The different letters make it visible which of the two names
  // was chosen.
  std::string d2 = "localhost/dig@sha256:" + std::string(64, 'b');
  // SetNames replaces the whole list, so the tag used to create the container is gone and only
  // digests are left.
  ASSERT_OK(daemon_->store()->SetNames(digested.ID, {d1, d2}));
  ASSERT_OK(daemon_->store()->SetNames(unnamed.ID, {}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());
  EXPECT_EQ(ASSERT_OK_AND_GET(s->GetContainerData("dig", false)).FromImage, d1);
  ContainerData plain = ASSERT_OK_AND_GET(s->GetContainerData("plain", false));
  EXPECT_EQ(plain.FromImage, "");
  EXPECT_THAT(ToJson(plain), Not(HasSubstr(R"("Image":)")));
  // Without an image the call fails as a whole; no partly filled record is returned.
  EXPECT_EQ(s->GetContainerData("noimg", false).error().Message(),
            "error reading container image data: container is not based on an image");
  EXPECT_OK(s->Shutdown());
}

// One listing reads an image's data once for all its containers; outside
// a listing every call reads them afresh.
TEST_F(ServerTest, AListingSharesImageDataWhileItLasts) {
  auto image = ASSERT_OK_AND_GET(daemon_->AddImage({.names = {"localhost/shared:1"}}));
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  ASSERT_OK_AND_GET(
      daemon_->AddContainer(pod, {.name = "one", .image = "localhost/shared:1", .runc = false}));
  ASSERT_OK_AND_GET(
      daemon_->AddContainer(pod, {.name = "two", .image = "localhost/shared:1", .runc = false}));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Update());
  // Asks for sizes too, so that the memo of layer sizes is used along with that of image data. The
  // streamed message is evaluated only when the check fails, so error() is not called on a
  // success.
  auto image_of = [&](const std::string& name) -> std::string {
    auto d = s->GetContainerData(name, true);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? d->FromImage : "";
  };
  // Taken before any listing exists, as the reference for the size read through the memo later.
  uint64_t root_size = ASSERT_OK_AND_GET(s->GetContainerData("one", true)).SizeRootFs;
  EXPECT_GT(root_size, 0u);

  // Outside a listing a renamed image must show at once, on the very next call.
  ASSERT_OK(daemon_->store()->SetNames(image.ID, {"localhost/shared:2"}));
  EXPECT_EQ(image_of("one"), "localhost/shared:2");
  {
    // The inner block sets the lifetime of the listing; its closing brace drops the memo.
    ContainerServer::DataListing listing(*s);
    // This first call in the listing fills the memo with the name shared:2.
    EXPECT_EQ(image_of("one"), "localhost/shared:2");
    ASSERT_OK(daemon_->store()->SetNames(image.ID, {"localhost/shared:3"}));
    // The other container has the same image ID and so gets the remembered data: shared:2,
    // although the store already says shared:3.
    ContainerData two = ASSERT_OK_AND_GET(s->GetContainerData("two", true));
    EXPECT_EQ(two.FromImage, "localhost/shared:2");
    EXPECT_EQ(two.SizeRootFs, root_size);
  }
  // With the listing ended, the store is read again and the newer name appears.
  EXPECT_EQ(image_of("two"), "localhost/shared:3");
  EXPECT_OK(s->Shutdown());
}

// Gives an image and a container the same name, with a different file in the top layer of each, so
// the path in a diff tells which one was taken.
TEST_F(ServerTest, DiffPrefersAnImage) {
  auto image = ASSERT_OK_AND_GET(daemon_->AddImage({
      .names = {"localhost/shared:latest"},
      .layers = {{{"base", "b"}}, {{"top", "t"}}},
  }));
  auto pod = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  // A container whose name is the image's name.
  auto c = ASSERT_OK_AND_GET(daemon_->AddContainer(
      pod, {.name = "localhost/shared:latest", .image = "localhost/shared:latest", .runc = false}));
  std::string mnt = ASSERT_OK_AND_GET(daemon_->store()->Mount(c.id, ""));
  ASSERT_OK(base::WriteFile(base::JoinPath(mnt, "mine"), "m"));
  auto s = NewServer();
  ASSERT_NE(s, nullptr);

  // "/top" shows that the image was chosen; the container's layer would give "/mine". The file
  // "base" is not listed because only the top layer's changes are.
  auto changes = ASSERT_OK_AND_GET(s->GetDiff("", "localhost/shared:latest"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Path, "/top");
  EXPECT_THAT(s->getLayerID("localhost/shared:latest"), testing_support::IsOkAndHolds(image.TopLayer));
  // The container by its ID, against the image.
  auto mine = ASSERT_OK_AND_GET(s->GetDiff("localhost/shared:latest", c.id));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Path, "/mine");
  // A layer by its ID.
  EXPECT_THAT(s->getLayerID(image.TopLayer), testing_support::IsOkAndHolds(image.TopLayer));
  // Reached only after the image, container and layer lookups have all found nothing.
  EXPECT_EQ(s->GetDiff("", "nothing-by-that-name").error().Message(),
            "layer, image, or container nothing-by-that-name does not exist");
  EXPECT_OK(s->Shutdown());
}

}  // namespace
}  // namespace libmolvar
