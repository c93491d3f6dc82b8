/*
 * Exercises the image catalogue on real files in a temporary directory, checking both what the
 * calls return and the exact bytes and modes left on disk. Most tests open a store through the
 * fixture, hold its lock around the operations, and then compare "images.json" or the data files
 * with what is expected. Others write a catalogue file first, to see how damaged, duplicate or odd
 * records load. Forked children play the part of another process changing the same catalogue. Two
 * small tests cover the free helper functions without a store.
 */
#include "storage/images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/errors.h"
#include "storage/lockfile.h"
#include "testing/fork_child.h"
#include "testing/matchers.h"

namespace storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using testing_support::ErrnoIs;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::ForkChild;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::WaitChild;

// All three IDs start with "1", so "1" is an ambiguous prefix, while "11", "12" and "13" each pick
// one. kID1 is 64 ones, kID2 is "12" and 62 twos, kID3 is "13" and 62 threes.
const std::string kID1 = std::string(64, '1');
const std::string kID2 = "12" + std::string(62, '2');
const std::string kID3 = "13" + std::string(62, '3');

// Drops the value of a result and keeps its error, so that Create(), which returns an Image, fits
// a table of plain base::Result<> values.
template <typename T>
base::Result<> Status(const base::Result<T>& r) {
  if (r.ok()) return base::Ok();
  return r.error();
}

// Gives each test its own root. `dir_` is only a path at first: either the store creates the
// directory on opening or WriteCatalogue() does.
class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make({}, "images");
    ASSERT_OK(d);
    root_ = std::move(*d);
    dir_ = root_.Join("overlay-images");
  }

  // Uses EXPECT because ASSERT needs a function returning void. A failed open gives null, so
  // callers check the pointer before they use it.
  std::unique_ptr<ImageStore> Open() {
    auto s = NewImageStore(dir_);
    EXPECT_OK(s);
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::string File() {
    // A read error comes back as its text in angle brackets, so a comparison with the expected
    // JSON fails and shows the reason.
    auto r = base::ReadFile(dir_ + "/images.json");
    // Formatted: GCC 12 warns of an overlapping copy in `"<" + text`, which
    // cannot overlap (GCC bug 105329).
    return r.ok() ? *r : fmt::format("<{}>", r.error().Message());
  }

  void WriteCatalogue(const std::string& json) {
    // Fails when the directory is already there, so this has to run before Open() and at most once
    // in a test.
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_OK(base::WriteFile(dir_ + "/images.json", json, 0600));
  }

  base::TempDir root_;
  std::string dir_;
};

