/*
 * Implements the container record: its JSON forms, its reload from disk and the answers derived
 * from its creation arguments. A record keeps those arguments fixed and holds its run state behind
 * a shared pointer, which State() hands out and FromDisk() fills in place. The stop signal goes
 * from the image's spelling through normalisation to a lookup in one static table, which also
 * supplies the number. Locking is mostly the caller's business: of the functions here only State()
 * takes the operation lock.
 */
#include "oci/container.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/time_json.h"

namespace oci {
namespace {

// Maps names to numbers and not back, since several names share a number: CHLD and CLD are both
// 17.
struct SignalName {
  std::string_view name;
  int number;
};

// Linux signal names without "SIG", as the runtime's kill command knows
// them.
constexpr std::array<SignalName, 66> kSignals = {{
    {"ABRT", 6},         {"ALRM", 14},        {"BUS", 7},          {"CHLD", 17},
    {"CLD", 17},         {"CONT", 18},        {"FPE", 8},          {"HUP", 1},
    {"ILL", 4},          {"INT", 2},          {"IO", 29},          {"IOT", 6},
    {"KILL", 9},         {"PIPE", 13},        {"POLL", 29},        {"PROF", 27},
    {"PWR", 30},         {"QUIT", 3},         {"SEGV", 11},        {"STKFLT", 16},
    {"STOP", 19},        {"SYS", 31},         {"TERM", 15},        {"TRAP", 5},
    {"TSTP", 20},        {"TTIN", 21},        {"TTOU", 22},        {"UNUSED", 31},
    {"URG", 23},         {"USR1", 10},        {"USR2", 12},        {"VTALRM", 26},
    {"WINCH", 28},       {"XCPU", 24},        {"XFSZ", 25},        {"RTMIN", 34},
    {"RTMIN+1", 35},     {"RTMIN+2", 36},     {"RTMIN+3", 37},     {"RTMIN+4", 38},
    {"RTMIN+5", 39},     {"RTMIN+6", 40},     {"RTMIN+7", 41},     {"RTMIN+8", 42},
    {"RTMIN+9", 43},     {"RTMIN+10", 44},    {"RTMIN+11", 45},    {"RTMIN+12", 46},
    {"RTMIN+13", 47},    {"RTMIN+14", 48},    {"RTMIN+15", 49},    {"RTMAX-14", 50},
    {"RTMAX-13", 51},    {"RTMAX-12", 52},    {"RTMAX-11", 53},    {"RTMAX-10", 54},
    {"RTMAX-9", 55},     {"RTMAX-8", 56},     {"RTMAX-7", 57},     {"RTMAX-6", 58},
    {"RTMAX-5", 59},     {"RTMAX-4", 60},     {"RTMAX-3", 61},     {"RTMAX-2", 62},
    {"RTMAX-1", 63},     {"RTMAX", 64},
}};

// Keeps the first failure of a record's fields while the others are still
// read, as the daemon's decoder does.
class FirstError {
 public:
  // With both "pid" and "exitCode" of the wrong type, the error for "pid" is kept, as it is read
  // first.
  void Keep(base::Result<> r) {
    if (!r.ok() && result_.ok()) result_ = std::move(r);
  }
  // Moves the result out, so it is meant to be called once, at the end.
  base::Result<> Take() { return std::move(result_); }

