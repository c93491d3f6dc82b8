/*
 * Sets up the command-line client: its program flags, its command groups and its entry point. Main
 * hands the arguments to the parser, and an error that comes back from a command ends up in one
 * fatal log message.
 */
#include <signal.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "cmd/ostrelctl/commands.h"
#include "cmd/ostrelctl/connection.h"

namespace cmd::ostrelctl {

std::string VersionText(const std::string& version, const std::string& commit) {
  std::string text = version;
  if (!commit.empty()) {
    // No line break goes in front when the version is empty, so the commit is then the only line.
    if (!text.empty()) text += "\n";
    text += "commit: " + commit;
  }
  return text;
}

cli::App NewApp(std::string version) {
  return cli::App{
      .name = "ostrelctl",
      .usage = "client for ostrel",
      .version = std::move(version),
      .flags = {{.name = "connect",
                 .usage = "Socket to connect to",
                 .default_value = kDefaultSocket},
                {.name = "timeout",
                 .kind = cli::FlagKind::kDuration,
                 .usage = "Timeout of connecting to server",
                 .default_value = "10s"}},
      .commands = {podCommand(), containerCommand(), runtimeVersionCommand(), imageCommand(),
                   infoCommand()},
  };
}

base::Result<> PrintOut(const std::string& text) {
  if (text.empty()) return base::Ok();
  return base::WriteAll(1, text);
}

int Main(int argc, char** argv, const std::string& version) {
  ::signal(SIGPIPE, SIG_IGN);
  // Argument 0, the program's own name, is left out, since the parser expects only what follows
  // it.
  std::vector<std::string> args(argv + 1, argv + argc);
  base::io::FdWriter out(1), err(2);
  auto r = cli::Run(NewApp(version), args, out, err);
  if (!r.ok()) base::log::Fatalf("{}", r.error().Message());
  return 0;
}

}  // namespace cmd::ostrelctl
