/*
 * Exercises the layer store on real files in a temporary directory and on a fake driver, checking
 * results, errors and often the exact bytes of "layers.json" and "mountpoints.json". Fixture tests
 * start from nothing or from files laid down by WriteFiles, then open a store and work through its
 * public calls. The driver's "calls" and "gets" show whether an operation reached it, and its
 * "fail" hook makes chosen operations fail. Two tests outside the fixture compare the direct
 * decoder and encoder with the general JSON ones on fixed and generated input. Loops that need a
 * clean start call SetUp again before WriteFiles, which creates its directories and cannot run
 * twice on one tree.
 */
#include "storage/layers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "base/temp.h"
#include "storage/errors.h"
#include "storage/internal/layer_store.h"
#include "storage/pkg/tar/tar.h"
#include "testing/fake_driver.h"
#include "testing/matchers.h"

namespace storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::FakeDriver;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// These have the 64-character length of a generated ID. Their first letters differ, so with just
// these layers in a store even a one-letter prefix names a single layer.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// A tar of one regular file.
std::string OneFileTar(const std::string& name, const std::string& content) {
  // The header's size must equal the bytes written after it, and Close must come before Take so
  // that the string holds the finished archive.
  base::io::StringWriter out;
  pkg::tar::Writer w(out);
  EXPECT_THAT(w.WriteHeader({.name = name, .size = static_cast<int64_t>(content.size()),
                             .mode = 0644}),
              IsOk());
  EXPECT_THAT(w.Write(content), IsOk());
  EXPECT_THAT(w.Close(), IsOk());
  return out.Take();
}

// SetUp makes just the parent directory. The "run", "layers" and "driver" paths below it are only
// names at first, so a test decides whether the store meets missing directories or prepared files.
class LayersTest : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop. It replaces the directory, both paths and the driver
  // together, so the next case shares no state with the last. A store opened earlier works on the
  // old driver and must be gone by then.
  void SetUp() override {
    auto d = base::TempDir::Make({}, "layers");
    ASSERT_THAT(d, IsOk());
    dir_ = std::move(*d);
    rundir_ = dir_.Join("run");
    layerdir_ = dir_.Join("layers");
    driver_ = std::make_unique<FakeDriver>(dir_.Join("driver"));
  }

  // Returns null after recording the failure, because an ASSERT cannot be used in a function that
  // returns a value; callers check for null. A second call in one test gives an independent store
  // that knows only what the files say.
  std::unique_ptr<LayerStore> Open() {
    auto s = NewLayerStore(rundir_, layerdir_, *driver_);
    EXPECT_THAT(s, IsOk());
    return s ? std::move(*s) : nullptr;
  }
  // Catalogue files written as another program would leave them.
  void WriteFiles(const std::string& layers_json, const std::string& mounts_json = "") {
    // mkdir fails on a directory that exists, so this runs at most once per SetUp and before a
    // store has made the directories. A failed ASSERT here leaves the helper only; the calling
    // test goes on.
    ASSERT_EQ(::mkdir(layerdir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(rundir_.c_str(), 0700), 0);
    ASSERT_THAT(base::WriteFile(layerdir_ + "/layers.json", layers_json), IsOk());
    // Empty text means no mount file at all, which is a different case from a file of no bytes.
    if (!mounts_json.empty()) {
      ASSERT_THAT(base::WriteFile(rundir_ + "/mountpoints.json", mounts_json), IsOk());
    }
    // A read-only catalogue needs the lock file to exist.
    ASSERT_THAT(base::WriteFile(layerdir_ + "/layers.lock", ""), IsOk());
  }
  // A file that cannot be read gives "-", which is not JSON and so cannot be mistaken for the
  // empty catalogue "[]".
  std::string LayersJson() { return base::ReadFile(layerdir_ + "/layers.json").value_or("-"); }
  std::string MountsJson() { return base::ReadFile(rundir_ + "/mountpoints.json").value_or("-"); }
  bool Exists(const std::string& path) {
    // lstat does not follow links, so a dangling symbolic link still counts as present. A failure
    // for another reason reads as absent.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  base::TempDir dir_;
  std::string rundir_, layerdir_;
  std::unique_ptr<FakeDriver> driver_;
};

TEST_F(LayersTest, MissingFilesGiveAnEmptyCatalogueAndTheFirstChangeWritesBoth) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(s->Layers(), IsOkAndHolds(::testing::IsEmpty()));
  // Opening and listing must leave no file behind; only a change writes.
  EXPECT_FALSE(Exists(layerdir_ + "/layers.json"));
  // An empty ID asks the store to make one up, and the parent is empty too, so this is a base
  // layer.
  auto l = s->Create("", "", {"first"}, "", {}, false);
  ASSERT_THAT(l, IsOk());
  EXPECT_EQ(l->ID.size(), 64u);
  EXPECT_THAT(LayersJson(), HasSubstr(l->ID));
  // Nothing is mounted, yet the save writes an empty list instead of leaving the file missing.
  EXPECT_EQ(MountsJson(), "[]");
  struct stat st;
  ASSERT_EQ(::stat((layerdir_ + "/layers.json").c_str(), &st), 0);
  // The mask keeps the set-ID and sticky bits as well as the permissions, so the mode has to be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(s->Lookup("first").value_or(""), l->ID);
}

TEST_F(LayersTest, GoldenLayersJson) {
  // Keys out of order, an unknown key, a time with an offset and fraction
  // zeros, flags in no order: saving writes the canonical form.
  WriteFiles(R"([{"names":["one","two"],"id":")" + kA +
             R"(","created":"2026-12-26T07:11:40.500000000Z","extra":1,)"
             R"("diff-digest":"sha256:00","diff-size":3,"compressed-diff-digest":"sha256:11",)"
             R"("compressed-size":4,"flags":{"z":1,"a":"<x>"}},)"
             R"({"id":")" + kB + R"(","parent":")" + kA +
             R"(","metadata":"m&","mountlabel":"l","created":"2026-12-26T09:00:00+02:00",)"
             R"("compression":2,"names":[]}])");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // Nothing has changed since the load, so this shows that the text comes from the decoded fields
  // and not from the bytes read. "extra" is gone, ".500000000Z" becomes ".5Z" and the second
  // record's empty "names" is left out, while its +02:00 offset is kept.
  ASSERT_THAT(s->Save(), IsOk());
  EXPECT_EQ(LayersJson(),
            R"([{"id":")" + kA +
                R"(","names":["one","two"],"created":"2026-12-26T07:11:40.5Z",)"
                R"("compressed-diff-digest":"sha256:11","compressed-size":4,)"
                R"("diff-digest":"sha256:00","diff-size":3,"flags":{"a":"\u003cx\u003e","z":1}},)"
                R"({"id":")" + kB + R"(","parent":")" + kA +
                R"(","metadata":"m\u0026","mountlabel":"l","created":"2026-12-26T09:00:00+02:00",)"
                R"("compression":2}])");
  EXPECT_EQ(MountsJson(), "[]");
}