// Compares the whole file as one string, since key order, escapes, omitted fields and time format
// are all part of the stored form.
TEST_F(ImageStoreTest, WritesExactBytes) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  // With no records the file must hold an empty array, not null or nothing.
  ASSERT_OK(s->Save());
  EXPECT_EQ(File(), "[]");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/images.json").c_str(), &st), 0);
  // The mask 07777 drops the file type from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The offset 5 * 3600 + 1800 is 19800 seconds, written as +05:30. The 500000000 nanoseconds come
  // out as ".5", without trailing zeros.
  base::Time india = base::Time::Date(2026, 12, 26, 7, 11, 40, 500000000, 5 * 3600 + 1800);
  ASSERT_OK(s->Create(kID1, {"b", "bad\xff"}, "L1", "m<&>", india));
  ASSERT_OK(s->SetBigData(kID1, "manifest", "abc"));
  // An empty item still counts: it gets a file of no bytes, a key in the list and a recorded size
  // of 0.
  ASSERT_OK(s->SetBigData(kID1, "sha256:abc", ""));
  // The flags are set in the order z, a, m and must be written as a, m, z. The keys inside the
  // object of "m" are sorted too, so y, x becomes x, y.
  ASSERT_OK(s->SetFlag(kID1, "z", base::Json::array()));
  ASSERT_OK(s->SetFlag(kID1, "a", nullptr));
  ASSERT_OK(s->SetFlag(kID1, "m", base::Json::parse(R"({"y":1.5,"x":[1,"<"]})")));
  // A record without names, metadata, data items or flags, to show that those keys are left out.
  // Its whole seconds get no fraction, and -7 * 3600 is written as -07:00.
  ASSERT_OK(s->Create(kID2, {}, "L2", "", base::Time::Date(2020, 1, 2, 3, 4, 5, 0, -7 * 3600)));
  s->Unlock();

  EXPECT_EQ(File(),
            "[{\"id\":\"" + kID1 +
                "\",\"names\":[\"b\",\"bad\\ufffd\"],\"layer\":\"L1\",\"metadata\":\"m\\u003c\\u0026"
                "\\u003e\",\"big-data-names\":[\"manifest\",\"sha256:abc\"],\"big-data-sizes\":{"
                "\"manifest\":3,\"sha256:abc\":0},\"created\":\"2026-12-26T07:11:40.5+05:30\","
                "\"flags\":{\"a\":null,\"m\":{\"x\":[1,\"\\u003c\"],\"y\":1.5},\"z\":[]}},"
                "{\"id\":\"" + kID2 +
                "\",\"layer\":\"L2\",\"created\":\"2020-01-02T03:04:05-07:00\"}]");
  EXPECT_THAT(base::ReadFile(dir_ + "/" + kID1 + "/manifest"), IsOkAndHolds("abc"));
  // The ":" in "sha256:abc" is not allowed in a plain file name, so the item's file bears the
  // encoded key after "=".
  EXPECT_THAT(base::ReadFile(dir_ + "/" + kID1 + "/=c2hhMjU2OmFiYw=="), IsOkAndHolds(""));
  ASSERT_EQ(::stat((dir_ + "/" + kID1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/" + kID1 + "/manifest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ImageStoreTest, ReadsLenientlyAndWritesBackNormalised) {
  // Keys in any case, unknown keys, null lists, no "created", a name that is
  // not valid UTF-8 (it reads as U+FFFD), and a time in a zone.
  WriteCatalogue(
      "[{\"ID\":\"" + kID1 +
      "\",\"Names\":null,\"LAYER\":\"L\",\"extra\":{\"x\":1},\"big-data-names\":[]},"
      "{\"id\":\"" + kID2 + "\",\"names\":[\"n\xff\"],\"layer\":\"\",\"created\":"
      "\"2021-06-07T08:09:10.123456789-02:30\",\"flags\":{\"k\":1e21,\"j\":true}}]");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  // Records come back in file order, so index 0 is kID1 and index 1 is kID2.
  auto images = ASSERT_OK_AND_GET(s->Images());
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].TopLayer, "L");
  // A missing "created" reads as the zero time, and is written back as 0001-01-01T00:00:00Z.
  EXPECT_TRUE(images[0].Created.IsZero());
  EXPECT_THAT(images[0].BigDataSizes, IsEmpty());
  EXPECT_THAT(images[0].Flags, IsEmpty());
  EXPECT_THAT(images[1].Names, ElementsAre("n\xEF\xBF\xBD"));
  ASSERT_OK(s->Save());
  s->Unlock();
  // The saved form uses lower-case keys, drops "extra" and the empty lists, sorts the flags and
  // turns 1e21 into 1e+21. The replacement character, now a real character of the name, is written
  // as its three UTF-8 bytes and not as an escape.
  EXPECT_EQ(File(), "[{\"id\":\"" + kID1 +
                        "\",\"layer\":\"L\",\"created\":\"0001-01-01T00:00:00Z\"},{\"id\":\"" +
                        kID2 +
                        "\",\"names\":[\"n\xEF\xBF\xBD\"],\"layer\":\"\",\"created\":\"2021-06-"
                        "07T08:09:10.123456789-02:30\",\"flags\":{\"j\":true,\"k\":1e+21}}]");
}

