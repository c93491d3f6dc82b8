/*
 * Runs a private dbus-daemon and serves one systemd manager method on it from a background thread.
 * Start() launches the daemon, connects and claims the name on the caller's thread, then hands the
 * connection to Serve(), which alone uses and releases it from then on. Calls arrive at
 * StartTransientUnit on that thread; it shares the recorded calls and the pending refusal with the
 * test's thread under mu_. The destructor joins the thread before it ends the daemon.
 */
#include "testing/systemd_standin.h"

#include <signal.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"

namespace testing_support {

// The bus callbacks reach the stand-in's private state through this.
struct SystemdStandInAccess {
  static int StartTransientUnit(sd_bus_message* m, void* userdata, sd_bus_error* error);
};

namespace {

constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";

// This passes through fmt::format, so the one {} becomes the socket path and a literal brace added
// here would have to be doubled.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// Reads one property "(sv)" of an open "a(sv)" array.
int ReadProperty(sd_bus_message* m, UnitProperty* p) {
  // Entering returns 0 at the end of the array; that 0 is passed on and ends the caller's loop,
  // while 1 means a property was read and a negative value is an errno.
  int r = sd_bus_message_enter_container(m, 'r', "sv");
  if (r <= 0) return r;
  const char* name = nullptr;
  if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
  p->name = name;
  char type = 0;
  const char* contents = nullptr;
  if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
  // For a variant, `contents` is the signature of the value inside, such as "au", not "v".
  p->signature = contents;
  if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
  if (p->signature == "s") {
    const char* s = nullptr;
    if ((r = sd_bus_message_read(m, "s", &s)) < 0) return r;
    p->text = s;
  } else if (p->signature == "b") {
    // sd-bus stores a D-Bus boolean as an int, so reading straight into the bool field would write
    // past it.
    int b = 0;
    if ((r = sd_bus_message_read(m, "b", &b)) < 0) return r;
    p->flag = b != 0;
  } else if (p->signature == "au") {
    const void* data = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read_array(m, 'u', &data, &size)) < 0) return r;
    const auto* u = static_cast<const uint32_t*>(data);
    // `size` counts bytes: an array of 8 bytes gives two numbers.
    p->numbers.assign(u, u + size / sizeof(uint32_t));
  } else if ((r = sd_bus_message_skip(m, contents)) < 0) {
    return r;
  }
  // A container can only be left once its contents are consumed, which is why values of other
  // types are skipped above rather than ignored. The first exit leaves the variant, the second the
  // struct.
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return 1;
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o",
                  SystemdStandInAccess::StartTransientUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int SystemdStandInAccess::StartTransientUnit(sd_bus_message* m, void* userdata,
                                             sd_bus_error* error) {
  auto* self = static_cast<SystemdStandIn*>(userdata);
  TransientUnitCall call;
  const char *name = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  call.name = name;
  call.mode = mode;
  if ((r = sd_bus_message_enter_container(m, 'a', "(sv)")) < 0) return r;
  for (;;) {
    UnitProperty p;
    r = ReadProperty(m, &p);
    if (r < 0) return r;
    if (r == 0) break;
    call.properties.push_back(std::move(p));
  }
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  // Auxiliary units are only counted: skipping one returns a positive value, and 0 at the end of
  // the array.
  if ((r = sd_bus_message_enter_container(m, 'a', "(sa(sv))")) < 0) return r;
  while ((r = sd_bus_message_skip(m, "(sa(sv))")) > 0) ++call.aux_units;
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;

  std::string refuse_name, refuse_message;
  uint32_t job = 0;
  {
    // Taking the refusal out by exchange makes it apply to one call only. A refused call is still
    // recorded and still uses up a job number: if the first call is refused, the next one gets job
    // 2. The lock is released before anything is sent.
    std::lock_guard lock(self->mu_);
    refuse_name = std::exchange(self->refuse_name_, {});
    refuse_message = std::exchange(self->refuse_message_, {});
    job = self->next_job_++;
    self->calls_.push_back(call);
  }
  if (!refuse_name.empty()) {
    // Returning here sends the error as the reply, and no JobRemoved follows because no job was
    // announced.
    return sd_bus_error_set(error, refuse_name.c_str(), refuse_message.c_str());
  }
  std::string path = fmt::format("{}/job/{}", kPath, job);
  if ((r = sd_bus_reply_method_return(m, "o", path.c_str())) < 0) return r;
  // As systemd does, the end of the job follows the reply.
  return sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, kManager, "JobRemoved", "uoss",
                            job, path.c_str(), call.name.c_str(), "done");
}