TEST_F(LayersTest, GoldenMountpointsJsonAndMountCounting) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_THAT(s->Create(kA, "", {"name"}, "", {}, false), IsOk());
  ASSERT_THAT(s->Create(kB, kA, {}, "", {}, false), IsOk());
  const std::string path = driver_->Dir(kA);

  // By name, then by prefix: both mount the layer under its ID.
  EXPECT_THAT(s->Mount("name", ""), IsOkAndHolds(path));
  EXPECT_THAT(s->Mount(kA.substr(0, 5), ""), IsOkAndHolds(path));
  // "gets" holds the driver's own count of mounts in force, which stays at 1 while the store's
  // count goes to 2.
  EXPECT_EQ(driver_->gets[kA], 1);  // the second mount only counts
  EXPECT_EQ(MountsJson(), R"([{"id":")" + kA + R"(","path":")" + path + R"(","count":2}])");

  // A reopened catalogue reads the count back.
  auto again = Open();
  ASSERT_NE(again, nullptr);
  auto l = again->Get(kA);
  ASSERT_THAT(l, IsOk());
  // This store never mounted anything itself; the count and path can only have come from
  // "mountpoints.json".
  EXPECT_EQ(l->MountCount, 2);
  EXPECT_EQ(l->MountPoint, path);

  ASSERT_THAT(s->Unmount(kA), IsOk());
  // The count went from 2 to 1, so the driver is not asked to let go yet.
  EXPECT_EQ(driver_->gets[kA], 1);
  EXPECT_EQ(MountsJson(), R"([{"id":")" + kA + R"(","path":")" + path + R"(","count":1}])");
  // This takes the count from 1 to 0. Now the driver's count drops as well, and the entry leaves
  // the file instead of staying with a count of 0.
  ASSERT_THAT(s->Unmount(path), IsOk());  // by mount point
  EXPECT_EQ(driver_->gets[kA], 0);
  EXPECT_EQ(MountsJson(), "[]");
  l = s->Get(kA);
  EXPECT_EQ(l->MountCount, 0);
  EXPECT_EQ(l->MountPoint, "");

  // Unmounting a layer that is not mounted still asks the driver.
  driver_->calls.clear();
  ASSERT_THAT(s->Unmount(kB), IsOk());
  EXPECT_THAT(driver_->calls, ElementsAre("Put " + kB));
  // The count stops at 0 and does not become -1, which would make a later mount look like no mount
  // at all.
  EXPECT_EQ(s->Get(kB)->MountCount, 0);
  EXPECT_THAT(s->Unmount("nothing"), ErrorIs(ErrLayerNotKnown));
}

TEST_F(LayersTest, MountpointsEntriesOfUnknownLayersAreIgnored) {
  // Of the three entries one is usable: the first names a layer that is not in the catalogue and
  // the second has no path. The pathless entry has count 3 and comes before the good one with 2,
  // so a result of 2 shows that it neither won nor was added in, which would give 5.
  WriteFiles(R"([{"id":")" + kA + R"(","created":"2026-12-26T07:11:40Z"}])",
             R"([{"id":")" + kB + R"(","path":"/x","count":1},{"id":")" + kA +
                 R"(","path":"","count":3},{"id":")" + kA + R"(","path":"/m","count":2}])");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  auto l = s->Get(kA);
  ASSERT_THAT(l, IsOk());
  EXPECT_EQ(l->MountPoint, "/m");
  EXPECT_EQ(l->MountCount, 2);
  // Saving writes the mounts from the loaded records, so the two ignored entries disappear from
  // the file.
  ASSERT_THAT(s->Save(), IsOk());
  EXPECT_EQ(MountsJson(), R"([{"id":")" + kA + R"(","path":"/m","count":2}])");
}

