/*
 * Builds the molvar application record and runs one command line through it. NewApp joins the
 * command table and global flags with three hooks: before sets the log level and the debug switch,
 * after and exit shut the stores down. RunApp hands the record to cli::Run and reports a failure
 * in the form the debug switch selects.
 */
#include "cmd/molvar/app.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/io.h"
#include "base/log.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/stamps.h"

namespace cmd::molvar {
namespace {

std::atomic<bool>& Debug() {
  static std::atomic<bool> debug{false};
  return debug;
}

std::vector<cli::Flag> GlobalFlags() {
  using cli::FlagKind;
  return {
      {.name = "config",
       .aliases = {"c"},
       .usage = "path of a config file detailing container server configuration options"},
      {.name = "debug", .kind = FlagKind::kBool, .usage = "print debugging information"},
      {.name = "root",
       .usage = "path to the root directory in which data, including images, is stored"},
      {.name = "runroot",
       .usage = "path to the 'run directory' where all state information is stored"},
      {.name = "runtime",
       .usage =
           "path to the OCI-compatible binary used to run containers, default is /usr/bin/runc"},
      {.name = "storage-driver",
       .aliases = {"s"},
       .usage = "select which storage driver is used to manage storage of images and containers "
                "(default "
                "is overlay2)"},
      {.name = "storage-opt",
       .kind = FlagKind::kStringSlice,
       .usage = "used to pass an option to the storage driver"},
  };
}

}  // namespace

bool DebugSwitch() { return Debug().load(); }

cli::App NewApp() {
  cli::App app;
  app.name = "molvar";
  app.usage = "manage pods and images";
  app.version = Stamps().version;
  app.commands = CommandTable();
  app.flags = GlobalFlags();
  app.before = [](cli::Context& c) -> base::Result<> {
    base::log::SetLevel(base::log::Level::kError);
    if (c.GlobalBool("debug")) {
      // Read later by RunApp. Nothing here turns it off again, so it holds for the rest of the
      // process.
      Debug() = true;
      base::log::SetLevel(base::log::Level::kDebug);
    }
    return base::Ok();
  };
  app.after = [](cli::Context&) -> base::Result<> {
    shutdownStores();
    return base::Ok();
  };
  app.exit = [](int status) {
    // std::exit does not unwind the stack, so the stores are shut down before it.
    shutdownStores();
    std::exit(status);
  };
  return app;
}

int RunApp(const cli::App& app, const std::vector<std::string>& argv) {
  base::io::FdWriter out(STDOUT_FILENO);
  auto r = cli::Run(app, argv, out);
  if (r.ok()) return 0;
  std::string message = r.error().Message();
  // An error raised before the before hook has run is printed plain, even with the debug option
  // given, as the switch is still off.
  if (DebugSwitch()) {
    base::log::Errorf("{}", message);
  } else {
    message += '\n';
    base::io::FdWriter err(STDERR_FILENO);
    (void)err.Write(message);
  }
  if (app.exit) app.exit(1);
  // Reached when the record has no exit function, or one that returns.
  return 1;
}

}  // namespace cmd::molvar
