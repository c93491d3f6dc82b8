/*
 * Builds the `container` command tree of ostrelctl and carries out its subcommands. An action
 * reads its flags, gets a client through WithClient and hands over to a function such as
 * CreateContainer, which fills one request, makes one call and appends its text to a string the
 * caller owns. The action prints that string after success, so a failed call prints no partial
 * result. Two paths differ: inspect goes through client::New instead of the RuntimeService stub,
 * and exec, unless asked for the URL alone, goes on to stream the command's input and output.
 */
#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "client/client.h"
#include "cmd/ostrelctl/commands.h"
#include "cmd/ostrelctl/config.h"
#include "cmd/ostrelctl/connection.h"
#include "cmd/ostrelctl/remotecommand.h"

namespace cmd::ostrelctl {
namespace {

using runtime::RuntimeService;

// Shared by ExecSyncAction and ExecAction, so that a failure of either begins with the same words.
constexpr char kExecFailed[] = "execing command in container failed";

// The name line is dropped when the name is empty, but the attempt is printed even when zero, so
// an empty metadata message still yields "Attempt: 0". Callers check has_metadata() first.
void AppendMetadata(std::string& out, const runtime::ContainerMetadata& md) {
  if (!md.name().empty()) out += fmt::format("Name: {}\n", md.name());
  out += fmt::format("Attempt: {}\n", md.attempt());
}

// Takes a plain int because the daemon may send a number the enum does not know.
// ContainerState_Name gives an empty string for such a number, so the number goes along to
// EnumName.
std::string StateName(int state) { return EnumName(runtime::ContainerState_Name(state), state); }

base::Result<> CreateAction(const cli::Context& ctx) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    // Tests whether the option was given, not whether it has a value: `--pod ""` passes here and
    // goes on to read the config file.
    if (!ctx.IsSet("pod")) {
      return base::Error::New(
          "Please specify the id of the pod sandbox to which the container belongs via the "
          "--pod option");
    }
    createOptions opts{
        .configPath = ctx.String("config"), .name = ctx.String("name"), .podID = ctx.String("pod")};
    // A plain TRY, so a malformed label is reported in ParseLabels' own words, without the
    // "Creating container failed" prefix.
    opts.labels = TRY(ParseLabels(ctx.StringSlice("label")));
    std::string out;
    TRY_WRAP(CreateContainer(client, opts, &out), "Creating container failed");
    return PrintOut(out);
  });
}

// The request function is a template argument, so start, remove and status share this body. It
// must take exactly a client, an ID and an output string; StopContainer has a time-out as well and
// needs its own action.
template <auto Request>
base::Result<> IdAction(const cli::Context& ctx, const char* message) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    std::string out;
    // The message goes in as an argument of "{}", so braces in it would not be read as format
    // fields.
    TRY_WRAP(Request(client, ctx.String("id"), &out), "{}", message);
    return PrintOut(out);
  });
}

base::Result<> StopAction(const cli::Context& ctx) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    std::string out;
    // This is the option of `stop` itself, with a default of 10, and not the global option of the
    // same name that limits connecting.
    TRY_WRAP(StopContainer(client, ctx.String("id"), ctx.Int64("timeout"), &out),
             "Stopping the container failed");
    return PrintOut(out);
  });
}

base::Result<> ListAction(const cli::Context& ctx) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    // Options that were not given arrive as empty strings, which ListContainers takes as "do not
    // filter on this".
    listOptions opts{.id = ctx.String("id"),
                     .podID = ctx.String("pod"),
                     .state = ctx.String("state"),
                     .quiet = ctx.Bool("quiet")};
    opts.labels = TRY(ParseLabels(ctx.StringSlice("label")));
    std::string out;
    TRY_WRAP(ListContainers(client, opts, &out), "listing containers failed");
    return PrintOut(out);
  });
}

base::Result<> ExecSyncAction(const cli::Context& ctx) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    std::string out;
    // Args() holds the command and its own arguments, one element for each word, so no shell
    // quoting is applied or undone here.
    TRY_WRAP(ExecSync(client, ctx.String("id"), ctx.Args(), ctx.Int64("timeout"), &out), "{}",
             kExecFailed);
    return PrintOut(out);
  });
}

