#include "storage/pkg/chrootarchive/internal/run_child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/fd.h"

namespace storage::pkg::chrootarchive::internal {

namespace {

// Pipes to the children are made large: a layer streams through them, and
// every wake-up of the child costs more than the copy.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kFeedBuffer = 1 << 20;

base::Result<std::pair<base::Fd, base::Fd>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno("pipe");
  ::fcntl(p[1], F_SETPIPE_SZ, kPipeSize);
  return std::make_pair(base::Fd(p[0]), base::Fd(p[1]));
}

// Copies `input` into `fd` until the input ends; when the child stops
// reading, keeps reading the input and drops it. Returns the input's error.
base::Result<> Feed(base::io::Reader& input, base::Fd fd) {
  // A closed pipe must come back as EPIPE, not end the process.
  sigset_t block;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  // An input that lends its blocks is written from them, without a copy.
  auto* blocks = dynamic_cast<base::io::BlockReader*>(&input);
  std::vector<char> buf(blocks != nullptr ? 0 : kFeedBuffer);
  bool reader_gone = false;
  for (;;) {
    std::string_view data;
    if (blocks != nullptr) {
      data = TRY(blocks->ReadBlock());
    } else {
      size_t n = TRY(input.Read(buf));
      data = std::string_view(buf.data(), n);
    }
    if (data.empty()) return base::Ok();
    if (reader_gone) continue;
    if (!base::WriteAll(fd.get(), data).ok()) {
      reader_gone = true;
      fd.Reset();
    }
  }
}

// Reads both descriptors to their ends.
base::Result<> Collect(base::Fd& a, std::string& a_out, base::Fd& b, std::string& b_out) {
  char buf[16384];
  for (;;) {
    struct pollfd fds[2];
    int n = 0;
    if (a) fds[n++] = {a.get(), POLLIN, 0};
    if (b) fds[n++] = {b.get(), POLLIN, 0};
    if (n == 0) return base::Ok();
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("poll");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      base::Fd& fd = fds[i].fd == a.get() ? a : b;
      std::string& out = &fd == &a ? a_out : b_out;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.Reset();
        continue;
      }
      out.append(buf, static_cast<size_t>(got));
    }
  }
}

}  // namespace

base::Result<> RunChild(base::ProcessOptions cmd, base::io::Reader& input, bool join_output,
                        ChildOutput& output, const std::function<base::Result<>()>& after_start) {
  base::io::FdReader* direct = dynamic_cast<base::io::FdReader*>(&input);
  base::Fd stdin_r, stdin_w;
  if (direct != nullptr) {
    cmd.in = base::Stdio::FromFd(direct->fd());
  } else {
    std::tie(stdin_r, stdin_w) = TRY(Pipe());
    cmd.in = base::Stdio::FromFd(stdin_r.get());
  }
  auto [out_r, out_w] = TRY(Pipe());
  base::Fd err_r, err_w;
  cmd.out = base::Stdio::FromFd(out_w.get());
  if (join_output) {
    cmd.err = base::Stdio::FromFd(out_w.get());
  } else {
    std::tie(err_r, err_w) = TRY(Pipe());
    cmd.err = base::Stdio::FromFd(err_w.get());
  }

  auto child = TRY(base::ChildProcess::Start(cmd));
  stdin_r.Reset();
  out_w.Reset();
  err_w.Reset();

  base::Result<> fed = base::Ok();
  std::thread feeder;
  if (direct == nullptr) {
    feeder = std::thread([&, fd = std::move(stdin_w)]() mutable { fed = Feed(input, std::move(fd)); });
  }
  base::Result<> started = after_start ? after_start() : base::Ok();
  auto collected = Collect(out_r, output.out, err_r, join_output ? output.out : output.err);
  if (join_output) output.err = output.out;
  auto waited = child.Wait();
  if (feeder.joinable()) feeder.join();
  if (!waited.ok() && direct != nullptr) (void)base::io::Drain(input);
  if (!waited.ok()) return waited;
  TRY(started);
  TRY(collected);
  return fed;
}

}  // namespace storage::pkg::chrootarchive::internal
