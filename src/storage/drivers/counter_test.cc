#include "storage/drivers/counter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace storage::drivers {
namespace {

// Reports the paths in `mounted` as mounted and counts the questions.
class FakeChecker final : public Checker {
 public:
  explicit FakeChecker(std::set<std::string> mounted, int* calls)
      : mounted_(std::move(mounted)), calls_(calls) {}
  bool IsMounted(const std::string& path) override {
    ++*calls_;
    return mounted_.contains(path);
  }

 private:
  std::set<std::string> mounted_;
  int* calls_;
};

TEST(RefCounterTest, CountsSequences) {
  // Each step is +1 (Increment) or -1 (Decrement) with the count it returns.
  const struct {
    const char* label;
    bool already_mounted;
    std::vector<std::pair<int, int64_t>> steps;
  } cases[] = {
      {"get put", false, {{+1, 1}, {-1, 0}}},
      {"two gets mount once", false, {{+1, 1}, {+1, 2}, {-1, 1}, {-1, 0}}},
      {"mount left by another process counts as one user", true, {{+1, 2}, {-1, 1}, {-1, 0}}},
      {"first sight through decrement", true, {{-1, 0}, {+1, 1}}},
      // An unbalanced Put must not drive the count negative: the Get after
      // it must still return 1 (mount) and the next one 2 (no second mount).
      {"unbalanced put", false, {{-1, 0}, {+1, 1}, {+1, 2}}},
      {"many unbalanced puts", false, {{-1, 0}, {-1, 0}, {-1, 0}, {+1, 1}, {-1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    std::set<std::string> mounted;
    if (c.already_mounted) mounted.insert("/m");
    RefCounter ctr(std::make_unique<FakeChecker>(mounted, &calls));
    for (const auto& [delta, want] : c.steps) {
      int64_t got = delta > 0 ? ctr.Increment("/m") : ctr.Decrement("/m");
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(calls, 1) << "the checker is asked once per path";
  }
}

TEST(RefCounterTest, PathsAreIndependent) {
  int calls = 0;
  RefCounter ctr(std::make_unique<FakeChecker>(std::set<std::string>{"/b"}, &calls));
  EXPECT_EQ(ctr.Increment("/a"), 1);
  EXPECT_EQ(ctr.Increment("/b"), 2);
  EXPECT_EQ(ctr.Decrement("/a"), 0);
  EXPECT_EQ(ctr.Decrement("/b"), 1);
  EXPECT_EQ(calls, 2);
}

TEST(RefCounterTest, ConcurrentBalancedUseEndsAtZero) {
  int calls = 0;
  RefCounter ctr(std::make_unique<FakeChecker>(std::set<std::string>{}, &calls));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        ctr.Increment("/m");
        ctr.Decrement("/m");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ctr.Increment("/m"), 1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace storage::drivers
