// `molvar images`, `history`, `tag` and `rmi`, run as the built binary on
// a temporary vfs store seeded through the store transport.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/fd.h"
#include "base/temp.h"
#include "cmd/molvar/history.h"
#include "cmd/molvar/images.h"
#include "cmd/molvar/test_util.h"
#include "libtesk/images/lookup.h"
#include "libtesk/images/size.h"
#include "storage/pkg/units/units.h"
#include "testing/image_store.h"
#include "testing/matchers.h"

namespace cmd::molvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Molvar;
using testing::Ran;
using testing::TabTable;
using testing::Tool;

// Keeps the zone offset of the text. Text that does not parse fails the test but still returns a
// zero time, so the caller can carry on.
base::Time At(std::string_view rfc3339) {
  auto t = base::Time::ParseRFC3339(rfc3339);
  EXPECT_OK(t);
  return t.ok() ? *t : base::Time();
}

// A store in temporary roots and an ostrel.conf that names it.
class MolvarImagesTest : public ::testing::Test {
 protected:
  // Open can succeed and still hand back a null store, with the cause in `reason`, so both the
  // result and the pointer are checked before use.
  void SetUp() override {
    auto dir = base::TempDir::Make();
    ASSERT_OK(dir);
    dir_ = std::move(*dir);
    std::string reason;
    auto s = testing_support::ImageStore::Open("vfs", &reason, dir_.path());
    ASSERT_OK(s);
    ASSERT_NE(*s, nullptr) << reason;
    store_ = std::move(*s);
    conf_ = dir_.Join("ostrel.conf");
    // The binary runs as a separate process and finds the store only through this file. The roots
    // and the driver must therefore be those of the store that the test seeds, or the commands
    // would look at a different one.
    ASSERT_OK(base::WriteFile(conf_, "[ostrel]\nroot = \"" + store_->root() +
                                         "/graph\"\nrunroot = \"" + store_->root() +
                                         "/run\"\nstorage_driver = \"vfs\"\n"));
  }

  // The global option has to stand before the subcommand, so it is inserted at the front of the
  // arguments.
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", conf_});
    return Molvar({.args = std::move(args)});
  }

  // A fatal assertion cannot be used in a function that returns a value, so a failed add is
  // recorded and an empty image returned.
  storage::Image Add(testing_support::SeedImage seed) {
    auto img = store_->Add(seed);
    EXPECT_OK(img);
    return img.ok() ? *img : storage::Image();
  }

  // Declared before store_ and so destroyed after it: the store is closed while its directory
  // object still exists.
  base::TempDir dir_;
  std::unique_ptr<testing_support::ImageStore> store_;
  std::string conf_;
};

// What the listing shows of an image, read in-process.
struct Shown {
  std::string size, digest;
};