TEST_F(LayersTest, LoadReadsPlainAndLenientFormsAlike) {
  const std::string t = R"("created":"2026-12-26T07:11:40Z")";
  struct Case {
    const char* what;
    std::string record;  // one element of layers.json
    // Receives the one layer that the record loaded as.
    std::function<void(const Layer&)> check;
  };
  std::vector<Case> cases = {
      {"plain", R"({"id":")" + kA + R"(","names":["n\t\"q\""],)" + t + R"(,"diff-size":7})",
       [](const Layer& l) {
         EXPECT_EQ(l.ID, kA);
         EXPECT_THAT(l.Names, ElementsAre("n\t\"q\""));
         EXPECT_EQ(l.UncompressedSize, 7);
       }},
      {"key in other case", R"({"ID":")" + kA + R"(",)" + t + R"(,"Diff-Size":7})",
       [](const Layer& l) {
         EXPECT_EQ(l.ID, kA);
         EXPECT_EQ(l.UncompressedSize, 7);
       }},
      {"exact key wins over other case",
       R"({"ID":"x","id":")" + kA + R"(",)" + t + R"(})",
       [](const Layer& l) { EXPECT_EQ(l.ID, kA); }},
      {"unicode escape and raw UTF-8",
       R"({"id":")" + kA + R"(","names":["caf\u00e9","caf)" "\xc3\xa9" R"(x"],)" + t + "}",
       [](const Layer& l) { EXPECT_THAT(l.Names, ElementsAre("caf\xc3\xa9", "caf\xc3\xa9x")); }},
      {"nulls leave fields alone",
       R"({"id":")" + kA + R"(","names":null,"parent":null,"flags":null,"created":null})",
       [](const Layer& l) {
         // The nulls are accepted as if the keys were absent, so the fields keep their empty
         // defaults instead of failing the load for a wrong type.
         EXPECT_TRUE(l.Names.empty());
         EXPECT_TRUE(l.Created.IsZero());
       }},
      {"unknown keys of every kind",
       R"({"x":{"a":[1,2,{"b":"c"}]},"y":-1.5e3,"z":"\u1234","id":")" + kA + R"(",)" + t + "}",
       [](const Layer& l) { EXPECT_EQ(l.ID, kA); }},
      {"flags of any kind",
       R"({"id":")" + kA + R"(",)" + t + R"(,"flags":{"s":"v","n":1.5,"o":{"k":[true]}}})",
       [](const Layer& l) {
         EXPECT_EQ(l.Flags.at("s"), "v");
         // Flag values keep their JSON type: the number stays a number and is not turned into
         // text.
         EXPECT_EQ(l.Flags.at("n"), 1.5);
         // A nested value is kept whole, which its dumped text shows.
         EXPECT_EQ(l.Flags.at("o").dump(), R"({"k":[true]})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // WriteFiles needs directories that do not exist yet, so each record gets a fresh tree.
    SetUp();
    // The blanks and the newline around the array check that white space outside the records is
    // accepted too.
    WriteFiles(" [ " + c.record + " ] \n");
    auto s = Open();
    ASSERT_NE(s, nullptr);
    auto layers = s->Layers();
    ASSERT_THAT(layers, IsOk());
    ASSERT_EQ(layers->size(), 1u);
    c.check(layers->front());
  }
}

// The catalogue decodes "layers.json" directly where it can and falls back
// to the general reader; for every input both must give the same records
// (or the direct decoder must give up, leaving the general reader's result
// or error). A replay corpus of inputs where they once differed, then
// generated documents built from the same pieces.
TEST(LayersDecodeTest, DirectDecoderAgreesWithTheGeneralReader) {
  // Counts the documents that the direct decoder accepted, and so the comparisons really made.
  int direct = 0;
  auto agree = [&direct](const std::string& text) {
    // Some documents hold about two thousand brackets, so the trace shows just the start.
    SCOPED_TRACE(text.substr(0, 200));
    auto fast = internal::DecodeLayersFast(text);
    if (!fast) return;  // the general reader decides alone
    ++direct;
    // The direct decoder may refuse what the general reader accepts, but not the reverse: once it
    // has given a result, the general reader must succeed and give equal records.
    auto general = internal::DecodeLayersGeneral(text);
    ASSERT_THAT(general, IsOk());
    EXPECT_EQ(*fast, *general);
  };
  const std::string id = R"("id":")" + kA + R"(")";
  // In the nesting cases the outer array and the record add two levels to the brackets: 998 make
  // 1000 levels and 999 make 1001. Inside "flags" the flags object adds a third, so 997 and 998
  // brackets reach the same two depths.
  const std::vector<std::string> corpus = {
      // A key repeated with a later null: null leaves the field empty.
      "[{" + id + R"(,"names":["n"],"names":null}])",
      R"([{"id":"x","id":null}])",
      "[{" + id + R"(,"created":"2026-12-26T07:11:40Z","created":null}])",
      "[{" + id + R"(,"parent":"p","parent":null,"metadata":"m","metadata":null}])",
      "[{" + id + R"(,"mountlabel":"l","mountlabel":null,"diff-digest":"d","diff-digest":null}])",
      "[{" + id + R"(,"compressed-size":5,"compressed-size":null,"compression":2,"compression":null}])",
      "[{" + id + R"(,"flags":{"a":1},"flags":{"b":2}}])",
      "[{" + id + R"(,"flags":{"a":1},"flags":null}])",
      // Numbers that overflow a double or an integer field.
      "[{" + id + R"(,"x":1e999}])",
      "[{" + id + R"(,"x":-1e400}])",
      "[{" + id + R"(,"x":1e-400}])",
      "[{" + id + R"(,"x":)" + std::string(400, '9') + "}]",
      "[{" + id + R"(,"x":[)" + std::string(400, '9') + ".5]}]",
      "[{" + id + R"(,"diff-size":99999999999999999999}])",
      "[{" + id + R"(,"compression":4294967296}])",
      "[{" + id + R"(,"flags":{"a":1e999}}])",
      // Nesting at and past the general reader's limit.
      "[{" + id + R"(,"x":)" + std::string(998, '[') + std::string(998, ']') + "}]",
      "[{" + id + R"(,"x":)" + std::string(999, '[') + std::string(999, ']') + "}]",
      "[{" + id + R"(,"flags":{"a":)" + std::string(997, '[') + std::string(997, ']') + "}}]",
      "[{" + id + R"(,"flags":{"a":)" + std::string(998, '[') + std::string(998, ']') + "}}]",
  };
  for (const std::string& text : corpus) agree(text);

  // Documents from the same pieces, keys repeated and mixed at random.
  const std::vector<std::string> keys = {
      "id", "names", "parent", "metadata", "mountlabel", "created", "compressed-diff-digest",
      "compressed-size", "diff-digest", "diff-size", "compression", "flags", "x", "Id"};
  // Values are paired with keys without regard to type, so many documents are wrong for their
  // field and test when the direct decoder gives up. 9223372036854775807 is the largest int64_t
  // and the value after it is one too many.
  const std::vector<std::string> values = {
      "null", R"("a")", R"("b\n\u0041")", R"(["n","m"])", "[]", "0", "-0", "7", "-1", "1.5",
      "1e999", "-1e400", "1e-400", "9223372036854775807", "9223372036854775808",
      std::string(330, '9'), "true", R"({"k":[1,{"j":null}]})", "{}", R"("2026-12-26T07:11:40Z")",
      R"("2026-12-26T07:11:40.5+02:00")", R"("yesterday")", std::string(40, '[') + std::string(40, ']'),
      std::string(600, '[') + std::string(600, ']'), std::string(999, '[') + std::string(999, ']')};
  // The fixed seed makes a failing document come back on the next run.
  std::mt19937 rng(12);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int n = 0; n < 10000; ++n) {
    std::string text = "[";
    // Gives 1 to 3 records of 0 to 5 members each, so empty records occur. Both bounds are drawn
    // once, in the loop's initialiser, and not again on each pass. Keys are drawn independently,
    // so repeats within one record are common.
    for (int r = 0, records = 1 + static_cast<int>(rng() % 3); r < records; ++r) {
      if (r > 0) text += ",";
      text += "{";
      for (int m = 0, members = static_cast<int>(rng() % 6); m < members; ++m) {
        if (m > 0) text += ",";
        // Formatted: GCC 12 warns of an overlapping copy in `"\"" + key`,
        // which cannot overlap (GCC bug 105329).
        text += fmt::format("\"{}\":{}", pick(keys), pick(values));
      }
      text += "}";
    }
    text += "]";
    agree(text);
  }
  // Enough of them are plain enough for the direct decoder to compare.
  EXPECT_GT(direct, 800);
}

