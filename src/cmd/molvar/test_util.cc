#include "cmd/molvar/test_util.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/unicode.h"

namespace cmd::molvar::testing {

Ran Molvar(RunSpec spec) {
  spec.args.insert(spec.args.begin(), "molvar");
  base::ProcessOptions opts{.path = spec.binary, .args = std::move(spec.args),
                            .env = std::move(spec.env)};
  if (spec.input.empty() && spec.in_fd >= 0) opts.in = base::Stdio::FromFd(spec.in_fd);
  auto r = base::Run(std::move(opts), spec.input);
  if (r.ok()) return {r->out, r->err, 0};
  const auto* exit = r.error().As<base::ExitError>();
  if (exit == nullptr) return {"", r.error().Message(), -1};
  return {exit->stdout_text, exit->stderr_text, exit->exit_code};
}

std::string Tool(std::vector<std::string> args, std::string_view input) {
  std::string path = args[0];
  auto r = base::Run({.path = path, .args = std::move(args)}, input);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? r->out : "";
}

std::string TabTable(const std::vector<std::vector<std::string>>& lines) {
  std::vector<size_t> widths;
  for (const auto& line : lines) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], base::RuneCount(line[i]) + 3);
    }
  }
  std::string out;
  for (const auto& line : lines) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      out += line[i];
      out.append(widths[i] - base::RuneCount(line[i]), ' ');
    }
    if (!line.empty()) out += line.back();
    out += '\n';
  }
  return out;
}

}  // namespace cmd::molvar::testing
