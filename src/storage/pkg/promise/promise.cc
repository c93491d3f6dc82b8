/*
 * Moves the function into a std::async task forced onto its own thread.
 */
#include "storage/pkg/promise/promise.h"

namespace storage::pkg::promise {

std::future<base::Result<>> Start(std::move_only_function<base::Result<>()> fn) {
  return std::async(std::launch::async, [fn = std::move(fn)]() mutable { return fn(); });
}

}  // namespace storage::pkg::promise
