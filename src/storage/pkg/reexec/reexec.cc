/*
 * Keeps a map from entry-point names to functions and runs the one whose name equals argument 0.
 * Command() describes the child that will do so: its args[0] becomes the name that Init() looks up
 * there.
 */
#include "storage/pkg/reexec/reexec.h"

#include <errno.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "base/quote.h"

namespace storage::pkg::reexec {

namespace {

std::map<std::string, EntryPoint, std::less<>>& Registry() {
  // Built on first use, so registering from a static initializer elsewhere works whatever the
  // initialization order.
  static auto* registry = new std::map<std::string, EntryPoint, std::less<>>();
  return *registry;
}

}  // namespace

void Register(std::string_view name, EntryPoint fn) {
  auto [it, inserted] = Registry().emplace(std::string(name), fn);
  if (!inserted) {
    std::string text =
        fmt::format("reexec func already registered under name {}", base::Quote(name));
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::exit(1);
  }
}

bool Init() {
  auto it = Registry().find(std::string_view(program_invocation_name));
  if (it == Registry().end()) return false;
  it->second();
  return true;
}

std::vector<std::string> Args() {
  std::vector<std::string> args;
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline.ok()) {
    args.emplace_back(program_invocation_name);
    return args;
  }
  size_t start = 0;
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    // A NUL ends each argument and empty ones are kept: "a", NUL, NUL, "b", NUL gives "a", "" and
    // "b".
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

base::ProcessOptions Command(std::vector<std::string> args) {
  return base::ProcessOptions{
      .path = base::kSelfExe, .args = std::move(args), .parent_death_signal = SIGTERM};
}

}  // namespace storage::pkg::reexec