base::Result<> ExecAction(const cli::Context& ctx) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    std::string out;
    // Without --url, Exec leaves `out` empty: the command's output has already been streamed by
    // the time PrintOut runs.
    TRY_WRAP(Exec(client, ctx.String("id"), ctx.Bool("tty"), ctx.Bool("stdin"), ctx.Bool("url"),
                  ctx.Args(), &out),
             "{}", kExecFailed);
    return PrintOut(out);
  });
}

base::Result<> InspectAction(const cli::Context& ctx) {
  std::string id = ctx.String("id");
  // Checked before a client is made. Nothing wraps the errors of this action, so the user sees "ID
  // cannot be empty" with no prefix.
  if (id.empty()) return base::Error::From(ErrEmptyID);
  auto c = TRY(client::New(ctx.Global().String("connect")));
  types::ContainerInfo info = TRY(c->ContainerInfo(id));
  base::JsonWriter w = base::JsonWriter::Indented("", "    ");
  w.Value(info);
  // The writer's text has no line end of its own, so one is added. If Finish fails, nothing is
  // printed.
  return PrintOut(TRY(w.Finish()) + "\n");
}

}  // namespace

// Loads the config file, lays the name and labels from the options over it, and sends the result.
// Trouble with the file or the name returns before a call is made; success appends the new
// container's ID and a newline.
base::Result<> CreateContainer(RuntimeClient& client, const createOptions& opts, std::string* out) {
  runtime::ContainerConfig config = TRY(loadContainerConfig(opts.configPath));
  if (!opts.name.empty()) {
    // mutable_metadata() would quietly create a metadata message holding nothing but the name, so
    // a config without one is refused instead. Without a name option the config goes out as it is.
    if (!config.has_metadata()) {
      return base::Error::New("cannot set the name: the container config has no metadata");
    }
    config.mutable_metadata()->set_name(opts.name);
  }
  // Assignment replaces a label of the same key and keeps the others: a file with a=1 and b=2 and
  // the option a=3 give a=3 and b=2.
  for (const auto& [k, v] : opts.labels) (*config.mutable_labels())[k] = v;

  runtime::CreateContainerRequest req;
  req.set_pod_sandbox_id(opts.podID);
  *req.mutable_config() = std::move(config);
  runtime::CreateContainerResponse r;
  // gRPC allows a ClientContext to serve one call only, so each function here makes its own. No
  // deadline is set on it.
  grpc::ClientContext call;
  TRY(Check(client.CreateContainer(&call, req, &r)));
  *out += r.container_id() + "\n";
  return base::Ok();
}

// The reply carries nothing to show, so the ID that was passed in is echoed once the daemon has
// accepted the request. StopContainer and RemoveContainer do the same.
base::Result<> StartContainer(RuntimeClient& client, const std::string& id, std::string* out) {
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::StartContainerRequest req;
  req.set_container_id(id);
  runtime::StartContainerResponse r;
  grpc::ClientContext call;
  TRY(Check(client.StartContainer(&call, req, &r)));
  *out += id + "\n";
  return base::Ok();
}

base::Result<> StopContainer(RuntimeClient& client, const std::string& id, int64_t timeout,
                             std::string* out) {
  // An empty ID is turned down before the request is built, so the daemon never sees it.
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::StopContainerRequest req;
  req.set_container_id(id);
  // Passed on unchanged, with no range check: zero and negative values are left to the daemon.
  req.set_timeout(timeout);
  runtime::StopContainerResponse r;
  grpc::ClientContext call;
  TRY(Check(client.StopContainer(&call, req, &r)));
  *out += id + "\n";
  return base::Ok();
}

base::Result<> RemoveContainer(RuntimeClient& client, const std::string& id, std::string* out) {
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::RemoveContainerRequest req;
  req.set_container_id(id);
  runtime::RemoveContainerResponse r;
  grpc::ClientContext call;
  TRY(Check(client.RemoveContainer(&call, req, &r)));
  *out += id + "\n";
  return base::Ok();
}

