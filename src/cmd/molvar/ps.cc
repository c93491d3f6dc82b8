/*
 * Turns the container server's list into the output of `ps`. psCmd refreshes the server, lists its
 * containers, parses the filter against that list, reads and filters the container data, applies
 * the last, latest and all selection and hands the rest to generatePsOutput. From there the data
 * becomes either JSON records or template rows plus a template text. Records pair values with
 * field names by position, so the value lists in the two output functions must follow the order of
 * the record types. The server has to be updated before it is listed, and it is shut down when
 * psCmd returns.
 */
#include "cmd/molvar/ps.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/strconv.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/formats/formats.h"
#include "cmd/molvar/history.h"
#include "storage/pkg/units/units.h"

namespace cmd::molvar {
namespace {

using formats::FieldSpec;
using formats::RecordType;
using formats::Value;

// The result is a view into the caller's text and must not outlive it. A text of nothing but
// spaces comes back empty.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                   c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Fields a template can name. getTemplateOutput lists its values in this same order, so a field
// added or moved here needs the same change there, or values end up under the wrong names.
const RecordType& TemplateRow() {
  static const RecordType type(
      "main.psTemplateParams",
      {{"ID"},     {"Image"},  {"Command"}, {"CreatedAt"}, {"RunningFor"}, {"Status"}, {"Ports"},
       {"Size"},   {"Names"},  {"Labels"},  {"Mounts"},    {"PID"},        {"Cgroup"}, {"IPC"},
       {"MNT"},    {"NET"},    {"PIDNS"},   {"User"},      {"UTS"}});
  return type;
}

// The second text of an entry is its JSON key. getJSONOutput supplies the values in this order;
// the namespace entry is the one marked to be left out when empty, which is how a run without the
// namespace option drops it.
const RecordType& JSONRow() {
  static const RecordType type("main.psJSONParams",
                               {{"ID", "id"},
                                {"Image", "image"},
                                {"ImageID", "image_id"},
                                {"Command", "command"},
                                {"CreatedAt", "createdAt"},
                                {"RunningFor", "runningFor"},
                                {"Status", "status"},
                                {"Ports", "ports"},
                                {"Size", "size"},
                                {"Names", "names"},
                                {"Labels", "labels"},
                                {"Mounts", "mounts"},
                                {"ContainerRunning", "ctrRunning"},
                                {"Namespaces", "namespace", /*omit_empty=*/true}});
  return type;
}

const RecordType& NamespaceRecord() {
  static const RecordType type("main.namespace", {{"PID", "pid", true},
                                                  {"Cgroup", "cgroup", true},
                                                  {"IPC", "ipc", true},
                                                  {"MNT", "mnt", true},
                                                  {"NET", "net", true},
                                                  {"PIDNS", "pidns", true},
                                                  {"User", "user", true},
                                                  {"UTS", "uts", true}});
  return type;
}

// Shape of one entry in the JSON mounts list. The destination is the one field without the omit
// flag, so it is written even when empty.
const RecordType& MountRecord() {
  static const RecordType type("specs.Mount", {{"Destination", "destination"},
                                               {"Type", "type", true},
                                               {"Source", "source", true},
                                               {"Options", "options", true}});
  return type;
}

// Column titles are derived from the TemplateRow fields, so a new field gets a title without a
// change here. The map is built once, on the first call, and shared afterwards.
const formats::HeaderMap& Headers() {
  static const formats::HeaderMap headers = [] {
    formats::HeaderMap m;
    for (const auto& f : TemplateRow().fields()) {
      std::string title = splitCamelCase(f.name);
      // The parameter is unsigned char because toupper is undefined for negative values, which a
      // plain char can hold.
      std::transform(title.begin(), title.end(), title.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      m[f.name] = title;
    }
    // This must follow the loop, which has already stored a derived title for the ID and would
    // otherwise overwrite this one.
    m["ID"] = "CONTAINER ID";
    return m;
  }();
  return headers;
}

// A container without state yields an empty status, which equals neither "running" nor "stopped".
// Callers rely on this: once either text matches, the state pointer is known to be set.
std::string Status(const oci::ContainerState* state) {
  return state == nullptr ? std::string() : state->Status;
}

base::Time Created(const libmolvar::ContainerData& d) {
  return d.State ? d.State->Created : base::Time();
}

}  // namespace

// Namespace links and image commands both go through here. "net:[4026531992]" gives "4026531992";
// a bracket that is never closed, as in "a[b", gives the rest, "b".
std::string getStrFromSquareBrackets(std::string_view text) {
  size_t open = text.rfind('[');
  if (open == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(open + 1);
  size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::string(rest);
  return std::string(rest.substr(0, close));
}

// "docker.io/library/alpine" has three parts and becomes "alpine"; "docker.io/user/app" becomes
// "user/app". "docker.io/library" has just two parts, so the first rule does not apply and
// "library" remains. Names on another registry come back unchanged.
std::string getImageName(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = name;;) {
    size_t slash = rest.find('/');
    // Without a further slash the position is npos, and substr then takes the whole rest as the
    // last part.
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto join = [&](size_t from) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
      if (i > from) out += '/';
      out += parts[i];
    }
    return out;
  };
  if (parts.size() > 2 && parts[0] == "docker.io" && parts[1] == "library") return join(2);
  if (parts.size() > 1 && parts[0] == "docker.io") return join(1);
  return std::string(name);
}

std::string getLabels(const std::map<std::string, std::string>& labels) {
  std::string out;
  // The map iterates in key order, so the text is the same from run to run: {b: 2, a: 1} gives
  // "a=1,b=2".
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ',';
    out += k + "=" + v;
  }
  return out;
}

