/*
 * Samples running containers and prints each round of samples, with the two jobs on separate
 * threads. The calling thread runs getStats, which collects a pass and sends it through a
 * Rendezvous; the Printer's thread receives it, has outputStats render it as table, JSON or
 * template text, and writes it out. The queue links the two: stopping it is what ends the Printer.
 * A stream goes on until sampling fails or the process is ended, while a single pass has to be
 * waited for before the Printer is torn down.
 */
#include "cmd/molvar/stats.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/scope_guard.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/formats/template.h"
#include "cmd/molvar/terminal.h"
#include "libtesk/images/size.h"

namespace cmd::molvar {
namespace {

using formats::Value;

// The order of the names must match the order of the values in statsRowValue, which are given by
// position.
const formats::RecordType& StatsRow() {
  static const formats::RecordType type(
      "main.statsOutputParams",
      {{"Container"}, {"ID"}, {"CPUPerc"}, {"MemUsage"}, {"MemPerc"}, {"NetIO"}, {"BlockIO"},
       {"PIDs"}});
  return type;
}

}  // namespace

std::string floatToPercentString(double x) { return fmt::format("{:.2f} %", x); }

std::string combineHumanValues(uint64_t a, uint64_t b) {
  return libtesk::images::FormattedSize(static_cast<double>(a)) + " / " +
         libtesk::images::FormattedSize(static_cast<double>(b));
}

// CPU is taken as a percentage already, while MemPerc is a fraction: 0.5 becomes 50 and prints as
// "50.00 %". Container and ID carry the same text.
statsOutputParams getStatsOutputParams(const libmolvar::ContainerStats& s) {
  return {.Container = s.Container,
          .ID = s.Container,
          .CPUPerc = floatToPercentString(s.CPU),
          .MemUsage = combineHumanValues(s.MemUsage, s.MemLimit),
          .MemPerc = floatToPercentString(s.MemPerc * 100),
          .NetIO = combineHumanValues(s.NetInput, s.NetOutput),
          .BlockIO = combineHumanValues(s.BlockInput, s.BlockOutput),
          .PIDs = s.PIDs};
}

Value statsRowValue(const statsOutputParams& r) {
  return Value::RecordOf(StatsRow(), {Value(r.Container), Value(r.ID), Value(r.CPUPerc),
                                      Value(r.MemUsage), Value(r.MemPerc), Value(r.NetIO),
                                      Value(r.BlockIO), Value(r.PIDs)});
}

// A container without a state counts as not running.
bool isRunning(const std::shared_ptr<oci::Container>& c) {
  // State() reads the record under the container's lock.
  auto state = c->State();
  return state != nullptr && state->Status == "running";
}

// No names means no restriction. Otherwise one match is enough, at the start of the ID or the end
// of the name, so "web" picks "myweb". The names are moved into the filter, which may outlive the
// argument.
oci::StoreFilter ctrInList(std::vector<std::string> names) {
  if (names.empty()) return [](const std::shared_ptr<oci::Container>&) { return true; };
  return [names = std::move(names)](const std::shared_ptr<oci::Container>& c) {
    for (const auto& n : names) {
      if (c->ID().starts_with(n) || c->Name().ends_with(n)) return true;
    }
    return false;
  };
}

// Appends to `out` and reports no errors. The header depends on the format alone, so it also
// precedes JSON when no format is given.
void outputStats(const statsPass& pass, const std::string& format, bool json, std::string& out) {
  if (format.empty()) {
    out += fmt::format("{:<64} {:<16} {:<32} {:<16} {:<24} {:<24} {}\n", "CONTAINER", "CPU %",
                       "MEM USAGE / MEM LIMIT", "MEM %", "NET I/O", "BLOCK I/O", "PIDS");
  }
  // JSON wins over a template: the format is not looked at again after this point.
  if (json) {
    base::JsonWriter w;
    w.BeginArray();
    for (const auto& s : pass) w.Value(s);
    w.EndArray();
    out += w.str() + "\n";
    return;
  }
  for (const auto& s : pass) {
    if (format.empty()) {
      statsOutputParams r = getStatsOutputParams(s);
      out += fmt::format("{:<64} {:<16} {:<32} {:<16} {:<24} {:<24} {}\n", r.Container, r.CPUPerc,
                         r.MemUsage, r.MemPerc, r.NetIO, r.BlockIO, r.PIDs);
      continue;
    }
    auto tmpl = formats::Template::Parse("stats", format);
    // A template that does not parse skips each row in turn, which leaves the output empty.
    if (!tmpl.ok()) continue;
    // Execute may have appended part of a row before it failed; cutting back to this length
    // removes it.
    size_t mark = out.size();
    if (!tmpl->Execute(out, statsRowValue(getStatsOutputParams(s))).ok()) {
      out.resize(mark);
      continue;
    }
    out += '\n';
  }
}

// Sends `passes` rounds, or goes on without end if the number is negative. An error in any sample
// or listing ends the sampling and is returned.
base::Result<> getStats(libmolvar::ContainerServer& server, const std::vector<std::string>& names,
                        bool all, Rendezvous<statsPass>& queue, int passes) {
  (void)all;  // only running containers are sampled, with or without it
  std::vector<oci::StoreFilter> filters = {isRunning, ctrInList(names)};
  oci::History containers = TRY(server.ListContainers(filters));
  std::map<std::string, libmolvar::ContainerStats> previous;
  // Takes a first sample of each container, so that the first pass sent already has an earlier one
  // to be measured against.
  for (const auto& c : containers) {
    previous[c->ID()] = TRY(server.GetContainerStats(c, libmolvar::ContainerStats{}));
  }
  for (int i = 0; passes < 0 || i < passes; ++i) {
    statsPass pass;
    for (const auto& c : containers) {
      auto it = previous.find(c->ID());
      // A container that appeared since the last listing has no earlier sample yet and gets one
      // here.
      if (it == previous.end()) {
        it = previous
                 .emplace(c->ID(), TRY(server.GetContainerStats(c, libmolvar::ContainerStats{})))
                 .first;
      }
      it->second = TRY(server.GetContainerStats(c, it->second));
      pass.push_back(it->second);
    }
    queue.Send(std::move(pass));
    // Refreshes the server before listing again, so the next pass follows containers that have
    // started or stopped.
    TRY(server.Update());
    containers = TRY(server.ListContainers(filters));
  }
  return {};
}

namespace {

// Prints each pass it receives, then rests a second; ends when the queue
// is stopped.
class Printer {
 public:
  Printer(Rendezvous<statsPass>& queue, std::string format, bool json)
      : queue_(queue), format_(std::move(format)), json_(json),
        // A screen to clear is a terminal's; elsewhere passes follow each
        // other as plain text.
        terminal_(IsTerminal(STDOUT_FILENO)),
        thread_([this] { Run(); }) {}
  ~Printer() {
    // Stopping comes first: the thread may be waiting for a pass, and join would then not return.
    queue_.Stop();
    thread_.join();
  }
  // Waits until a pass was written out.
  void WaitFlushed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return flushed_ > 0; });
  }

 private:
  void Run() {
    while (auto pass = queue_.Receive()) {
      std::string screen;
      // Erases the screen and moves the cursor to the top left corner. The codes share a string
      // with the table, so both go out in one write.
      if (terminal_) screen = "\x1b[2J\x1b[1;1H";
      outputStats(*pass, format_, json_, screen);
      (void)base::WriteAll(STDOUT_FILENO, screen);
      {
        // Counted under the lock that WaitFlushed holds while testing, so the wake-up cannot be
        // missed.
        std::lock_guard lock(mu_);
        ++flushed_;
      }
      cv_.notify_all();
      // Rests for up to a second, but returns as soon as the queue is stopped, so the destructor
      // need not wait out the pause.
      if (queue_.WaitStopped(std::chrono::seconds(1))) return;
    }
  }

  Rendezvous<statsPass>& queue_;
  std::string format_;
  bool json_;
  bool terminal_;
  std::mutex mu_;
  std::condition_variable cv_;
  int flushed_ = 0;
  // Must stay the last member: the thread starts in the constructor and uses the fields above,
  // which have to be initialized by then.
  std::thread thread_;
};