// Nesting far past any limit fails the load instead of exhausting the
// stack, in the direct decoder as much as in the general reader.
// The catalogue writes "layers.json" directly; each element must be what
// the general JSON writer makes of the record, for records of every shape:
// empty and set fields, text that needs escaping (control bytes, quotes,
// HTML characters, bad UTF-8, U+2028), negative sizes, times with and
// without fractions and offsets, flags; and a year the format cannot hold
// fails both.
TEST(LayersEncodeTest, DirectEncoderWritesWhatTheJsonWriterWrites) {
  // The last two are plain texts of 8 and 17 bytes, so an exact multiple of eight and a length
  // just past one are both covered with nothing to escape.
  const std::vector<std::string> texts = {"",
                                          kA,
                                          "sha256:" + kB,
                                          "a\"b\\c",
                                          "<x>&y",
                                          "tab\there\nnl\x01\x1f",
                                          "caf\xc3\xa9",
                                          "bad\xff\xfe utf-8",
                                          "line\xe2\x80\xa8sep",
                                          "exactly8",
                                          "seventeen bytes!!"};
  // INT64_MIN has no positive counterpart, so an encoder that printed a minus sign and then
  // negated the number would overflow on it.
  const std::vector<int64_t> numbers = {0, 1, -1, 4096, INT64_MAX, INT64_MIN};
  // After the zero time come a whole second, a fraction whose trailing zeros must be dropped
  // (.12), and one that needs all nine digits. The last two have offsets: one lies before 1970
  // with a fraction, and -19800 seconds is minus five and a half hours, an offset with minutes in
  // it.
  const std::vector<base::Time> times = {
      base::Time(), base::Time::Unix(1798305481, 0), base::Time::Unix(1798305481, 120000000),
      base::Time::Unix(1798305481, 123456789), base::Time::Unix(-5, 1).In(3600),
      base::Time::Unix(0, 0).In(-19800)};
  std::mt19937 rng(25);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  for (int n = 0; n < 5000; ++n) {
    Layer l;
    l.ID = pick(texts);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) l.Names.push_back(pick(texts));
    l.Parent = pick(texts);
    l.Metadata = pick(texts);
    l.MountLabel = pick(texts);
    // Set all the same, so that a writer which let the mount point into "layers.json" would be
    // caught.
    l.MountPoint = pick(texts);  // never written
    l.Created = pick(times);
    l.CompressedDigest = pick(texts);
    l.CompressedSize = pick(numbers);
    l.UncompressedDigest = pick(texts);
    l.UncompressedSize = pick(numbers);
    l.CompressionType = static_cast<pkg::archive::Compression>(rng() % 4);
    // Most records get no flags: both draws miss in 7/8 of 15/16 of the cases, about 82 in 100.
    // The second flag needs escaping in its key and, one level down, in its value.
    if (rng() % 8 == 0) l.Flags["incomplete"] = true;
    if (rng() % 16 == 0) l.Flags["x<y"] = base::Json::parse(R"({"k":[1,"\u2028"]})");
    base::JsonWriter w;
    w.Value(l);
    auto general = w.Finish();
    // The encoder adds to the caller's string, so text already there must survive in front of the
    // record.
    std::string direct = "prefix";
    auto r = internal::AppendLayerJson(direct, l);
    ASSERT_THAT(general, IsOk());
    ASSERT_THAT(r, IsOk());
    // An ASSERT stops at the first difference instead of reporting thousands, and "n" tells which
    // record it was.
    ASSERT_EQ(direct, "prefix" + *general) << n;
  }

  for (int64_t year : {-1, 10000}) {
    Layer l;
    l.ID = kA;
    // Counting 366 days for each year overshoots on purpose in both directions. For 10000, 8030
    // such years after 1970 end in about the year 10016; for -1, 1971 such years before it end
    // below year zero. Both are clearly outside four digits.
    l.Created = base::Time::Unix((year - 1970) * 366 * 86400, 0);
    base::JsonWriter w;
    w.Value(l);
    EXPECT_FALSE(w.Finish().ok()) << year;
    std::string direct;
    // The general writer is only required to fail, while the direct one must also say why.
    EXPECT_THAT(internal::AppendLayerJson(direct, l), ErrorMessage(HasSubstr("year outside")));
  }
}

TEST_F(LayersTest, DeeplyNestedFileFailsTheLoad) {
  // 1 << 20 is 1,048,576 brackets on each side, so a decoder that used a stack frame for each
  // level without a limit would run out of stack.
  const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  // The nesting sits in turn in the value of an unknown key, which is only skipped, in a flag,
  // which would be kept, and directly in the outer array.
  for (const std::string& text :
       {R"([{"id":")" + kA + R"(","x":)" + deep + "}]",
        R"([{"id":")" + kA + R"(","flags":{"f":)" + deep + "}}]", "[" + deep + "]"}) {
    SetUp();
    WriteFiles(text);
    // Called directly and not through Open, which would record the expected failure as a test
    // failure.
    EXPECT_THAT(NewLayerStore(rundir_, layerdir_, *driver_),
                ErrorMessage(HasSubstr("exceeded max depth")));
  }
}

TEST_F(LayersTest, RepeatedNamesOnLoad) {
  // Both records claim "x". A read-only store could not save a corrected list, so it refuses to
  // load, whereas a read-write store settles the matter in the next test.
  const std::string file = R"([{"id":")" + kA + R"(","names":["x","y"],"created":"2026-12-26T07:11:40Z"},)"
                           R"({"id":")" + kB + R"(","names":["x"],"created":"2026-12-26T07:11:40Z"}])";
  WriteFiles(file);
  // Read-only: refused.
  auto ro = NewROLayerStore(rundir_, layerdir_, *driver_);
  EXPECT_THAT(ro, ErrorIs(ErrDuplicateLayerNames));
  EXPECT_THAT(ro, ErrorMessage("read-only layer store assigns the same name to multiple layers"));
}

TEST_F(LayersTest, RepeatedNamesAreRepairedByAReadWriteLoad) {
  WriteFiles(R"([{"id":")" + kA + R"(","names":["x","y"],"created":"2026-12-26T07:11:40Z"},)"
             R"({"id":")" + kB + R"(","names":["x"],"created":"2026-12-26T07:11:40Z"}])");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // The later record wins: the first goes from "x" and "y" to "y" alone, and the second keeps "x".
  EXPECT_THAT(s->Lookup("x"), IsOkAndHolds(kB));
  EXPECT_THAT(s->Get(kA)->Names, ElementsAre("y"));
  // The correction was saved.
  EXPECT_EQ(LayersJson(), R"([{"id":")" + kA + R"(","names":["y"],"created":"2026-12-26T07:11:40Z"},)"
                          R"({"id":")" + kB + R"(","names":["x"],"created":"2026-12-26T07:11:40Z"}])");
}

TEST_F(LayersTest, ReadOnlyLoadKeepsIncompleteLayers) {
  WriteFiles(R"([{"id":")" + kA + R"(","created":"2026-12-26T07:11:40Z","flags":{"incomplete":true}}])");
  // A read-only catalogue never deletes.
  {
    auto ro = NewROLayerStore(rundir_, layerdir_, *driver_);
    ASSERT_THAT(ro, IsOk());
    EXPECT_EQ((*ro)->Layers()->size(), 1u);
    // The flag stays visible, so a user of a read-only store can still tell that the layer was
    // never finished. A read-write load would delete the layer, as the next test shows.
    EXPECT_THAT((*ro)->Get(kA)->Flags, ::testing::Contains(::testing::Key("incomplete")));
  }
}

