// Resource statistics of a container, read from the cgroups that runc
// recorded for it and from its network interfaces.

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/quote.h"
#include "libmolvar/container_server.h"

namespace libmolvar {

// Writes only the reported figures. The cpuNano and systemNano readings kept in the same struct
// are left out, so a record rebuilt from this JSON could not serve as `previous` for
// GetContainerStats.
void WriteJson(base::JsonWriter& w, const ContainerStats& s) {
  w.BeginObject();
  w.Field("Container", s.Container);
  w.Field("CPU", s.CPU);
  w.Field("MemUsage", s.MemUsage);
  w.Field("MemLimit", s.MemLimit);
  w.Field("MemPerc", s.MemPerc);
  w.Field("NetInput", s.NetInput);
  w.Field("NetOutput", s.NetOutput);
  w.Field("BlockInput", s.BlockInput);
  w.Field("BlockOutput", s.BlockOutput);
  w.Field("PIDs", s.PIDs);
  w.EndObject();
}

namespace {

// What runc's "state.json" tells of a container: its cgroup directories by
// controller ("" for the unified hierarchy) and its network set-up.
struct RuncNetwork {
  std::string Type;
  std::string HostInterfaceName;
};
base::Result<> ReadJson(const base::Json& v, RuncNetwork* out) {
  TRY(base::ReadField(v, "type", &out->Type));
  TRY(base::ReadField(v, "host_interface_name", &out->HostInterfaceName));
  return base::Ok();
}
struct RuncConfig {
  std::vector<RuncNetwork> Networks;
};
base::Result<> ReadJson(const base::Json& v, RuncConfig* out) {
  return base::ReadField(v, "networks", &out->Networks);
}
struct RuncState {
  std::map<std::string, std::string> CgroupPaths;
  RuncConfig Config;
};
base::Result<> ReadJson(const base::Json& v, RuncState* out) {
  TRY(base::ReadField(v, "cgroup_paths", &out->CgroupPaths));
  TRY(base::ReadField(v, "config", &out->Config));
  return base::Ok();
}

// Returns a view into the caller's buffer, so that buffer must outlive the result. The casts
// matter because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts one unsigned decimal with optional white space around it; `path` is used only in the
// error text. Trimming comes first because kernel files end in a newline: "4096\n" gives 4096. The
// word "max", which cgroup v2 writes for no limit, becomes the largest uint64_t, so a later
// minimum against a real size picks the real size.
base::Result<uint64_t> ParseUint(std::string_view text, const std::string& path) {
  text = Trim(text);
  if (text == "max") return std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character that is not a digit, so the end check is what
  // rejects "12kB". Empty text, a minus sign and values beyond 64 bits are reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Error::Format("unable to parse {} as a number: {}", base::Quote(text), path);
  }
  return v;
}

base::Result<uint64_t> ReadUint(const std::string& dir, const std::string& file) {
  std::string path = base::JoinPath(dir, file);
  std::string text = TRY(base::ReadFile(path));
  return ParseUint(text, path);
}

// Splits on runs of white space and yields no empty fields. The views point into the line's
// storage, so callers keep the file text in a local while they use them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    // For a last line without a newline, nl is the text size, so start moves one past the end and
    // the loop stops. Blank lines are dropped by the test above.
    start = nl + 1;
  }
  return out;
}

// "MAJ:MIN Op VALUE" lines; the closing "Total N" line has no device.
base::Result<std::vector<BlkioStatEntry>> ReadBlkioV1(const std::string& path) {
  std::string text = TRY(base::ReadFile(path));
  std::vector<BlkioStatEntry> out;
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    // "8:0 Read 4096" has three fields and becomes major 8, minor 0, op "Read", value 4096. The
    // two-field total line is dropped here.
    if (f.size() < 3) continue;
    BlkioStatEntry e;
    auto colon = f[0].find(':');
    if (colon == std::string_view::npos) continue;
    e.Major = TRY(ParseUint(f[0].substr(0, colon), path));
    e.Minor = TRY(ParseUint(f[0].substr(colon + 1), path));
    e.Op = std::string(f[1]);
    e.Value = TRY(ParseUint(f[2], path));
    out.push_back(std::move(e));
  }
  return out;
}

