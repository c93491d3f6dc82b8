/*
 * Exercises the container store through its public interface on a real directory below a temporary
 * root. The tests either plant a "containers.json" by hand before opening the store or build
 * records through calls, then compare returned values and the exact bytes left on disk. They lock
 * around store operations, as the interface demands, and mostly read the file after unlocking.
 * Covered are the file format, lookup precedence, repair of duplicate names, deletion, refusal to
 * write after a failed load, and changes made by a second process.
 */
#include "storage/containers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/errors.h"
#include "testing/fork_child.h"
#include "testing/matchers.h"

namespace storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing_support::ErrnoIs;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::ForkChild;
using testing_support::IsOkAndHolds;
using testing_support::WaitChild;

// The two container IDs share just their first letter: "c" fits both and is ambiguous, while "cc"
// fits kC1 alone. The layer IDs start with other letters, so they cannot be mistaken for container
// prefixes.
const std::string kC1 = std::string(64, 'c');
const std::string kC2 = "cd" + std::string(62, 'd');
const std::string kL1 = std::string(64, 'a');
const std::string kL2 = std::string(64, 'b');

class ContainerStoreTest : public ::testing::Test {
 protected:
  // Only names the store's directory and does not create it, so Open also tests its creation, and
  // WriteCatalogue can make it itself.
  void SetUp() override {
    auto d = base::TempDir::Make({}, "containers");
    ASSERT_OK(d);
    root_ = std::move(*d);
    dir_ = root_.Join("overlay-containers");
  }

  // Gives null after recording the failure, so each test asserts on the pointer before using it.
  std::unique_ptr<ContainerStore> Open() {
    auto s = NewContainerStore(dir_);
    EXPECT_OK(s);
    return s.ok() ? std::move(*s) : nullptr;
  }

  // An unreadable file comes back as its error message in angle brackets, so a failed comparison
  // shows the reason and cannot pass for file content.
  std::string File() {
    auto r = base::ReadFile(dir_ + "/containers.json");
    // Formatted: GCC 12 warns of an overlapping copy in `"<" + text`, which
    // cannot overlap (GCC bug 105329).
    return r.ok() ? *r : fmt::format("<{}>", r.error().Message());
  }

  // Has to run before Open and at most once per test, because mkdir fails when the directory
  // already exists.
  void WriteCatalogue(const std::string& json) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_OK(base::WriteFile(dir_ + "/containers.json", json, 0600));
  }

  base::TempDir root_;
  std::string dir_;
};

// The input is untidy on purpose: "Id" in another case, keys out of order, sizes listed b before
// a, a byte that is not valid UTF-8, an unknown key and empty collections. The output shows each
// of them normalised: the bad byte becomes U+FFFD, the sizes are sorted, the unknown key is gone,
// and the missing image and time appear with their empty values.
TEST_F(ContainerStoreTest, WritesExactBytes) {
  WriteCatalogue("[{\"Id\":\"" + kC1 + "\",\"names\":[\"web\",\"x\xfe\"],\"image\":\"img\","
                 "\"layer\":\"" + kL1 + "\",\"metadata\":\"{\\\"pod\\\":true}\",\"created\":"
                 "\"2026-12-26T07:11:40.000001Z\",\"big-data-sizes\":{\"b\":2,\"a\":1},"
                 "\"big-data-names\":[\"b\",\"a\"],\"flags\":{\"f\":[]},\"unknown\":1},"
                 "{\"id\":\"" + kC2 + "\",\"names\":[],\"layer\":\"" + kL2 + "\",\"flags\":{}}]");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  // Saved explicitly, since nothing in this input needs the repair that makes loading write the
  // file.
  ASSERT_OK(s->Save());
  s->Unlock();
  EXPECT_EQ(File(),
            "[{\"id\":\"" + kC1 + "\",\"names\":[\"web\",\"x\xEF\xBF\xBD\"],\"image\":\"img\","
            "\"layer\":\"" + kL1 + "\",\"metadata\":\"{\\\"pod\\\":true}\",\"big-data-names\":"
            "[\"b\",\"a\"],\"big-data-sizes\":{\"a\":1,\"b\":2},\"created\":"
            "\"2026-12-26T07:11:40.000001Z\",\"flags\":{\"f\":[]}},{\"id\":\"" + kC2 +
            "\",\"image\":\"\",\"layer\":\"" + kL2 + "\",\"created\":\"0001-01-01T00:00:00Z\"}]");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/containers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ContainerStoreTest, CreateRecordsTheCurrentTimeInUTC) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  // Two clock readings around the call bracket the creation time, so the test needs no fixed
  // clock.
  base::Time before = base::Time::Now();
  Container c = ASSERT_OK_AND_GET(s->Create("", {"web"}, "img", kL1, "m"));
  base::Time after = base::Time::Now();
  EXPECT_THAT(c.ID, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_TRUE(c.Created.is_utc());
  EXPECT_GE(c.Created, before);
  EXPECT_LE(c.Created, after);
  EXPECT_EQ(c.ImageID, "img");
  EXPECT_EQ(c.LayerID, kL1);
  EXPECT_THAT(c.BigDataSizes, IsEmpty());
  EXPECT_THAT(c.Flags, IsEmpty());

  // Three refusals in a row: a held name, a held ID and an ID that is a path. The pattern below
  // matches the whole file with a single record, which proves that none of them left anything
  // behind.
  EXPECT_THAT(s->Create("", {"web"}, "img", kL2, ""), ErrorIs(ErrNameInUse));
  EXPECT_THAT(s->Create(c.ID, {}, "img", kL2, ""), ErrorIs(ErrIDInUse));
  EXPECT_THAT(s->Create("../escape", {}, "img", kL2, ""), ErrorIs(ErrInvalidID));
  s->Unlock();
  // The optional fraction must end in a digit from 1 to 9: trailing zeros are cut, and a whole
  // second has no fraction.
  EXPECT_THAT(File(), MatchesRegex("\\[\\{\"id\":\"" + c.ID +
                                   "\",\"names\":\\[\"web\"\\],\"image\":\"img\",\"layer\":\"" +
                                   kL1 +
                                   "\",\"metadata\":\"m\",\"created\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}"
                                   "T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z\"\\}\\]"));
}

