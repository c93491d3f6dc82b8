/*
 * Builds the version text from the stamps and the compiler's own version string, and writes it in
 * one piece. Empty commit and build time stamps leave their lines out.
 */
#include "cmd/molvar/version.h"

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/time.h"
#include "cmd/molvar/commands.h"

namespace cmd::molvar {
namespace {

// "Mon Jan _2 15:04:05 2006" in the local zone.
std::string ANSIC(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::Time t = base::Time::Unix(unix_seconds).Local();
  base::Time::Civil c = t.ToCivil();
  // 1970-01-01 was a Thursday.
  int64_t local = t.UnixSeconds() + t.offset();
  // Division rounds toward zero, so times before 1970 are shifted to round down: -1 gives day -1,
  // not 0.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  // Day 0 gives 11 % 7 = 4, "Thu"; day -1 gives 10 % 7 = 3, "Wed". Adding 11 keeps the index from
  // going negative.
  int weekday = static_cast<int>(((days % 7) + 11) % 7);
  return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", kDays[weekday], kMonths[c.month - 1],
                     c.day, c.hour, c.minute, c.second, c.year);
}

}  // namespace

base::Result<> PrintVersion(base::io::Writer& out, const BuildStamps& stamps) {
  std::string text = "Version:       " + stamps.version + "\n";
  text += "Compiler:      " __VERSION__ "\n";
  if (!stamps.git_commit.empty()) text += "Git Commit:    " + stamps.git_commit + "\n";
  if (!stamps.build_time.empty()) {
    auto seconds = base::ParseInt(stamps.build_time, 10);
    if (!seconds.ok()) {
      // The lines gathered so far are still written before the error is returned.
      TRY(out.Write(text));
      return seconds.error();
    }
    text += "Built:         " + ANSIC(*seconds) + "\n";
  }
  text += fmt::format("OS/Arch:       {}/{}\n", kBuildOS, kBuildArch);
  TRY(out.Write(text));
  return base::Ok();
}

base::Result<> versionCmd(cli::Context&) {
  base::io::FdWriter out(STDOUT_FILENO);
  return PrintVersion(out, Stamps());
}

cli::Command VersionCommand() {
  return {
      .name = "version", .usage = "Display the MOLVAR Version Information", .action = versionCmd};
}

}  // namespace cmd::molvar
