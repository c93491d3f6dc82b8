#pragma once

// Runs a program to its end for a test and keeps how it ended.

#include <string>
#include <string_view>

#include "base/process.h"

namespace cmd::ostrelctl::standin {

struct Outcome {
  int status = -1;  // the exit status; -1 when it could not run or a signal ended it
  std::string out;
  std::string err;
};

// Runs `opts` with `input` on standard input (none when empty).
Outcome RunToEnd(const base::ProcessOptions& opts, std::string_view input = {});

}  // namespace cmd::ostrelctl::standin