TEST_F(LayersTest, IncompleteLayersGoWithTheirDirectoriesAndHeaderFiles) {
  // These layers come from a file and not from Create, so the directories that the driver should
  // remove have to be made by hand.
  ASSERT_EQ(::mkdir(dir_.Join("driver").c_str(), 0700), 0);
  for (const auto& id : {kA, kB, kC}) ASSERT_EQ(::mkdir(driver_->Dir(id).c_str(), 0700), 0);
  WriteFiles(
      R"([{"id":")" + kA + R"(","created":"2026-12-26T07:11:40Z","flags":{"incomplete":true}},)"
      R"({"id":")" + kB + R"(","created":"2026-12-26T07:11:40Z","flags":{"incomplete":true}},)"
      R"({"id":")" + kC + R"(","created":"2026-12-26T07:11:40Z","flags":{"incomplete":"yes"}}])");
  // Has to follow WriteFiles, which creates the directory this file goes into.
  ASSERT_THAT(base::WriteFile(layerdir_ + "/" + kA + ".tar-split.gz", "x"), IsOk());
  auto s = Open();
  ASSERT_NE(s, nullptr);
  auto layers = s->Layers();
  ASSERT_THAT(layers, IsOk());
  ASSERT_EQ(layers->size(), 1u);  // only a boolean true counts
  EXPECT_EQ((*layers)[0].ID, kC);
  EXPECT_FALSE(Exists(driver_->Dir(kA)));
  EXPECT_FALSE(Exists(driver_->Dir(kB)));
  EXPECT_FALSE(Exists(layerdir_ + "/" + kA + ".tar-split.gz"));
  // The driver is asked exactly once for the layer, not again on a later pass.
  EXPECT_EQ(std::count(driver_->calls.begin(), driver_->calls.end(), "Remove " + kA), 1);
  // The clean-up was saved as well, so the next load does not find the record again.
  EXPECT_THAT(LayersJson(), ::testing::Not(HasSubstr(kA)));
}

TEST_F(LayersTest, UndecodableFilesFailTheLoadAndAreNeverOverwritten) {
  // With a sound layers file, a failure in the last two cases can only come from the mount file.
  const std::string good = R"([{"id":")" + kA + R"(","created":"2026-12-26T07:11:40Z"}])";
  // The malformed numbers 01 and 1-2 stand under an unknown key, so values that are skipped still
  // have to be valid JSON. The other layer cases have a wrong type, a stray comma, text after the
  // array, an object in place of the array or a bad time.
  struct Case {
    std::string layers, mounts;
  } cases[] = {
      {R"([{"id":7}])", ""},
      {R"([{"x":01,"id":"a"}])", ""},
      {R"([{"x":1-2,"id":"a"}])", ""},
      {R"([{"id":"a","diff-size":1.5}])", ""},
      {R"([{"id":"a"},])", ""},
      {R"([{"id":"a"}] x)", ""},
      {R"({"id":"a"})", ""},
      {R"([{"id":"a","created":"yesterday"}])", ""},
      {good, "{broken"},
      {good, R"([{"id":")" + kA + R"(","count":"two"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layers + " / " + c.mounts);
    SetUp();
    WriteFiles(c.layers, c.mounts);
    EXPECT_FALSE(NewLayerStore(rundir_, layerdir_, *driver_).ok());
  }
  // A catalogue that loaded once and then meets a damaged file refuses to
  // save over it.
  SetUp();
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_THAT(s->Create(kA, "", {}, "", {}, false), IsOk());
  // Damages the file behind the open store, which still holds a good catalogue in memory.
  ASSERT_THAT(base::WriteFile(layerdir_ + "/layers.json", "[{"), IsOk());
  EXPECT_FALSE(s->Load().ok());
  EXPECT_THAT(s->Create(kB, "", {}, "", {}, false), ErrorIs(ErrCatalogueNotLoaded));
  // The damaged text is still there byte for byte; saving would have replaced it with the store's
  // own view and lost whatever could be recovered.
  EXPECT_EQ(LayersJson(), "[{");
  EXPECT_FALSE(Exists(driver_->Dir(kB)));  // Put undid the driver layer
}

TEST_F(LayersTest, EveryWriteRefusesBeforeTouchingAnythingAfterAFailedLoad) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // The archive text is a temporary here, so the reader has to keep its own hold on it.
  base::io::OwnedStringReader tar(OneFileTar("f", "content"));
  ASSERT_THAT(s->Put(kA, "", {"a"}, "", {}, false, {}, &tar), IsOk());
  // With the layer mounted, Unmount and Delete would have real work for the driver, so the silence
  // checked below means something.
  ASSERT_THAT(s->Mount(kA, ""), IsOk());
  ASSERT_THAT(base::WriteFile(layerdir_ + "/layers.json", "[{"), IsOk());
  EXPECT_FALSE(s->Load().ok());
  // Forgets the calls made while preparing, so an empty list afterwards speaks for the refused
  // operations alone.
  driver_->calls.clear();

  base::io::StringReader empty("");
  // Reduces results with different value types to success or error, so that they fit in one list.
  auto drop = [](auto r) -> base::Result<> {
    if (!r) return r.error();
    return base::Ok();
  };
  struct Case {
    const char* name;
    base::Result<> r;
  };
  // Each operation runs as its case is added, before any result is checked. Delete and Wipe come
  // last, so they could not hide what an earlier operation did.
  std::vector<Case> cases;
  cases.push_back({"Create", drop(s->Create(kB, "", {}, "", {}, false))});
  cases.push_back({"ApplyDiff", drop(s->ApplyDiff(kA, empty))});
  cases.push_back({"SetNames", s->SetNames(kA, {"x"})});
  cases.push_back({"SetMetadata", s->SetMetadata(kA, "m")});
  cases.push_back({"SetFlag", s->SetFlag(kA, "f", 1)});
  cases.push_back({"ClearFlag", s->ClearFlag(kA, "f")});
  cases.push_back({"Mount", drop(s->Mount(kA, ""))});
  cases.push_back({"Unmount", s->Unmount(kA)});
  cases.push_back({"Delete", s->Delete(kA)});
  cases.push_back({"Wipe", s->Wipe()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.r, ErrorIs(ErrCatalogueNotLoaded));
  }
  // Nothing reached the driver, and the layer's files are all in place.
  EXPECT_THAT(driver_->calls, ::testing::IsEmpty());
  EXPECT_TRUE(Exists(driver_->Dir(kA) + "/f"));
  EXPECT_TRUE(Exists(layerdir_ + "/" + kA + ".tar-split.gz"));
  EXPECT_EQ(LayersJson(), "[{");
  // Still 1: neither Unmount nor Delete released the mount before being refused.
  EXPECT_EQ(driver_->gets[kA], 1);
}