TEST_F(ContainerStoreTest, LookupByIDNameLayerAndPrefix) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  // The names are picked to collide. The first container bears the later ID kC2 as a name, and the
  // second is called "aaaa", which is also how the first one's layer ID begins.
  ASSERT_OK(s->Create(kC1, {"web", kC2}, "img", kL1, ""));
  ASSERT_OK(s->Create(kC2, {kL1.substr(0, 4)}, "img", kL2, ""));
  struct Case {
    std::string query;
    std::string want;  // empty: not found
  } cases[] = {
      {kC1, kC1},
      {"web", kC1},
      {kL1, kC1},                // the container's layer
      {kL2, kC2},
      {kC2, kC2},                // an ID before an equal name
      {kL1.substr(0, 4), kC2},   // a name before a prefix
      {"cc", kC1},
      {"c", ""},                 // ambiguous
      {"", ""},
      {"zz", ""},
  };
  // An empty want checks that all three lookups agree on a miss; otherwise Lookup and Get must
  // arrive at the same container.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    if (c.want.empty()) {
      EXPECT_FALSE(s->Exists(c.query));
      EXPECT_THAT(s->Get(c.query), ErrorIs(ErrContainerNotKnown));
      EXPECT_THAT(s->Lookup(c.query), ErrorIs(ErrContainerNotKnown));
    } else {
      EXPECT_THAT(s->Lookup(c.query), IsOkAndHolds(c.want));
      EXPECT_EQ(s->Get(c.query)->ID, c.want);
    }
  }
  s->Unlock();
}

TEST_F(ContainerStoreTest, DuplicateNamesAreRepairedAndSavedAtOnce) {
  WriteCatalogue("[{\"id\":\"" + kC1 + "\",\"names\":[\"a\",\"b\"],\"layer\":\"" + kL1 +
                 "\"},{\"id\":\"" + kC2 + "\",\"names\":[\"b\"],\"layer\":\"" + kL2 + "\"}]");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // Read before the test makes any change of its own, so the repaired content can only come from
  // opening the store. The name "b" stood on both records and stays with the second.
  EXPECT_EQ(File(), "[{\"id\":\"" + kC1 + "\",\"names\":[\"a\"],\"image\":\"\",\"layer\":\"" +
                        kL1 + "\",\"created\":\"0001-01-01T00:00:00Z\"},{\"id\":\"" + kC2 +
                        "\",\"names\":[\"b\"],\"image\":\"\",\"layer\":\"" + kL2 +
                        "\",\"created\":\"0001-01-01T00:00:00Z\"}]");
  s->Lock();
  EXPECT_THAT(s->Lookup("b"), IsOkAndHolds(kC2));
  // Moves "b" back to the first container and drops "a", which is missing from the new list; the
  // second container is left without names.
  ASSERT_OK(s->SetNames(kC1, {"b", "c"}));
  EXPECT_THAT(s->Get(kC2)->Names, IsEmpty());
  EXPECT_THAT(s->Lookup("b"), IsOkAndHolds(kC1));
  EXPECT_FALSE(s->Exists("a"));
  s->Unlock();
}

