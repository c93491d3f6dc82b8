/*
 * Extracts archives and applies layers by handing the work to a re-executed child that first makes
 * the destination its root. The parent side prepares the destination and options, feeds the tar
 * stream to the child through RunChild and turns its exit status and output into a result. The
 * untar child gets its options over a pipe on descriptor 3, while the layer child gets them in the
 * OPT variable and answers with JSON on standard output. Both children report failure through
 * Fatal, so what they write to standard error becomes part of the parent's error message.
 */
#include "storage/pkg/chrootarchive/chrootarchive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/temp.h"
#include "storage/pkg/archive/apply_layer.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/archive/internal/root_dir.h"
#include "storage/pkg/chrootarchive/chroot.h"
#include "storage/pkg/chrootarchive/internal/read_ahead.h"
#include "storage/pkg/chrootarchive/internal/run_child.h"
#include "storage/pkg/reexec/reexec.h"

namespace storage::pkg::chrootarchive {

namespace {

using archive::TarOptions;

// Children read their input through a large buffer: the tar reader asks for
// one 512-byte block at a time.
constexpr size_t kChildReadBuffer = 1 << 20;

// _exit ends the child without running exit handlers or static destructors set up before the entry
// point was reached.
[[noreturn]] void Fatal(const base::Error& e) {
  (void)base::WriteAll(STDERR_FILENO, e.Message());
  ::_exit(1);
}

// The first argument after argument 0 that is not an option.
std::string Destination() {
  auto args = reexec::Args();
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("-")) return args[i];
  }
  return {};
}

// The text "null" stands for no options and gives an empty optional. Trailing whitespace goes
// first because InvokeUnpack ends the JSON with a newline, and "null\n" would not compare equal.
base::Result<std::optional<TarOptions>> DecodeOptions(std::string_view json) {
  std::string_view trimmed = json;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  if (trimmed == "null") return std::optional<TarOptions>();
  return std::optional<TarOptions>(TRY(archive::DecodeTarOptions(trimmed)));
}

// The "storage-untar" child. It is single-threaded, so the work stays on
// the thread that changes the root.
[[noreturn]] void UntarMain() {
  std::string dest = Destination();
  auto run = [&]() -> base::Result<> {
    // Descriptor 3 is the one pipe end passed in extra_fds. This read returns only at end of file,
    // so the parent has to close its write end.
    std::string json = TRY(base::ReadAll(3));
    std::optional<TarOptions> options = TRY(DecodeOptions(json));
    TRY(Chroot(dest));
    base::io::FdReader in(STDIN_FILENO);
    base::io::BufferedReader buffered(in, kChildReadBuffer);
    // The destination is the root by now, so it is unpacked into as "/".
    TRY(archive::Unpack(buffered, "/", options ? &*options : nullptr));
    // Takes in whatever follows the end of the archive, so that the child does not exit while the
    // sender still has bytes to deliver.
    TRY(base::io::Drain(buffered));
    return base::Ok();
  };
  auto r = run();
  if (!r.ok()) Fatal(r.error());
  ::_exit(0);
}

// The "storage-applyLayer" child.
[[noreturn]] void ApplyLayerMain() {
  std::string dest = Destination();
  // Asked before the root changes: the answer needs /proc.
  bool in_userns = archive::RunningInUserNS();
  auto run = [&]() -> base::Result<> {
    TRY(Chroot(dest));
    ::umask(0);
    const char* opt = ::getenv("OPT");
    std::optional<TarOptions> decoded = TRY(DecodeOptions(opt ? opt : "null"));
    TarOptions options = decoded.value_or(TarOptions{});
    // This only ever turns the flag on: a true value sent by the parent stays true even when the
    // check here said no.
    if (in_userns) options.InUserNS = true;
    // The root is already the destination, so this scratch directory is created inside the target
    // itself. It has to be removed again, or it would remain as part of the extracted tree.
    auto tmp = TRY(base::TempDir::Make("/", "temp-storage-extract"));
    if (::setenv("TMPDIR", tmp.path().c_str(), 1) != 0) return base::Error::FromErrno("setenv");
    // Read ahead by a thread of its own, started only now that the process
    // is confined; the layer's files are written by threads of the same
    // kind (UnpackLayer).
    internal::ReadAhead buffered(STDIN_FILENO);
    auto size = archive::UnpackLayer("/", buffered, &options);
    (void)base::RemoveAll(tmp.Release());
    // Looked at only after the scratch directory is removed, so a failed layer does not leave it
    // behind either.
    if (!size.ok()) return size.error();
    // Doubled braces are literal ones in fmt: a size of 8 gives {"layerSize":8}.
    std::string reply = fmt::format("{{\"layerSize\":{}}}\n", *size);
    auto written = base::WriteAll(STDOUT_FILENO, reply);
    if (!written.ok()) {
      return base::Error::Format("unable to encode layerSize JSON: {}", written.error().Message());
    }
    TRY(base::io::Drain(buffered));
    return base::Ok();
  };
  auto r = run();
  if (!r.ok()) Fatal(r.error());
  ::_exit(0);
}