// Fills the counters from one directory per controller and fails when cpuacct, memory, blkio or
// pids is not recorded. PercpuUsage is appended to, so the caller must pass a record whose list is
// still empty.
base::Result<> ReadV1(const std::map<std::string, std::string>& paths, CgroupCounters* s) {
  auto dir = [&](const char* controller) -> base::Result<std::string> {
    auto it = paths.find(controller);
    if (it == paths.end()) {
      return base::Error::Format("no {} cgroup recorded for the container", controller);
    }
    return it->second;
  };
  std::string cpuacct = TRY(dir("cpuacct"));
  s->CpuTotalUsage = TRY(ReadUint(cpuacct, "cpuacct.usage"));
  std::string percpu_path = base::JoinPath(cpuacct, "cpuacct.usage_percpu");
  std::string percpu = TRY(base::ReadFile(percpu_path));
  for (std::string_view f : Fields(percpu)) s->PercpuUsage.push_back(TRY(ParseUint(f, percpu_path)));
  std::string memory = TRY(dir("memory"));
  s->MemoryUsage = TRY(ReadUint(memory, "memory.usage_in_bytes"));
  s->MemoryLimit = TRY(ReadUint(memory, "memory.limit_in_bytes"));
  std::string blkio = TRY(dir("blkio"));
  // The proportional-weight counters when the scheduler keeps them, else
  // the throttling layer's, which every kernel has.
  auto cfq = ReadBlkioV1(base::JoinPath(blkio, "blkio.io_service_bytes_recursive"));
  // A failure to read or parse the first file is not returned; like an empty result it leads to
  // the throttling file, and only an error there ends the call.
  if (cfq && !cfq->empty()) {
    s->IoServiceBytesRecursive = std::move(*cfq);
  } else {
    s->IoServiceBytesRecursive =
        TRY(ReadBlkioV1(base::JoinPath(blkio, "blkio.throttle.io_service_bytes_recursive")));
  }
  std::string pids = TRY(dir("pids"));
  s->PidsCurrent = TRY(ReadUint(pids, "pids.current"));
  return base::Ok();
}

// Fills the same counters as ReadV1 from a single directory, converting units and operation names
// so that the calculations further down need not know which hierarchy was read.
base::Result<> ReadV2(const std::string& dir, CgroupCounters* s) {
  std::string cpu_path = base::JoinPath(dir, "cpu.stat");
  std::string cpu = TRY(base::ReadFile(cpu_path));
  for (std::string_view line : Lines(cpu)) {
    auto f = Fields(line);
    if (f.size() == 2 && f[0] == "usage_usec") {
      // cpu.stat counts microseconds while cpuacct.usage and the clock in GetContainerStats count
      // nanoseconds, so 2500 here is stored as 2500000.
      s->CpuTotalUsage = TRY(ParseUint(f[1], cpu_path)) * 1000;
    }
  }
  // The unified hierarchy keeps no per-CPU times; the share is taken over
  // the CPUs the host has online.
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Only the length of this list is used, as the CPU factor in calculateCPUPercent; the zeros are
  // placeholders. If sysconf cannot tell, one entry keeps that factor from being zero.
  s->PercpuUsage.assign(cpus > 0 ? static_cast<size_t>(cpus) : 1, 0);
  s->MemoryUsage = TRY(ReadUint(dir, "memory.current"));
  s->MemoryLimit = TRY(ReadUint(dir, "memory.max"));
  std::string io_path = base::JoinPath(dir, "io.stat");
  // An unreadable io.stat is not an error and leaves the list empty, so block I/O is reported as
  // zero. Once the file has been read, a malformed device or byte count does fail the call.
  if (auto io = base::ReadFile(io_path); io) {
    for (std::string_view line : Lines(*io)) {
      auto f = Fields(line);
      if (f.empty()) continue;
      auto colon = f[0].find(':');
      if (colon == std::string_view::npos) continue;
      uint64_t major = TRY(ParseUint(f[0].substr(0, colon), io_path));
      uint64_t minor = TRY(ParseUint(f[0].substr(colon + 1), io_path));
      for (size_t i = 1; i < f.size(); ++i) {
        auto eq = f[i].find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = f[i].substr(0, eq);
        // "8:0 rbytes=4096 wbytes=512 rios=1" yields two entries, Read 4096 and Write 512. Other
        // keys are skipped before their values are parsed, and the names match those in the v1
        // files, which lets calculateBlockIO treat both alike.
        const char* op = key == "rbytes" ? "Read" : key == "wbytes" ? "Write" : nullptr;
        if (op == nullptr) continue;
        s->IoServiceBytesRecursive.push_back(
            {major, minor, op, TRY(ParseUint(f[i].substr(eq + 1), io_path))});
      }
    }
  }
  s->PidsCurrent = TRY(ReadUint(dir, "pids.current"));
  return base::Ok();
}

}  // namespace