TEST_F(ImageStoreTest, UndecodableFileIsNeverOverwritten) {
  // The array breaks off after the comma, so the text is unfinished JSON although its first record
  // is whole.
  const std::string bad = "[{\"id\":\"" + kID1 + "\",\"names\":[\"a\"]},";
  WriteCatalogue(bad);
  EXPECT_THAT(NewImageStore(dir_), ErrorMessage(HasSubstr("error decoding")));

  // A catalogue that loaded once and then meets a broken file keeps its
  // records but refuses to write them over the file.
  ASSERT_OK(base::WriteFile(dir_ + "/images.json", "[]", 0600));
  // The file is now a valid empty array, so this store starts from a successful load.
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  ASSERT_OK(s->Create(kID2, {"keep"}, "L", "", {}));
  ASSERT_OK(base::WriteFile(dir_ + "/images.json", bad, 0600));
  EXPECT_THAT(s->Load(), ErrorMessage(HasSubstr("error decoding")));
  EXPECT_TRUE(s->Exists("keep"));
  // From here each write must be refused because the last load failed, even though the records in
  // memory are usable for reading.
  EXPECT_THAT(s->Create("", {}, "L", "", {}), ErrorIs(ErrCatalogueNotLoaded));
  EXPECT_THAT(s->SetNames(kID2, {"x"}), ErrorIs(ErrCatalogueNotLoaded));
  EXPECT_THAT(s->SetBigData(kID2, "k", "v"), ErrorIs(ErrCatalogueNotLoaded));
  EXPECT_THAT(s->Delete(kID2), ErrorIs(ErrCatalogueNotLoaded));
  EXPECT_THAT(s->Save(), ErrorIs(ErrCatalogueNotLoaded));
  EXPECT_EQ(File(), bad);
  // SetBigData() was refused before it made the image's data directory, so the refusal covers the
  // data files as well as the catalogue.
  EXPECT_NE(::access((dir_ + "/" + kID2).c_str(), F_OK), 0);

  // A successful load lifts the refusal.
  ASSERT_OK(base::WriteFile(dir_ + "/images.json", "[]", 0600));
  ASSERT_OK(s->Load());
  // A load replaces the records in memory with those of the file. The file is "[]", so the image
  // that only memory still held is gone.
  EXPECT_FALSE(s->Exists("keep"));
  EXPECT_OK(s->Create(kID3, {}, "L", "", {}));
  s->Unlock();

  // Hostile or damaged files: each fails to load, and nothing overwrites it.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // Covers a wrong type at each level (top value, element, field), sizes beyond int64 or with a
  // fraction, unusable times, a raw NUL, an unfinished array and nesting 20000 deep. The NUL row
  // gives its length, 4, because a string built from the literal alone would end at the NUL.
  for (const std::string& other : std::vector<std::string>{
           "{}", "[1]", "[null]", "\"x\"", "[{\"id\":5}]", "[{\"id\":\"x\",\"names\":\"n\"}]",
           "[{\"id\":\"x\",\"big-data-sizes\":{\"a\":1e30}}]",
           "[{\"id\":\"x\",\"big-data-sizes\":{\"a\":1.5}}]",
           "[{\"id\":\"x\",\"created\":\"yesterday\"}]", "[{\"id\":\"x\",\"created\":5}]",
           "[{\"id\":\"x\",\"flags\":[]}]", std::string("[\"\0\"", 4), "[", deep}) {
    // Cut to 60 characters, since the deeply nested row is 40000 characters long.
    SCOPED_TRACE(other.substr(0, 60));
    ASSERT_OK(base::WriteFile(dir_ + "/images.json", other, 0600));
    s->Lock();
    EXPECT_THAT(s->Load(), ErrorMessage(HasSubstr("error decoding")));
    EXPECT_THAT(s->Save(), ErrorIs(ErrCatalogueNotLoaded));
    s->Unlock();
    EXPECT_EQ(File(), other);
  }
}

