/*
 * Checks the prefix index through its public calls: which prefixes resolve, which are ambiguous or
 * unknown, and what adding and deleting refuse. Fixed identifiers with long shared beginnings
 * serve the chosen cases. The last test applies random changes to the index and to a std::set side
 * by side and compares the two as it goes.
 */
#include "storage/pkg/truncindex/truncindex.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::truncindex {
namespace {

using ::testing::UnorderedElementsAre;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

const std::string kA = "99b36c2c326ccc11e726eee6ee78a0baf166ef96";
const std::string kB = "99b36c2c326ccc11e726eee6ee78a0baf166ef97";  // shares 39 bytes with kA
const std::string kC = "e08fab3bc1b6a5c2e27b83412e34bd5af5aed8a2";
const std::string kPrefixOfC = "e08fab";  // stored, and the beginning of kC

// Iterate visits a node before its children and the children by first byte, so ASCII identifiers
// come out sorted.
std::vector<std::string> Stored(const TruncIndex& idx) {
  std::vector<std::string> out;
  idx.Iterate([&](const std::string& id) { out.push_back(id); });
  return out;
}

TEST(TruncIndexTest, Get) {
  auto idx = NewTruncIndex({kA, kB, kC, kPrefixOfC});
  struct Case {
    std::string prefix;
    std::string want;  // empty: the lookup fails
    const base::Sentinel* err;
    bool ambiguous;
  };
  // kA and kB share one 39-byte edge, so "9" stops inside it with two identifiers below. "e08fab3"
  // goes one step past the node of kPrefixOfC and leaves only kC, while kA + "0" finds no child
  // below the leaf of kA.
  const std::vector<Case> cases = {
      {kA, kA, nullptr, false},
      {kC, kC, nullptr, false},
      {"99b36c2c326ccc11e726eee6ee78a0baf166ef9", "", nullptr, true},
      {"9", "", nullptr, true},
      {"e08fa", "", nullptr, true},
      // A stored ID that begins another one cannot be named, even in full.
      {kPrefixOfC, "", nullptr, true},
      {"e08fab3", kC, nullptr, false},
      {"abc", "", &ErrIDNotKnown, false},
      {kA + "0", "", &ErrIDNotKnown, false},
      {"", "", &ErrPrefixEmpty, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto got = idx->Get(c.prefix);
    if (!c.want.empty()) {
      EXPECT_THAT(got, IsOkAndHolds(c.want));
    } else if (c.err != nullptr) {
      EXPECT_THAT(got, ErrorIs(*c.err));
    } else {
      ASSERT_FALSE(got.ok());
      const auto* amb = got.error().As<ErrAmbiguousPrefix>();
      ASSERT_NE(amb, nullptr) << got.error().Message();
      EXPECT_EQ(amb->prefix, c.prefix);
      EXPECT_EQ(got.error().Message(), "Multiple IDs found with provided prefix: " + c.prefix);
    }
  }
}

TEST(TruncIndexTest, AddRefusesBadAndRepeatedIDs) {
  auto idx = NewTruncIndex({kA});
  EXPECT_THAT(idx->Add(""), ErrorIs(ErrPrefixEmpty));
  EXPECT_THAT(idx->Add("abc def"), ErrorIs(ErrBlankInID));
  // The blank check comes first.
  EXPECT_THAT(idx->Add(" "), ErrorIs(ErrBlankInID));
  EXPECT_THAT(idx->Add(kA), ErrorMessage("id already exists: '" + kA + "'"));
  EXPECT_THAT(idx->Add(kB), IsOk());
  // The refused adds left nothing behind, and adding kB split the edge of kA without losing it.
  EXPECT_THAT(Stored(*idx), UnorderedElementsAre(kA, kB));
}

TEST(TruncIndexTest, DeleteMakesPrefixUnique) {
  auto idx = NewTruncIndex({kA, kB});
  EXPECT_EQ(idx->Get("99b").error().As<ErrAmbiguousPrefix>()->prefix, "99b");
  EXPECT_THAT(idx->Delete(""), ErrorMessage("no such id: ''"));
  // This text ends inside an edge, so it is a usable prefix but not a stored identifier.
  EXPECT_THAT(idx->Delete("99b"), ErrorMessage("no such id: '99b'"));
  ASSERT_THAT(idx->Delete(kB), IsOk());
  // The shared node's count fell from 2 to 1 and it was folded with the leaf of kA, so the prefix
  // is unique again.
  EXPECT_THAT(idx->Get("99b"), IsOkAndHolds(kA));
  EXPECT_THAT(idx->Delete(kB), ErrorMessage("no such id: '" + kB + "'"));
  ASSERT_THAT(idx->Delete(kA), IsOk());
  EXPECT_THAT(idx->Get("99b"), ErrorIs(ErrIDNotKnown));
}

TEST(TruncIndexTest, NewSkipsRefusedIDs) {
  auto idx = NewTruncIndex({kA, "", "with blank", kA, kC, kC});
  EXPECT_THAT(Stored(*idx), UnorderedElementsAre(kA, kC));
}

// Random adds and deletes of short IDs over a small alphabet, so that edges
// split and merge often; every lookup is checked against a plain set.
TEST(TruncIndexTest, AgreesWithSetUnderRandomChanges) {
  // The fixed seed makes each run repeat the same steps.
  std::mt19937 rng(12345);
  auto random_id = [&] {
    // One to five letters out of three allow only 363 identifiers, so repeats, and identifiers
    // that begin others, are common.
    std::string id(1 + rng() % 5, 'a');
    for (char& c : id) c = static_cast<char>('a' + rng() % 3);
    return id;
  };
  TruncIndex idx;
  std::set<std::string> model;
  for (int step = 0; step < 3000; ++step) {
    std::string id = random_id();
    bool present = model.count(id) > 0;
    if (rng() % 3 == 0) {
      ASSERT_EQ(idx.Delete(id).ok(), present) << "delete " << id;
      model.erase(id);
    } else {
      ASSERT_EQ(idx.Add(id).ok(), !present) << "add " << id;
      model.insert(id);
    }
    if (step % 50 != 0) continue;
    // The order is compared too, since both sides list identifiers sorted.
    ASSERT_EQ(Stored(idx), std::vector<std::string>(model.begin(), model.end()));
    for (int i = 0; i < 20; ++i) {
      std::string prefix = random_id();
      std::vector<std::string> matches;
      for (const std::string& m : model) {
        if (m.starts_with(prefix)) matches.push_back(m);
      }
      SCOPED_TRACE(prefix);
      auto got = idx.Get(prefix);
      if (matches.size() == 1) {
        EXPECT_THAT(got, IsOkAndHolds(matches[0]));
      } else if (matches.empty()) {
        EXPECT_THAT(got, ErrorIs(ErrIDNotKnown));
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().As<ErrAmbiguousPrefix>(), nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace storage::pkg::truncindex
