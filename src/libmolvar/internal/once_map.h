#pragma once

// Results computed once per key and shared by every caller, including
// callers that ask while the first computation still runs: they wait for it
// instead of repeating it.

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace libmolvar::internal {

template <typename K, typename V>
class OnceMap {
 public:
  // The result for `key`: computed by `make` on the first call, the same
  // value or error afterwards. `make` runs without the map's lock held.
  base::Result<V> Get(const K& key, const std::function<base::Result<V>()>& make) {
    std::optional<std::promise<base::Result<V>>> mine;
    std::shared_future<base::Result<V>> result;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = results_.find(key);
      if (it == results_.end()) {
        mine.emplace();
        it = results_.emplace(key, mine->get_future().share()).first;
      }
      result = it->second;
    }
    if (mine) mine->set_value(make());
    return result.get();
  }

  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    results_.clear();
  }

 private:
  std::mutex mu_;
  std::map<K, std::shared_future<base::Result<V>>> results_;
};

}  // namespace libmolvar::internal
