/*
 * These tests drive the store from NewMemoryStore() through its interface alone, each with a fresh
 * store. Two helpers carry the data: one builds containers from an ID and a timestamp, the other
 * turns a listing into IDs that can be compared. The ApplyAll tests share counters between the
 * actions and check them after the call, so they rely on ApplyAll returning only once its actions
 * have ended.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oci/store.h"
#include "testing/matchers.h"

namespace oci {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A timestamp that does not parse fails the test but does not stop it: the container then gets a
// default Time.
std::shared_ptr<Container> Made(std::string id, std::string_view created) {
  auto t = base::Time::ParseRFC3339(created);
  EXPECT_OK(t);
  return NewContainer({.id = std::move(id), .created = t.value_or(base::Time())});
}

std::vector<std::string> Ids(const History& h) {
  std::vector<std::string> ids;
  for (const auto& c : h) ids.push_back(c->ID());
  return ids;
}

TEST(MemoryStoreTest, EmptyStore) {
  auto store = NewMemoryStore();
  EXPECT_EQ(store->Get("a"), nullptr);
  EXPECT_EQ(store->First([](const auto&) { return true; }), nullptr);
  EXPECT_EQ(store->Size(), 0u);
  EXPECT_THAT(store->List(), IsEmpty());
  bool called = false;
  store->ApplyAll([&](const auto&) { called = true; });
  EXPECT_FALSE(called);
  store->Delete("a");
  EXPECT_EQ(store->Size(), 0u);
}

TEST(MemoryStoreTest, AddReplacesGetFindsDeleteRemoves) {
  auto store = NewMemoryStore();
  auto first = Made("one", "2017-06-01T10:00:00Z");
  auto second = Made("two", "2017-06-01T10:01:00Z");
  store->Add("k", first);
  store->Add("other", Made("three", "2017-06-01T10:02:00Z"));
  // The second Add under "k" takes the place of the first, so three Adds leave two entries.
  store->Add("k", second);
  EXPECT_EQ(store->Size(), 2u);
  EXPECT_EQ(store->Get("k"), second);
  // First is given containers, not keys: "three" is the ID of the container stored under "other".
  EXPECT_EQ(store->First([](const auto& c) { return c->ID() == "three"; })->ID(), "three");
  EXPECT_EQ(store->First([](const auto& c) { return c->ID() == "one"; }), nullptr);
  store->Delete("k");
  store->Delete("absent");
  EXPECT_EQ(store->Get("k"), nullptr);
  EXPECT_EQ(store->Size(), 1u);
}

TEST(MemoryStoreTest, ListIsNewestFirst) {
  auto store = NewMemoryStore();
  store->Add("a", Made("10:00", "2017-06-01T10:00:00Z"));
  store->Add("b", Made("10:02", "2017-06-01T10:02:00Z"));
  store->Add("c", Made("10:01", "2017-06-01T10:01:00Z"));
  // A nanosecond apart, and the same instant written in another zone.
  store->Add("d", Made("10:02+1ns", "2017-06-01T10:02:00.000000001Z"));
  // This is 09:59:59 UTC, so it belongs last; ordering by the written clock time, 11:59:59, would
  // put it first.
  store->Add("e", Made("09:59:59", "2017-06-01T11:59:59+02:00"));
  EXPECT_THAT(Ids(store->List()), ElementsAre("10:02+1ns", "10:02", "10:01", "10:00", "09:59:59"));
}

// Every action of ApplyAll waits until all of them have started: this only
// finishes when they truly run at the same time. The actions also call the
// store, which would deadlock if its lock were held around them.
TEST(MemoryStoreTest, ApplyAllRunsEveryActionConcurrently) {
  constexpr int kContainers = 64;
  auto store = NewMemoryStore();
  for (int i = 0; i < kContainers; ++i) {
    std::string id = fmt::format("c{}", i);
    store->Add(id, Made(id, "2017-06-01T10:00:00Z"));
  }
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::multiset<std::string> seen;
  std::atomic<int> timed_out{0};
  store->ApplyAll([&](const std::shared_ptr<Container>& c) {
    // The store is called before `mu` is taken, so the two locks are not nested here.
    EXPECT_EQ(store->Get(c->ID()), c);
    std::unique_lock lock(mu);
    seen.insert(c->ID());
    ++arrived;
    cv.notify_all();
    // The time limit turns a sequential ApplyAll into a failure instead of a hang: the first
    // action would wait alone with `arrived` at 1.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == kContainers; })) {
      ++timed_out;
    }
  });
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(arrived, kContainers);
  // The multiset keeps repeats and the set drops them, so a container visited twice makes the
  // sizes differ.
  std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size());  // each container once
  EXPECT_EQ(seen.size(), size_t{kContainers});
}

TEST(MemoryStoreTest, ApplyAllOfQuickActionsVisitsEachOnce) {
  constexpr int kContainers = 1000;
  auto store = NewMemoryStore();
  for (int i = 0; i < kContainers; ++i) {
    std::string id = fmt::format("c{}", i);
    store->Add(id, Made(id, "2017-06-01T10:00:00Z"));
  }
  std::vector<std::atomic<int>> visits(kContainers);
  store->ApplyAll([&](const std::shared_ptr<Container>& c) {
    // The ID carries its own index: "c17" without its first letter counts in visits[17].
    visits[std::stoi(c->ID().substr(1))].fetch_add(1);
  });
  for (int i = 0; i < kContainers; ++i) EXPECT_EQ(visits[i].load(), 1) << i;
}

}  // namespace
}  // namespace oci
