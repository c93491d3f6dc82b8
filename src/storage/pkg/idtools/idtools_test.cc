/*
 * Covers ID translation in both directions, the JSON form of mapping lists, the rules for
 * container root, and directory creation with a given owner. The mapping tests are pure
 * computation, largely driven by tables whose rows sit on the edges of a range. The directory
 * tests share a fixture that needs root and a temporary directory, and they read the results back
 * from the file system.
 */
#include "storage/pkg/idtools/idtools.h"

#include <sys/stat.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::idtools {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

TEST(IDMapTest, TranslatesOneIDBothWays) {
  const IDMapList absent;
  const IDMapList empty = std::vector<IDMap>{};
  const IDMapList one = std::vector<IDMap>{{0, 500, 10}};
  // Overlapping entries: the first that holds the ID wins.
  const IDMapList overlap = std::vector<IDMap>{{0, 1000, 5}, {3, 2000, 10}, {100, 600, 1}};
  struct Case {
    const char* name;
    // Held by reference, so the lists above must outlive the tables that name them.
    const IDMapList& map;
    int64_t id;
    int64_t want;  // -1: the translation fails
  };
  // ID 3 lies in the first two overlapping entries and takes 1000 + 3 from the first. ID 5 is just
  // past the first entry's 0 to 4, so the second one maps it to 2000 + (5 - 3) = 2002.
  const std::vector<Case> to_host = {
      {"absent list", absent, 12345, 12345},
      {"empty list", empty, 0, -1},
      {"first of range", one, 0, 500},
      {"last of range", one, 9, 509},
      {"past range", one, 10, -1},
      {"negative", one, -1, -1},
      {"overlap, first entry", overlap, 3, 1003},
      {"overlap, second entry", overlap, 5, 2002},
      {"third entry", overlap, 100, 600},
  };
  for (const Case& c : to_host) {
    SCOPED_TRACE(c.name);
    if (c.want >= 0) {
      EXPECT_THAT(ToHostID(c.id, c.map), IsOkAndHolds(c.want));
    } else {
      EXPECT_THAT(ToHostID(c.id, c.map),
                  ErrorMessage(fmt::format("Container ID {} cannot be mapped to a host ID", c.id)));
    }
  }
  // On the way back the host ranges decide: 2002 lies only in the second entry, at offset 2, which
  // gives container ID 3 + 2 = 5.
  const std::vector<Case> to_container = {
      {"absent list", absent, 777, 777},
      {"empty list", empty, 500, -1},
      {"below range", one, 499, -1},
      {"first of range", one, 500, 0},
      {"last of range", one, 509, 9},
      {"past range", one, 510, -1},
      {"overlap by host", overlap, 2002, 5},
  };
  for (const Case& c : to_container) {
    SCOPED_TRACE(c.name);
    if (c.want >= 0) {
      EXPECT_THAT(ToContainerID(c.id, c.map), IsOkAndHolds(c.want));
    } else {
      EXPECT_THAT(ToContainerID(c.id, c.map),
                  ErrorMessage(fmt::format("Host ID {} cannot be mapped to a container ID", c.id)));
    }
  }
}