base::Result<> statsCmd(cli::Context& c) {
  libmolvar::Config config = TRY_WRAP(getConfig(c), "could not read config");
  auto server = TRY_WRAP(libmolvar::New(config), "could not create container server");
  // Runs after the Printer and the queue are gone, as locals are destroyed in reverse order.
  auto shutdown = base::ScopeGuard([&] { (void)server->Shutdown(); });
  TRY_WRAP(server->Update(), "could not update list of containers");
  bool no_stream = c.Bool("no-stream");
  // Declared before the Printer, which keeps a reference to it and must be destroyed first.
  Rendezvous<statsPass> queue;
  Printer printer(queue, c.String("format"), c.Bool("json"));
  TRY(getStats(*server, c.Args(), c.Bool("all"), queue, no_stream ? 1 : -1));
  // getStats may return before the pass is on the screen, and the Printer's destructor would stop
  // the queue; this wait makes sure the pass is written.
  if (no_stream) printer.WaitFlushed();
  return {};
}

}  // namespace

cli::Command StatsCommand() {
  using cli::FlagKind;
  return {
      .name = "stats",
      .usage =
          "Display percentage of CPU, memory, network I/O, block I/O and PIDs for one or more "
          "containers",
      .description = "display a live stream of one or more containers' resource usage statistics",
      .flags =
          {
              {.name = "all",
               .aliases = {"a"},
               .kind = FlagKind::kBool,
               .usage = "show all containers. Only running containers are shown by default. The "
                        "default is false"},
              {.name = "no-stream",
               .kind = FlagKind::kBool,
               .usage = "disable streaming stats and only pull the first result, default setting "
                        "is false"},
              {.name = "format", .usage = "pretty-print container statistics using a template"},
              {.name = "json",
               .kind = FlagKind::kBool,
               .usage = "output container statistics in json format"},
          },
      .action = statsCmd,
  };
}

}  // namespace cmd::molvar
