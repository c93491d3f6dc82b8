// The commands that act on single containers through the container
// server: logs, rename, rm and stop.

#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/time.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "libmolvar/container_server.h"

namespace cmd::molvar {
namespace {

// The server of one command, shut down when it goes.
struct Server {
  std::unique_ptr<libmolvar::ContainerServer> server;
  // The pointer is null when the configuration or the construction failed, and then nothing is
  // shut down. A destructor can't return an error, so Shutdown's is dropped.
  ~Server() {
    if (server) (void)server->Shutdown();
  }
  // There is no null check: use it only once OpenServer has stored a server.
  libmolvar::ContainerServer* operator->() { return server.get(); }
};

// The error prefixes that differ between commands. A caller overrides one by name and keeps the
// other: logs replaces `server`, rename replaces `config`.
struct RoadTexts {
  const char* config = "could not get config";
  const char* server = "could not get container server";
};

// Configuration, server and its update, as every command here starts.
base::Result<> OpenServer(const cli::Context& c, Server& s, RoadTexts texts = {}) {
  libmolvar::Config config = TRY_WRAP(getConfig(c), "{}", texts.config);
  // Stored in the caller's object before the update, so a server whose update fails is still shut
  // down when the caller returns.
  s.server = TRY_WRAP(libmolvar::New(config), "{}", texts.server);
  TRY_WRAP(s->Update(), "could not update list of containers");
  return {};
}

// Writes straight to the descriptor without a stdio buffer, so a closed reader shows up as an
// error of this very call.
base::Result<> Print(std::string_view text) { return base::WriteAll(STDOUT_FILENO, text); }

// The printer's side of the queue: every text and a line feed, until the
// queue is closed.
void printLogs(libmolvar::LogQueue& queue) {
  while (auto text = queue.Receive()) {
    if (!Print(*text + "\n").ok()) {
      // Nobody reads any more: the reader stops at its next send.
      queue.Close();
      return;
    }
  }
}

// An RFC 3339 time with a numeric zone offset, never "Z".
base::Result<base::Time> ParseSince(const std::string& text) {
  // The empty check comes first because back() needs at least one character.
  // "2020-01-02T03:04:05Z" is refused here, while the same time with "+00:00" goes on to the
  // parser.
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    return base::Error::Format("parsing time {}: the zone must be a numeric offset",
                               base::Quote(text));
  }
  return base::Time::ParseRFC3339(text);
}

// Two threads share the queue: one fetches the log texts, while the command's own thread prints
// them. With `follow` the output thus appears as it arrives.
base::Result<> logsCmd(cli::Context& c) {
  // Checked before the server is opened, so a wrong call touches no store.
  if (c.Args().size() != 1) {
    return base::Error::New("'molvar logs' requires exactly one container name/ID");
  }
  libmolvar::LogOptions options;
  options.Details = c.Bool("details");
  options.Follow = c.Bool("follow");
  // Without the option SinceTime keeps its initial value; an option given as empty text still goes
  // to the parser.
  if (c.IsSet("since")) {
    std::string since = c.String("since");
    options.SinceTime =
        TRY_WRAP(ParseSince(since), "could not parse time: {}", base::Quote(since));
  }
  options.Tail = c.Uint("tail");
  Server s;
  TRY(OpenServer(c, s, {.server = "could not create container server"}));

  libmolvar::LogQueue queue;
  base::Result<> result;
  // The name is copied, the rest is captured by reference. Those locals must outlive the thread,
  // which the join below ensures.
  std::thread reader(
      [&, name = c.Args()[0]] { result = s->GetLogs(name, queue, options); });
  // Returns when the queue is closed or a write fails. GetLogs therefore has to close the queue on
  // every path, its errors included, or this call would wait for ever.
  printLogs(queue);
  // Must come before `result` is read, since the thread writes it without a lock, and before the
  // server goes. Destroying a thread that was not joined would end the process.
  reader.join();
  return result;
}

base::Result<> renameCmd(cli::Context& c) {
  if (c.Args().size() != 2) {
    return base::Error::New("Rename requires a src container name/ID and a dest container name");
  }
  Server s;
  TRY(OpenServer(c, s, {.config = "Could not get config"}));
  // Arguments are the present name or ID, then the new name. Success prints nothing.
  TRY_WRAP(s->ContainerRename(c.Args()[0], c.Args()[1]), "could not rename container");
  return {};
}

base::Result<> rmCmd(cli::Context& c) {
  if (c.Args().empty()) return base::Error::New("specify one or more containers to remove");
  Server s;
  TRY(OpenServer(c, s));
  bool force = c.Bool("force");
  // One failure does not stop the loop: the remaining containers are still removed, and the
  // command fails at the end.
  std::optional<base::Error> pending;
  for (const auto& name : c.Args()) {
    auto id = s->Remove(name, force);
    if (id.ok()) {
      // Each ID is printed as soon as its container is gone. A failed write ends the command at
      // once, before the remaining names.
      TRY(Print(*id + "\n"));
    } else if (!pending) {
      // The first error is kept as it is; each later one is wrapped around it, so a single
      // returned error carries them all.
      pending = id.error();
    } else {
      pending = pending->Wrapf("{}.  Stop the container before attempting removal or use -f\n",
                               id.error().Message());
    }
  }
  if (pending) return *pending;
  return {};
}

base::Result<> stopCmd(cli::Context& c) {
  int64_t timeout = c.Int("timeout");
  if (c.Args().empty()) {
    return base::Error::New("you must provide at least one container name or id");
  }
  Server s;
  TRY(OpenServer(c, s));
  std::optional<base::Error> pending;
  for (const auto& name : c.Args()) {
    auto id = s->ContainerStop(name, timeout);
    if (id.ok()) {
      TRY(Print(*id + "\n"));
      continue;
    }
    // Holds one error at a time, unlike rm: the earlier one goes to standard error when the next
    // arrives. If a and b both fail, a's message is printed here and b's is returned for the
    // caller to report.
    if (pending) (void)base::WriteAll(STDERR_FILENO, pending->Message() + "\n");
    pending = id.error().Wrapf("failed to stop container {}", name);
  }
  if (pending) return *pending;
  return {};
}

}  // namespace

