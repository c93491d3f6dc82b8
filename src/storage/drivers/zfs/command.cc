/*
 * Turns each ZFS operation into a run of a command-line program and parses the text it prints. All
 * operations go through RunCommand, which logs the line, finds the program, runs it and packs a
 * failure into a CommandError that callers can inspect. Operations that make a dataset run a
 * second command to read it back, so they can fail after the dataset already exists. The logger
 * pointer is shared by the whole process.
 */
#include "storage/drivers/zfs/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"

namespace storage::drivers::zfs {

namespace {

// The function-local static is initialised on first use, so callers need no set-up order. The
// atomic covers the pointer alone, not the logger behind it.
std::atomic<Logger*>& CurrentLogger() {
  static std::atomic<Logger*> logger{nullptr};
  return logger;
}

// Anything but a whole decimal number that fits 64 bits yields 0: "-", "" and "10G" all do.
// Callers cannot tell such a value from a real 0.
uint64_t ParseUint(std::string_view v) {
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return n;
}

// Empty fields are kept: "a\t\tb" gives three fields, and an empty line gives one empty field.
std::vector<std::string> SplitTabs(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    // For the last field tab is npos, and npos - start is at least as long as what is left, so
    // substr takes the rest of the line.
    out.emplace_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

// Runs PROGRAM ARGS... and returns its standard output.
base::Result<std::string> RunCommand(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  if (Logger* logger = CurrentLogger().load()) logger->Log(argv);
  // The joined line serves only error texts and CommandError; the program is given argv as
  // separate arguments.
  std::string line = fmt::format("{}", fmt::join(argv, " "));
  // PATH is searched anew for each command, so a change to it applies from the next one on. The
  // fake programs in the tests rely on this.
  auto path = LookPath(program);
  if (!path.ok()) {
    return base::Error::WithDetail(
        CommandError{line, ""},
        fmt::format("{}: {} => ", path.error().Message(), base::Quote(line)));
  }
  auto out = base::Run({.path = *path, .args = argv});
  if (!out.ok()) {
    const auto* exit = out.error().As<base::ExitError>();
    // Standard error is available only from an ExitError; a failure of another kind leaves Stderr
    // empty, and the message ends after the arrow.
    std::string err = exit != nullptr ? exit->stderr_text : "";
    return base::Error::WithDetail(
        CommandError{line, err},
        fmt::format("{}: {} => {}", out.error().Message(), base::Quote(line), err));
  }
  return std::move(out->out);
}

std::vector<std::string> PropertyArgs(
    const std::vector<std::pair<std::string, std::string>>& properties) {
  std::vector<std::string> args;
  for (const auto& [key, value] : properties) {
    args.push_back("-o");
    args.push_back(key + "=" + value);
  }
  return args;
}

}  // namespace

void Logger::Log(const std::vector<std::string>& args) {
  base::log::Debugf("[zfs] {}", fmt::join(args, " "));
}

void SetLogger(Logger* logger) { CurrentLogger().store(logger); }

base::Result<std::string> LookPath(const std::string& name) {
  const char* env = ::getenv("PATH");
  std::stringstream dirs(env != nullptr ? env : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory: for "/bin::/usr/bin" the second candidate
    // is "./NAME". An unset or empty PATH yields no entries at all, so the lookup fails.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::Error::Format("exec: {}: executable file not found in $PATH", base::Quote(name));
}

namespace internal {

base::Result<std::vector<Dataset>> ParseDatasets(const std::string& out) {
  std::vector<Dataset> datasets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f = SplitTabs(line);
    // The fourth column, the source, is never read, so three fields are enough.
    if (f.size() < 3)
      return base::Error::Format("unexpected zfs output line {}", base::Quote(line));
    // Comparing with the last entry is enough because the lines of one dataset are expected to
    // stand together. A name that came back after another one's lines would start a second entry.
    if (datasets.empty() || datasets.back().Name != f[0]) {
      datasets.push_back(Dataset{.Name = f[0]});
    }
    // Taken after the push_back, which may move the elements and would leave an earlier reference
    // dangling.
    Dataset& d = datasets.back();
    const std::string& prop = f[1];
    const std::string& value = f[2];
    // Other properties, such as type, are skipped, and a field whose property is absent keeps its
    // default.
    if (prop == "used") {
      d.Used = ParseUint(value);
    } else if (prop == "available") {
      d.Avail = ParseUint(value);
    } else if (prop == "quota") {
      d.Quota = ParseUint(value);
    } else if (prop == "compression") {
      d.Compression = value;
    }
  }
  return datasets;
}

base::Result<Zpool> ParseZpool(const std::string& out) {
  Zpool pool;
  std::istringstream lines(out);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string name, prop, value;
    // Extraction skips runs of blanks, which suits padded columns; ParseDatasets splits at single
    // tabs instead. On a short line the remaining strings stay empty.
    fields >> name >> prop >> value;
    if (header) {
      header = false;
      // The first non-empty line is dropped only if it starts with NAME, so output without a
      // header parses too.
      if (name == "NAME") continue;
    }
    if (pool.Name.empty()) pool.Name = name;
    if (prop == "health") pool.Health = value;
  }
  if (pool.Name.empty()) return base::Error::Format("no pool in zpool output {}", base::Quote(out));
  return pool;
}

}  // namespace internal

base::Result<std::vector<Dataset>> Filesystems(const std::string& name) {
  std::string out = TRY(RunCommand("zfs", {"get", "-rHp", "-t", "filesystem", "all", name}));
  return internal::ParseDatasets(out);
}

base::Result<Dataset> GetDataset(const std::string& name) {
  std::string out = TRY(RunCommand("zfs", {"get", "-Hp", "all", name}));
  auto datasets = TRY(internal::ParseDatasets(out));
  // A run that succeeds but prints no property lines is an error here, so front() always has an
  // element.
  if (datasets.empty()) return base::Error::Format("zfs listed nothing for {}", base::Quote(name));
  return datasets.front();
}

base::Result<Zpool> GetZpool(const std::string& name) {
  std::string out = TRY(RunCommand("zpool", {"get", "all", "-p", name}));
  return internal::ParseZpool(out);
}

base::Result<> SetProperty(const std::string& name, const std::string& key,
                           const std::string& value) {
  TRY(RunCommand("zfs", {"set", key + "=" + value, name}));
  return base::Ok();
}

base::Result<Dataset> CreateFilesystem(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties) {
  std::vector<std::string> args = {"create"};
  for (std::string& a : PropertyArgs(properties)) args.push_back(std::move(a));
  args.push_back(name);
  TRY(RunCommand("zfs", args));
  return GetDataset(name);
}

base::Result<Dataset> Snapshot(const std::string& dataset, const std::string& snapshot) {
  std::string full = dataset + "@" + snapshot;
  TRY(RunCommand("zfs", {"snapshot", full}));
  return GetDataset(full);
}

base::Result<Dataset> Clone(const std::string& snapshot, const std::string& dest,
                            const std::vector<std::pair<std::string, std::string>>& properties) {
  std::vector<std::string> args = {"clone", "-p"};
  for (std::string& a : PropertyArgs(properties)) args.push_back(std::move(a));
  args.push_back(snapshot);
  args.push_back(dest);
  TRY(RunCommand("zfs", args));
  return GetDataset(dest);
}

base::Result<> Destroy(const std::string& name, DestroyFlags flags) {
  std::vector<std::string> args = {"destroy"};
  // The flags are independent and are added in this fixed order, which the command test compares
  // exactly.
  if (flags.recursive) args.push_back("-r");
  if (flags.recursive_with_clones) args.push_back("-R");
  if (flags.deferred) args.push_back("-d");
  args.push_back(name);
  TRY(RunCommand("zfs", args));
  return base::Ok();
}

}  // namespace storage::drivers::zfs
