/*
 * Runs a program to its end and turns any failure into an error that quotes the command line. Both
 * entry points build the argument vector the same way and keep the exit detail when there is one,
 * so callers can still ask how the program ended.
 */
#include "utils/exec.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace utils {
namespace {

// Argument 0 is the program's name as given, so {"-v"} for "runc" becomes {"runc", "-v"}.
std::vector<std::string> Argv(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

base::Result<std::string> ExecCmd(const std::string& name, const std::vector<std::string>& args) {
  auto r = base::Run({.path = name, .args = Argv(name, args)});
  if (!r) {
    const base::ExitError* how = r.error().As<base::ExitError>();
    // Without exit detail both captured texts are empty but their separators stay, giving three
    // spaces between "failed:" and "(".
    std::string text = fmt::format("`{} {}` failed: {} {} ({})", name, fmt::join(args, " "),
                                   how ? how->stderr_text : "", how ? how->stdout_text : "",
                                   r.error().Message());
    if (how == nullptr) return base::Error::New(std::move(text));
    return base::Error::WithDetail(*how, std::move(text));
  }
  return std::move(r->out);
}

base::Result<> ExecCmdWithStdStreams(base::Stdio in, base::Stdio out, base::Stdio err,
                                     const std::string& name,
                                     const std::vector<std::string>& args) {
  // Serves both the start and the wait failure; output is not quoted because it went to the
  // caller's streams.
  auto fail = [&](const base::Error& cause) {
    std::string text = fmt::format("`{} {}` failed: {}", name, fmt::join(args, " "), cause.Message());
    const base::ExitError* how = cause.As<base::ExitError>();
    if (how == nullptr) return base::Error::New(std::move(text));
    return base::Error::WithDetail(*how, std::move(text));
  };
  auto child = base::ChildProcess::Start(
      {.path = name, .args = Argv(name, args), .in = in, .out = out, .err = err});
  if (!child) return fail(child.error());
  if (auto w = child->Wait(); !w) return fail(w.error());
  return base::Ok();
}

}  // namespace utils
