#pragma once

// A levelled logger writing one line per entry to standard error:
//   time="2026-12-26T07:11:40Z" level=error msg="text"
// Debug lines never carry passwords, tokens or key material.

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base::log {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
// Writes one entry when the level is enabled. kFatal also exits with status 1.
void Write(Level level, std::string_view message);

// A named value of an entry, written after the message as key="value".
struct Field {
  std::string_view key;
  std::string value;
};
// Write() with fields, in the order given.
void Write(Level level, std::string_view message, std::initializer_list<Field> fields);
// Sends entries to `fd` instead of standard error (tests).
void SetOutputFd(int fd);
// Writes `message` as a plain line with the local date and time in front,
// "2009/11/10 23:00:00 message", whatever the level, and exits with status 1.
[[noreturn]] void PlainFatal(std::string_view message);

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
  __builtin_unreachable();
}

}  // namespace base::log