// Prints a fixed block of lines. Labels, annotations and the log path are left out even when the
// daemon sends them.
base::Result<> ContainerStatus(RuntimeClient& client, const std::string& id, std::string* out) {
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::ContainerStatusRequest req;
  req.set_container_id(id);
  runtime::ContainerStatusResponse r;
  grpc::ClientContext call;
  TRY(Check(client.ContainerStatus(&call, req, &r)));
  // A reference into `r`, so the response must stay alive until the last line has been appended.
  const runtime::ContainerStatus& s = r.status();
  *out += fmt::format("ID: {}\n", s.id());
  // Metadata and image are messages and can be absent, in which case their lines are skipped. The
  // scalar fields are printed regardless, so a container that has not started shows the epoch,
  // 1970-01-01, as its start time.
  if (s.has_metadata()) AppendMetadata(*out, s.metadata());
  *out += fmt::format("Status: {}\n", StateName(s.state()));
  *out += fmt::format("Created: {}\n", FormatTime(s.created_at()));
  *out += fmt::format("Started: {}\n", FormatTime(s.started_at()));
  *out += fmt::format("Finished: {}\n", FormatTime(s.finished_at()));
  *out += fmt::format("Exit Code: {}\n", s.exit_code());
  *out += fmt::format("Reason: {}\n", s.reason());
  if (s.has_image()) *out += fmt::format("Image: {}\n", s.image().image());
  return base::Ok();
}

base::Result<> ListContainers(RuntimeClient& client, const listOptions& opts, std::string* out) {
  runtime::ListContainersRequest req;
  // Asking for the mutable filter makes it present in the request even if no option fills it.
  runtime::ContainerFilter* filter = req.mutable_filter();
  if (!opts.id.empty()) filter->set_id(opts.id);
  if (!opts.podID.empty()) filter->set_pod_sandbox_id(opts.podID);
  // The state sits in a wrapper message. Setting it through mutable_state() marks the wrapper as
  // present, which tells "created", the enum's zero value, from no state filter at all.
  if (!opts.state.empty()) {
    if (opts.state == "created") {
      filter->mutable_state()->set_state(runtime::CONTAINER_CREATED);
    } else if (opts.state == "running") {
      filter->mutable_state()->set_state(runtime::CONTAINER_RUNNING);
    } else if (opts.state == "stopped") {
      // The option's word is "stopped" while the enum says exited; "exited" itself is not
      // accepted.
      filter->mutable_state()->set_state(runtime::CONTAINER_EXITED);
    } else {
      // Ends the program here, before a request is sent, so the line lacks the "listing containers
      // failed" prefix that ListAction adds to returned errors.
      base::log::PlainFatal("--state should be one of created, running or stopped");
    }
  }
  for (const auto& [k, v] : opts.labels) (*filter->mutable_label_selector())[k] = v;

  runtime::ListContainersResponse r;
  grpc::ClientContext call;
  TRY(Check(client.ListContainers(&call, req, &r)));
  for (const runtime::Container& c : r.containers()) {
    // Quiet output is one ID per line with no blank lines between, which suits scripts. The full
    // form ends each block with a blank line.
    if (opts.quiet) {
      *out += c.id() + "\n";
      continue;
    }
    *out += fmt::format("ID: {}\n", c.id());
    *out += fmt::format("Pod: {}\n", c.pod_sandbox_id());
    if (c.has_metadata()) AppendMetadata(*out, c.metadata());
    *out += fmt::format("Status: {}\n", StateName(c.state()));
    if (c.has_image()) *out += fmt::format("Image: {}\n", c.image().image());
    *out += fmt::format("Created: {}\n", FormatTime(c.created_at()));
    AppendKeyValues(*out, "Labels:", c.labels());
    AppendKeyValues(*out, "Annotations:", c.annotations());
    *out += "\n";
  }
  return base::Ok();
}

// The command's own failure is not an error here: a non-zero exit code is printed in the last line
// and the function still returns Ok. Only a failed call gives an error.
base::Result<> ExecSync(RuntimeClient& client, const std::string& id,
                        const std::vector<std::string>& cmd, int64_t timeout, std::string* out) {
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::ExecSyncRequest req;
  req.set_container_id(id);
  for (const std::string& a : cmd) req.add_cmd(a);
  req.set_timeout(timeout);
  runtime::ExecSyncResponse r;
  grpc::ClientContext call;
  // Both streams come back whole in one reply. A newline is added after each even if it already
  // ends in one, so "hello\n" is followed by an empty line.
  TRY(Check(client.ExecSync(&call, req, &r)));
  *out += "Stdout:\n" + r.stdout() + "\n";
  *out += "Stderr:\n" + r.stderr() + "\n";
  *out += fmt::format("Exit code: {}\n", r.exit_code());
  return base::Ok();
}