TEST(IDMapTest, JsonKeepsAbsentApartFromEmpty) {
  struct Case {
    IDMapList list;
    std::string json;
  };
  // "null" and "[]" must stay distinct because they mean opposite things: the first maps each ID
  // to itself, the second maps none.
  const std::vector<Case> cases = {
      {std::nullopt, "null"},
      {std::vector<IDMap>{}, "[]"},
      {std::vector<IDMap>{{0, 0, 0}}, R"([{"container_id":0,"host_id":0,"size":0}])"},
      {std::vector<IDMap>{{0, 100000, 65536}, {65536, 1, 1}},
       R"([{"container_id":0,"host_id":100000,"size":65536},)"
       R"({"container_id":65536,"host_id":1,"size":1}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(base::ToJson(c.list), IsOkAndHolds(c.json));
    // Filled with an entry that no case contains, so a reader that left the list untouched on
    // "null" or "[]" would fail the comparison.
    IDMapList back = std::vector<IDMap>{{9, 9, 9}};
    ASSERT_THAT(base::FromJson(c.json, &back), IsOk());
    EXPECT_EQ(back, c.list);
  }
}

// Ranges at the edge of the 64-bit ID space translate without overflow,
// whatever the entries hold (a list built in code is not checked); an ID
// whose translation would not fit cannot be mapped.
TEST(IDMapTest, RangesAtTheEdgesTranslateWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    IDMap map;
    bool to_host;  // else host ID to container ID
    int64_t id;
    std::optional<int64_t> want;  // nullopt: cannot be mapped
  };
  // In {kMax - 9, 0, 10} the last container ID is kMax, at offset 9. In {0, kMax - 4, 10} only
  // offsets 0 to 4 have a host ID that fits. For {kMin, kMax, kMax}, ID 0 lies at offset 2^63,
  // just outside a size of 2^63 - 1, while kMin + 1 is inside the range but its result would be
  // kMax + 1.
  const std::vector<Case> cases = {
      {{kMax - 9, 0, 10}, true, kMax, 9},
      {{kMax - 9, 0, 10}, true, kMax - 10, std::nullopt},
      {{kMax - 9, 0, 10}, false, 9, kMax},
      {{kMax - 9, 0, 10}, false, 10, std::nullopt},
      {{0, kMax - 9, 10}, false, kMax, 9},
      {{0, kMax - 9, 10}, true, 9, kMax},
      {{0, kMax - 4, 10}, true, 4, kMax},
      {{0, kMax - 4, 10}, true, 5, std::nullopt},
      {{0, kMax - 4, 10}, false, kMax, 4},
      {{kMin, kMax, kMax}, true, 0, std::nullopt},
      {{kMin, kMax, kMax}, true, kMin, kMax},
      {{kMin, kMax, kMax}, true, kMin + 1, std::nullopt},
      {{kMin, kMax, kMax}, false, kMax, kMin},
      {{0, 0, -5}, true, 0, std::nullopt},
      {{0, 0, kMax}, false, kMax - 1, kMax - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}:{} {} {}", c.map.ContainerID, c.map.HostID, c.map.Size,
                             c.to_host ? "to host" : "to container", c.id));
    const IDMapList list = std::vector<IDMap>{c.map};
    auto got = c.to_host ? ToHostID(c.id, list) : ToContainerID(c.id, list);
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want));
    } else {
      EXPECT_THAT(got, ErrorMessage(HasSubstr("cannot be mapped")));
    }
  }
}

TEST(IDMapTest, JsonRefusesRangesThatDoNotFit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<std::pair<IDMap, std::string>> refused = {
      {{-1, 0, 1}, "ID map -1:0:1 has a negative field"},
      {{0, -1, 1}, "ID map 0:-1:1 has a negative field"},
      {{0, 0, -1}, "ID map 0:0:-1 has a negative field"},
      {{kMax - 4, 0, 10}, fmt::format("ID map {}:0:10 reaches past the largest ID", kMax - 4)},
      {{0, kMax, 2}, fmt::format("ID map 0:{}:2 reaches past the largest ID", kMax)},
  };
  for (const auto& [m, want] : refused) {
    SCOPED_TRACE(want);
    // Writing does not check the range, so a refused entry can be serialised here and the refusal
    // comes from reading it back.
    const std::string json = ASSERT_OK_AND_GET(base::ToJson(m));
    IDMap back;
    EXPECT_THAT(base::FromJson(json, &back), ErrorMessage(want));
    // The good entry in front shows that the check goes on past the head of the list.
    EXPECT_THAT(CheckIDMaps(std::vector<IDMap>{{0, 0, 1}, m}), ErrorMessage(want));
  }
  // Entries that only just pass: the first two end exactly at kMax, and the third, of size 0, has
  // no last ID to test.
  for (const IDMap& m : {IDMap{kMax - 9, 0, 10}, IDMap{0, kMax, 1}, IDMap{0, 0, 0}}) {
    IDMap back;
    ASSERT_THAT(base::FromJson(ASSERT_OK_AND_GET(base::ToJson(m)), &back), IsOk());
    EXPECT_EQ(back, m);
  }
  EXPECT_THAT(CheckIDMaps(std::nullopt), IsOk());
}

