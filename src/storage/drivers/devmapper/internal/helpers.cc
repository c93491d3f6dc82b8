/*
 * Finds the host's tools, runs them as child processes and picks numbers out of status text. A
 * caller resolves a name with LookPath and hands the path to one of the three runners, which
 * differ in where the tool's output goes. The runners put the path in front of the arguments as
 * argv[0] and wait for the child. Scan stands apart and touches only its arguments.
 */
#include "storage/drivers/devmapper/internal/helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/quote.h"

namespace storage::drivers::devmapper::internal {

base::Result<std::string> LookPath(const std::string& name,
                                   const std::vector<std::string>& search) {
  for (const std::string& dir : search) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::Error::Format("exec: {}: executable file not found in the system search path",
                             base::Quote(name));
}

base::Result<> RunTool(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ChildProcess child = TRY(base::ChildProcess::Start({.path = path, .args = argv}));
  return child.Wait();
}

base::Result<std::string> RunToolOutput(const std::string& path,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ChildProcess child = TRY(base::ChildProcess::Start(
      {.path = path, .args = argv, .out = base::Stdio::Pipe()}));
  // The pipe is drained before the wait: a tool that fills it would block and never exit if nobody
  // read.
  std::string out = TRY(base::ReadAll(child.stdout_pipe().get()));
  TRY(child.Wait());
  return out;
}

base::Result<> RunToolCombined(const std::string& path, const std::vector<std::string>& args,
                               std::string* output) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::FromErrno("pipe");
  base::Fd read_end(fds[0]), write_end(fds[1]);
  base::ChildProcess child = TRY(base::ChildProcess::Start(
      {.path = path,
       .args = argv,
       .out = base::Stdio::FromFd(write_end.get()),
       .err = base::Stdio::FromFd(write_end.get())}));
  // The parent's copy of the write end must be closed first, or ReadAll would never see end of
  // file.
  write_end.Reset();
  *output = TRY(base::ReadAll(read_end.get()));
  return child.Wait();
}

// For example, "0 12/40" read with "%d %d/%d" gives {0, 12, 40}.
base::Result<std::vector<uint64_t>> Scan(std::string_view text, std::string_view format) {
  std::vector<uint64_t> out;
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  for (size_t f = 0; f < format.size(); ++f) {
    if (format[f] == '%' && f + 1 < format.size() && format[f + 1] == 'd') {
      ++f;
      skip_blanks();
      if (i >= text.size()) return base::Error::New("unexpected EOF");
      size_t start = i;
      uint64_t v = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, so v never wraps. With v at 1844674407370955161 a digit 5
        // still fits and gives UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and
        // the scan fails.
        if (v > (UINT64_MAX - digit) / 10) return base::Error::New("integer overflow");
        v = v * 10 + digit;
        ++i;
      }
      if (i == start) return base::Error::New("expected integer");
      out.push_back(v);
    } else if (format[f] == ' ') {
      skip_blanks();
    } else {
      if (i >= text.size()) return base::Error::New("unexpected EOF");
      if (text[i] != format[f]) return base::Error::New("input does not match format");
      ++i;
    }
  }
  return out;
}

}  // namespace storage::drivers::devmapper::internal
