#pragma once

// Helpers of the tests that run the built molvar binary.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace cmd::molvar::testing {

// What a run of the binary gave: its outputs and exit status (-1 when it
// could not be run or ended by a signal).
struct Ran {
  std::string out, err;
  int status = 0;
};

struct RunSpec {
  std::vector<std::string> args;
  // Fed through a pipe when not empty.
  std::string_view input = {};
  // Standard input from this descriptor when not -1 (and no input).
  int in_fd = -1;
  std::optional<std::vector<std::string>> env = {};
  std::string binary = MOLVAR_BINARY;
};

// Runs molvar with `spec.args` after argument 0 "molvar".
Ran Molvar(RunSpec spec);

// Runs a tool (the full path first) on `input` and returns its standard
// output; a failure is a test failure and gives "".
std::string Tool(std::vector<std::string> args, std::string_view input = {});

// Lines of cells laid out as the table writer does (padding 3): each
// line's last element is the text after its last tab; every other cell is
// padded to the widest cell of its column plus three blanks.
std::string TabTable(const std::vector<std::vector<std::string>>& lines);

}  // namespace cmd::molvar::testing
