#pragma once

// Keyed, thread-safe sets of shared container records. The container server
// keys its stores by container ID, a pod sandbox keys its own by container
// name; the store does not care.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oci/container.h"

namespace oci {

// A list of containers; SortHistory() puts the newest created first.
using History = std::vector<std::shared_ptr<Container>>;

// Sorts newest `CreatedAt` first, to the nanosecond. Not stable: equal
// creation times come out in no fixed order.
void SortHistory(History& h);

// A predicate on a container, and an action on one.
using StoreFilter = std::function<bool(const std::shared_ptr<Container>&)>;
using StoreReducer = std::function<void(const std::shared_ptr<Container>&)>;

class ContainerStorer {
 public:
  virtual ~ContainerStorer() = default;
  ContainerStorer() = default;
  ContainerStorer(const ContainerStorer&) = delete;
  ContainerStorer& operator=(const ContainerStorer&) = delete;

  // Adds the container under `key`, replacing what the key held.
  virtual void Add(const std::string& key, std::shared_ptr<Container> c) = 0;
  // Runs `f` on every container, each on a task of its own, all at once
  // (an action may wait for another), and returns when all have finished.
  // Actions must therefore be safe to run concurrently.
  virtual void ApplyAll(const StoreReducer& f) const = 0;
  // Removes the entry of `key`; nothing when absent.
  virtual void Delete(const std::string& key) = 0;
  // A container for which `f` holds, or null; which one when several do is
  // not fixed.
  virtual std::shared_ptr<Container> First(const StoreFilter& f) const = 0;
  // The container of `key`, or null.
  virtual std::shared_ptr<Container> Get(const std::string& key) const = 0;
  // Every container, newest created first.
  virtual History List() const = 0;
  virtual size_t Size() const = 0;
};

// An empty store in memory. Its lock is innermost: List, First and ApplyAll
// work on a snapshot and call out, or sort, without holding it.
std::unique_ptr<ContainerStorer> NewMemoryStore();

}  // namespace oci
