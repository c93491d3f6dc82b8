#include "utils/systemd.h"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace utils {
namespace {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";

// Owns the connection and the messages of one call; sd-bus objects are
// reference counted and released here on every way out.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
struct Slot {
  sd_bus_slot* s = nullptr;
  ~Slot() { sd_bus_slot_unref(s); }
};

base::Error BusError(int r, const char* what) { return base::Error::Errno(-r, what); }

// Filled by the JobRemoved handler once the awaited job has ended. Signals
// are only dispatched by sd_bus_process(), after the job's path is known:
// sd_bus_call() queues what arrives meanwhile.
struct JobWait {
  std::string job;  // the object path of the start job
  bool removed = false;
};

int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* wait = static_cast<JobWait*>(userdata);
  uint32_t id = 0;
  const char *path = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) < 0) return 0;
  if (wait->job == path) wait->removed = true;
  return 0;
}

base::Result<> AppendProperties(sd_bus_message* m, pid_t pid, const std::string& slice) {
  int r = sd_bus_message_open_container(m, 'a', "(sv)");
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Slice", "s", slice.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "PIDs", "au", 1, static_cast<uint32_t>(pid));
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Delegate", "b", 1);
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "DefaultDependencies", "b", 0);
  if (r >= 0) r = sd_bus_message_close_container(m);
  // No auxiliary units.
  if (r >= 0) r = sd_bus_message_append(m, "a(sa(sv))", 0);
  if (r < 0) return BusError(r, "building the transient unit request");
  return base::Ok();
}

}  // namespace

base::Result<> RunUnderSystemdScope(pid_t pid, const std::string& slice,
                                    const std::string& unit_name) {
  Bus bus;
  if (int r = sd_bus_open_system(&bus.bus); r < 0) return BusError(r, "connecting to systemd");

  // The match is in place before the job exists, so its end cannot be
  // missed.
  JobWait wait;
  Slot match;
  if (int r = sd_bus_match_signal(bus.bus, &match.s, kService, kPath, kManager, "JobRemoved",
                                  OnJobRemoved, &wait);
      r < 0) {
    return BusError(r, "subscribing to systemd job signals");
  }

  Message call;
  if (int r = sd_bus_message_new_method_call(bus.bus, &call.m, kService, kPath, kManager,
                                             "StartTransientUnit");
      r < 0) {
    return BusError(r, "building the transient unit request");
  }
  if (int r = sd_bus_message_append(call.m, "ss", unit_name.c_str(), "replace"); r < 0) {
    return BusError(r, "building the transient unit request");
  }
  TRY(AppendProperties(call.m, pid, slice));

  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  int r = sd_bus_call(bus.bus, call.m, 0, &error, &reply.m);
  if (r < 0) {
    base::Error e = error.message != nullptr
                        ? base::Error::New(error.message)
                        : base::Error::Errno(-r, "starting transient unit " + unit_name);
    sd_bus_error_free(&error);
    return e;
  }
  const char* job = nullptr;
  if (r = sd_bus_message_read(reply.m, "o", &job); r < 0) {
    return BusError(r, "reading the transient unit reply");
  }
  wait.job = job;

  while (!wait.removed) {
    r = sd_bus_process(bus.bus, nullptr);
    if (r < 0) return BusError(r, "waiting for systemd job");
    if (r > 0) continue;
    r = sd_bus_wait(bus.bus, UINT64_MAX);
    if (r < 0) return BusError(r, "waiting for systemd job");
  }
  return base::Ok();
}

}  // namespace utils