std::string getMounts(const std::vector<libmolvar::SpecMount>& mounts, bool noTrunc) {
  std::string out;
  for (size_t i = 0; i < mounts.size(); ++i) {
    // The separator depends on the index and not on the output being empty, because a mount may
    // have an empty source and still needs its comma.
    if (i > 0) out += ',';
    const std::string& source = mounts[i].Source;
    if (noTrunc) {
      out += source;
      continue;
    }
    // Split after every "/", more than two pieces keep the first three:
    // the text up to the third "/", when there is one.
    size_t at = std::string::npos;
    // For "/var/lib/data/x" the slashes are found at 0, 4 and 8, and the first nine characters,
    // "/var/lib/", are kept. "/var/lib" has no third slash: the search ends with npos and the
    // source is used whole.
    for (int i = 0, from = 0; i < 3; ++i, from = static_cast<int>(at) + 1) {
      at = source.find('/', static_cast<size_t>(from));
      if (at == std::string::npos) break;
    }
    out += at == std::string::npos ? source : source.substr(0, at + 1);
  }
  return out;
}

std::string getPorts(const image::types::OCIImageConfig& config) {
  std::string out;
  for (const auto& [port, unused] : config.ExposedPorts) {
    (void)unused;
    if (!out.empty()) out += ',';
    out += port;
  }
  return out;
}

base::Result<std::string> getNamespaceInfo(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) {
    return base::Error::FromErrno("readlink " + path).Wrapf("error getting info from {}",
                                                           base::Quote(path));
  }
  // readlink adds no terminating zero and reports the length it wrote, so the buffer is cut to
  // that length before it is searched for brackets.
  buf.resize(static_cast<size_t>(n));
  return getStrFromSquareBrackets(buf);
}

// For pid 42 and the default root, the network identifier comes from the link "/proc/42/ns/net".
// PID holds the process number itself, whereas PIDNS comes from the link named "pid".
psNamespace getNamespaces(int pid, std::string_view proc) {
  auto info = [&](std::string_view name) {
    auto r = getNamespaceInfo(fmt::format("{}/{}/ns/{}", proc, pid, name));
    // A failed read, for instance because the process has exited or permission is missing, leaves
    // this one identifier empty and does not fail the listing.
    return r.ok() ? *r : std::string();
  };
  psNamespace ns;
  ns.PID = std::to_string(pid);
  ns.Cgroup = info("cgroup");
  ns.IPC = info("ipc");
  ns.MNT = info("mnt");
  ns.NET = info("net");
  ns.PIDNS = info("pid");
  ns.User = info("user");
  ns.UTS = info("uts");
  return ns;
}