// A failing step returns with the object half built; the destructor checks the thread, the process
// ID and env_set_ separately, so it undoes just what was done.
base::Result<std::unique_ptr<SystemdStandIn>> SystemdStandIn::Start() {
  std::unique_ptr<SystemdStandIn> s(new SystemdStandIn());
  s->dir_ = TRY(base::TempDir::Make({}, "systemd-standin-"));
  std::string socket = s->dir_.Join("system_bus_socket");
  std::string config = s->dir_.Join("bus.conf");
  TRY(base::WriteFile(config, fmt::format(kBusConfig, socket)));
  s->daemon_ = TRY(base::ChildProcess::Start({
      .path = "/usr/bin/dbus-daemon",
      .args = {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-pid"},
      .out = base::Stdio::Pipe(),
      .parent_death_signal = SIGKILL,
  }));
  // The process ID comes once the bus listens.
  std::string printed;
  char c;
  // Output may arrive in pieces, so bytes are gathered up to the line break; "4711\n" gives 4711,
  // as stoi stops at the break. End of file before that means the daemon has exited.
  while (printed.find('\n') == std::string::npos) {
    ssize_t n = ::read(s->daemon_.stdout_pipe().get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::New("dbus-daemon ended before it printed its process ID");
    printed += c;
  }
  s->daemon_pid_ = std::stoi(printed);
  s->address_ = "unix:path=" + socket;

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, s->address_.c_str());
  // Being a bus client makes sd-bus introduce itself to the daemon with Hello, without which no
  // name can be requested.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  // The object is registered before the name is requested, so a client that sees the name finds
  // the method. The raw pointer stays valid when the unique_ptr is returned, since the object
  // itself does not move.
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kPath, kManager, kManagerVtable, s.get());
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return base::Error::Errno(-r, "starting the systemd stand-in");
  }
  if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    // This tells a variable that was set but empty from one that was unset; the destructor
    // restores the first and removes the second.
    s->had_old_address_ = true;
    s->old_address_ = old;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", s->address_.c_str(), 1);
  s->env_set_ = true;
  // The thread starts last, when the fields it uses are ready; from here on `bus` belongs to
  // Serve().
  s->thread_ = std::thread([self = s.get(), bus] { self->Serve(bus); });
  return s;
}

void SystemdStandIn::Serve(void* opaque) {
  auto* bus = static_cast<sd_bus*>(opaque);
  while (!stop_.load()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // A positive result means something was handled and more may be queued, so it tries again at
    // once. Only an idle bus waits, for at most 50,000 microseconds, so stop_ is noticed within
    // about 50 ms.
    if (r > 0) continue;
    (void)sd_bus_wait(bus, 50'000);
  }
  sd_bus_flush_close_unref(bus);
}

SystemdStandIn::~SystemdStandIn() {
  stop_.store(true);
  // The thread uses this object and flushes the connection as it ends, so it must be gone before
  // the daemon and the members are.
  if (thread_.joinable()) thread_.join();
  // Without a printed process ID the child's own destructor kills it.
  if (daemon_pid_ > 0) {
    ::kill(daemon_pid_, SIGTERM);
    (void)daemon_.Wait();
  }
  if (!env_set_) return;
  if (had_old_address_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

std::vector<TransientUnitCall> SystemdStandIn::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void SystemdStandIn::RefuseNext(std::string error_name, std::string message) {
  std::lock_guard lock(mu_);
  // A second refusal set before a call arrives replaces the first; they do not queue.
  refuse_name_ = std::move(error_name);
  refuse_message_ = std::move(message);
}

}  // namespace testing_support
