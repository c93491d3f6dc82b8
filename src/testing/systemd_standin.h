#pragma once

// A stand-in for systemd on a private system bus, for tests of code that
// asks systemd for transient units. Start() runs a dbus-daemon of its own
// (own configuration, socket in a temporary directory), owns the name
// "org.freedesktop.systemd1" from a thread of this process, and points
// DBUS_SYSTEM_BUS_ADDRESS at that bus until the stand-in is destroyed. The
// stand-in answers StartTransientUnit with a job path, records the call and
// then sends JobRemoved for that job. The destructor stops the thread and
// kills the dbus-daemon by the process ID it printed.
//
//   auto systemd = ASSERT_OK_AND_GET(testing_support::SystemdStandIn::Start());
//   ... code that calls StartTransientUnit ...
//   std::vector<TransientUnitCall> calls = systemd->Calls();

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/temp.h"

namespace testing_support {

// One property of a transient-unit request, as it came over the bus.
struct UnitProperty {
  std::string name;
  std::string signature;  // of the variant's value: "s", "au", "b", ...
  std::string text;       // a "s" value
  std::vector<uint32_t> numbers;  // an "au" value
  bool flag = false;              // a "b" value
};

struct TransientUnitCall {
  std::string name;
  std::string mode;
  std::vector<UnitProperty> properties;  // in the order sent
  size_t aux_units = 0;
};

class SystemdStandIn {
 public:
  // Needs dbus-daemon. Call before the code under test starts threads that
  // read the environment.
  static base::Result<std::unique_ptr<SystemdStandIn>> Start();
  ~SystemdStandIn();
  SystemdStandIn(const SystemdStandIn&) = delete;
  SystemdStandIn& operator=(const SystemdStandIn&) = delete;

  // The bus address ("unix:path=...").
  const std::string& address() const { return address_; }
  // The StartTransientUnit calls received so far.
  std::vector<TransientUnitCall> Calls() const;
  // The next StartTransientUnit call is answered with this D-Bus error
  // instead ("org.freedesktop.systemd1.UnitExists", message).
  void RefuseNext(std::string error_name, std::string message);

 private:
  SystemdStandIn() = default;
  void Serve(void* bus);

  base::TempDir dir_;
  std::string address_;
  base::ChildProcess daemon_;
  pid_t daemon_pid_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string old_address_;
  bool had_old_address_ = false;
  bool env_set_ = false;

  mutable std::mutex mu_;
  std::vector<TransientUnitCall> calls_;
  std::string refuse_name_, refuse_message_;
  uint32_t next_job_ = 1;

  friend struct SystemdStandInAccess;
};

}  // namespace testing_support
