/*
 * Builds the report behind `molvar info` and prints it as YAML, as JSON or through a template.
 * infoCmd runs the section producers in order; each returns a name with either a map or an error,
 * and an error becomes a one-entry map, so one failed section leaves the others intact. Host
 * values come from files under /proc and from system calls. The parsers for those files share one
 * splitter, whose results are views into the text that was read, so they copy out what they
 * return.
 */
#include "cmd/molvar/info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/formats/formats.h"
#include "cmd/molvar/stamps.h"

namespace cmd::molvar {
namespace {

using formats::Value;

// White-space-separated fields, as the system splits them.
std::vector<std::string_view> Fields(std::string_view s) {
  // The views in the result point into `s`, so the text behind it must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_field = false;
  while (i < s.size()) {
    // Decoding whole runes lets a space character of several bytes separate fields too; `n` is the
    // width to step over.
    auto [r, n] = base::DecodeRune(s.substr(i));
    bool space = base::IsSpace(r);
    // Only the first space after a field closes it, so runs of spaces give no empty fields: in "a
    // b" the space at 1 stores "a", the one at 2 does nothing, and the next field starts at 3.
    if (space && in_field) {
      out.push_back(s.substr(start, i - start));
      in_field = false;
    } else if (!space && !in_field) {
      start = i;
      in_field = true;
    }
    i += n;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (in_field) out.push_back(s.substr(start));
  return out;
}

// Cuts from the start of the first field to the end of the last and keeps the space between them
// as it is: " two  words\n" gives "two  words". The pointer subtraction is valid because both
// fields are views into the same text.
std::string_view TrimSpace(std::string_view s) {
  std::vector<std::string_view> f = Fields(s);
  if (f.empty()) return {};
  const char* begin = f.front().data();
  const char* end = f.back().data() + f.back().size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

// The processors this process may run on.
int UsableCPUs() {
  // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from 1024
  // up to 1048576 processors until the call succeeds.
  for (int n = 1024; n <= 1 << 20; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count;
    }
    CPU_FREE(set);
    // Another error would not go away with a larger mask, so it leads straight to the fallback.
    if (errno != EINVAL) break;
  }
  // The fallback counts the processors online, without regard to this process's affinity. A result
  // of zero or -1 is reported as 1.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Result<std::string> Hostname() {
  struct utsname u;
  if (::uname(&u) != 0) return base::Error::FromErrno("uname");
  std::string name = u.nodename;
  // A name that fills the field may have been cut short, so only a shorter one is taken from
  // uname. With Linux's 65-byte field, 63 characters are returned here, while 64 lead to the file.
  if (!name.empty() && name.size() < sizeof(u.nodename) - 1) return name;
  auto file = TRY(base::ReadFile("/proc/sys/kernel/hostname"));
  while (!file.empty() && file.back() == '\n') file.pop_back();
  return file;
}

// The elements of an initializer list are const, so the values are copied into the map rather than
// moved.
Value StringMap(std::initializer_list<std::pair<std::string, Value>> entries) {
  Value::Map m;
  for (const auto& [k, v] : entries) m.emplace(k, v);
  return Value::MapOf(std::move(m));
}

}  // namespace

Value infoErr(const base::Error& e) { return StringMap({{"error", Value(e.Message())}}); }

base::Result<std::string> readKernelVersion(const std::string& path) {
  std::string text = TRY(base::ReadFile(path));
  std::vector<std::string_view> f = Fields(text);
  if (f.size() < 3) return std::string(TrimSpace(text));
  // The field is a view into the local `text`, so it has to be copied into a string before
  // returning.
  return std::string(f[2]);
}

base::Result<std::string> readUptime(const std::string& path) {
  std::string text = TRY(base::ReadFile(path));
  std::vector<std::string_view> f = Fields(text);
  // A file that is empty or only white space has no fields; without this test f[0] would read past
  // the end.
  if (f.empty()) return base::Error::New("invalid uptime");
  return std::string(f[0]);
}

MemInfo ParseMemInfo(std::string_view text) {
  MemInfo m;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0, remove nothing and loop
    // forever, so that case drops the whole rest instead.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::vector<std::string_view> parts = Fields(line);
    // The size is tested first because lines such as "HugePages_Total: 0" have only two fields and
    // no parts[2].
    if (parts.size() < 3 || parts[2] != "kB") continue;
    auto size = base::ParseInt(parts[1], 10);
    if (!size.ok()) continue;
    int64_t bytes = *size * 1024;
    // The colon belongs to the first field, as no space precedes it. A name that never appears
    // leaves its member at 0, and a repeated one keeps the last value.
    if (parts[0] == "MemTotal:") {
      m.MemTotal = bytes;
    } else if (parts[0] == "MemFree:") {
      m.MemFree = bytes;
    } else if (parts[0] == "SwapTotal:") {
      m.SwapTotal = bytes;
    } else if (parts[0] == "SwapFree:") {
      m.SwapFree = bytes;
    }
  }
  return m;
}

// A failure to get the configuration, the store or its status replaces the whole section. Later
// failures, when listing images or containers, replace only their own entry.
InfoSection storeInfo(const cli::Context& c) {
  InfoSection s{"store", Value()};
  auto config = getConfig(c);
  if (!config.ok()) {
    s.map = config.error().Wrap("Could not get config");
    return s;
  }
  auto store_or = getStore(*config);
  if (!store_or.ok()) {
    s.map = store_or.error();
    return s;
  }
  storage::Store& store = **store_or;
  auto status = store.Status();
  if (!status.ok()) {
    s.map = status.error();
    return s;
  }
  Value::Map graph_status;
  for (const auto& [k, v] : *status) graph_status.insert_or_assign(k, Value(v));
  // Driver options never configured are a list never filled (null), as
  // opposed to a configured empty one.
  Value options = store.GraphOptions().empty() && !config->StorageOptions
                      ? Value::NilList()
                      : Value::Strings(store.GraphOptions());
  Value::Map m;
  m.emplace("GraphRoot", Value(store.GraphRoot()));
  m.emplace("RunRoot", Value(store.RunRoot()));
  m.emplace("GraphDriverName", Value(store.GraphDriverName()));
  m.emplace("GraphOptions", options);
  m.emplace("GraphStatus", Value::MapOf(std::move(graph_status)));
  auto images = store.Images();
  m.emplace("ImageStore", images.ok()
                              ? StringMap({{"number", Value(static_cast<int64_t>(images->size()))}})
                              : infoErr(images.error()));
  auto containers = store.Containers();
  m.emplace("ContainerStore",
            containers.ok()
                ? StringMap({{"number", Value(static_cast<int64_t>(containers->size()))}})
                : infoErr(containers.error()));
  s.map = Value::MapOf(std::move(m));
  return s;
}

// The section itself does not fail: a source that cannot be read puts an {"error": text} map under
// its own key. For the memory figures that is one "meminfo" key in place of the four numbers.
InfoSection hostInfo(const cli::Context&) {
  Value::Map m;
  m.emplace("os", Value(kBuildOS));
  m.emplace("arch", Value(kBuildArch));
  m.emplace("cpus", Value(UsableCPUs()));
  auto meminfo = base::ReadFile("/proc/meminfo");
  if (!meminfo.ok()) {
    m.emplace("meminfo", infoErr(meminfo.error()));
  } else {
    MemInfo mi = ParseMemInfo(*meminfo);
    m.emplace("MemTotal", Value(mi.MemTotal));
    m.emplace("MemFree", Value(mi.MemFree));
    m.emplace("SwapTotal", Value(mi.SwapTotal));
    m.emplace("SwapFree", Value(mi.SwapFree));
  }
  auto kernel = readKernelVersion();
  m.emplace("kernel", kernel.ok() ? Value(*kernel) : infoErr(kernel.error()));
  auto uptime = readUptime();
  m.emplace("uptime", uptime.ok() ? Value(*uptime) : infoErr(uptime.error()));
  auto host = Hostname();
  m.emplace("hostname", host.ok() ? Value(*host) : infoErr(host.error()));
  return {"host", Value::MapOf(std::move(m))};
}

InfoSection debugInfo(const cli::Context& c) {
  Value::Map m;
  m.emplace("compiler", Value("gcc"));
  m.emplace("compiler version", Value(__VERSION__));
  m.emplace("molvar version", Value(c.app().version));
  m.emplace("git commit", Value(Stamps().git_commit));
  return {"debug", Value::MapOf(std::move(m))};
}

base::Result<> infoCmd(cli::Context& c) {
  std::vector<InfoSection> sections;
  sections.push_back(storeInfo(c));
  sections.push_back(hostInfo(c));
  if (c.Bool("debug")) sections.push_back(debugInfo(c));
  Value::Map report;
  for (auto& s : sections) {
    // Errors end here as data, so the command can still succeed when a section failed. The value
    // is moved out, which leaves `s` unusable afterwards.
    report.insert_or_assign(s.name, s.map.ok() ? std::move(*s.map) : infoErr(s.map.error()));
  }
  Value info = Value::MapOf(std::move(report));
  std::string format = c.String("format");
  if (format.empty()) return formats::YAMLStruct(std::move(info)).Out();
  // The comparison is exact: any other text that is not empty is taken as a template.
  if (format == "json") return formats::JSONStruct(std::move(info)).Out();
  return formats::StdoutTemplate(std::move(info), format).Out();
}

cli::Command InfoCommand() {
  return {
      .name = "info",
      .usage = "display system information",
      .description =
          "Information display here pertain to the host, current storage stats, and build of "
          "molvar. Useful for the user and when reporting issues.",
      .flags =
          {
              {.name = "debug",
               .aliases = {"D"},
               .kind = cli::FlagKind::kBool,
               .usage = "display additional debug information"},
              {.name = "format", .usage = "change the output format to JSON or a template"},
          },
      .action = infoCmd,
  };
}

}  // namespace cmd::molvar