// Both tests run on one container before the next is looked at, so list order decides: for "ab",
// an earlier container with ID "abc1" wins over a later one named "ab". A prefix shared by several
// IDs is not reported as ambiguous.
base::Result<std::shared_ptr<oci::Container>> findContainer(const oci::History& containers,
                                                            std::string_view text) {
  for (const auto& c : containers) {
    if (c->ID().starts_with(text) || c->Name() == text) return c;
  }
  return base::Error::New("could not find container");
}

// Splits at commas, then at the first "=" of each part. "label=env=prod,status=running" sets the
// label to "env=prod" and the status to "running". A value therefore cannot contain a comma, and a
// key given twice keeps its last value. The container list is needed to resolve before and since.
base::Result<FilterParamsPS> parseFilter(std::string_view filter, const oci::History& containers) {
  FilterParamsPS p;
  for (std::string_view rest = filter;;) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    size_t eq = part.find('=');
    std::string_view key_part = part.substr(0, eq);
    // Spaces around the key are dropped, so "id=1, name=x" works. The value is taken as written,
    // spaces included, and the error text quotes the untrimmed key.
    std::string_view key = TrimSpace(key_part);
    static constexpr std::string_view kKeys[] = {"id",     "name",     "label",  "status", "volume",
                                                 "ancestor", "exited", "before", "since"};
    bool known = std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
    // A known key without a value is as unusable as an unknown one.
    if (!known || eq == std::string_view::npos) {
      return base::Error::Format("invalid filter {}", base::Quote(key_part));
    }
    std::string value(part.substr(eq + 1));
    if (key == "id") {
      p.id = value;
    } else if (key == "name") {
      p.name = value;
    } else if (key == "label") {
      p.label = value;
    } else if (key == "status") {
      p.status = value;
    } else if (key == "volume") {
      p.volume = value;
    } else if (key == "ancestor") {
      p.ancestor = value;
    } else if (key == "exited") {
      // The parsed number is checked against the 32-bit range before the cast below; without that,
      // a larger value would be cut to a different exit code.
      auto code = base::ParseInt(value, 10);
      if (!code.ok() || *code < INT32_MIN || *code > INT32_MAX) {
        return base::Error::Format("exited code out of range {}", base::Quote(value));
      }
      p.exited = static_cast<int32_t>(*code);
    } else {
      // The named container is replaced by its creation time here, so matchesFilter compares times
      // and needs no lookup. An unknown container fails the whole filter.
      auto c = findContainer(containers, value);
      if (!c.ok()) return c.error().Wrapf("no such container {}", base::Quote(value));
      (key == "before" ? p.before : p.since) = (*c)->CreatedAt();
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return p;
}

// "env" asks for the label to exist with whatever value, "env=prod" for exactly that value, and
// "env=" for an empty one.
bool matchesLabel(const libmolvar::ContainerData& data, std::string_view label) {
  size_t eq = label.find('=');
  auto it = data.Labels.find(std::string(label.substr(0, eq)));
  if (it == data.Labels.end()) return false;
  return eq == std::string_view::npos || it->second == label.substr(eq + 1);
}

// A substring test on the full image name: "alpine" matches "docker.io/library/alpine:latest", and
// also an image called "my-alpine-tools".
bool matchesAncestor(const libmolvar::ContainerData& data, std::string_view ancestor) {
  return data.FromImage.find(ancestor) != std::string::npos;
}

// The text is looked for in the mount sources, not the destinations. A container without mounts
// does not match.
bool matchesVolume(const libmolvar::ContainerData& data, std::string_view volume) {
  return std::any_of(data.Mounts.begin(), data.Mounts.end(), [&](const auto& m) {
    return m.Source.find(volume) != std::string::npos;
  });
}

// The conditions are joined by "and": the first one that is set and not met rejects the container.
// A null filter keeps everything.
bool matchesFilter(const libmolvar::ContainerData& data, const FilterParamsPS* f) {
  if (f == nullptr) return true;
  if (!f->id.empty() && !data.ID.starts_with(f->id)) return false;
  if (!f->name.empty() && data.Name != f->name) return false;
  base::Time created = Created(data);
  // Both time limits are strict, so the container named in before or since is not itself part of
  // the result.
  if (!f->before.IsZero() && !(created < f->before)) return false;
  if (!f->since.IsZero() && !(created > f->since)) return false;
  if (f->exited > 0 && (!data.State || data.State->ExitCode != f->exited)) return false;
  if (!f->status.empty() && Status(data.State.get()) != f->status) return false;
  if (!f->ancestor.empty() && !matchesAncestor(data, f->ancestor)) return false;
  if (!f->label.empty() && !matchesLabel(data, f->label)) return false;
  if (!f->volume.empty() && !matchesVolume(data, f->volume)) return false;
  return true;
}

std::vector<libmolvar::ContainerData> getContainersMatchingFilter(
    const oci::History& containers, const FilterParamsPS* filter,
    libmolvar::ContainerServer& server) {
  // Each container's data waits on the runtime and the store; read them
  // side by side, on as many tasks as the server's update uses, and keep
  // the list order.
  std::vector<std::optional<base::Result<libmolvar::ContainerData>>> data(containers.size());
  // Declared before the threads start and destroyed after they are joined, so it spans the
  // parallel reads.
  libmolvar::ContainerServer::DataListing listing(server);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index to a single worker, which then writes just that slot. The vector
    // is sized beforehand and never grows here, so the slots need no lock.
    for (size_t i; (i = next.fetch_add(1)) < containers.size();) {
      data[i] = server.GetContainerData(containers[i]->ID(), true);
    }
  };
  size_t tasks = std::min<size_t>(containers.size(),
                                  static_cast<size_t>(libmolvar::ContainerServer::UpdateWorkers()));
  std::vector<std::thread> pool;
  // The count starts at 1 because the calling thread is a worker too. Three containers with a
  // limit of eight make three tasks: two new threads and this one. With no containers no thread
  // starts, and work returns at once.
  for (size_t t = 1; t < tasks; ++t) pool.emplace_back(work);
  work();
  // The results may be read only after the join, which also makes the workers' writes visible to
  // this thread.
  for (auto& t : pool) t.join();

  std::vector<libmolvar::ContainerData> out;
  for (auto& d : data) {
    if (!d || !d->ok()) {
      base::log::Warnf("unable to get container data for matched container");
      continue;
    }
    if (matchesFilter(**d, filter)) out.push_back(std::move(**d));
  }
  return out;
}