TEST_F(LayersTest, RepeatedIDInTheFileFindsTheLaterRecord) {
  WriteFiles(R"([{"id":")" + kA + R"(","names":["first"],"created":"2026-12-26T07:11:40Z"},)"
             R"({"id":")" + kA + R"(","names":["second"],"created":"2026-12-26T07:11:40Z"}])");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // With two records under one ID, lookups by that ID give the later one.
  EXPECT_THAT(s->Get(kA)->Names, ElementsAre("second"));
  // The record came from the file, so the driver's directory for Delete to remove is made here.
  ASSERT_EQ(::mkdir(dir_.Join("driver").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(driver_->Dir(kA).c_str(), 0700), 0);
  ASSERT_THAT(s->Delete("second"), IsOk());
  // The index keeps working after the record it viewed went away.
  ASSERT_THAT(s->Create(kB, "", {}, "", {}, false), IsOk());
  EXPECT_THAT(s->Lookup(kB.substr(0, 4)), IsOkAndHolds(kB));
  EXPECT_FALSE(s->Exists("second"));
}

TEST_F(LayersTest, PutRefusesUsedIDsAndNamesBeforeAskingTheDriver) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_THAT(s->Create(kA, "", {"taken"}, "", {}, false), IsOk());
  driver_->calls.clear();
  EXPECT_THAT(s->Create(kA, "", {}, "", {}, false), ErrorMessage("that ID is already in use"));
  // The free name comes before the taken one, so a store that assigned names while checking them
  // would leave "free" behind; the last check below would see it.
  EXPECT_THAT(s->Create(kB, "", {"free", "taken"}, "", {}, false),
              ErrorMessage("that name is already in use"));
  // The ID becomes part of file names such as the ".tar-split.gz" one, so text that would lead out
  // of the directory is refused.
  EXPECT_THAT(s->Create("../x", "", {}, "", {}, false), ErrorIs(ErrInvalidID));
  EXPECT_THAT(driver_->calls, ::testing::IsEmpty());
  EXPECT_EQ(s->Layers()->size(), 1u);
  EXPECT_FALSE(s->Exists("free"));
}

TEST_F(LayersTest, PutResolvesTheParentAndUndoesADriverFailure) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_THAT(s->Create(kA, "", {"base"}, "", {}, false), IsOk());
  auto child = s->CreateWithFlags(kB, "base", {"child"}, "lbl", {}, true, {{"f", 1}});
  ASSERT_THAT(child, IsOk());
  // The parent was given by name but is recorded by ID, so the link does not depend on who holds
  // the name later.
  EXPECT_EQ(child->Parent, kA);
  EXPECT_EQ(child->MountLabel, "lbl");
  EXPECT_EQ(child->Flags.at("f"), 1);
  EXPECT_TRUE(child->Created.is_utc());
  // A parent that names nothing is passed on as given.
  ASSERT_THAT(s->Create(kC, "unknown", {}, "", {}, false), IsOk());
  EXPECT_EQ(s->Get(kC)->Parent, "unknown");

  // The hook gets the name of the operation and lets all but "Create" through, so the driver still
  // answers whatever the store asks while undoing.
  driver_->fail = [](const std::string& op, const std::string&) -> base::Result<> {
    if (op == "Create") return base::Error::New("driver says no");
    return base::Ok();
  };
  EXPECT_THAT(s->Create("", "", {"n"}, "", {}, false), ErrorMessage("driver says no"));
  EXPECT_FALSE(s->Exists("n"));
  // The three are the layers made above; the failed one left neither a record nor its name.
  EXPECT_EQ(s->Layers()->size(), 3u);
}

TEST_F(LayersTest, SetNamesMetadataAndFlags) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_THAT(s->Create(kA, "", {"a1", "shared"}, "", {}, false), IsOk());
  ASSERT_THAT(s->Create(kB, "", {"b1"}, "", {}, false), IsOk());
  // Sets the whole list: "b1" is dropped because it is not in it, and "shared" is taken from the
  // layer that held it.
  ASSERT_THAT(s->SetNames(kB, {"shared", "b2", "b2"}), IsOk());
  EXPECT_THAT(s->Get(kA)->Names, ElementsAre("a1"));
  EXPECT_THAT(s->Get(kB)->Names, ElementsAre("shared", "b2", "b2"));  // kept as given
  EXPECT_FALSE(s->Exists("b1"));
  EXPECT_THAT(s->Lookup("shared"), IsOkAndHolds(kB));

  ASSERT_THAT(s->SetMetadata("a1", "meta"), IsOk());
  EXPECT_THAT(s->Metadata(kA.substr(0, 3)), IsOkAndHolds("meta"));
  ASSERT_THAT(s->SetFlag(kA, "k", base::Json::array({1, "x"})), IsOk());
  EXPECT_THAT(LayersJson(), HasSubstr(R"("flags":{"k":[1,"x"]})"));
  // A text that is not UTF-8 is saved with the replacement character.
  ASSERT_THAT(s->SetFlag(kA, "k", std::string("a\xff")), IsOk());
  EXPECT_THAT(LayersJson(), HasSubstr("\"flags\":{\"k\":\"a\xef\xbf\xbd\"}"));
  ASSERT_THAT(s->ClearFlag(kA, "k"), IsOk());
  // Clearing a flag that was never set succeeds, so callers need not look first.
  ASSERT_THAT(s->ClearFlag(kA, "never set"), IsOk());
  // With the last flag gone the key itself is left out, not written as an empty object.
  EXPECT_THAT(LayersJson(), ::testing::Not(HasSubstr("flags")));
  EXPECT_THAT(s->SetMetadata("nobody", "m"), ErrorIs(ErrLayerNotKnown));
}

// The outcome of an operation, without its value.
template <typename T>
base::Result<> Done(const base::Result<T>& r) {
  if (!r) return r.error();
  return base::Ok();
}