TEST(IDMappingsTest, AbsentListsAreIdentity) {
  IDMappings m;
  EXPECT_TRUE(m.Empty());
  EXPECT_EQ(m.RootPair(), (IDPair{0, 0}));
  EXPECT_THAT(m.ToHost({1000, 2000}), IsOkAndHolds(IDPair{1000, 2000}));
  EXPECT_THAT(m.ToContainer({1000, 2000}), IsOkAndHolds(Pair(1000, 2000)));
  EXPECT_THAT(GetRootUIDGID(m.UIDs(), m.GIDs()), IsOkAndHolds(Pair(0, 0)));
}

TEST(IDMappingsTest, EmptyPresentListsMapNothing) {
  IDMappings m(std::vector<IDMap>{}, std::vector<IDMap>{});
  EXPECT_TRUE(m.Empty());
  ASSERT_TRUE(m.UIDs().has_value());
  // The failed lookup of ID 0 becomes -1 and -1 in RootPair, while GetRootUIDGID below passes the
  // error on.
  EXPECT_EQ(m.RootPair(), (IDPair{-1, -1}));
  EXPECT_THAT(m.ToContainer({0, 0}),
              ErrorMessage("Host ID 0 cannot be mapped to a container ID"));
  EXPECT_THAT(GetRootUIDGID(m.UIDs(), m.GIDs()),
              ErrorMessage("Container ID 0 cannot be mapped to a host ID"));
}

TEST(IDMappingsTest, ToHostKeepsRootPairIDs) {
  // Users 0 to 999 map to 500 to 1499 and groups 0 to 9 to 700 to 709. The IDs 1000 and 10 in the
  // failing cases are therefore the first ones past each range.
  IDMappings m(std::vector<IDMap>{{0, 500, 1000}}, std::vector<IDMap>{{0, 700, 10}});
  EXPECT_FALSE(m.Empty());
  EXPECT_EQ(m.RootPair(), (IDPair{500, 700}));
  struct Case {
    IDPair in;
    IDPair want;
    const char* err;  // null: success
  };
  const std::vector<Case> cases = {
      {{0, 0}, {500, 700}, nullptr},
      // Equal to the root pair's host IDs: kept, though 500 also maps to 1000.
      {{500, 700}, {500, 700}, nullptr},
      {{1, 1}, {501, 701}, nullptr},
      {{1000, 0}, {}, "Container ID 1000 cannot be mapped to a host ID"},
      {{0, 10}, {}, "Container ID 10 cannot be mapped to a host ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in.UID << ":" << c.in.GID);
    if (c.err == nullptr) {
      EXPECT_THAT(m.ToHost(c.in), IsOkAndHolds(c.want));
    } else {
      EXPECT_THAT(m.ToHost(c.in), ErrorMessage(c.err));
    }
  }
  // No shortcut for root on the way back.
  EXPECT_THAT(m.ToContainer({500, 700}), IsOkAndHolds(Pair(0, 0)));
  // User 501 does map, to container ID 1, so the error names the group: 500 lies below the group
  // range that starts at 700.
  EXPECT_THAT(m.ToContainer({501, 500}),
              ErrorMessage("Host ID 500 cannot be mapped to a container ID"));
}

TEST(IDMappingsTest, OnlyGroupListPresent) {
  IDMappings m(std::nullopt, std::vector<IDMap>{});
  EXPECT_TRUE(m.Empty());
  EXPECT_FALSE(m.UIDs().has_value());
  EXPECT_TRUE(m.GIDs().has_value());
  // The absent user list alone would give 0 for root, but the failed group lookup turns both IDs
  // into -1.
  EXPECT_EQ(m.RootPair(), (IDPair{-1, -1}));
}

struct Owner {
  // Wider than uid_t, so that -1 can stand for "no such path" without equalling a real ID.
  int64_t uid, gid;
  mode_t mode;
};

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1, 0};
  // The mask keeps the permission, set-ID and sticky bits and drops the file type, so modes
  // compare with plain octal values.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class MkdirAsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving a directory to an arbitrary user needs root on Linux.
    SKIP_UNLESS_ROOT();
    auto d = base::TempDir::Make();
    ASSERT_OK(d);
    dir_ = std::move(*d);
    // A fixed umask makes the resulting modes predictable: a requested 0777 comes out as 0755.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  base::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(MkdirAsTest, NewParentsGetOwnerExistingOnesKeepTheirs) {
  std::string a = dir_.Join("a");
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  // Only "a" exists at this point, so the one call has to create both "a/b" and "a/b/c" and give
  // both the new owner.
  ASSERT_THAT(MkdirAllAs(dir_.Join("a/b/c"), 0777, 1234, 5678), IsOk());
  for (const char* p : {"a/b", "a/b/c"}) {
    SCOPED_TRACE(p);
    Owner o = OwnerOf(dir_.Join(p));
    EXPECT_EQ(o.uid, 1234);
    EXPECT_EQ(o.gid, 5678);
    EXPECT_EQ(o.mode, 0755u);  // the umask applies
  }
  // The directory made beforehand and the temporary one above it still belong to root, which ran
  // the test.
  EXPECT_EQ(OwnerOf(a).uid, 0);
  EXPECT_EQ(OwnerOf(dir_.path()).uid, 0);
}

