#pragma once

// Helpers of the tests that run the built molvar binary.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

// A tmux server of the test's own (its socket in `dir`) running one shell
// command on a terminal; stopped by its process ID.
class TmuxSession {
 public:
  static base::Result<std::unique_ptr<TmuxSession>> Start(const std::string& dir,
                                                          const std::string& command);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // The pane's text, wrapped lines joined.
  base::Result<std::string> Capture() const;
  // Types `keys` literally; "Enter" and "C-c" as key names with `literal`
  // false.
  base::Result<> SendKeys(const std::string& keys, bool literal = true) const;
  // Whether the pane's terminal echoes what is typed.
  base::Result<bool> Echoes() const;

 private:
  TmuxSession() = default;
  base::Result<std::string> Tmux(std::vector<std::string> args) const;
  std::string socket_;
  pid_t pid_ = -1;
};

// Whether `ready` holds within ten seconds, asked every 20 ms.
bool WaitFor(const std::function<bool()>& ready);

}  // namespace cmd::molvar::testing
