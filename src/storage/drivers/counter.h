#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/drivers/fsmagic.h"

namespace storage::drivers {

// Tells whether a path is a mount point that someone already made.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual bool IsMounted(const std::string& path) = 0;
};

// A path is mounted when the file system at it has the given magic; any
// error counts as not mounted.
std::unique_ptr<Checker> NewFsChecker(FsMagic magic);
// A path is mounted when the process's mount table lists it; any error
// counts as not mounted.
std::unique_ptr<Checker> NewDefaultChecker();

// Mount reference counts of one driver, keyed by mount path. A mount found
// in place on first sight of a path (left by another process) counts as one
// user. Drivers mount when Increment returns 1 and unmount when Decrement
// returns 0.
class RefCounter {
 public:
  explicit RefCounter(std::unique_ptr<Checker> checker) : checker_(std::move(checker)) {}
  RefCounter(const RefCounter&) = delete;
  RefCounter& operator=(const RefCounter&) = delete;

  // Adds one user and returns the new count.
  int64_t Increment(const std::string& path);
  // Removes one user and returns the new count. A path without users stays
  // at 0: an unbalanced Put must not make the next Get skip its mount.
  int64_t Decrement(const std::string& path);

 private:
  struct MInfo {
    bool check = false;
    int64_t count = 0;
  };
  MInfo& Lookup(const std::string& path);

  std::mutex mu_;
  std::map<std::string, MInfo> counts_;  // guarded by mu_; only grows
  std::unique_ptr<Checker> checker_;
};

}  // namespace storage::drivers