TEST_F(ContainerStoreTest, DeleteRemovesLayerEntryAndDirectory) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  ASSERT_OK(s->Create(kC1, {"web"}, "img", kL1, ""));
  ASSERT_OK(s->Create(kC2, {}, "img", kL2, ""));
  ASSERT_OK(s->SetBigData(kL1, "config", "{}"));  // by layer ID
  EXPECT_THAT(s->BigData("web", "config"), IsOkAndHolds("{}"));
  EXPECT_THAT(s->BigDataSize(kC1, "config"), IsOkAndHolds(2));
  EXPECT_THAT(s->BigDataSize(kC1, "other"), ErrorIs(ErrSizeNotKnown));
  EXPECT_THAT(s->BigDataSize("nope", "config"), ErrorIs(ErrContainerNotKnown));
  EXPECT_THAT(s->BigDataNames(kC1), IsOkAndHolds(ElementsAre("config")));
  // Placed directly on disk, unknown to the store, to show that deletion removes a nested
  // directory and not just recorded data items.
  ASSERT_EQ(::mkdir((dir_ + "/" + kC1 + "/userdata").c_str(), 0700), 0);
  ASSERT_OK(base::WriteFile(dir_ + "/" + kC1 + "/userdata/f", "x", 0600));

  // Deletes by layer ID, then checks that the layer and name lookups are gone too, while the other
  // container remains.
  ASSERT_OK(s->Delete(kL1));
  EXPECT_THAT(s->Get(kL1), ErrorIs(ErrContainerNotKnown));
  EXPECT_THAT(s->Get("web"), ErrorIs(ErrContainerNotKnown));
  EXPECT_NE(::access((dir_ + "/" + kC1).c_str(), F_OK), 0);
  EXPECT_TRUE(s->Exists(kL2));

  ASSERT_OK(s->Wipe());
  auto all = ASSERT_OK_AND_GET(s->Containers());
  EXPECT_THAT(all, IsEmpty());
  s->Unlock();
  // An emptied catalogue is saved as an empty array and the file stays in place.
  EXPECT_EQ(File(), "[]");
}

TEST_F(ContainerStoreTest, MetadataAndFlags) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  ASSERT_OK(s->Create(kC1, {}, "", kL1, "old"));
  EXPECT_THAT(s->Metadata(kL1), IsOkAndHolds("old"));
  ASSERT_OK(s->SetMetadata(kC1, "new"));
  ASSERT_OK(s->SetFlag(kC1, "f", "v"));
  EXPECT_EQ(s->Get(kC1)->Flags.at("f"), base::Json("v"));
  ASSERT_OK(s->ClearFlag(kC1, "f"));
  // The calls in the braces all run, in order, before the first result is checked. Each names an
  // unknown container and must fail for that reason.
  for (auto r : {s->SetMetadata("nope", ""), s->SetFlag("nope", "f", 1), s->ClearFlag("nope", "f"),
                 s->SetNames("nope", {}), s->Delete("nope"), s->SetBigData("nope", "k", "")}) {
    EXPECT_THAT(r, ErrorIs(ErrContainerNotKnown));
  }
  s->Unlock();
  EXPECT_THAT(File(), HasSubstr("\"metadata\":\"new\""));
  // Clearing the last flag removes the whole "flags" key, not just its entry.
  EXPECT_THAT(File(), ::testing::Not(HasSubstr("flags")));
}

TEST_F(ContainerStoreTest, UndecodableFileIsNeverOverwritten) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  ASSERT_OK(s->Create(kC1, {}, "", kL1, ""));
  // A cut-off array, as an interrupted write might leave it. The store was opened on good data, so
  // the refusals below come from the failed reload.
  const std::string bad = "[{\"id\":";
  ASSERT_OK(base::WriteFile(dir_ + "/containers.json", bad, 0600));
  EXPECT_THAT(s->Load(), ErrorMessage(HasSubstr("error decoding")));
  EXPECT_THAT(s->Create("", {}, "", kL2, ""), ErrorIs(ErrCatalogueNotLoaded));
  EXPECT_THAT(s->Wipe(), ErrorIs(ErrCatalogueNotLoaded));
  s->Unlock();
  // Neither the refused Create nor the refused Wipe touched the file, so its content could still
  // be recovered by hand.
  EXPECT_EQ(File(), bad);
  EXPECT_THAT(NewContainerStore(dir_), ErrorMessage(HasSubstr("error decoding")));
}

TEST_F(ContainerStoreTest, AnotherProcessWritesThisOneReloads) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // The child opens a store of its own, with separate records and lock state. The parent takes its
  // lock only after the child has ended, as holding it while waiting could block both.
  pid_t pid = ForkChild([&] {
    auto other = NewContainerStore(dir_);
    if (!other.ok()) return 1;
    (*other)->Lock();
    bool ok = (*other)->Create(kC1, {"from-child"}, "", kL1, "").ok();
    (*other)->Unlock();
    return ok ? 0 : 1;
  });
  ASSERT_EQ(WaitChild(pid), 0);
  s->Lock();
  // The child's save makes the first question answer true. After the reload the same question
  // gives false, since this store is up to date again.
  EXPECT_THAT(s->Modified(), IsOkAndHolds(true));
  ASSERT_OK(s->Load());
  EXPECT_THAT(s->Lookup(kL1), IsOkAndHolds(kC1));
  EXPECT_THAT(s->Modified(), IsOkAndHolds(false));
  s->Unlock();
}

}  // namespace
}  // namespace storage