std::vector<libmolvar::ContainerData> getContainers(std::vector<libmolvar::ContainerData> list,
                                                    const psOptions& opts) {
  auto n = static_cast<int64_t>(list.size());
  // last is tested before latest, and 0 is a valid value that selects nothing. The default of -1
  // falls through to the later rules.
  if (opts.last >= 0 && opts.last < n) {
    list.resize(static_cast<size_t>(opts.last));
    return list;
  }
  if (opts.latest) {
    if (list.size() > 1) list.resize(1);
    return list;
  }
  // A last at least as large as the list keeps it whole, whatever the states: with last 5 and
  // three containers, 5 < 3 is false and the three are returned. With the default, -1 is less than
  // n, so just the running ones remain unless all is set.
  if (!opts.all && opts.last < n) {
    std::vector<libmolvar::ContainerData> running;
    for (auto& d : list) {
      if (Status(d.State.get()) == "running") running.push_back(std::move(d));
    }
    return running;
  }
  return list;
}

std::vector<Value> getTemplateOutput(const std::vector<libmolvar::ContainerData>& list,
                                     const psOptions& opts, base::Time now) {
  // The default templates other than the namespace one print no namespace
  // field: their links are not read.
  bool namespaces = !opts.format.empty() || opts.namespace_;
  std::vector<Value> rows;
  rows.reserve(list.size());
  for (const auto& d : list) {
    // One text, counted from the creation time, feeds the created, running and status columns.
    std::string elapsed = HumanDuration(now.Sub(Created(d)));
    std::string status = Status(d.State.get());
    std::string status_text;
    if (status == "running") {
      status_text = "Up " + elapsed + " ago";
    } else if (status == "stopped") {
      // The state can be dereferenced here because a missing one gives an empty status and takes
      // the last branch.
      status_text = fmt::format("Exited ({}) {} ago", d.State->ExitCode, elapsed);
    } else {
      status_text = "Created";
    }
    int pid = d.State ? d.State->Pid : 0;
    psNamespace ns = namespaces ? getNamespaces(pid) : psNamespace{};
    rows.push_back(Value::RecordOf(
        TemplateRow(),
        {Value(opts.noTrunc ? d.ID : d.ID.substr(0, 13)),
         Value(opts.noTrunc ? d.FromImage : getImageName(d.FromImage)),
         Value(getStrFromSquareBrackets(d.ImageCreatedBy)), Value(elapsed + " ago"),
         Value(elapsed), Value(status_text), Value(getPorts(d.Config)),
         Value(storage::pkg::units::HumanSize(static_cast<double>(d.SizeRootFs))), Value(d.Name),
         Value(getLabels(d.Labels)), Value(getMounts(d.Mounts, opts.noTrunc)),
         Value(static_cast<int64_t>(pid)), Value(ns.Cgroup), Value(ns.IPC), Value(ns.MNT),
         Value(ns.NET), Value(ns.PIDNS), Value(ns.User), Value(ns.UTS)}));
  }
  return rows;
}

