/*
 * Performs a mount in a re-executed child, so that the working directory can change without
 * touching the calling process. MountFrom sends the request down one pipe, collects the child's
 * standard output and error from another, and takes success or failure from the exit status.
 * MountFromMain is the other end: it reads the request to the end of input, changes directory and
 * mounts. The entry point must be registered in the program for the child to reach it.
 */
#include "storage/drivers/overlay/mountfrom.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "storage/pkg/reexec/reexec.h"

namespace storage::drivers::overlay {

namespace {

// Ends the child with status 1, which the parent's Wait turns into an error, and leaves the text
// on the pipe for the parent to append. _exit skips exit handlers and static destructors.
[[noreturn]] void Fatal(const base::Error& e) {
  std::string text = e.Message();
  (void)base::WriteAll(STDERR_FILENO, text);
  ::_exit(1);
}

}  // namespace

std::string EncodeMountOptions(const MountOptions& o) {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them and put Flag
  // before Label.
  nlohmann::ordered_json j;
  j["Device"] = o.Device;
  j["Target"] = o.Target;
  j["Type"] = o.Type;
  j["Label"] = o.Label;
  j["Flag"] = o.Flag;
  return j.dump() + "\n";
}

base::Result<MountOptions> DecodeMountOptions(std::string_view json) {
  MountOptions o;
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return base::Error::New("mount request is not a JSON object");
    // A missing or null key leaves the field at its default, while a value of another type makes
    // get throw into the catch below.
    auto text = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("Device", o.Device);
    text("Target", o.Target);
    text("Type", o.Type);
    text("Label", o.Label);
    if (auto it = j.find("Flag"); it != j.end() && !it->is_null()) o.Flag = it->get<uint32_t>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error::Format("decoding mount request: {}", e.what());
  }
  return o;
}

base::Result<> MountFrom(const std::string& dir, const std::string& device,
                         const std::string& target, const std::string& type,
                         const std::string& data) {
  MountOptions options{.Device = device, .Target = target, .Type = type, .Label = data, .Flag = 0};
  std::string request = EncodeMountOptions(options);

  int in[2], out[2];
  // Close-on-exec matters here: if the child inherited the write end of its own input pipe, its
  // read to the end of input would never finish.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return base::Error::FromErrno().Wrap("mountfrom error on pipe creation");
  }
  base::Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return base::Error::FromErrno().Wrap("mountfrom error on re-exec cmd");
  }
  base::Fd out_r(out[0]), out_w(out[1]);

  base::ProcessOptions cmd = pkg::reexec::Command({kMountFromEntryPoint, dir});
  cmd.in = base::Stdio::FromFd(in_r.get());
  cmd.out = base::Stdio::FromFd(out_w.get());
  cmd.err = base::Stdio::FromFd(out_w.get());
  auto child = base::ChildProcess::Start(cmd);
  if (!child.ok()) return child.error().Wrap("mountfrom error on re-exec cmd");
  // The parent gives up its copies of the child's ends; with out_w still open, the ReadAll below
  // would never see the end of the output.
  in_r.Reset();
  out_w.Reset();

  auto written = base::WriteAll(in_w.get(), request);
  if (!written.ok()) return written.error().Wrap("mountfrom json encode to pipe failed");
  // Closing this end is what ends the child's input. It has to come before the output is read, or
  // parent and child would wait for each other.
  in_w.Reset();
  // The child's output is small; reading it to the end before the wait
  // keeps a chatty child from blocking on a full pipe.
  auto output = base::ReadAll(out_r.get());
  auto waited = child->Wait();
  // Only the exit status decides; whatever a successful child printed is dropped.
  if (!waited.ok()) {
    return base::Error::Format("mountfrom re-exec error: {}: output: {}", waited.error().Message(),
                               output.ok() ? *output : std::string());
  }
  return base::Ok();
}

void MountFromMain() {
  std::vector<std::string> args = pkg::reexec::Args();
  // args[0] is the entry-point name. Without a second argument dir is empty, and chdir then fails
  // instead of mounting in the inherited directory.
  std::string dir = args.size() > 1 ? args[1] : std::string();
  auto input = base::ReadAll(STDIN_FILENO);
  if (!input.ok()) Fatal(input.error());
  auto options = DecodeMountOptions(*input);
  if (!options.ok()) Fatal(options.error());
  // Must precede the mount, because the kernel resolves a relative target, and relative paths in
  // overlay data, against the current directory.
  if (::chdir(dir.c_str()) != 0) Fatal(base::Error::FromErrno("chdir " + dir));
  if (::mount(options->Device.c_str(), options->Target.c_str(), options->Type.c_str(),
              options->Flag, options->Label.c_str()) != 0) {
    Fatal(base::Error::FromErrno(fmt::format("mount {} on {}", options->Device, options->Target)));
  }
  ::_exit(0);
}

void RegisterMountFromEntryPoint() {
  // The driver's registration calls this too; a main that also calls it
  // must not register the name twice.
  static std::once_flag once;
  std::call_once(once, [] { pkg::reexec::Register(kMountFromEntryPoint, MountFromMain); });
}

}  // namespace storage::drivers::overlay
