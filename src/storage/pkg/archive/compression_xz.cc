// xz is decompressed by the external "xz" program: a task feeds it the
// input, another collects its standard error, and the reader takes its
// output straight from the pipe.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"
#include "storage/pkg/archive/compression.h"

namespace storage::pkg::archive {

using base::Error;
using base::Ok;
using base::Result;

namespace {

// The first executable `name` on PATH.
Result<std::string> LookPath(const std::string& name) {
  const char* env = ::getenv("PATH");
  std::string_view path = env ? env : "";
  for (;;) {
    size_t colon = path.find(':');
    // A view, and formatted rather than added up: GCC 12 warns of an
    // overlapping copy in `dir = "."` and `dir + "/" + name` on strings,
    // which cannot overlap (GCC bug 105329).
    std::string_view dir = path.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string file = fmt::format("{}/{}", dir, name);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return file;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error::Format("exec: \"{}\": executable file not found in $PATH", name);
}

class XzStream final : public base::io::ReadCloser {
 public:
  XzStream(base::ChildProcess child, base::io::Reader& in) : child_(std::move(child)) {
    int in_fd = child_.stdin_pipe().Release();
    int err_fd = child_.stderr_pipe().Release();
    feeder_ = std::thread([this, &in, in_fd] { Feed(in, base::Fd(in_fd)); });
    collector_ = std::thread([this, err_fd] {
      auto text = base::ReadAll(err_fd);
      ::close(err_fd);
      if (text) stderr_text_ = std::move(*text);
    });
  }
  ~XzStream() override { (void)XzStream::Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (final_) return *final_;
    if (closed_) return Error::From(base::io::ErrClosedPipe);
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(child_.stdout_pipe().get(), buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno("read xz output");
      break;
    }
    // End of output: the program's status decides between end of stream
    // and an error that carries what it printed.
    Join();
    auto w = child_.Wait();
    if (!w) {
      final_ = Error::Format("{}: {}", w.error().Message(), stderr_text_);
    } else {
      final_ = Result<size_t>(size_t{0});
    }
    return *final_;
  }

  // Ends the program if it still runs, and waits for it and both tasks.
  Result<> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    child_.stdout_pipe().Reset();
    if (!final_) {
      (void)child_.Signal(SIGKILL);
      Join();
      (void)child_.Wait();
    }
    return Ok();
  }

 private:
  void Feed(base::io::Reader& in, base::Fd fd) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto n = in.Read(buf);
      if (!n || *n == 0) break;
      // A program that has ended takes no more input.
      if (!base::WriteAll(fd.get(), std::string_view(buf.data(), *n))) break;
    }
  }

  void Join() {
    if (feeder_.joinable()) feeder_.join();
    if (collector_.joinable()) collector_.join();
  }

  base::ChildProcess child_;
  std::thread feeder_, collector_;
  std::string stderr_text_;
  std::optional<Result<size_t>> final_;
  bool closed_ = false;
};

}  // namespace

namespace internal {

Result<std::unique_ptr<base::io::ReadCloser>> XzDecompress(base::io::Reader& in) {
  std::string xz = TRY(LookPath("xz"));
  base::ChildProcess child = TRY(base::ChildProcess::Start({
      .path = xz,
      .args = {"xz", "-d", "-c", "-q"},
      .in = base::Stdio::Pipe(),
      .out = base::Stdio::Pipe(),
      .err = base::Stdio::Pipe(),
  }));
  return std::unique_ptr<base::io::ReadCloser>(std::make_unique<XzStream>(std::move(child), in));
}

}  // namespace internal

}  // namespace storage::pkg::archive