TEST_F(MkdirAsTest, ExistingPath) {
  struct Case {
    const char* name;
    // The three functions have the same signature, so one table can drive them all through a
    // pointer.
    base::Result<> (*fn)(const std::string&, mode_t, int64_t, int64_t);
    int64_t want_uid;
  };
  const std::vector<Case> cases = {
      {"MkdirAllAs changes the owner only", MkdirAllAs, 42},
      {"MkdirAs changes the owner only", MkdirAs, 42},
      {"MkdirAllAndChownNew changes nothing", MkdirAllAndChownNew, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Formatted: GCC 12 warns of an overlapping copy in `"e" + number`,
    // which cannot overlap (GCC bug 105329).
    std::string p = dir_.Join(fmt::format("e{}", &c - cases.data()));
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    // Asks for 0777 on a directory that has 0700, so a change of mode would show up below.
    ASSERT_THAT(c.fn(p, 0777, 42, 43), IsOk());
    Owner o = OwnerOf(p);
    EXPECT_EQ(o.uid, c.want_uid);
    // A wanted user of 0 marks the case where nothing changes, so the group must still be 0 as
    // well.
    EXPECT_EQ(o.gid, c.want_uid == 0 ? 0 : 43);
    EXPECT_EQ(o.mode, 0700u);
  }
}

TEST_F(MkdirAsTest, Failures) {
  // Without the creation of parents, the ENOENT of mkdir itself reaches the caller.
  EXPECT_THAT(MkdirAs(dir_.Join("missing/child"), 0755, 0, 0), ErrnoIs(ENOENT));
  // An owner that could not be mapped must not pass as "unchanged".
  EXPECT_THAT(MkdirAllAs(dir_.Join("unmapped"), 0755, -1, -1), ErrnoIs(EINVAL));
  ASSERT_OK(base::WriteFile(dir_.Join("file"), ""));
  // Looking up a path below a plain file gives ENOTDIR, not ENOENT, so nothing is noted for an
  // owner change and the error comes from the creation step.
  EXPECT_THAT(MkdirAllAs(dir_.Join("file/sub"), 0755, 0, 0), ErrnoIs(ENOTDIR));
}

}  // namespace
}  // namespace storage::pkg::idtools
