/*
 * Implements the pod subcommands run, stop, remove, status and list. podCommand() builds the table
 * of commands, whose actions read the flags, get a client through WithClient and hand it to one of
 * the functions outside the anonymous namespace. Those fill in a protobuf request, make one gRPC
 * call and append text to the caller's string. The string goes to PrintOut after the call has
 * succeeded, so a refused request prints no partial output.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "cmd/ostrelctl/commands.h"
#include "cmd/ostrelctl/config.h"
#include "cmd/ostrelctl/connection.h"

namespace cmd::ostrelctl {
namespace {

using runtime::RuntimeService;

// The lines of a pod sandbox that the status and list blocks share, up to
// and including "Created:".
void AppendHead(std::string& out, const std::string& id, const runtime::PodSandboxMetadata* md,
                int state, int64_t created) {
  // md is null when the message carries no metadata, and the attempt is then left out too. With
  // metadata, empty strings are skipped but an attempt of 0 is printed.
  out += fmt::format("ID: {}\n", id);
  if (md != nullptr) {
    if (!md->name().empty()) out += fmt::format("Name: {}\n", md->name());
    if (!md->uid().empty()) out += fmt::format("UID: {}\n", md->uid());
    if (!md->namespace_().empty()) out += fmt::format("Namespace: {}\n", md->namespace_());
    out += fmt::format("Attempt: {}\n", md->attempt());
  }
  // Protobuf's generated _Name function returns an empty string for a number outside the enum, so
  // EnumName is given the raw number as well.
  out += fmt::format("Status: {}\n", EnumName(runtime::PodSandboxState_Name(state), state));
  out += fmt::format("Created: {}\n", FormatTime(created));
}

base::Result<> RunAction(const cli::Context& ctx) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    createOptions opts{.configPath = ctx.String("config"), .name = ctx.String("name")};
    opts.labels = TRY(ParseLabels(ctx.StringSlice("label")));
    std::string out;
    TRY_WRAP(RunPodSandbox(client, opts, &out), "Creating the pod sandbox failed");
    return PrintOut(out);
  });
}

// stop, remove and status: one ID, one call.
template <auto Request>
base::Result<> IdAction(const cli::Context& ctx, const char* message) {
  // Request is fixed at compile time and must accept a client, an ID and an output string, as
  // StopPodSandbox does. An empty ID is not checked here because the three functions used this way
  // refuse it themselves.
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    std::string out;
    TRY_WRAP(Request(client, ctx.String("id"), &out), "{}", message);
    return PrintOut(out);
  });
}

base::Result<> ListAction(const cli::Context& ctx) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    listOptions opts{
        .id = ctx.String("id"), .state = ctx.String("state"), .quiet = ctx.Bool("quiet")};
    opts.labels = TRY(ParseLabels(ctx.StringSlice("label")));
    std::string out;
    TRY_WRAP(ListPodSandboxes(client, opts, &out), "listing pod sandboxes failed");
    return PrintOut(out);
  });
}

}  // namespace

// Lays the name and labels of the command line over the loaded config, sends the result and
// appends the ID found in the response. The overrides touch the copy in memory, not the file.
base::Result<> RunPodSandbox(RuntimeClient& client, const createOptions& opts, std::string* out) {
  runtime::PodSandboxConfig config = TRY(loadPodSandboxConfig(opts.configPath));
  if (!opts.name.empty()) {
    // mutable_metadata() would create the missing message, and the request would then carry
    // metadata with a name and nothing else in it.
    if (!config.has_metadata()) {
      return base::Error::New("cannot set the name: the pod sandbox config has no metadata");
    }
    config.mutable_metadata()->set_name(opts.name);
  }
  // Assigning through operator[] lets the command line win over the file: with app=web in the
  // config and app=db given as a label, app=db is sent.
  for (const auto& [k, v] : opts.labels) (*config.mutable_labels())[k] = v;

  runtime::RunPodSandboxRequest req;
  *req.mutable_config() = std::move(config);
  runtime::RunPodSandboxResponse r;
  // gRPC allows a ClientContext to serve a single call, so each request gets a new one.
  grpc::ClientContext call;
  TRY(Check(client.RunPodSandbox(&call, req, &r)));
  *out += r.pod_sandbox_id() + "\n";
  return base::Ok();
}

base::Result<> StopPodSandbox(RuntimeClient& client, const std::string& id, std::string* out) {
  // Refused locally, before a request is built. On success the output repeats this same ID, as the
  // response is not read.
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::StopPodSandboxRequest req;
  req.set_pod_sandbox_id(id);
  runtime::StopPodSandboxResponse r;
  grpc::ClientContext call;
  TRY(Check(client.StopPodSandbox(&call, req, &r)));
  *out += id + "\n";
  return base::Ok();
}

base::Result<> RemovePodSandbox(RuntimeClient& client, const std::string& id, std::string* out) {
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::RemovePodSandboxRequest req;
  req.set_pod_sandbox_id(id);
  runtime::RemovePodSandboxResponse r;
  grpc::ClientContext call;
  TRY(Check(client.RemovePodSandbox(&call, req, &r)));
  *out += id + "\n";
  return base::Ok();
}

base::Result<> PodSandboxStatus(RuntimeClient& client, const std::string& id, std::string* out) {
  if (id.empty()) return base::Error::From(ErrEmptyID);
  runtime::PodSandboxStatusRequest req;
  req.set_pod_sandbox_id(id);
  runtime::PodSandboxStatusResponse r;
  grpc::ClientContext call;
  TRY(Check(client.PodSandboxStatus(&call, req, &r)));
  const runtime::PodSandboxStatus& s = r.status();
  // has_metadata() has to be asked first: metadata() on an unset field returns a default instance,
  // which would print as "Attempt: 0" instead of being left out.
  AppendHead(*out, s.id(), s.has_metadata() ? &s.metadata() : nullptr, s.state(), s.created_at());
  if (s.has_network()) *out += fmt::format("IP Address: {}\n", s.network().ip());
  AppendKeyValues(*out, "Labels:", s.labels());
  AppendKeyValues(*out, "Annotations:", s.annotations());
  return base::Ok();
}

base::Result<> ListPodSandboxes(RuntimeClient& client, const listOptions& opts, std::string* out) {
  runtime::ListPodSandboxRequest req;
  runtime::PodSandboxFilter* filter = req.mutable_filter();
  if (!opts.id.empty()) filter->set_id(opts.id);
  if (!opts.state.empty()) {
    // The match is exact, so "Ready" takes the fatal branch. mutable_state() is called just for
    // the two accepted words because the call itself makes the state condition present in the
    // filter.
    if (opts.state == "ready") {
      filter->mutable_state()->set_state(runtime::SANDBOX_READY);
    } else if (opts.state == "notready") {
      filter->mutable_state()->set_state(runtime::SANDBOX_NOTREADY);
    } else {
      base::log::PlainFatal("--state should be ready or notready");
    }
  }
  for (const auto& [k, v] : opts.labels) (*filter->mutable_label_selector())[k] = v;

  runtime::ListPodSandboxResponse r;
  grpc::ClientContext call;
  TRY(Check(client.ListPodSandbox(&call, req, &r)));
  for (const runtime::PodSandbox& p : r.items()) {
    // Quiet output is one ID per line, while each full block ends with a blank line. A list
    // without items appends nothing and still succeeds.
    if (opts.quiet) {
      *out += p.id() + "\n";
      continue;
    }
    AppendHead(*out, p.id(), p.has_metadata() ? &p.metadata() : nullptr, p.state(), p.created_at());
    AppendKeyValues(*out, "Labels:", p.labels());
    AppendKeyValues(*out, "Annotations:", p.annotations());
    *out += "\n";
  }
  return base::Ok();
}

// The flag names in this table must agree with the strings the actions pass to ctx.String,
// ctx.StringSlice and ctx.Bool; no shared constant ties them together.
cli::Command podCommand() {
  using cli::FlagKind;
  auto id_flag = [](const char* usage) {
    return cli::Flag{.name = "id", .kind = FlagKind::kString, .usage = usage};
  };
  return cli::Command{
      .name = "pod",
      .subcommands = {
          {.name = "run",
           .usage = "run a pod",
           .flags = {{.name = "config", .usage = "the path of a pod sandbox config file"},
                     {.name = "name", .usage = "the name of the pod sandbox"},
                     {.name = "label",
                      .kind = FlagKind::kStringSlice,
                      .usage = "add key=value labels to the container"}},
           .action = RunAction},
          {.name = "stop",
           .usage = "stop a pod sandbox",
           .flags = {id_flag("id of the pod sandbox")},
           .action =
               [](cli::Context& ctx) {
                 return IdAction<StopPodSandbox>(ctx, "stopping the pod sandbox failed");
               }},
          {.name = "remove",
           .usage = "remove a pod sandbox",
           .flags = {id_flag("id of the pod sandbox")},
           .action =
               [](cli::Context& ctx) {
                 return IdAction<RemovePodSandbox>(ctx, "removing the pod sandbox failed");
               }},
          {.name = "status",
           .usage = "return the status of a pod",
           .flags = {id_flag("id of the pod")},
           .action =
               [](cli::Context& ctx) {
                 return IdAction<PodSandboxStatus>(ctx, "getting the pod sandbox status failed");
               }},
          {.name = "list",
           .usage = "list pod sandboxes",
           .flags = {id_flag("filter by pod sandbox id"),
                     {.name = "state", .usage = "filter by pod sandbox state"},
                     {.name = "label",
                      .kind = FlagKind::kStringSlice,
                      .usage = "filter by key=value label"},
                     {.name = "quiet", .kind = FlagKind::kBool, .usage = "list only pod IDs"}},
           .action = ListAction},
      }};
}

}  // namespace cmd::ostrelctl