 private:
  base::Result<> result_ = base::Ok();
};

}  // namespace

void WriteJson(base::JsonWriter& w, const ContainerVolume& v) {
  w.BeginObject();
  w.Field("container_path", v.ContainerPath);
  w.Field("host_path", v.HostPath);
  w.Field("readonly", v.Readonly);
  w.EndObject();
}

// Stops at the first bad field, unlike the reader of ContainerState: a bad "host_path" leaves
// ContainerPath already set and Readonly untouched.
base::Result<> ReadJson(const base::Json& v, ContainerVolume* out) {
  TRY(base::ReadField(v, "container_path", &out->ContainerPath));
  TRY(base::ReadField(v, "host_path", &out->HostPath));
  TRY(base::ReadField(v, "readonly", &out->Readonly));
  return base::Ok();
}

void WriteJson(base::JsonWriter& w, const ContainerMetadata& m) {
  w.BeginObject();
  w.OmitEmpty("name", m.Name);
  w.OmitEmpty("attempt", m.Attempt);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, ContainerMetadata* out) {
  TRY(base::ReadField(v, "name", &out->Name));
  TRY(base::ReadField(v, "attempt", &out->Attempt));
  return base::Ok();
}

void WriteJson(base::JsonWriter& w, const ContainerState& s) {
  w.BeginObject();
  w.Field("ociVersion", s.Version);
  w.Field("id", s.ID);
  w.Field("status", s.Status);
  w.OmitEmpty("pid", s.Pid);
  w.Field("bundle", s.Bundle);
  w.OmitEmpty("annotations", s.Annotations);
  w.Field("created", s.Created);
  w.Field("started", s.Started);
  w.Field("finished", s.Finished);
  w.OmitEmpty("exitCode", s.ExitCode);
  w.OmitEmpty("oomKilled", s.OOMKilled);
  w.OmitEmpty("error", s.Error);
  w.EndObject();
}

// Each read is an argument of Keep() and so runs whether or not an earlier one failed.
base::Result<> ReadJson(const base::Json& v, ContainerState* out) {
  FirstError e;
  e.Keep(base::ReadField(v, "ociVersion", &out->Version));
  e.Keep(base::ReadField(v, "id", &out->ID));
  e.Keep(base::ReadField(v, "status", &out->Status));
  e.Keep(base::ReadField(v, "pid", &out->Pid));
  e.Keep(base::ReadField(v, "bundle", &out->Bundle));
  e.Keep(base::ReadField(v, "annotations", &out->Annotations));
  e.Keep(base::ReadField(v, "created", &out->Created));
  e.Keep(base::ReadField(v, "started", &out->Started));
  e.Keep(base::ReadField(v, "finished", &out->Finished));
  e.Keep(base::ReadField(v, "exitCode", &out->ExitCode));
  e.Keep(base::ReadField(v, "oomKilled", &out->OOMKilled));
  e.Keep(base::ReadField(v, "error", &out->Error));
  return e.Take();
}

Container::Container(NewContainerArgs args)
    : a_(std::move(args)), state_(std::make_shared<ContainerState>()) {
  // Reads a_.created, because `args` has been moved from by now.
  state_->Created = a_.created;
}

std::shared_ptr<Container> NewContainer(NewContainerArgs args) {
  return std::make_shared<Container>(std::move(args));
}

// Takes no lock, unlike State(), and allows for a record that SetState() cleared.
base::Time Container::CreatedAt() const { return state_ ? state_->Created : base::Time(); }

void Container::AddVolume(std::string container_path, std::string host_path, bool readonly) {
  volumes_.push_back({.ContainerPath = std::move(container_path),
                      .HostPath = std::move(host_path),
                      .Readonly = readonly});
}

// The lock covers copying the pointer, not later use of the record behind it. The mutex is not
// recursive, so a caller that already holds opLock() must not call this.
std::shared_ptr<ContainerState> Container::State() const {
  std::lock_guard lock(opLock_);
  return state_;
}

std::string Container::StatePath() const { return base::JoinPath(a_.dir, "state.json"); }

base::Result<> Container::FromDisk() {
  std::string text = TRY(base::ReadFile(StatePath()));
  // A syntax error is found before any field is touched.
  base::Json v = TRY(base::ParseJson(text));
  // An existing record is filled in place and not replaced, so earlier results of State() see the
  // new values. This method takes no lock itself.
  if (!state_) state_ = std::make_shared<ContainerState>();
  return base::ReadJsonValue(v, state_.get());
}

// Traced for "sigkill": upper case gives "SIGKILL", dropping the prefix gives "KILL", and the
// table has it. The name "9" is not in the table and falls back to "TERM".
std::string Container::GetStopSignal() const {
  if (a_.stopSignal.empty()) return "TERM";
  std::string name = a_.stopSignal;
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& ch : name) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // A bare "SIG" becomes the empty string, which the table lacks, and so ends as "TERM".
  if (name.size() > 2 && name.starts_with("SIG")) name.erase(0, 3);
  if (SignalNumber(name) == 0) return "TERM";
  return name;
}

// Never 0, because GetStopSignal() returns either a name it found in the table or "TERM", which is
// in it.
int Container::GetStopSignalNumber() const { return SignalNumber(GetStopSignal()); }

base::Result<std::string> Container::NetNsPath() const {
  // Checked before the handle, so a record without state fails even when it has a namespace
  // handle.
  if (!state_) return base::Error::New("container state is not populated");
  if (a_.netns) return a_.netns->Path();
  return fmt::format("/proc/{}/ns/net", state_->Pid);
}

int SignalNumber(std::string_view name) {
  // An exact, case-sensitive match. No entry has the number 0, which leaves it free to mean "not
  // found".
  for (const SignalName& s : kSignals) {
    if (s.name == name) return s.number;
  }
  return 0;
}

base::Time getFinishedTime(const struct stat& st) {
  return base::Time::Unix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec).Local();
}

}  // namespace oci
