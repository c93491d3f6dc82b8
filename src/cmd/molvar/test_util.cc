/*
 * Runs the built program and other tools for tests, lays out expected tables, and drives a private
 * tmux server for what needs a real terminal. Each tmux request is a separate tmux process that
 * reaches the server through its socket. Screen changes arrive with a delay, so tests poll with
 * WaitFor.
 */
#include "cmd/molvar/test_util.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/unicode.h"

namespace cmd::molvar::testing {

Ran Molvar(RunSpec spec) {
  spec.args.insert(spec.args.begin(), "molvar");
  base::ProcessOptions opts{.path = spec.binary, .args = std::move(spec.args),
                            .env = std::move(spec.env)};
  // `input` wins over `in_fd` when both are given.
  if (spec.input.empty() && spec.in_fd >= 0) opts.in = base::Stdio::FromFd(spec.in_fd);
  auto r = base::Run(std::move(opts), spec.input);
  if (r.ok()) return {r->out, r->err, 0};
  const auto* exit = r.error().As<base::ExitError>();
  // Not an exit status, so the error's message stands in for standard error.
  if (exit == nullptr) return {"", r.error().Message(), -1};
  return {exit->stdout_text, exit->stderr_text, exit->exit_code};
}

std::string Tool(std::vector<std::string> args, std::string_view input) {
  // Copied first, because `args` is moved away in the call that also needs the path.
  std::string path = args[0];
  auto r = base::Run({.path = path, .args = std::move(args)}, input);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? r->out : "";
}

std::string TabTable(const std::vector<std::vector<std::string>>& lines) {
  std::vector<size_t> widths;
  for (const auto& line : lines) {
    // The last cell is left out, so it neither widens a column nor gets padding. Cells "ab" and
    // "abcd" in one column make it 7 wide, with 5 and 3 blanks after them.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], base::RuneCount(line[i]) + 3);
    }
  }
  std::string out;
  for (const auto& line : lines) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      out += line[i];
      out.append(widths[i] - base::RuneCount(line[i]), ' ');
    }
    if (!line.empty()) out += line.back();
    out += '\n';
  }
  return out;
}

base::Result<std::string> TmuxSession::Tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"tmux", "-S", socket_});
  auto r = TRY(base::Run({.path = "/usr/bin/tmux", .args = std::move(args)}));
  return r.out;
}

base::Result<std::unique_ptr<TmuxSession>> TmuxSession::Start(const std::string& dir,
                                                               const std::string& command) {
  std::unique_ptr<TmuxSession> t(new TmuxSession());
  t->socket_ = dir + "/tmux.sock";
  TRY(t->Tmux({"new-session", "-d", "-x", "150", "-y", "30", command}));
  std::string pid = TRY(t->Tmux({"display-message", "-p", "#{pid}"}));
  // The server's own process ID, not that of the command in the pane.
  t->pid_ = std::stoi(pid);
  return t;
}

TmuxSession::~TmuxSession() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Signal 0 only asks whether the process exists, so this waits until the server is gone.
  WaitFor([&] { return ::kill(pid_, 0) != 0; });
}

base::Result<std::string> TmuxSession::Capture() const {
  return Tmux({"capture-pane", "-p", "-J"});
}

base::Result<> TmuxSession::SendKeys(const std::string& keys, bool literal) const {
  std::vector<std::string> args = {"send-keys"};
  if (literal) args.push_back("-l");
  args.push_back(keys);
  TRY(Tmux(std::move(args)));
  return base::Ok();
}

base::Result<bool> TmuxSession::Echoes() const {
  std::string tty = TRY(Tmux({"display-message", "-p", "#{pane_tty}"}));
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  auto r = TRY(base::Run({.path = "/usr/bin/stty", .args = {"stty", "-a", "-F", tty}}));
  // The blanks keep longer settings such as "-echonl" from matching.
  return r.out.find(" -echo ") == std::string::npos;
}

bool WaitFor(const std::function<bool()>& ready) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (ready()) return true;
  }
  // One last try, for a condition that came true during the final sleep.
  return ready();
}

}  // namespace cmd::molvar::testing