// Runs the untar child with the options on a pipe and the archive as its input. Errors are ranked:
// a child that never started comes first, then a failed run, and a failed options write is
// returned only when the run itself succeeded.
base::Result<> InvokeUnpack(base::io::Reader& stream, const std::string& dest,
                            const TarOptions& options) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return base::Error::FromErrno().Wrap("Untar pipe failure");
  }
  base::Fd options_r(p[0]), options_w(p[1]);
  base::ProcessOptions cmd = reexec::Command({kUntarEntryPoint, dest});
  cmd.extra_fds = {options_r.get()};
  std::string json = TRY(archive::EncodeTarOptions(options));
  internal::ChildOutput output;
  bool started = false;
  base::Result<> encoded = base::Ok();
  // Called back by RunChild; `started` records that this point was reached. The parent drops its
  // copy of the read end before writing, so that a child that has died makes the write fail
  // instead of block, and closes the write end to give the child its end of file. A write error is
  // kept in `encoded` rather than returned, which lets the child's own error win.
  auto write_options = [&]() -> base::Result<> {
    started = true;
    options_r.Reset();
    auto w = base::WriteAll(options_w.get(), json + "\n");
    options_w.Reset();
    if (!w.ok()) encoded = w.error().Wrap("Untar json encode to pipe failed");
    return base::Ok();
  };
  auto run = internal::RunChild(cmd, stream, /*join_output=*/true, output, write_options);
  if (!started) return run.error().Wrap("Untar error on re-exec cmd");
  if (!run.ok()) {
    return base::Error::Format("Error processing tar file({}): {}", run.error().Message(),
                               output.out);
  }
  return encoded;
}

base::Result<> UntarHandler(base::io::Reader* stream, const std::string& dest,
                            const TarOptions* options, bool decompress) {
  if (stream == nullptr) return base::Error::New("Empty archive");
  TarOptions opts = options ? *options : TarOptions{};
  idtools::IDMappings mappings(opts.UIDMaps, opts.GIDMaps);
  idtools::IDPair root = mappings.RootPair();
  std::string d = archive::internal::LexClean(dest);
  struct stat st;
  // Only a missing destination is created here; any other stat failure is left for the child to
  // run into. With a UID map of {0, 100000, 65536} the new directory belongs to 100000.
  if (::stat(d.c_str(), &st) != 0 && errno == ENOENT) {
    TRY(idtools::MkdirAllAndChownNew(d, 0755, root.UID, root.GID));
  }
  if (!decompress) return InvokeUnpack(*stream, d, opts);
  auto plain = TRY(archive::DecompressStream(*stream));
  auto r = InvokeUnpack(*plain, d, opts);
  (void)plain->Close();
  return r;
}

}  // namespace

void RegisterEntryPoints() {
  reexec::Register(kUntarEntryPoint, UntarMain);
  reexec::Register(kApplyLayerEntryPoint, ApplyLayerMain);
}

archive::Archiver NewArchiver(std::optional<idtools::IDMappings> mappings) {
  return archive::Archiver{.Untar = Untar, .IDMappings = mappings.value_or(idtools::IDMappings())};
}

base::Result<> Untar(base::io::Reader* stream, const std::string& dest, const TarOptions* options) {
  return UntarHandler(stream, dest, options, true);
}

base::Result<> UntarUncompressed(base::io::Reader* stream, const std::string& dest,
                                 const TarOptions* options) {
  return UntarHandler(stream, dest, options, false);
}

base::Result<int64_t> ApplyUncompressedLayer(const std::string& dest, base::io::Reader& layer,
                                             const TarOptions* options) {
  std::string d = archive::internal::LexClean(dest);
  TarOptions opts = options ? *options : TarOptions{.InUserNS = archive::RunningInUserNS()};
  auto json = archive::EncodeTarOptions(opts);
  if (!json.ok()) return json.error().Wrap("ApplyLayer json encode");
  base::ProcessOptions cmd = reexec::Command({kApplyLayerEntryPoint, d});
  cmd.env = std::vector<std::string>{"OPT=" + *json};
  internal::ChildOutput output;
  // The streams are kept apart because standard output carries the JSON reply, which stray
  // messages would make unparsable.
  auto run = internal::RunChild(cmd, layer, /*join_output=*/false, output);
  if (!run.ok()) {
    return base::Error::Format("ApplyLayer {} stdout: {} stderr: {}", run.error().Message(),
                               output.out, output.err);
  }
  try {
    auto reply = nlohmann::json::parse(output.out);
    // A reply that parses but has no integer layerSize is an error too, so the get below does not
    // meet a missing or mistyped value.
    if (!reply.is_object() || !reply.contains("layerSize") ||
        !reply["layerSize"].is_number_integer()) {
      return base::Error::Format("unable to decode ApplyLayer JSON response: {}",
                                 "no layerSize in " + output.out);
    }
    return reply["layerSize"].get<int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error::Format("unable to decode ApplyLayer JSON response: {}", e.what());
  }
}

}  // namespace storage::pkg::chrootarchive
