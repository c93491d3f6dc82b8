#pragma once

// What molvar needs of terminals and of signals that end it: whether a
// descriptor is a terminal, a password read without echo, and an undo step
// that runs when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process.

#include <string>

#include "base/error.h"

namespace cmd::molvar {

bool IsTerminal(int fd);

// One line from the terminal on `fd`, typed without echo; the line feed is
// not part of it and carriage returns are dropped. The terminal's settings
// come back on every return, and before the process ends when one of the
// signals above arrives meanwhile. Errors: `fd` is no terminal (the
// system's ENOTTY), a read error, "EOF" at the end of input before any
// character.
base::Result<std::string> ReadPassword(int fd);

// While an object lives, a signal above first runs `undo`, which must be
// async-signal-safe, and then ends the process as it would have without a
// handler. One object at a time.
class SignalUndo {
 public:
  explicit SignalUndo(void (*undo)());
  ~SignalUndo();
  SignalUndo(const SignalUndo&) = delete;
  SignalUndo& operator=(const SignalUndo&) = delete;
};

}  // namespace cmd::molvar
