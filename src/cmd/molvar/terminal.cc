/*
 * Reads a password with echo switched off and makes sure that the terminal gets its settings back,
 * on return or when a signal ends the process. The settings are copied to globals because a signal
 * handler takes no other data.
 */
#include "cmd/molvar/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace cmd::molvar {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<void (*)()> g_undo{nullptr};
struct sigaction g_old[std::size(kSignals)];

void OnSignal(int sig) {
  // The exchange lets `undo` run at most once, even if a second signal interrupts this handler.
  if (auto undo = g_undo.exchange(nullptr)) undo();
  ::signal(sig, SIG_DFL);
  // Delivered once the handler returns, with the default action.
  ::raise(sig);
}

// The terminal settings to restore; read by the signal handler.
int g_tty_fd = -1;
struct termios g_tty_saved;

void RestoreTerminal() { ::tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved); }

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

SignalUndo::SignalUndo(void (*undo)()) {
  // Set before the handlers are installed, so that the first signal already finds it; the
  // destructor goes the other way round.
  g_undo = undo;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &g_old[i]);
}

SignalUndo::~SignalUndo() {
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_old[i], nullptr);
  g_undo = nullptr;
}

base::Result<std::string> ReadPassword(int fd) {
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return base::Error::FromErrno();
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  g_tty_fd = fd;
  g_tty_saved = saved;
  // Declared before `restore`, so it is destroyed after it: the handlers stay until the settings
  // are back.
  SignalUndo undo(RestoreTerminal);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return base::Error::FromErrno();
  struct Restore {
    int fd;
    const struct termios& saved;
    ~Restore() { ::tcsetattr(fd, TCSANOW, &saved); }
  } restore{fd, saved};

  std::string line;
  for (;;) {
    char ch;
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno();
    }
    if (n == 0) {
      if (line.empty()) return base::Error::New("EOF");
      return line;
    }
    if (ch == '\n') return line;
    if (ch != '\r') line += ch;
  }
}

}  // namespace cmd::molvar