// The flag names and kinds must match the getters in logsCmd: `tail` is read with Uint, `details`
// and `follow` with Bool.
cli::Command LogsCommand() {
  using cli::FlagKind;
  return {
      .name = "logs",
      .usage = "Fetch the logs of a container",
      .args_usage = "CONTAINER",
      .description =
          "The molvar logs command batch-retrieves whatever logs are present for a container at "
          "the time of execution.  This does not guarantee executionorder when combined with "
          "molvar run (i.e. your run may not have generated any logs at the time you execute "
          "molvar logs",
      .flags =
          {
              {.name = "details",
               .kind = FlagKind::kBool,
               .usage = "Show extra details provided to the logs",
               .hidden = true},
              {.name = "follow",
               .aliases = {"f"},
               .kind = FlagKind::kBool,
               .usage = "Follow log output.  The default is false"},
              {.name = "since", .usage = "Show logs since TIMESTAMP"},
              {.name = "tail",
               .kind = FlagKind::kUint,
               .usage = "Output the specified number of LINES at the end of the logs.  Defaults "
                        "to 0, which prints all lines",
               .value = "0"},
          },
      .action = logsCmd,
  };
}

// Takes no flags; renameCmd itself enforces the two arguments.
cli::Command RenameCommand() {
  return {
      .name = "rename",
      .usage = "rename a container",
      .args_usage = "CONTAINER NEW-NAME",
      .description =
          "Rename a container.  Container may be created, running, paused, or stopped",
      .action = renameCmd,
  };
}

// `force` is handed to the server for every name on the command line.
cli::Command RmCommand() {
  return {
      .name = "rm",
      .usage =
          "molvar rm will remove one or more containers from the host.  The container name or ID "
          "can be used.\n\t\t\t\t\t\t\tThis does not remove images.  Running containers will not "
          "be removed without the -f option.",
      .description = "Remove one or more containers",
      .flags = {{.name = "force",
                 .aliases = {"f"},
                 .kind = cli::FlagKind::kBool,
                 .usage = "Force removal of a running container.  The default is false"}},
      .action = rmCmd,
  };
}

// The default is given as text and parsed by kind, so stopCmd reads 10 from Int when the option is
// absent.
cli::Command StopCommand() {
  return {
      .name = "stop",
      .usage = "Stop one or more containers",
      .args_usage = "CONTAINER-NAME [CONTAINER-NAME ...]",
      .description =
          "\n   molvar stop\n\n"
          "   Stops one or more running containers.  The container name or ID can be used.\n"
          "   A timeout to forcibly stop the container can also be set but defaults to 10\n"
          "   seconds otherwise.\n",
      .flags = {{.name = "timeout",
                 .aliases = {"t"},
                 .kind = cli::FlagKind::kInt,
                 .usage = "Seconds to wait for stop before killing the container",
                 .value = "10"}},
      .action = stopCmd,
  };
}

}  // namespace cmd::molvar
