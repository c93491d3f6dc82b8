/*
 * Drives the registrar through its public calls and reads names and keys back to see that both
 * directions agree. Refused and empty calls are followed by reads that show nothing moved. The
 * last test lets eight threads compete for one registrar and checks the tables once all have been
 * joined.
 */
#include "pkg/registrar/registrar.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace pkg::registrar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::testing_support::ErrorIs;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

TEST(RegistrarTest, ReserveIsPerNameAndRepeatable) {
  Registrar r;
  EXPECT_THAT(r.Reserve("A", "K"), IsOk());
  EXPECT_THAT(r.Reserve("A", "K"), IsOk());
  EXPECT_THAT(r.GetNames("K"), IsOkAndHolds(ElementsAre("A")));

  // A refused call leaves no trace: A stays with K, and L does not appear as a key with an empty
  // list.
  EXPECT_THAT(r.Reserve("A", "L"), ErrorIs(ErrNameReserved));
  EXPECT_THAT(r.Get("A"), IsOkAndHolds("K"));
  EXPECT_THAT(r.GetNames("L"), ErrorIs(ErrKeyNotExist));

  EXPECT_THAT(r.Reserve("B", "K"), IsOk());
  EXPECT_THAT(r.Reserve("C", "K"), IsOk());
  EXPECT_THAT(r.GetNames("K"), IsOkAndHolds(ElementsAre("A", "B", "C")));
}

TEST(RegistrarTest, ReleaseKeepsTheOrderAndForgetsEmptyKeys) {
  Registrar r;
  ASSERT_OK(r.Reserve("A", "K"));
  ASSERT_OK(r.Reserve("B", "K"));
  ASSERT_OK(r.Reserve("C", "K"));
  r.Release("B");
  EXPECT_THAT(r.GetNames("K"), IsOkAndHolds(ElementsAre("A", "C")));
  EXPECT_THAT(r.Get("B"), ErrorIs(ErrNameNotReserved));
  r.Release("never reserved");
  EXPECT_THAT(r.GetNames("K"), IsOkAndHolds(ElementsAre("A", "C")));

  // Losing its last name removes the key itself, so the lookup fails instead of returning an empty
  // list.
  r.Release("A");
  r.Release("C");
  EXPECT_THAT(r.GetNames("K"), ErrorIs(ErrKeyNotExist));
  EXPECT_THAT(r.GetAll(), IsEmpty());
  // A released name is free for another key.
  EXPECT_THAT(r.Reserve("A", "L"), IsOk());
}

TEST(RegistrarTest, DeleteFreesEveryNameOfTheKey) {
  Registrar r;
  ASSERT_OK(r.Reserve("A", "K"));
  ASSERT_OK(r.Reserve("B", "K"));
  ASSERT_OK(r.Reserve("X", "M"));
  r.Delete("K");
  r.Delete("unknown");
  EXPECT_THAT(r.Get("A"), ErrorIs(ErrNameNotReserved));
  EXPECT_THAT(r.Get("B"), ErrorIs(ErrNameNotReserved));
  EXPECT_THAT(r.GetNames("K"), ErrorIs(ErrKeyNotExist));
  EXPECT_THAT(r.Get("X"), IsOkAndHolds("M"));
  EXPECT_THAT(r.Reserve("A", "L"), IsOk());
  EXPECT_THAT(r.Get("A"), IsOkAndHolds("L"));
}

TEST(RegistrarTest, GetAllIsASnapshot) {
  Registrar r;
  EXPECT_THAT(r.GetAll(), IsEmpty());
  ASSERT_OK(r.Reserve("A", "K"));
  ASSERT_OK(r.Reserve("B", "L"));
  auto snapshot = r.GetAll();
  // Neither side may reach the other: these changes must not show in the copy, and the Z pushed
  // into the copy must not show in the registrar.
  ASSERT_OK(r.Reserve("C", "K"));
  r.Release("B");
  EXPECT_THAT(snapshot, UnorderedElementsAre(Pair("K", ElementsAre("A")), Pair("L", ElementsAre("B"))));
  snapshot["K"].push_back("Z");
  EXPECT_THAT(r.GetNames("K"), IsOkAndHolds(ElementsAre("A", "C")));
}

// Many threads race for the same names: each name ends up with exactly one
// key, and the two tables agree.
TEST(RegistrarTest, ConcurrentReservationsGiveEachNameOneKey) {
  constexpr int kThreads = 8, kNames = 200;
  Registrar r;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run; what is captured by
    // reference outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      std::string key = fmt::format("key{}", t);
      for (int n = 0; n < kNames; ++n) {
        // Each thread asks once for each of the 200 names, 1600 attempts in all. No key repeats a
        // name, so a success is always a first reservation and `won` must end at 200.
        if (r.Reserve(fmt::format("name{}", n), key).ok()) ++won;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), kNames);
  size_t total = 0;
  for (const auto& [key, names] : r.GetAll()) {
    total += names.size();
    for (const auto& name : names) EXPECT_THAT(r.Get(name), IsOkAndHolds(key));
  }
  EXPECT_EQ(total, size_t{kNames});
}

}  // namespace
}  // namespace pkg::registrar
