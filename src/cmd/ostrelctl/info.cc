/*
 * Asks the daemon named by the global --connect option for its information record and prints it as
 * JSON, indented by four spaces and ended with a newline.
 */
#include "base/json_writer.h"
#include "client/client.h"
#include "cmd/ostrelctl/commands.h"

namespace cmd::ostrelctl {
namespace {

base::Result<> InfoAction(const cli::Context& ctx) {
  auto c = TRY(client::New(ctx.Global().String("connect")));
  types::OstrelInfo info = TRY(c->DaemonInfo());
  base::JsonWriter w = base::JsonWriter::Indented("", "    ");
  w.Value(info);
  return PrintOut(TRY(w.Finish()) + "\n");
}

}  // namespace

cli::Command infoCommand() {
  return cli::Command{.name = "info", .usage = "get ostrel daemon info", .action = InfoAction};
}

}  // namespace cmd::ostrelctl
