#pragma once

// The report of `molvar info`: sections "store", "host" and, on request,
// "debug", each a map; a section that fails is {"error": text}.

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/molvar/cli.h"
#include "cmd/molvar/formats/value.h"

namespace cmd::molvar {

// A section producer: its name and its map, or the error that replaces it.
struct InfoSection {
  std::string name;
  base::Result<formats::Value> map;
};

base::Result<> infoCmd(cli::Context& c);
InfoSection storeInfo(const cli::Context& c);
InfoSection hostInfo(const cli::Context& c);
InfoSection debugInfo(const cli::Context& c);
// {"error": the error's text}.
formats::Value infoErr(const base::Error& e);

// The kernel release: the third white-space-separated field of the file
// ("/proc/version"), or its whole text trimmed when it has fewer fields.
base::Result<std::string> readKernelVersion(const std::string& path = "/proc/version");
// The first field of the file ("/proc/uptime"); "invalid uptime" without one.
base::Result<std::string> readUptime(const std::string& path = "/proc/uptime");

struct MemInfo {
  int64_t MemTotal = 0, MemFree = 0, SwapTotal = 0, SwapFree = 0;
};
// The four totals of a "/proc/meminfo" text in bytes: lines "NAME: N kB";
// lines of other units or numbers that do not parse are skipped.
MemInfo ParseMemInfo(std::string_view text);

}  // namespace cmd::molvar