std::vector<Value> getJSONOutput(const std::vector<libmolvar::ContainerData>& list,
                                 bool namespace_, base::Time now) {
  std::vector<Value> rows;
  rows.reserve(list.size());
  for (const auto& d : list) {
    Value::Map ports;
    // Ports become an object keyed by port with empty objects as values, not a list of names.
    for (const auto& [port, unused] : d.Config.ExposedPorts) {
      (void)unused;
      ports.emplace(port, Value::MapOf({}));
    }
    Value::Map labels;
    for (const auto& [k, v] : d.Labels) labels.emplace(k, Value(v));
    Value::List mounts;
    for (const auto& m : d.Mounts) {
      mounts.push_back(Value::RecordOf(
          MountRecord(), {Value(m.Destination), Value(m.Type), Value(m.Source),
                          m.Options.empty() ? Value::NilList() : Value::Strings(m.Options)}));
    }
    Value namespaces;  // null: left out
    if (namespace_) {
      // Without state the pid is 0, which has no directory under /proc, so the identifiers read
      // from links stay empty.
      psNamespace ns = getNamespaces(d.State ? d.State->Pid : 0);
      namespaces = Value::RecordOf(NamespaceRecord(),
                                   {Value(ns.PID), Value(ns.Cgroup), Value(ns.IPC), Value(ns.MNT),
                                    Value(ns.NET), Value(ns.PIDNS), Value(ns.User), Value(ns.UTS)});
    }
    base::Time created = Created(d);
    std::string status = Status(d.State.get());
    rows.push_back(Value::RecordOf(
        JSONRow(),
        {Value(d.ID), Value(d.FromImage), Value(d.FromImageID),
         Value(getStrFromSquareBrackets(d.ImageCreatedBy)), Value::TimeOf(created),
         Value::DurationOf(now.Sub(created)), Value(status), Value::MapOf(std::move(ports)),
         Value(d.SizeRootFs), Value(d.Name), Value::MapOf(std::move(labels)),
         mounts.empty() ? Value::NilList() : Value::ListOf(std::move(mounts)),
         Value(status == "running"), namespaces}));
  }
  return rows;
}

// The order of the tests sets the priority: a given format beats quiet, and quiet beats namespace.
// The size option matters for the default table alone.
std::string psTemplate(const psOptions& opts) {
  if (!opts.format.empty()) return opts.format;
  if (opts.quiet) return "{{.ID}}";
  if (opts.namespace_) {
    return "table {{.ID}}\t{{.Names}}\t{{.PID}}\t{{.Cgroup}}\t{{.IPC}}\t{{.MNT}}\t{{.NET}}\t"
           "{{.PIDNS}}\t{{.User}}\t{{.UTS}}\t";
  }
  std::string t =
      "table {{.ID}}\t{{.Image}}\t{{.Command}}\t{{.CreatedAt}}\t{{.Status}}\t{{.Ports}}\t"
      "{{.Names}}\t";
  if (opts.size) t += "{{.Size}}\t";
  return t;
}