TEST_F(ImageStoreTest, DuplicateNamesStayWithTheLaterRecord) {
  // Neighbours overlap: "b" is in records one and two, "c" in two and three. Leaving each name
  // with its last holder gives {"a"}, {"b"} and {"c"}, so the middle record both wins a name and
  // loses one.
  const std::string file = "[{\"id\":\"" + kID1 + "\",\"names\":[\"a\",\"b\"],\"layer\":\"L\"},"
                           "{\"id\":\"" + kID2 + "\",\"names\":[\"b\",\"c\"],\"layer\":\"L\"},"
                           "{\"id\":\"" + kID3 + "\",\"names\":[\"c\"],\"layer\":\"L\"}]";
  WriteCatalogue(file);
  std::string ro_dir = root_.Join("ro-images");
  ASSERT_EQ(::mkdir(ro_dir.c_str(), 0700), 0);
  ASSERT_OK(base::WriteFile(ro_dir + "/images.json", file, 0600));
  // A read-only open does not create the lock file; without this one the load and its duplicate
  // check would not be reached.
  ASSERT_OK(base::WriteFile(ro_dir + "/images.lock", "", 0600));

  // Read-only: the load fails and nothing is opened or written.
  EXPECT_THAT(NewROImageStore(ro_dir), ErrorIs(ErrDuplicateImageNames));
  EXPECT_THAT(base::ReadFile(ro_dir + "/images.json"), IsOkAndHolds(file));

  // Read-write: the names are repaired and saved at once.
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // Read before any write call is made, so the repaired text can only come from the save done
  // while opening.
  EXPECT_EQ(File(), "[{\"id\":\"" + kID1 + "\",\"names\":[\"a\"],\"layer\":\"L\",\"created\":"
                    "\"0001-01-01T00:00:00Z\"},{\"id\":\"" + kID2 + "\",\"names\":[\"b\"],"
                    "\"layer\":\"L\",\"created\":\"0001-01-01T00:00:00Z\"},{\"id\":\"" + kID3 +
                    "\",\"names\":[\"c\"],\"layer\":\"L\",\"created\":\"0001-01-01T00:00:00Z\"}]");
  s->Lock();
  // The lookup by name has to follow the repair too, and lead to the later of the two records that
  // listed "b".
  EXPECT_THAT(s->Lookup("b"), IsOkAndHolds(kID2));
  s->Unlock();
}

TEST_F(ImageStoreTest, ReadOnlyReloadWithDuplicateNamesKeepsWhatItHeld) {
  WriteCatalogue("[{\"id\":\"" + kID1 + "\",\"names\":[\"a\"],\"layer\":\"L\"}]");
  ASSERT_OK(base::WriteFile(dir_ + "/images.lock", "", 0600));
  auto ro = ASSERT_OK_AND_GET(NewROImageStore(dir_));
  // Changes the file under the open store: kID2 is new, and it lists the name that kID1 already
  // has.
  ASSERT_OK(base::WriteFile(dir_ + "/images.json",
                            "[{\"id\":\"" + kID1 + "\",\"names\":[\"a\"]},{\"id\":\"" + kID2 +
                                "\",\"names\":[\"a\"]}]",
                            0600));
  ro->Lock();
  EXPECT_THAT(ro->Load(), ErrorIs(ErrDuplicateImageNames));
  // Had the new file been taken in, "a" would have gone to the later record, kID2. Finding kID1
  // shows that the old records and their name index are both intact.
  EXPECT_THAT(ro->Lookup("a"), IsOkAndHolds(kID1));
  EXPECT_FALSE(ro->Exists(kID2));
  ro->Unlock();
}

TEST_F(ImageStoreTest, ReadOnlyCatalogueNeedsItsLockFile) {
  WriteCatalogue("[]");
  auto r = NewROImageStore(dir_);
  // The directory and a valid catalogue exist here, so the missing lock file alone causes the
  // failure.
  EXPECT_THAT(r, ErrnoIs(ENOENT));
  EXPECT_THAT(r, ErrorMessage(HasSubstr("error opening \"" + dir_ + "/images.lock\"")));
  // Nothing is created in a read-only store.
  EXPECT_NE(::access((dir_ + "/images.lock").c_str(), F_OK), 0);
  // With no directory at all the error is the same, and the open must not create the directory
  // either.
  EXPECT_THAT(NewROImageStore(root_.Join("absent")), ErrnoIs(ENOENT));
  EXPECT_NE(::access(root_.Join("absent").c_str(), F_OK), 0);
}