// A save writes each unchanged record from the bytes it wrote last; every
// kind of change must show in the next file.
TEST_F(LayersTest, EverySaveWritesTheRecordsAsTheyAreNow) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // Builds the expected file afresh with the general writer from what the store reports, so stale
  // bytes reused by a save show as a difference. A failure gives "?" and an unreadable file gives
  // "-", so two failures never compare equal.
  auto written = [&] {
    base::JsonWriter w;
    w.BeginArray();
    for (const Layer& l : s->Layers().value_or(std::vector<Layer>{})) w.Value(l);
    w.EndArray();
    return w.Finish().value_or("?");
  };
  const std::string tar = OneFileTar("f", "content");
  // The steps run in the loop below and not here, and each builds on the catalogue the earlier
  // ones left, so their order matters.
  struct Step {
    const char* what;
    std::function<base::Result<>()> run;
    bool ok = true;
  } steps[] = {
      {"create", [&] { return Done(s->Create(kA, "", {"a1", "shared"}, "", {}, false)); }},
      {"create a child", [&] { return Done(s->Create(kB, kA, {"b1"}, "", {}, false)); }},
      {"create flagged",
       [&] { return Done(s->CreateWithFlags(kC, "", {}, "", {}, false, {{"incomplete", true}})); }},
      {"clear a flag", [&] { return s->ClearFlag(kC, "incomplete"); }},
      {"take a name from another record", [&] { return s->SetNames(kB, {"shared", "b2"}); }},
      {"set metadata", [&] { return s->SetMetadata(kA, "meta"); }},
      {"set a flag", [&] { return s->SetFlag(kB, "k", 1); }},
      {"apply a diff",
       [&] {
         base::io::StringReader in(tar);
         return Done(s->ApplyDiff(kA, in));
       }},
      {"put with a diff",
       [&] {
         // A new reader for each step, since applying the archive reads it to its end.
         base::io::StringReader in(tar);
         return Done(s->Put("", kB, {"put"}, "", {}, false, {}, &in));
       }},
      {"mount", [&] { return Done(s->Mount(kA, "")); }},
      {"unmount", [&] { return s->Unmount(kA); }},
      {"a delete the driver refuses",
       [&] {
         driver_->fail = [](const std::string& op, const std::string&) -> base::Result<> {
           return op == "Remove" ? base::Error::New("busy") : base::Ok();
         };
         // The result is kept while the hook is cleared, because a later step needs a Remove that
         // works.
         auto r = s->Delete(kB);
         driver_->fail = nullptr;
         return r;
       },
       false},
      {"delete", [&] { return s->Delete(kC); }},
      {"clear a flag again", [&] { return s->ClearFlag(kB, "k"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.run().ok(), step.ok);
    // Checked after the refused delete too, since a failed operation must leave file and memory in
    // agreement just as a successful one does.
    EXPECT_EQ(LayersJson(), written());
  }
}

// The prefix and digest indexes are built on first use after a load; what
// they give must not depend on when that is.
TEST_F(LayersTest, DigestListsKeepTheOrderLayersGotTheirDigestsAfterALoad) {
  const std::string tar = OneFileTar("f", "content");
  std::string digest;
  {
    // The inner block closes this store before the next one opens, so the second starts from the
    // files, where the first layer has no digest and the second has one.
    auto s = Open();
    ASSERT_NE(s, nullptr);
    ASSERT_THAT(s->Create(kA, "", {}, "", {}, false), IsOk());
    base::io::StringReader in(tar);
    auto b = s->Put(kB, "", {}, "", {}, false, {}, &in);
    ASSERT_THAT(b, IsOk());
    digest = b->layer.UncompressedDigest;
  }
  auto s = Open();
  ASSERT_NE(s, nullptr);
  base::io::StringReader in(tar);
  // No digest has been looked up since the load, so the index may not exist yet. Built afterwards
  // from the records in file order it would list the first layer first; the expected order puts
  // the second first, because it had the digest earlier.
  ASSERT_THAT(s->ApplyDiff(kA, in), IsOk());
  auto ids = [](const base::Result<std::vector<Layer>>& r) {
    std::vector<std::string> out;
    for (const auto& l : r.value_or(std::vector<Layer>{})) out.push_back(l.ID);
    return out;
  };
  EXPECT_THAT(ids(s->LayersByUncompressedDigest(digest)), ElementsAre(kB, kA));
  // The archive is not compressed, so the compressed and uncompressed digests are the same and one
  // value serves both lists.
  EXPECT_THAT(ids(s->LayersByCompressedDigest(digest)), ElementsAre(kB, kA));
  EXPECT_THAT(s->Lookup(kA.substr(0, 3)), IsOkAndHolds(kA));
}

// A save leaves an unchanged "mountpoints.json" alone only while it is the
// file this catalogue wrote.
TEST_F(LayersTest, ASaveRewritesAMountFileChangedBehindItsBack) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_THAT(s->Create(kA, "", {}, "", {}, false), IsOk());
  ASSERT_THAT(s->Mount(kA, ""), IsOk());
  const std::string mounts = MountsJson();
  ASSERT_THAT(mounts, HasSubstr(R"("count":1)"));
  const std::string path = rundir_ + "/mountpoints.json";
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"replaced by a file of the same length",
       [&] {
         std::string other = mounts;
         // The 9 characters of "count":1 give way to 9 others, so the length of the file cannot
         // reveal the change.
         other.replace(other.find(R"("count":1)"), 9, R"("count":7)");
         ASSERT_THAT(base::WriteFile(path + ".new", other), IsOk());
         // Renaming over the old file puts a different file under the same path instead of
         // changing the old one in place.
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // Changes only metadata, and to a new value each time, so there is something to save that has
    // nothing to do with mounts.
    ASSERT_THAT(s->SetMetadata(kA, std::to_string(n++)), IsOk());
    EXPECT_EQ(MountsJson(), mounts);
  }
}

TEST_F(LayersTest, FindingByIDNamePrefix) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // Shares its first 63 characters with the all-"a" ID, so only the last character tells the two
  // apart.
  const std::string a2 = std::string(63, 'a') + "b";
  ASSERT_THAT(s->Create(kA, "", {}, "", {}, false), IsOk());
  ASSERT_THAT(s->Create(a2, "", {kB}, "", {}, false), IsOk());  // a name that looks like an ID
  ASSERT_THAT(s->Create(kB, "", {}, "", {}, false), IsOk());
  // Empty text is not found, although as a prefix it would fit every ID. "aaaa" fits two IDs and
  // is reported as unknown, not settled by picking one, while "b" fits just one.
  struct Case {
    std::string text;
    std::string want;  // empty: not found
  } cases[] = {
      {kA, kA}, {a2, a2}, {kB, kB} /* the ID wins over the name */, {"aaaa", ""} /* ambiguous */,
      {"b", kB}, {"", ""}, {"z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s->Exists(c.text), !c.want.empty());
    if (c.want.empty()) {
      EXPECT_THAT(s->Lookup(c.text), ErrorIs(ErrLayerNotKnown));
      EXPECT_THAT(s->Size(c.text), ErrorIs(ErrLayerNotKnown));
    } else {
      EXPECT_THAT(s->Lookup(c.text), IsOkAndHolds(c.want));
    }
  }
  EXPECT_THAT(s->Size(kA), IsOkAndHolds(-1));  // no content
}

