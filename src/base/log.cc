/*
 * Turns each accepted call into one line of text and hands it to a file descriptor. The threshold
 * and the descriptor are process-wide atomics, so they can change while other threads log. Write
 * tests the threshold, stamps UTC time, quotes the message and field values, and passes the
 * finished line on in one call; PlainFatal skips both the threshold and the quoting.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/fd.h"

namespace base::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kError)};
std::atomic<int> g_fd{2};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "unknown";
}

// Quotes a log value so that one entry stays on one line.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
// Levels compare by number: at kWarning (2), kInfo (1) is refused and kError (3) passes.
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }
void SetOutputFd(int fd) { g_fd.store(fd); }

void Write(Level level, std::string_view message) { Write(level, message, {}); }

void Write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  // kFatal must get past any threshold, because Fatalf relies on Write not returning.
  if (!Enabled(level) && level != Level::kFatal) return;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::gmtime_r(&ts.tv_sec, &tm);
  char when[32];
  ::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = fmt::format("time=\"{}\" level={} msg=", when, LevelName(level));
  AppendQuoted(line, message);
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    AppendQuoted(line, f.value);
  }
  line += '\n';
  (void)WriteAll(g_fd.load(), line);  // a log line that cannot be written is dropped
  // _Exit runs no atexit handlers or static destructors, so the line has to be written before
  // this.
  if (level == Level::kFatal) std::_Exit(1);
}

void PlainFatal(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char when[32];
  ::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = when;
  line += message;
  // A message that already ends in a newline gets no second one.
  if (!line.ends_with('\n')) line += '\n';
  (void)WriteAll(g_fd.load(), line);
  std::_Exit(1);
}

}  // namespace base::log