TEST_F(ImageStoreTest, ReadOnlyCatalogueRefusesEveryWrite) {
  WriteCatalogue("[{\"id\":\"" + kID1 + "\",\"layer\":\"L\"}]");
  ASSERT_OK(base::WriteFile(dir_ + "/images.lock", "", 0600));
  auto ro = ASSERT_OK_AND_GET(NewROImageStore(dir_));
  EXPECT_FALSE(ro->IsReadWrite());
  // The factory returns the reading interface; the cast reaches the write operations of the same
  // object, to show that they refuse by themselves.
  auto* w = dynamic_cast<ImageStore*>(ro.get());
  ASSERT_NE(w, nullptr);
  const std::string at = " at \"" + dir_ + "/images.json\"";
  struct Case {
    const char* context;
    base::Result<> result;
  };
  // The calls run while the table below is being built, so the lock is taken first. The stored
  // results are looked at after the unlock.
  ro->Lock();
  // "nope" names no image: the refusal comes before the lookup.
  Case cases[] = {
      {"not allowed to modify the image store", w->Save()},
      {"not allowed to create new images", Status(w->Create("", {}, "L", "", {}))},
      {"not allowed to modify image metadata", w->SetMetadata("nope", "m")},
      {"not allowed to change image name assignments", w->SetNames("nope", {"n"})},
      {"not allowed to delete images", w->Delete("nope")},
      {"not allowed to delete images", w->Wipe()},
      {"not allowed to save data items associated with images", w->SetBigData("nope", "k", "v")},
      {"not allowed to set flags on images", w->SetFlag("nope", "f", true)},
      {"not allowed to clear flags on images", w->ClearFlag("nope", "f")},
  };
  ro->Unlock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    EXPECT_THAT(c.result, ErrorIs(ErrReadOnlyStore));
    // The whole message is compared: context, " at ", the quoted file path, then ": " and the
    // sentinel's text.
    EXPECT_THAT(c.result, ErrorMessage(std::string(c.context) + at + ": " + ErrReadOnlyStore.text));
  }
  EXPECT_EQ(File(), "[{\"id\":\"" + kID1 + "\",\"layer\":\"L\"}]");
}

TEST_F(ImageStoreTest, CreateChecksIDsNamesAndTime) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  // The two clock readings enclose the call, so the time filled in for the zero `created` must lie
  // between them.
  base::Time before = base::Time::Now();
  Image fresh = ASSERT_OK_AND_GET(s->Create("", {"a"}, "L", "", {}));
  base::Time after = base::Time::Now();
  EXPECT_THAT(fresh.ID, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_TRUE(fresh.Created.is_utc());
  EXPECT_GE(fresh.Created, before);
  EXPECT_LE(fresh.Created, after);
  EXPECT_THAT(fresh.BigDataSizes, IsEmpty());

  EXPECT_THAT(s->Create(fresh.ID, {}, "L", "", {}), ErrorIs(ErrIDInUse));
  // The name "b" is free but "a" is held by the first image. One held name refuses the whole
  // create, and the next line checks that nothing of it was recorded.
  EXPECT_THAT(s->Create(kID1, {"b", "a"}, "L", "", {}), ErrorIs(ErrNameInUse));
  EXPECT_FALSE(s->Exists(kID1));
  for (const char* bad : {".", "..", "../x", "a/b", "/abs"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(s->Create(bad, {}, "L", "", {}), ErrorIs(ErrInvalidID));
  }
  // The length 3 keeps the NUL and the "b" in the ID; without it the string would be just "a", a
  // valid ID.
  EXPECT_THAT(s->Create(std::string("a\0b", 3), {}, "L", "", {}), ErrorIs(ErrInvalidID));
  auto all = ASSERT_OK_AND_GET(s->Images());
  // Only the first image is there: no refused create left a record behind.
  EXPECT_EQ(all.size(), 1u);
  s->Unlock();
}

TEST_F(ImageStoreTest, LookupByIDNamePrefix) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  // The name given to kID1 is "122", the first three digits of kID2, so that a name and a prefix
  // compete for the same query.
  ASSERT_OK(s->Create(kID1, {kID2.substr(0, 3)}, "L", "meta", {}));
  // The name given to kID2 is the full ID of the image created next, so that a name and an ID
  // compete.
  ASSERT_OK(s->Create(kID2, {kID3}, "L", "", {}));
  ASSERT_OK(s->Create(kID3, {}, "L", "", {}));
  // The empty query must find nothing, although it is a prefix of every ID. "1" fails because all
  // three IDs start with it, "9" because none does.
  struct Case {
    std::string query;
    std::string want;  // empty: not found
  } cases[] = {
      {kID1, kID1},
      {"1111", kID1},            // unique prefix
      {kID2.substr(0, 3), kID1},  // a name before a prefix
      {kID3, kID3},              // an ID before an equal name of another image
      {"1", ""},                 // ambiguous prefix
      {"", ""},
      {"9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    if (c.want.empty()) {
      EXPECT_FALSE(s->Exists(c.query));
      EXPECT_THAT(s->Lookup(c.query), ErrorIs(ErrImageNotKnown));
      EXPECT_THAT(s->Get(c.query), ErrorIs(ErrImageNotKnown));
      EXPECT_THAT(s->Metadata(c.query), ErrorIs(ErrImageNotKnown));
    } else {
      EXPECT_TRUE(s->Exists(c.query));
      EXPECT_THAT(s->Lookup(c.query), IsOkAndHolds(c.want));
    }
  }
  EXPECT_THAT(s->Metadata("1111"), IsOkAndHolds("meta"));
  s->Unlock();
}

