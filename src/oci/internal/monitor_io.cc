/*
 * Reads the monitor's JSON reply from a descriptor, splits execution logs into two streams and
 * builds process records. ReadOneJson gathers bytes and asks CompleteJsonLength after each read
 * whether a whole value has arrived, so it need not wait for the writer to close; only then does
 * it parse. The other two functions work on text alone.
 */
#include "oci/internal/monitor_io.h"

#include <poll.h>
#include <unistd.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"

namespace oci::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Finds where a value ends without validating it; that is left to the parser. For ` {"pid":12}
// rest` the blank is skipped, the depth goes from 0 to 1 and back at index 10, and the result is
// 11.
size_t CompleteJsonLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    // A number or literal ends at the first byte that cannot continue it.
    for (size_t j = i; j < text.size(); ++j) {
      char c = text[j];
      if (IsSpace(c) || c == ',' || c == ']' || c == '}' || c == '{' || c == '[' || c == '"') {
        return j;
      }
    }
    return std::string_view::npos;
  }
  // Both kinds of bracket share this count. Brackets inside strings are not counted.
  int depth = 0;
  bool in_string = false;
  for (size_t j = i; j < text.size(); ++j) {
    char c = text[j];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++j;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is itself the whole value.
        if (depth == 0) return j + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

base::Result<base::Json> ReadOneJson(int fd,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string text;
  char buf[4096];
  for (;;) {
    if (size_t n = CompleteJsonLength(text); n != std::string_view::npos) {
      return base::ParseFirstJson(std::string_view(text).substr(0, n));
    }
    // Without a deadline, poll waits for as long as it takes.
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Error::From(ErrReadTimedOut);
      // The cast drops the fraction, so 99.9 ms becomes 99; the added one makes poll wake after
      // the deadline rather than just before it.
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("poll");
    }
    if (r == 0) continue;  // the deadline is checked above
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // Goes back to poll, so a non-blocking descriptor is waited for with the deadline still in
      // force.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error::FromErrno("read");
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  // End of file: a value that is complete only now, or what is wrong.
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  if (start == text.size()) return base::Error::New("EOF");
  char first = text[start];
  if (first == '{' || first == '[' || first == '"') return base::Error::New("unexpected EOF");
  // A number or literal such as "7" gets here, since only the end of input shows that no more
  // digits follow.
  return base::ParseFirstJson(text);
}

void SplitExecLog(std::string_view log, std::string* stdout_text, std::string* stderr_text) {
  while (!log.empty()) {
    size_t end = log.find('\n');
    // Keeps the line break, so the line is never empty and each pass shortens the log.
    std::string_view line = end == std::string_view::npos ? log : log.substr(0, end + 1);
    log.remove_prefix(line.size());
    size_t first = line.find(' ');
    // Without a first space there is no second either, and one check below covers both.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
      base::log::Warnf("hit invalid log format: {}", base::Quote(line));
      continue;
    }
    std::string_view stream = line.substr(first + 1, second - first - 1);
    // Everything after the second space is kept as it is, further spaces included.
    std::string_view text = line.substr(second + 1);
    if (stream == "stdout") {
      stdout_text->append(text);
    } else if (stream == "stderr") {
      stderr_text->append(text);
    } else {
      base::log::Warnf("hit invalid log format [unknown pipe {}]: {}", stream, base::Quote(line));
    }
  }
}

base::Result<std::string> ExecProcessSpec(const std::vector<std::string>& command,
                                          const std::vector<std::string>& env) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("user");
  w.BeginObject();
  w.Field("uid", 0);
  w.Field("gid", 0);
  w.EndObject();
  w.Field("args", command);
  // An empty environment leaves the key out instead of writing an empty array.
  w.OmitEmpty("env", env);
  w.Field("cwd", "/");
  w.EndObject();
  return w.Finish();
}

}  // namespace oci::internal