base::Result<> generatePsOutput(const std::vector<libmolvar::ContainerData>& list,
                                const psOptions& opts) {
  // An empty list prints nothing at all: no table header, and no empty array for JSON.
  if (list.empty()) return {};
  // The time is taken once, so the ages in one listing are measured from the same moment.
  base::Time now = base::Time::Now();
  // "json" is caught here and never reaches psTemplate, where it would be taken as a template
  // text. The quiet and no-trunc options have no effect on this path.
  if (opts.format == "json") {
    return formats::JSONStructArray(getJSONOutput(list, opts.namespace_, now)).Out();
  }
  return formats::StdoutTemplateArray(getTemplateOutput(list, opts, now), psTemplate(opts),
                                      Headers())
      .Out();
}

namespace {

base::Result<> psCmd(cli::Context& c) {
  libmolvar::Config config = TRY_WRAP(getConfig(c), "could not get config");
  auto server = TRY_WRAP(libmolvar::New(config), "error creating server");
  // Declared after the server, so it runs before the server is destroyed, and it covers the early
  // error returns below as well. The outcome of the shutdown is ignored.
  auto shutdown = base::ScopeGuard([&] { (void)server->Shutdown(); });
  TRY_WRAP(server->Update(), "error updating list of containers");
  if (!c.Args().empty()) return base::Error::New("too many arguments, ps takes no arguments");

  psOptions opts;
  opts.all = c.Bool("all");
  opts.filter = c.String("filter");
  opts.format = c.String("format");
  opts.last = c.Int("last");
  opts.latest = c.Bool("latest");
  opts.noTrunc = c.Bool("no-trunc");
  opts.quiet = c.Bool("quiet");
  opts.size = c.Bool("size");
  opts.namespace_ = c.Bool("namespace");
  // last counts as given from 0 upwards. The flag's default of -1 means not given, so `--all`
  // alone sums to 1 and passes, while `--all --last 2` sums to 2 and is rejected.
  if (int(opts.last >= 0) + int(opts.all) + int(opts.latest) > 1) {
    return base::Error::New("Last, latest and all are mutually exclusive");
  }

  oci::History containers = TRY_WRAP(server->ListContainers(), "error getting containers from server");
  std::optional<FilterParamsPS> filter;
  if (!opts.filter.empty()) {
    filter = TRY_WRAP(parseFilter(opts.filter, containers), "error parsing filter");
  }
  // Filtering comes before the selection, so last 2 means the first two matching containers, not
  // the matches among the first two. Without a filter, a null pointer is passed.
  auto matching = getContainersMatchingFilter(containers, filter ? &*filter : nullptr, *server);
  return generatePsOutput(getContainers(std::move(matching), opts), opts);
}

}  // namespace

// The flag names must match the strings psCmd reads. The "-1" for last has to stay negative, or a
// plain `ps` would count as having asked for a limit.
cli::Command PsCommand() {
  using cli::FlagKind;
  return {
      .name = "ps",
      .usage = "List containers",
      .description = "Prints out information about the containers",
      .flags =
          {
              {.name = "all",
               .aliases = {"a"},
               .kind = FlagKind::kBool,
               .usage = "Show all the containers, default is only running containers"},
              {.name = "filter", .aliases = {"f"}, .usage = "Filter output based on conditions given"},
              {.name = "format", .usage = "pretty-print containers to JSON or using a template"},
              {.name = "last",
               .aliases = {"n"},
               .kind = FlagKind::kInt,
               .usage = "Print the n last created containers (all states)",
               .value = "-1"},
              {.name = "latest",
               .aliases = {"l"},
               .kind = FlagKind::kBool,
               .usage = "Show the latest container created (all states)"},
              {.name = "no-trunc", .kind = FlagKind::kBool, .usage = "Display the extended information"},
              {.name = "quiet",
               .aliases = {"q"},
               .kind = FlagKind::kBool,
               .usage = "Print the numeric IDs of the containers only"},
              {.name = "size",
               .aliases = {"s"},
               .kind = FlagKind::kBool,
               .usage = "Display the total file sizes"},
              {.name = "namespace",
               .aliases = {"ns"},
               .kind = FlagKind::kBool,
               .usage = "Display namespace information"},
          },
      .action = psCmd,
  };
}

}  // namespace cmd::molvar
