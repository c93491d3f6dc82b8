/*
 * Flattens a process run into a status and two texts; an error other than an exit error gives -1
 * and its message.
 */
#include "cmd/ostrelctl/standin/run.h"

namespace cmd::ostrelctl::standin {

Outcome RunToEnd(const base::ProcessOptions& opts, std::string_view input) {
  auto r = base::Run(opts, input);
  if (r.ok()) return {0, r->out, r->err};
  const auto* e = r.error().As<base::ExitError>();
  if (e == nullptr) return {-1, "", r.error().Message()};
  return {e->exit_code, e->stdout_text, e->stderr_text};
}

}  // namespace cmd::ostrelctl::standin
