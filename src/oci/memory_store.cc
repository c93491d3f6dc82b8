#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "oci/store.h"

namespace oci {
namespace {

class memoryStore final : public ContainerStorer {
 public:
  void Add(const std::string& key, std::shared_ptr<Container> c) override {
    std::unique_lock lock(mu_);
    s_[key] = std::move(c);
  }

  void ApplyAll(const StoreReducer& f) const override;

  void Delete(const std::string& key) override {
    std::unique_lock lock(mu_);
    s_.erase(key);
  }

  std::shared_ptr<Container> First(const StoreFilter& f) const override {
    for (const auto& c : all()) {
      if (f(c)) return c;
    }
    return nullptr;
  }

  std::shared_ptr<Container> Get(const std::string& key) const override {
    std::shared_lock lock(mu_);
    auto it = s_.find(key);
    return it == s_.end() ? nullptr : it->second;
  }

  History List() const override {
    History h = all();
    SortHistory(h);
    return h;
  }

  size_t Size() const override {
    std::shared_lock lock(mu_);
    return s_.size();
  }

 private:
  // A copy of the table's containers, so that callers never run under the
  // lock.
  History all() const {
    std::shared_lock lock(mu_);
    History h;
    h.reserve(s_.size());
    for (const auto& [key, c] : s_) h.push_back(c);
    return h;
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Container>> s_;
};

// Every action must be able to run while any other is still running (one
// may wait for another), so no fixed pool: workers take the next container
// as they become free, and a new worker is started whenever a container is
// still waiting, up to one per container. Quick actions thus share a few
// threads, while slow ones each get their own as fast as threads start.
void memoryStore::ApplyAll(const StoreReducer& f) const {
  const History snapshot = all();
  const size_t n = snapshot.size();
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(snapshot[i]);
  };
  std::vector<std::jthread> workers;
  workers.reserve(n);
  while (workers.size() < n && next.load() < n) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: finish here, so that every action still runs.
      work();
      break;
    }
  }
  // The jthreads join as they go out of scope.
}

}  // namespace

void SortHistory(History& h) {
  std::sort(h.begin(), h.end(), [](const auto& a, const auto& b) {
    return a->CreatedAt() > b->CreatedAt();
  });
}

std::unique_ptr<ContainerStorer> NewMemoryStore() { return std::make_unique<memoryStore>(); }

}  // namespace oci