TEST_F(ImageStoreTest, SetNamesTakesNamesFromOtherImages) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  ASSERT_OK(s->Create(kID1, {"shared", "a"}, "L", "", {}));
  ASSERT_OK(s->Create(kID2, {"b"}, "L", "", {}));
  // "shared" leaves kID1, which keeps "a". The list replaces the old names and does not add to
  // them, so "b", which is not repeated, ends up with no image.
  ASSERT_OK(s->SetNames(kID2, {"shared", "c"}));
  EXPECT_THAT(s->Get(kID1)->Names, ElementsAre("a"));
  EXPECT_THAT(s->Get(kID2)->Names, ElementsAre("shared", "c"));
  EXPECT_THAT(s->Lookup("shared"), IsOkAndHolds(kID2));
  EXPECT_FALSE(s->Exists("b"));
  EXPECT_THAT(s->SetNames("nope", {"x"}), ErrorIs(ErrImageNotKnown));
  s->Unlock();
  // What is saved is what a fresh load sees.
  EXPECT_THAT(File(), HasSubstr("\"names\":[\"shared\",\"c\"]"));
}

TEST_F(ImageStoreTest, MetadataAndFlags) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  ASSERT_OK(s->Create(kID1, {}, "L", "", {}));
  ASSERT_OK(s->SetMetadata(kID1, "new"));
  EXPECT_THAT(s->Metadata(kID1), IsOkAndHolds("new"));
  ASSERT_OK(s->SetFlag(kID1, "f", 3));
  // Clearing a flag that is not set succeeds and must leave the flag "f" alone.
  ASSERT_OK(s->ClearFlag(kID1, "absent"));
  EXPECT_EQ(s->Get(kID1)->Flags.at("f"), base::Json(3));
  ASSERT_OK(s->ClearFlag(kID1, "f"));
  EXPECT_THAT(s->Get(kID1)->Flags, IsEmpty());
  EXPECT_THAT(s->SetMetadata("nope", "m"), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(s->SetFlag("nope", "f", 1), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(s->ClearFlag("nope", "f"), ErrorIs(ErrImageNotKnown));
  s->Unlock();
}

TEST(MakeBigDataBaseNameTest, Names) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"manifest", "manifest"},
      {"signatures", "signatures"},
      {"manifest-sha256", "=bWFuaWZlc3Qtc2hhMjU2"},
      {"v1.0", "v1.0"},
      {"sha256:abc", "=c2hhMjU2OmFiYw=="},
      {"A", "=QQ=="},
      {"abc-", "=YWJjLQ=="},
      {"???", "=Pz8_"},
      {"", "="},
      {".", "=Lg=="},
      {"..", "=Li4="},
      {"...", "..."},
      {"\xff", "=_w=="},
      {"\xff\xff\xff\xff", "=_____w=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MakeBigDataBaseName(c.key), c.want);
  }
}

TEST(StringSliceWithoutValueTest, RemovesEveryEqualElement) {
  // "a" occurs twice, first and in the middle, so removing only the first match would be noticed.
  // The input list is compared at the end to show that it was not changed.
  const std::vector<std::string> in = {"a", "b", "a", "c"};
  EXPECT_THAT(StringSliceWithoutValue(in, "a"), ElementsAre("b", "c"));
  EXPECT_THAT(StringSliceWithoutValue(in, "x"), ElementsAre("a", "b", "a", "c"));
  EXPECT_THAT(in, ElementsAre("a", "b", "a", "c"));
}

