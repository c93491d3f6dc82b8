#pragma once

// Runs one function in a task of its own and hands its result back.

#include <functional>
#include <future>

#include "base/error.h"

namespace storage::pkg::promise {

// Starts `fn` in a new thread and returns at once. The future yields the
// function's result exactly once, however long after the function ended it
// is read; the task never waits for the reader. Destroying the future
// without reading it waits for the task to end, so nothing the function
// uses is released under it.
std::future<base::Result<>> Start(std::move_only_function<base::Result<>()> fn);

}  // namespace storage::pkg::promise
