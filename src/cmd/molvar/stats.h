#pragma once

// `molvar stats`: the resource use of the daemon's running containers, one
// screen per pass.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/molvar/cli.h"
#include "cmd/molvar/formats/value.h"
#include "libmolvar/container_server.h"
#include "oci/store.h"

namespace cmd::molvar {

using statsPass = std::vector<libmolvar::ContainerStats>;

// An unbuffered queue between one sender and one receiver: Send returns
// once the receiver took the value. It is never closed; Stop only ends a
// waiting or later Receive, so that the receiving task can end.
template <typename T>
class Rendezvous {
 public:
  void Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || stopped_; });
    if (stopped_) return;
    slot_ = std::move(value);
    uint64_t mine = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine || stopped_; });
  }
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || stopped_; });
    if (stopped_) return std::nullopt;
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Waits up to `d` for Stop; true when stopped.
  template <typename D>
  bool WaitStopped(D d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0, taken_ = 0;
  bool stopped_ = false;
};

// The row of a user template.
struct statsOutputParams {
  std::string Container, ID, CPUPerc, MemUsage, MemPerc, NetIO, BlockIO;
  uint64_t PIDs = 0;
};

// "%.2f %%": 12.5 gives "12.50 %".
std::string floatToPercentString(double x);
// "%s / %s" of the two sizes in 1024-based units.
std::string combineHumanValues(uint64_t a, uint64_t b);
statsOutputParams getStatsOutputParams(const libmolvar::ContainerStats& s);
formats::Value statsRowValue(const statsOutputParams& row);

bool isRunning(const std::shared_ptr<oci::Container>& c);
// Every container without names; else a container whose ID begins with one
// of them or whose name ends with one.
oci::StoreFilter ctrInList(std::vector<std::string> names);

// One pass as text, appended to `out`: the header unless a format is
// given, then the JSON line or a line per record. Template errors skip
// their row and are not reported.
void outputStats(const statsPass& pass, const std::string& format, bool json, std::string& out);

// The sampling loop: `passes` passes (-1 for no end), each handed to the
// queue.
base::Result<> getStats(libmolvar::ContainerServer& server, const std::vector<std::string>& names,
                        bool all, Rendezvous<statsPass>& queue, int passes);

}  // namespace cmd::molvar