TEST_F(ImageStoreTest, DataItems) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // A second handle on the lock file tells whether the catalogue was saved.
  auto watcher = ASSERT_OK_AND_GET(GetLockfile(dir_ + "/images.lock"));
  s->Lock();
  // This create saves. The watcher is asked once right after it, so that the first step starts
  // with no change pending.
  ASSERT_OK(s->Create(kID1, {"img"}, "L", "", {}));
  (void)watcher->Modified();
  struct Step {
    const char* key;
    const char* data;
    bool saves;
  } steps[] = {
      {"manifest", "1234", true},    // new key
      {"manifest", "abcd", false},   // same size: only the file changes
      {"manifest", "abcde", true},   // new size
      {"sha256:x", "", true},
      {"", "empty key", true},
      {"..", "dots", true},
  };
  // Each step writes by name, reads by full ID and asks the size by prefix, so the three forms
  // must lead to the same image.
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.key) + "=" + st.data);
    ASSERT_OK(s->SetBigData("img", st.key, st.data));
    EXPECT_THAT(s->BigData(kID1, st.key), IsOkAndHolds(st.data));
    EXPECT_THAT(s->BigDataSize("1111", st.key),
                IsOkAndHolds(static_cast<int64_t>(std::string(st.data).size())));
    // Asking also takes in the change, so every answer covers just the step before it. Replacing
    // "1234" by "abcd" gives false: size 4 and the key are already recorded, so the catalogue need
    // not be written.
    EXPECT_THAT(watcher->Modified(), IsOkAndHolds(st.saves));
  }
  // "manifest" was stored three times but is listed once, at the place of its first store.
  EXPECT_THAT(s->BigDataNames(kID1), IsOkAndHolds(ElementsAre("manifest", "sha256:x", "", "..")));
  EXPECT_THAT(watcher->Modified(), IsOkAndHolds(false));
  // Nothing was written outside the image's data directory.
  EXPECT_THAT(base::ReadFile(dir_ + "/" + kID1 + "/=Li4="), IsOkAndHolds("dots"));

  // Keys whose base64 form holds "/" ("???" is "Pz8/", "???a" "Pz8/YQ==")
  // each name one file of the data directory, apart from each other and
  // from the key "".
  ASSERT_OK(s->Create(kID2, {}, "L", "", {}));
  // With "/" kept, "=Pz8/YQ==" would be a file in a directory "=Pz8", and "=Pz8/" would name that
  // directory. Storing the longer key first would bring such a clash to light.
  ASSERT_OK(s->SetBigData(kID2, "???a", "x"));
  ASSERT_OK(s->SetBigData(kID2, "???", "q"));
  ASSERT_OK(s->SetBigData(kID2, "", "e"));
  EXPECT_THAT(s->BigData(kID2, "???a"), IsOkAndHolds("x"));
  EXPECT_THAT(s->BigData(kID2, "???"), IsOkAndHolds("q"));
  EXPECT_THAT(s->BigData(kID2, ""), IsOkAndHolds("e"));
  EXPECT_THAT(s->BigDataSize(kID2, "???a"), IsOkAndHolds(1));
  EXPECT_THAT(base::ReadFile(dir_ + "/" + kID2 + "/=Pz8_YQ=="), IsOkAndHolds("x"));
  EXPECT_THAT(base::ReadFile(dir_ + "/" + kID2 + "/=Pz8_"), IsOkAndHolds("q"));
  // The bytes come from the file system, so an unknown key gives ENOENT. The size comes from the
  // record and gives ErrSizeNotKnown. An unknown image fails earlier, with ErrImageNotKnown in
  // both.
  EXPECT_THAT(s->BigData(kID1, "never"), ErrnoIs(ENOENT));
  EXPECT_THAT(s->BigDataSize(kID1, "never"), ErrorIs(ErrSizeNotKnown));
  EXPECT_THAT(s->BigDataSize("nope", "manifest"), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(s->SetBigData("nope", "k", "v"), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(s->BigDataNames("nope"), ErrorIs(ErrImageNotKnown));

  // Deleted by name, while the checks use the ID: the record and the data directory with all its
  // items must be gone.
  ASSERT_OK(s->Delete("img"));
  EXPECT_NE(::access((dir_ + "/" + kID1).c_str(), F_OK), 0);
  EXPECT_THAT(s->BigData(kID1, "manifest"), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(s->Delete(kID1), ErrorIs(ErrImageNotKnown));
  s->Unlock();
}

TEST_F(ImageStoreTest, DeleteAndWipe) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  ASSERT_OK(s->Create(kID1, {"a"}, "L", "", {}));
  ASSERT_OK(s->Create(kID2, {"b"}, "L", "", {}));
  ASSERT_OK(s->Create(kID3, {"c"}, "L", "", {}));
  ASSERT_OK(s->SetBigData(kID2, "k", "v"));
  // The middle record goes, so that a change in the order of the other two would show.
  ASSERT_OK(s->Delete("b"));
  EXPECT_FALSE(s->Exists("b"));
  EXPECT_FALSE(s->Exists("12"));  // its prefix no longer finds it
  auto rest = ASSERT_OK_AND_GET(s->Images());
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].ID, kID1);  // order kept
  EXPECT_EQ(rest[1].ID, kID3);
  ASSERT_OK(s->Wipe());
  s->Unlock();
  EXPECT_EQ(File(), "[]");
}