TEST_F(MolvarImagesTest, ImagesListsOneRowPerName) {
  // An empty store: no header, and JSON is an empty list.
  Ran empty = Run({"images"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(Run({"images", "--format", "json"}).out, "[]\n");

  testing_support::SeedImage a{.names = {"localhost/app:1", "localhost/app:2"}};
  a.config.Created = At("2020-06-01T10:20:30Z");
  // The label's value contains "=" itself, so the filter case below shows that
  // "label=maintainer=x=y" is split into key "maintainer" and value "x=y".
  a.config.Config.Labels = {{"maintainer", "x=y"}};
  storage::Image app = Add(a);
  // Fetched before the next Add, because the store helper only hands out the manifest of the
  // latest image.
  std::string app_manifest = store_->last_manifest();
  testing_support::SeedImage b{.layers = {{{"other", "bytes"}}}};
  // Printed in its own zone.
  b.config.Created = At("2021-03-04T05:06:07+02:00");
  storage::Image unnamed = Add(b);
  std::string unnamed_manifest = store_->last_manifest();

  // Size and digest come from the same library call the command uses. The digest is also checked
  // against the manifest's bytes, so an error shared by both sides would still show up there.
  auto shown = [&](const storage::Image& img, const std::string& manifest) {
    auto ids = libtesk::images::InfoAndDigestAndSize(store_->store(), img);
    EXPECT_OK(ids.status);
    EXPECT_EQ(ids.digest, base::digest::FromBytes(manifest).String());
    return Shown{libtesk::images::FormattedSize(static_cast<double>(ids.size)), ids.digest};
  };
  Shown sa = shown(app, app_manifest), sb = shown(unnamed, unnamed_manifest);
  // Taking the larger size keeps a text that is already longer than the column from being cut.
  auto pad = [](std::string s, size_t n) {
    s.resize(std::max(s.size(), n), ' ');
    return s;
  };
  // The template's width applies to the name inside the list, not to the list as a whole, so the
  // brackets come on top and the cell is 58 characters wide.
  auto names = [&](std::string n) { return "[" + pad(std::move(n), 56) + "]"; };

  std::string id12a = app.ID.substr(0, 12), id12b = unnamed.ID.substr(0, 12);
  Ran table = Run({"images"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The image with two names fills two rows that differ only in the name. The last row shows 05:06
  // for a time given at +02:00, where UTC would be 03:06.
  EXPECT_EQ(table.out,
            TabTable({
                {pad("IMAGE ID", 20), pad("IMAGE NAME", 56), pad("CREATED AT", 22), "SIZE"},
                {pad(id12a, 20), names("localhost/app:1"), pad("Jun 1, 2020 10:20", 22), sa.size},
                {pad(id12a, 20), names("localhost/app:2"), pad("Jun 1, 2020 10:20", 22), sa.size},
                {pad(id12b, 20), names("<none>"), pad("Mar 4, 2021 05:06", 22), sb.size},
            }));

  // Full IDs and a digest column, whose blank inside the verb's text makes
  // one more (empty) column.
  Ran wide = Run({"images", "--no-trunc", "--digests", "localhost/app:2"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(wide.out,
            TabTable({
                {pad("IMAGE ID", 64), pad("IMAGE NAME", 56), pad("DIGEST", 71), "",
                 pad("CREATED AT", 22), "SIZE"},
                {app.ID, names("localhost/app:2"), sa.digest, "", pad("Jun 1, 2020 10:20", 22),
                 sa.size},
            }));

  // The other forms of the options select the same.
  EXPECT_EQ(Run({"images", "-notruncate", "-digests=true", "localhost/app:2"}).out, wide.out);
  // Quiet prints the ID once per name, so the first image appears twice, and the IDs are whole
  // although no-trunc was not given.
  EXPECT_EQ(Run({"images", "-q"}).out, app.ID + "\n" + app.ID + "\n" + unnamed.ID + "\n");
  EXPECT_EQ(Run({"images", "-n"}).out, table.out);

  // `ids` holds one line per listed row: the full ID, a blank and the names. A filter that matches
  // nothing is not an error: it exits with 0 and jq finds no rows to print.
  struct Case {
    std::vector<std::string> args;
    std::string ids;
  } cases[] = {
      {{"-f", "label=maintainer=x=y"}, app.ID + " localhost/app:1\n" + app.ID + " localhost/app:2\n"},
      {{"--filter=dangling=true"}, unnamed.ID + " <none>\n"},
      {{"localhost/app:1"}, app.ID + " localhost/app:1\n"},
      {{"--filter", "reference=nope"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"images", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tool({"/usr/bin/jq", "-r", ".[] | .id + \" \" + (.names | join(\",\"))"}, r.out),
              c.ids);
  }

  // keys_unsorted returns the keys in document order, so this pins the order of the fields in the
  // row type as well as their values.
  Ran json = Run({"images", "--format=json", "localhost/app:1"});
  EXPECT_EQ(Tool({"/usr/bin/jq", "-r", ".[0] | [keys_unsorted[], .digest, .created, .size] | join(\" \")"},
                 json.out),
            "id names digest created size " + sa.digest + " Jun 1, 2020 10:20 " + sa.size + "\n");
  // Parsing with jq would hide the layout, so the indent of four blanks per level is checked on
  // the raw text.
  EXPECT_THAT(json.out, StartsWith("[\n    {\n        \"id\": \""));

  // A user template: a list prints in brackets.
  EXPECT_EQ(Run({"images", "--format", "{{.Name}}", "localhost/app:1"}).out,
            "[localhost/app:1]\n");

  // Each of these fails before any row is printed, so standard output must stay empty. The message
  // is compared whole, including the context added by each caller.
  struct Fail {
    std::vector<std::string> args;
    std::string err;
  } fails[] = {
      {{"images", "a", "b"}, "'molvar images' requires at most 1 argument\n"},
      {{"images", "--filter", "dangling=TRUE"},
       "error parsing filter: invalid filter: 'dangling=[TRUE]'\n"},
      {{"images", "--filter", "before=zz"}, "error parsing filter: no such id: zz\n"},
  };
  for (const auto& f : fails) {
    SCOPED_TRACE(::testing::PrintToString(f.args));
    Ran r = Run(f.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.out, "");
  }
}

// The second and third times fall on another day in UTC (Jan 1, 2020 04:59 and Jul 7 22:30), so a
// conversion would show. Seconds are dropped, not rounded.
TEST(MolvarImagesUnitTest, CreatedAtInTheTimesOwnZone) {
  EXPECT_EQ(imageCreatedAt(At("2006-01-02T15:04:05Z")), "Jan 2, 2006 15:04");
  EXPECT_EQ(imageCreatedAt(At("2019-12-31T23:59:59-05:00")), "Dec 31, 2019 23:59");
  EXPECT_EQ(imageCreatedAt(At("0999-07-08T00:00:00+01:30")), "Jul 8, 0999 00:00");
}

// The cases sit on both sides of each change of unit, and fractions are cut off. 335 hours is
// 13.96 days and gives "13 days", while 336 hours is exactly 14 days and gives "2 weeks". Months
// count as 30 days and years as 365, so 17519 hours is still "24 months" and 17520 is "2 years". A
// negative duration, from a time in the future, reads as less than a second.
TEST(MolvarHistoryUnitTest, HumanDurations) {
  constexpr base::Duration s = base::kSecond, h = base::kHour;
  struct Case {
    base::Duration d;
    std::string text;
  } cases[] = {
      {-5 * s, "Less than a second"},  {999 * base::kMillisecond, "Less than a second"},
      {1 * s, "1 seconds"},            {59 * s, "59 seconds"},
      {60 * s, "About a minute"},      {119 * s, "About a minute"},
      {120 * s, "2 minutes"},          {59 * base::kMinute, "59 minutes"},
      {h, "About an hour"},            {2 * h, "2 hours"},
      {47 * h, "47 hours"},            {48 * h, "2 days"},
      {335 * h, "13 days"},            {336 * h, "2 weeks"},
      {2159 * h, "12 weeks"},          {2160 * h, "3 months"},
      {17519 * h, "24 months"},        {17520 * h, "2 years"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(HumanDuration(c.d), c.text);
  }
}

TEST(MolvarHistoryUnitTest, CreatedByIsCollapsedAndCut) {
  // 45 characters is the longest text kept whole and 46 the shortest that is cut. 42 characters
  // plus the three dots make 45 again, so a cut text is no longer than the limit.
  std::string s45(45, 'x'), s46(46, 'y');
  EXPECT_EQ(historyCreatedBy("  /bin/sh \t-c\n\n  echo   hi  ", false), "/bin/sh -c echo hi");
  EXPECT_EQ(historyCreatedBy(s45, false), s45);
  EXPECT_EQ(historyCreatedBy(s46, false), std::string(42, 'y') + "...");
  EXPECT_EQ(historyCreatedBy(s46, true), s46);
  // Characters, not bytes: a multi-byte rune is never split.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so the text is 92 bytes long. Cutting at 42
  // bytes would leave only 21 characters.
  for (int i = 0; i < 46; ++i) wide += "\u00e9";
  std::string cut;
  for (int i = 0; i < 42; ++i) cut += "\u00e9";
  EXPECT_EQ(historyCreatedBy(wide, false), cut + "...");
}

TEST(MolvarHistoryUnitTest, SizesWalkFromTheTopLayer) {
  using image::types::OCIHistory;
  // Both lists run from oldest to newest, like the result. In the third case the newest entry
  // takes 20, the one before it takes 10, and the oldest finds no layer left and gets 0.
  struct Case {
    std::string name;
    std::vector<bool> empty;  // oldest first
    std::vector<int64_t> layers;
    std::vector<int64_t> sizes;
  } cases[] = {
      {"one entry per layer", {false, false}, {10, 20}, {10, 20}},
      {"marked entries take nothing", {false, true, false, true}, {10, 20}, {10, 0, 20, 0}},
      {"more unmarked entries than layers", {false, false, false}, {10, 20}, {0, 10, 20}},
      {"no layers at all", {false}, {}, {0}},
  };
  // Only the empty mark and the layer size are set, as nothing else affects the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    for (bool e : c.empty) h.entries.push_back(OCIHistory{.EmptyLayer = e});
    for (int64_t size : c.layers) h.layers.push_back({.Size = size});
    EXPECT_EQ(historySizes(h), c.sizes);
  }
}

TEST_F(MolvarImagesTest, HistoryRowsNewestFirst) {
  using image::types::OCIHistory;
  // The three blanks after "-c" collapse to one, leaving 48 characters, which is still over the
  // limit and gets cut. The second text has exactly 45 and stays whole. The assertions below guard
  // these lengths against edits.
  std::string by50 = "/bin/sh -c   echo 01234567890123456789012345678901";
  std::string by45 = "/bin/sh -c echo 01234567890123456789012345678";
  ASSERT_EQ(by50.size(), 50u);
  ASSERT_EQ(by45.size(), 45u);
  testing_support::SeedImage seed{.names = {"localhost/hist:1"},
                                  .layers = {{{"a", "1"}}, {{"b", std::string(3000, 'b')}}}};
  // Oldest first, the reverse of what is printed. Walking back from the newest, by45 takes the top
  // layer and by50 the bottom one. The CMD entry is marked empty and gets 0. The ADD entry is not
  // marked, but both layers are used up by then, so it gets 0 too.
  seed.config.History = {
      {.Created = At("2020-06-01T10:00:00Z"), .CreatedBy = "/bin/sh -c #(nop) ADD file:a in /"},
      {.Created = At("2020-06-01T12:00:00+02:00"),
       .CreatedBy = "/bin/sh -c #(nop)  CMD [\"sh\"]",
       .EmptyLayer = true},
      {.Created = At("2020-06-02T10:00:00Z"), .CreatedBy = by50, .Comment = "second"},
      // No time; and one unmarked entry more than there are layers.
      {.CreatedBy = by45},
  };
  storage::Image img = Add(seed);
  // The expected sizes are read from the stored manifest, because a layer's size there need not
  // equal the length of the file contents seeded above.
  nlohmann::json manifest = nlohmann::json::parse(store_->last_manifest());
  int64_t size0 = manifest["layers"][0]["size"], size1 = manifest["layers"][1]["size"];

  Ran plain = Run({"history", "--human=false", "localhost/hist:1"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // "/bin/sh -c echo " is 16 characters, so 26 digits fit before the cut at 42.
  std::string cut50 = "/bin/sh -c echo 01234567890123456789012345...";
  // Only the newest row carries the ID, here its first 13 characters, and the older ones say
  // "<missing>". An entry without a time leaves the column blank, and the others keep their own
  // zone.
  EXPECT_EQ(plain.out, TabTable({
                           {"ID", "CREATED", "CREATED BY", "SIZE", "COMMENT"},
                           {img.ID.substr(0, 13), "", by45, std::to_string(size1), ""},
                           {"<missing>", "2020-06-02T10:00:00Z", cut50, std::to_string(size0),
                            "second"},
                           {"<missing>", "2020-06-01T12:00:00+02:00",
                            "/bin/sh -c #(nop) CMD [\"sh\"]", "0", ""},
                           {"<missing>", "2020-06-01T10:00:00Z",
                            "/bin/sh -c #(nop) ADD file:a in /", "0", ""},
                       }));

  // Human texts; the ID whole and nothing cut with no-trunc. An ID is
  // named as the store transport reads one, after "@".
  Ran human = Run({"history", "-notruncate", "@" + img.ID});
  ASSERT_EQ(human.status, 0) << human.err;
  // Worked out from the clock just after the command ran. At this age the text only changes with a
  // whole unit, so the short gap between the two readings rarely matters.
  auto ago = [](std::string_view t) {
    return HumanDuration(base::Time::Now().Sub(At(t))) + " ago";
  };
  // 12:00 at +02:00 is the same instant as 10:00 UTC, so the two oldest rows expect the same text.
  EXPECT_EQ(human.out,
            TabTable({
                {"ID", "CREATED", "CREATED BY", "SIZE", "COMMENT"},
                {img.ID, "", by45, storage::pkg::units::HumanSize(size1), ""},
                {"<missing>", ago("2020-06-02T10:00:00Z"),
                 "/bin/sh -c echo 01234567890123456789012345678901",
                 storage::pkg::units::HumanSize(size0), "second"},
                {"<missing>", ago("2020-06-01T10:00:00Z"), "/bin/sh -c #(nop) CMD [\"sh\"]",
                 "0 B", ""},
                {"<missing>", ago("2020-06-01T10:00:00Z"), "/bin/sh -c #(nop) ADD file:a in /",
                 "0 B", ""},
            }));
  EXPECT_THAT(human.out, HasSubstr("6 years ago"));

  EXPECT_EQ(Run({"history", "-q", "localhost/hist:1"}).out,
            img.ID.substr(0, 13) + "\n<missing>\n<missing>\n<missing>\n");

  // JSON: every row the full ID, texts unchanged, byte counts, null times.
  Ran json = Run({"history", "--format", "json", "localhost/hist:1"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The ID is compared inside jq and printed as true or false. tostring is needed because join
  // would otherwise meet a null time and numeric sizes, and it makes the null visible as a word.
  EXPECT_EQ(Tool({"/usr/bin/jq", "-r",
                  ".[] | [.id == \"" + img.ID + "\", .created, .createdBy, .size, .comment] | "
                  "map(tostring) | join(\"|\")"},
                 json.out),
            fmt::format("true|null|{}|{}|\n"
                        "true|2020-06-02T10:00:00Z|{}|{}|second\n"
                        "true|2020-06-01T12:00:00+02:00|/bin/sh -c #(nop)  CMD [\"sh\"]|0|\n"
                        "true|2020-06-01T10:00:00Z|/bin/sh -c #(nop) ADD file:a in /|0|\n",
                        by45, size1, by50, size0));

  // No history entries: nothing at all, even as JSON.
  testing_support::SeedImage bare{.names = {"localhost/bare:1"}};
  Add(bare);
  // This differs from `images`, where an empty JSON listing prints "[]".
  for (std::vector<std::string> args :
       {std::vector<std::string>{"history", "localhost/bare:1"},
        std::vector<std::string>{"history", "--format", "json", "localhost/bare:1"}}) {
    Ran r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // The expected text is only a prefix, because some of these messages go on with a cause from the
  // lower layers.
  struct Fail {
    std::vector<std::string> args;
    std::string err;
  } fails[] = {
      {{"history"}, "an image name must be specified\n"},
      {{"history", "a", "b"}, "Molvar history takes at most 1 argument\n"},
      {{"history", "localhost/nope:1"},
       "error getting history of image \"localhost/nope:1\": no such image "
       "\"localhost/nope:1\": "},
      {{"history", "BAD"},
       "error getting history of image \"BAD\": no such image \"BAD\": error parsing "
       "reference to image \"BAD\": "},
  };
  for (const auto& f : fails) {
    SCOPED_TRACE(::testing::PrintToString(f.args));
    Ran r = Run(f.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(f.err));
    EXPECT_EQ(r.out, "");
  }
}

// The image is named as a user types it: a name, its full ID (bare
// or after "@") or an unambiguous prefix of the ID.
TEST_F(MolvarImagesTest, HistoryFindsTheImageByNameOrID) {
  // The layer list copies `by` before the history entry moves it, so the order of these two
  // statements matters. Different texts give the two images different layers and history, and so
  // different IDs.
  auto seed = [](std::string name, std::string by) {
    testing_support::SeedImage s{.names = {std::move(name)}, .layers = {{{"f", by}}}};
    s.config.History = {{.CreatedBy = std::move(by)}};
    return s;
  };
  storage::Image img = Add(seed("localhost/hist:1", "made hist"));
  storage::Image other = Add(seed("localhost/other:1", "made other"));
  // The 12-digit prefix used below must name just one image, or the lookup would be ambiguous.
  ASSERT_NE(img.ID.substr(0, 12), other.ID.substr(0, 12));

  for (std::string text : {std::string("localhost/hist:1"), img.ID, "@" + img.ID,
                           img.ID.substr(0, 12)}) {
    SCOPED_TRACE(text);
    // With one history entry the template prints a single line. The ID and the text together show
    // that the right image was found, and no-trunc keeps the ID whole for the comparison.
    Ran r = Run({"history", "--format", "{{.ID}}/{{.CreatedBy}}", "--no-trunc", text});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, img.ID + "/made hist\n");
  }

  // An ID nothing has, whole or as a prefix, is no image.
  std::string unknown(64, '0');
  for (std::string text : {unknown, unknown.substr(0, 12)}) {
    SCOPED_TRACE(text);
    Ran r = Run({"history", text});
    EXPECT_EQ(r.status, 1);
    // The text as typed appears twice, in the outer message and in the inner one, whichever way
    // the lookup failed.
    EXPECT_THAT(r.err, StartsWith(fmt::format(
                           "error getting history of image \"{0}\": no such image \"{0}\": ",
                           text)));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(MolvarImagesTest, TagAndRmi) {
  // Each image serves its own steps: x collects tags, y has two names, z is held by a container, v
  // is removed by an ID prefix and w takes a name over from x.
  storage::Image x = Add({.names = {"localhost/x:1"}, .layers = {{{"x", "x"}}}});
  storage::Image y = Add({.names = {"localhost/y:1", "localhost/y:2"}, .layers = {{{"y", "y"}}}});
  storage::Image z = Add({.names = {"localhost/z:1"}, .layers = {{{"z", "z"}}}});
  storage::Image v = Add({.names = {"localhost/v:1"}, .layers = {{{"v", "v"}}}});
  storage::Image w = Add({.names = {"localhost/w:1"}, .layers = {{{"w", "w"}}}});
  // While this container exists, removing z without force is refused.
  auto ctr = store_->store()->CreateContainer("", {"ctr"}, z.ID, "", "", nullptr);
  ASSERT_OK(ctr);
  std::string digest = "sha256:" + std::string(64, 'a');

  // The steps run in order on one store, and each builds on what the earlier ones left. Removing y
  // by ID is refused while it has two names. Removing one name only untags it, and removing the
  // last also deletes the image and prints its ID. Once w has taken x2 it has two names as well,
  // so removing it by ID needs force.
  struct Step {
    std::vector<std::string> args;
    std::string out;
    std::string err;  // a prefix of standard error; empty for success
  } steps[] = {
      {{"tag", "localhost/x:1"}, "", "image name and at least one new name must be specified\n"},
      // No normalisation; a name without a tag gets latest.
      {{"tag", "localhost/x:1", "x2", "myreg:5000/x:3", "x:4@" + digest}, "", ""},
      {{"tag", "localhost/x:1", "x@" + digest},
       "",
       "error adding names [x@" + digest + "] to image \"localhost/x:1\": error parsing tag \"x@" +
           digest + "\": a name with a digest needs a tag\n"},
      {{"tag", "localhost/x:1", "ok", "BAD"},
       "",
       "error adding names [ok BAD] to image \"localhost/x:1\": error parsing tag \"BAD\": "},
      {{"tag", "localhost/nope", "n"}, "", "unable to locate image \"localhost/nope\": "},
      // A name moves from the image that had it.
      {{"tag", "localhost/w:1", "x2"}, "", ""},
      {{"rmi"}, "", "image name or ID must be specified\n"},
      {{"rmi", y.ID},
       "",
       "unable to delete " + y.ID + " (must force) - image is referred to in multiple tags\n"},
      {{"rmi", "localhost/y:2"}, "untagged: localhost/y:2\n", ""},
      {{"rmi", "localhost/y:1"}, "untagged: localhost/y:1\n" + y.ID + "\n", ""},
      {{"rmi", "localhost/z:1"},
       "",
       "Could not remove image \"localhost/z:1\" (must force) - container \"" + ctr->ID +
           "\" is using its reference image\n"},
      {{"rmi", "-f", "localhost/z:1"}, "untagged: localhost/z:1\n" + z.ID + "\n", ""},
      // An ID prefix matches no name.
      {{"rmi", v.ID.substr(0, 10)}, "untagged: \n" + v.ID + "\n", ""},
      {{"rmi", "localhost/nope:1"}, "", "could not get image \"localhost/nope:1\": "},
      {{"rmi", "--force", w.ID}, w.ID + "\n", ""},
  };
  // An empty `err` means the step must succeed with nothing on standard error. Otherwise it must
  // exit with 1 and start with that text, and standard output is compared either way.
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args));
    Ran r = Run(s.args);
    EXPECT_EQ(r.out, s.out);
    if (s.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, StartsWith(s.err));
    }
  }

  // What is left: x with its names in order, the tagged one with a digest
  // as given and x2 moved away (to w, which is gone); no container.
  Ran left = Run({"images", "--format", "json"});
  ASSERT_EQ(left.status, 0) << left.err;
  // The listing has one record per name, so the first name of each is enough. No "ok" appears,
  // which shows that the tag step with a bad second name added neither of them.
  EXPECT_EQ(Tool({"/usr/bin/jq", "-r", ".[] | .id[:12] + \" \" + .names[0]"}, left.out),
            fmt::format("{0} localhost/x:1\n{0} myreg:5000/x:3\n{0} x:4@{1}\n", x.ID.substr(0, 12),
                        digest));
  // Forcing the removal of z must have taken its container along.
  auto containers = store_->store()->Containers();
  ASSERT_OK(containers);
  EXPECT_TRUE(containers->empty());
}

}  // namespace
}  // namespace cmd::molvar