// Works in two steps: the daemon is asked for a streaming URL, then, unless `url_only` is set, the
// program connects to that URL and runs the session there.
base::Result<> Exec(RuntimeClient& client, const std::string& id, bool tty, bool stdin,
                    bool url_only, const std::vector<std::string>& cmd, std::string* out) {
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::ExecRequest req;
  req.set_container_id(id);
  for (const std::string& a : cmd) req.add_cmd(a);
  // The same tty and stdin values go to the daemon and, below, to Stream, so that both ends agree
  // on which streams to open.
  req.set_tty(tty);
  req.set_stdin(stdin);
  runtime::ExecResponse r;
  grpc::ClientContext call;
  TRY(Check(client.Exec(&call, req, &r)));
  if (url_only) {
    *out += "URL:\n" + r.url() + "\n";
    return base::Ok();
  }
  // Returns when the session is over. A non-zero exit of the remote command comes back from Stream
  // as an error, unlike in ExecSync.
  return remotecommand::Stream(r.url(), remotecommand::StreamOptions{.stdin = stdin, .tty = tty});
}

cli::Command containerCommand() {
  using cli::FlagKind;
  // `list` passes its own usage text because there the ID is a filter; the other commands take the
  // default.
  auto id_flag = [](const char* usage = "id of the container") {
    return cli::Flag{.name = "id", .usage = usage};
  };
  // The two exec commands set stop_at_first_arg, so options after the first plain word belong to
  // the remote command: in `execsync --id c1 sh -c ls`, the `-c` goes to sh.
  return cli::Command{
      .name = "container",
      .aliases = {"ctr"},
      .subcommands = {
          {.name = "create",
           .usage = "create a container",
           .flags = {{.name = "pod",
                      .usage = "the id of the pod sandbox to which the container belongs"},
                     {.name = "config",
                      .usage = "the path of a container config file",
                      .default_value = "config.json"},
                     {.name = "name", .usage = "the name of the container"},
                     {.name = "label",
                      .kind = FlagKind::kStringSlice,
                      .usage = "add key=value labels to the container"}},
           .action = CreateAction},
          {.name = "inspect",
           .usage = "get container info from ostrel daemon",
           .flags = {id_flag()},
           .action = InspectAction},
          {.name = "start",
           .usage = "start a container",
           .flags = {id_flag()},
           .action =
               [](cli::Context& ctx) {
                 // An action receives just the context, so the lambda adds the message that
                 // IdAction needs.
                 return IdAction<StartContainer>(ctx, "Starting the container failed");
               }},
          {.name = "stop",
           .usage = "stop a container",
           .flags = {id_flag(),
                     {.name = "timeout",
                      .kind = FlagKind::kInt64,
                      .usage = "seconds to wait to kill the container after a graceful stop is "
                               "requested",
                      .default_value = "10"}},
           .action = StopAction},
          {.name = "remove",
           .usage = "remove a container",
           .flags = {id_flag()},
           .action =
               [](cli::Context& ctx) {
                 return IdAction<RemoveContainer>(ctx, "Removing the container failed");
               }},
          {.name = "status",
           .usage = "get the status of a container",
           .flags = {id_flag()},
           .action =
               [](cli::Context& ctx) {
                 return IdAction<ContainerStatus>(ctx,
                                                  "Getting the status of the container failed");
               }},
          {.name = "list",
           .usage = "list containers",
           .flags = {{.name = "quiet", .kind = FlagKind::kBool, .usage = "list only container IDs"},
                     id_flag("filter by container id"),
                     {.name = "pod", .usage = "filter by container pod id"},
                     {.name = "state", .usage = "filter by container state"},
                     {.name = "label",
                      .kind = FlagKind::kStringSlice,
                      .usage = "filter by key=value label"}},
           .action = ListAction},
          {.name = "execsync",
           .usage = "exec a command synchronously in a container",
           .flags =
               {id_flag(),
                {.name = "timeout", .kind = FlagKind::kInt64, .usage = "timeout for the command"}},
           .stop_at_first_arg = true,
           .action = ExecSyncAction},
          {.name = "exec",
           .usage = "prepare a streaming endpoint to execute a command in the container",
           .flags =
               {id_flag(),
                {.name = "tty", .kind = FlagKind::kBool, .usage = "whether to use tty"},
                {.name = "stdin", .kind = FlagKind::kBool, .usage = "whether to stream to stdin"},
                {.name = "url",
                 .kind = FlagKind::kBool,
                 .usage = "do not exec command, just prepare streaming endpoint"}},
           .stop_at_first_arg = true,
           .action = ExecAction},
      }};
}

}  // namespace cmd::ostrelctl