TEST_F(LayersTest, DeleteForgetsEverything) {
  // Both layers carry the same two digests, so deleting one has to take a single entry out of each
  // list and leave the other.
  WriteFiles(R"([{"id":")" + kA + R"(","names":["n"],"created":"2026-12-26T07:11:40Z",)"
             R"("compressed-diff-digest":"sha256:c","diff-digest":"sha256:u"},)"
             R"({"id":")" + kB + R"(","created":"2026-12-26T07:11:40Z",)"
             R"("compressed-diff-digest":"sha256:c","diff-digest":"sha256:u"}])");
  ASSERT_EQ(::mkdir(dir_.Join("driver").c_str(), 0700), 0);
  for (const auto& id : {kA, kB}) ASSERT_EQ(::mkdir(driver_->Dir(id).c_str(), 0700), 0);
  ASSERT_THAT(base::WriteFile(layerdir_ + "/" + kA + ".tar-split.gz", "x"), IsOk());
  auto s = Open();
  ASSERT_NE(s, nullptr);
  auto ids = [](const base::Result<std::vector<Layer>>& r) {
    std::vector<std::string> out;
    for (const auto& l : r.value_or(std::vector<Layer>{})) out.push_back(l.ID);
    return out;
  };
  EXPECT_THAT(ids(s->LayersByCompressedDigest("sha256:c")), ElementsAre(kA, kB));
  EXPECT_THAT(ids(s->LayersByUncompressedDigest("sha256:u")), ElementsAre(kA, kB));
  EXPECT_THAT(ids(s->LayersByUncompressedDigest("sha256:none")), ::testing::IsEmpty());

  // Mounted twice so that Delete has a count of 2 to deal with; lowering it by one would leave the
  // driver holding the layer.
  ASSERT_THAT(s->Mount(kA, ""), IsOk());
  ASSERT_THAT(s->Mount(kA, ""), IsOk());
  ASSERT_THAT(s->Delete("n"), IsOk());
  EXPECT_EQ(driver_->gets[kA], 0);  // unmounted first
  EXPECT_FALSE(s->Exists("n"));
  EXPECT_FALSE(s->Exists(kA));
  // The prefix index must forget the layer as well as the exact ID and the name.
  EXPECT_FALSE(s->Exists("aaa"));
  EXPECT_THAT(ids(s->LayersByCompressedDigest("sha256:c")), ElementsAre(kB));
  EXPECT_THAT(ids(s->LayersByUncompressedDigest("sha256:u")), ElementsAre(kB));
  EXPECT_FALSE(Exists(layerdir_ + "/" + kA + ".tar-split.gz"));
  EXPECT_FALSE(Exists(driver_->Dir(kA)));
  EXPECT_EQ(MountsJson(), "[]");

  // A driver that fails to remove keeps the record.
  driver_->fail = [](const std::string& op, const std::string&) -> base::Result<> {
    if (op == "Remove") return base::Error::New("busy");
    return base::Ok();
  };
  EXPECT_THAT(s->Delete(kB), ErrorMessage("busy"));
  // The record has to stay while the driver still has the layer, or nothing would be left to
  // delete it by later.
  EXPECT_TRUE(s->Exists(kB));
  // Lets Remove work again, which Wipe needs in order to get rid of the remaining layer.
  driver_->fail = nullptr;
  ASSERT_THAT(s->Wipe(), IsOk());
  EXPECT_THAT(s->Layers(), IsOkAndHolds(::testing::IsEmpty()));
}

TEST_F(LayersTest, ReadOnlyCatalogueRefusesEveryWrite) {
  WriteFiles(R"([{"id":")" + kA + R"(","created":"2026-12-26T07:11:40Z"}])");
  auto ro = NewROLayerStore(rundir_, layerdir_, *driver_);
  ASSERT_THAT(ro, IsOk());
  // The read-only interface has no writers; the object behind it refuses
  // them too, which is what a caller holding it by the wider type sees.
  auto* s = dynamic_cast<LayerStore*>(ro->get());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsReadWrite());
  // The messages quote the path of the file concerned, so the expected text is built with the
  // quotation marks included.
  const std::string layers = "\"" + layerdir_ + "/layers.json\"";
  const std::string mounts = "\"" + rundir_ + "/mountpoints.json\"";
  // Can be empty, because ApplyDiff has to refuse before the content matters.
  base::io::StringReader empty("");
  struct Case {
    std::string want;
    base::Result<> r;
  };
  auto drop = [](auto r) -> base::Result<> {
    if (!r) return r.error();
    return base::Ok();
  };
  std::vector<Case> cases;
  // The path shows which file the change would have touched: Mount and Unmount name the mount
  // file, the others the layers file.
  cases.push_back({"not allowed to create new layers at " + layers,
                   drop(s->Create(kB, "", {}, "", {}, false))});
  cases.push_back({"not allowed to modify layer contents at " + layers,
                   drop(s->ApplyDiff(kA, empty))});
  cases.push_back({"not allowed to change layer name assignments at " + layers,
                   s->SetNames(kA, {"x"})});
  cases.push_back({"not allowed to modify layer metadata at " + layers, s->SetMetadata(kA, "m")});
  cases.push_back({"not allowed to set flags on layers at " + layers, s->SetFlag(kA, "f", 1)});
  cases.push_back({"not allowed to clear flags on layers at " + layers, s->ClearFlag(kA, "f")});
  cases.push_back({"not allowed to update mount locations for layers at " + mounts,
                   drop(s->Mount(kA, ""))});
  cases.push_back({"not allowed to update mount locations for layers at " + mounts,
                   s->Unmount(kA)});
  cases.push_back({"not allowed to delete layers at " + layers, s->Delete(kA)});
  cases.push_back({"not allowed to delete layers at " + layers, s->Wipe()});
  cases.push_back({"not allowed to modify the layer store at " + layers, s->Save()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_THAT(c.r, ErrorIs(ErrReadOnlyStore));
    // The message is the context, a colon and the text of the base error, while the check before
    // it shows that the base error is still recognised under that context.
    EXPECT_THAT(c.r, ErrorMessage(c.want + ": called a write method on a read-only store"));
  }
  EXPECT_THAT(driver_->calls, ::testing::IsEmpty());
  EXPECT_TRUE(s->Exists(kA));
}

}  // namespace
}  // namespace storage