base::Result<LibcontainerStatsRecord> ContainerServer::LibcontainerStats(
    const std::shared_ptr<oci::Container>& c) {
  std::string root = paths_.runcRoot;
  // A relative root is resolved against the process's current working directory.
  if (!root.starts_with("/")) root = std::filesystem::absolute(root).string();
  std::string state_path = base::JoinPath(base::JoinPath(root, c->ID()), "state.json");
  auto text = base::ReadFile(state_path);
  if (!text) {
    // A missing state file is reported as a missing container, with the original error as its
    // cause; other read failures pass through unchanged.
    if (text.error().IsNotExist()) {
      return text.error().Wrapf("container {} does not exist", base::Quote(c->ID()));
    }
    return text.error();
  }
  RuncState state;
  TRY(base::FromJson(*text, &state));

  LibcontainerStatsRecord out;
  // A host with both hierarchies keeps the controllers in v1; the unified
  // hierarchy alone serves them only where the host has nothing else.
  auto unified = state.CgroupPaths.find("");
  if (unified != state.CgroupPaths.end() && state.CgroupPaths.size() == 1) {
    TRY(ReadV2(unified->second, &out.CgroupStats));
  } else {
    TRY(ReadV1(state.CgroupPaths, &out.CgroupStats));
  }
  for (const auto& n : state.Config.Networks) {
    // Only veth pairs with a recorded host name are counted. One unreadable counter below fails
    // the whole call instead of giving a partial sum.
    if (n.Type != "veth" || n.HostInterfaceName.empty()) continue;
    // The host's end of the pair: what it sends, the container receives.
    std::string dir = base::JoinPath("/sys/class/net", n.HostInterfaceName) + "/statistics";
    NetworkInterface iface{.Name = n.HostInterfaceName};
    iface.RxBytes = TRY(ReadUint(dir, "tx_bytes"));
    iface.TxBytes = TRY(ReadUint(dir, "rx_bytes"));
    out.Interfaces.push_back(std::move(iface));
  }
  return out;
}

// Multiplies CPU time used per elapsed time by the number of per-CPU entries and by 100: 500000000
// ns used in 1000000000 ns with 4 entries gives 0.5 * 4 * 100 = 200. With zeros as the previous
// readings, the interval reaches back to the Unix epoch and the result is close to 0.
double calculateCPUPercent(const LibcontainerStatsRecord& stats, uint64_t previousCPU,
                           uint64_t previousSystem, uint64_t nowNano) {
  double cpu_delta = static_cast<double>(stats.CgroupStats.CpuTotalUsage - previousCPU);
  double system_delta = static_cast<double>(nowNano - previousSystem);
  if (cpu_delta > 0 && system_delta > 0) {
    return cpu_delta / system_delta *
           static_cast<double>(stats.CgroupStats.PercpuUsage.size()) * 100.0;
  }
  return 0;
}

// Caps the limit at the host's memory, so an unlimited container on an 8 GiB host reports 8 GiB.
// If sysinfo fails, the cgroup's value is returned as it is.
uint64_t getMemLimit(uint64_t cgroupLimit) {
  struct sysinfo si;
  if (::sysinfo(&si) != 0) return cgroupLimit;
  // totalram is counted in units of mem_unit bytes, so the product is needed to get bytes.
  uint64_t total = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  return std::min(total, cgroupLimit);
}

// Sums bytes over the devices, ignoring the case of the operation name: reads of 4096 on one
// device and 1024 on another give 5120. Other operations, such as the v1 Sync and Async rows, are
// left out because they count the same bytes again.
std::pair<uint64_t, uint64_t> calculateBlockIO(const LibcontainerStatsRecord& stats) {
  uint64_t read = 0, written = 0;
  for (const auto& e : stats.CgroupStats.IoServiceBytesRecursive) {
    std::string op = e.Op;
    for (char& ch : op) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (op == "read") read += e.Value;
    if (op == "write") written += e.Value;
  }
  return {read, written};
}

// Adds up the interfaces without swapping directions, since LibcontainerStats has already turned
// the counters to the container's side. No interfaces gives two zeros.
std::pair<uint64_t, uint64_t> getContainerNetIO(const LibcontainerStatsRecord& stats) {
  uint64_t in = 0, out = 0;
  for (const auto& i : stats.Interfaces) {
    in += i.RxBytes;
    out += i.TxBytes;
  }
  return {in, out};
}

// Takes one sample and derives the CPU share from its difference to `previous`, which should be
// the result of an earlier call for the same container. `c` must not be null.
base::Result<ContainerStats> ContainerServer::GetContainerStats(
    const std::shared_ptr<oci::Container>& c, const ContainerStats& previous) {
  LibcontainerStatsRecord stats = TRY(LibcontainerStats(c));
  // Read right after the counters, so that the clock and the CPU time describe nearly the same
  // moment.
  uint64_t now = static_cast<uint64_t>(base::Time::Now().UnixNano());
  ContainerStats s;
  s.Container = c->ID();
  s.CPU = calculateCPUPercent(stats, previous.cpuNano, previous.systemNano, now);
  s.MemUsage = stats.CgroupStats.MemoryUsage;
  s.MemLimit = getMemLimit(stats.CgroupStats.MemoryLimit);
  // A zero limit would make the share infinite, which no JSON can carry.
  s.MemPerc = s.MemLimit == 0 ? 0
                              : static_cast<double>(s.MemUsage) / static_cast<double>(s.MemLimit);
  s.PIDs = stats.CgroupStats.PidsCurrent;
  std::tie(s.BlockInput, s.BlockOutput) = calculateBlockIO(stats);
  std::tie(s.NetInput, s.NetOutput) = getContainerNetIO(stats);
  // These two raw readings are the baseline for the next call and must be stored as a pair,
  // because the share divides one difference by the other.
  s.cpuNano = stats.CgroupStats.CpuTotalUsage;
  s.systemNano = now;
  return s;
}

}  // namespace libmolvar