TEST_F(ImageStoreTest, HostileIDsInTheFileStayInsideTheCatalogue) {
  // These records load without an error; the ID is checked when a path has to be built from it.
  // Joined to the catalogue's directory, ".." would be the test's root.
  WriteCatalogue(R"([{"id":"..","layer":"L"},{"id":".","layer":"L"},{"id":"../x","layer":"L"}])");
  // Lies in the root, one level above the catalogue, where a removal of ".." would take it along.
  ASSERT_OK(base::WriteFile(root_.Join("precious"), "keep", 0600));
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->Lock();
  EXPECT_THAT(s->SetBigData("..", "k", "v"), ErrorIs(ErrInvalidID));
  EXPECT_THAT(s->BigData("..", "k"), ErrorIs(ErrInvalidID));
  EXPECT_THAT(s->SetBigData("../x", "k", "v"), ErrorIs(ErrInvalidID));
  // Bad IDs must not stop the wipe: the records are dropped and saved as "[]", while nothing
  // outside the catalogue is removed.
  ASSERT_OK(s->Wipe());
  s->Unlock();
  EXPECT_EQ(File(), "[]");
  EXPECT_THAT(base::ReadFile(root_.Join("precious")), IsOkAndHolds("keep"));
}

TEST_F(ImageStoreTest, AnotherProcessWritesThisOneReloads) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // The child opens its own store and reports through its exit status, since a failed expectation
  // there would not reach the parent's test result.
  pid_t pid = ForkChild([&] {
    auto other = NewImageStore(dir_);
    if (!other.ok()) return 1;
    (*other)->Lock();
    bool ok = (*other)->Create(kID1, {"from-child"}, "L", "", {}).ok();
    (*other)->Unlock();
    return ok ? 0 : 1;
  });
  ASSERT_EQ(WaitChild(pid), 0);
  s->Lock();
  // The parent answers from memory, so it cannot see the child's image until it has asked
  // Modified() and then called Load().
  EXPECT_FALSE(s->Exists("from-child"));
  EXPECT_THAT(s->Modified(), IsOkAndHolds(true));
  ASSERT_OK(s->Load());
  EXPECT_THAT(s->Lookup("from-child"), IsOkAndHolds(kID1));
  // The change was taken in by the first call, so asking again without a new write gives false.
  EXPECT_THAT(s->Modified(), IsOkAndHolds(false));
  s->Unlock();
}

TEST_F(ImageStoreTest, TwoCataloguesOnOneLockFileBothNoticeAChange) {
  // Both stores are opened before the child writes, so the change is news to each of them.
  auto first = Open();
  auto second = Open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  pid_t pid = ForkChild([&] {
    auto other = NewImageStore(dir_);
    if (!other.ok()) return 1;
    (*other)->Lock();
    bool ok = (*other)->Create(kID1, {}, "L", "", {}).ok();
    (*other)->Unlock();
    return ok ? 0 : 1;
  });
  ASSERT_EQ(WaitChild(pid), 0);
  // The first store asks, reloads and unlocks before the second starts. The second must still get
  // true, so one store taking in the change may not use it up for the other.
  for (ImageStore* s : {first.get(), second.get()}) {
    s->Lock();
    EXPECT_THAT(s->Modified(), IsOkAndHolds(true));
    ASSERT_OK(s->Load());
    EXPECT_TRUE(s->Exists(kID1));
    s->Unlock();
  }
}

}  // namespace
}  // namespace storage
