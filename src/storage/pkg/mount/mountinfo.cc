/*
 * Reads the kernel's mount table for the calling process and turns each text line into an Info.
 * Bytes from the reader gather in a pending buffer, which is cut at line ends. A line then goes
 * through a scanner for its fixed leading fields and a separate split for the fields after " - ".
 * Path-like fields are unescaped last, when the line is already divided, so a decoded space cannot
 * shift a field. The first bad line fails the whole read and no partial list is returned.
 */
#include <fcntl.h>

#include <charconv>

#include "base/fd.h"
#include "base/quote.h"
#include "storage/pkg/mount/mount.h"

namespace storage::pkg::mount {

namespace internal {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Line feed is left out because lines are already split when this is used.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Scans "%d %d %d:%d %s %s %s %s": each verb skips the blanks before it.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // from_chars takes a minus sign but no plus, so a plus is stepped over by hand. It stops at the
  // first non-digit: "98:0" gives 98 and leaves ":0".
  base::Result<int64_t> Int() {
    SkipSpace();
    if (s_.empty()) return base::Error::New("unexpected EOF");
    int64_t v = 0;
    const char* begin = s_.data();
    if (s_[0] == '+') ++begin;
    auto [end, ec] = std::from_chars(begin, s_.data() + s_.size(), v);
    if (ec == std::errc::result_out_of_range) return base::Error::New("integer overflow");
    if (ec != std::errc()) return base::Error::New("expected integer");
    s_.remove_prefix(static_cast<size_t>(end - s_.data()));
    return v;
  }
  // Skips no blanks, so "98 :0" fails while "98: 0" passes, as Int() skips them.
  base::Result<> Literal(char c) {
    if (s_.empty()) return base::Error::New("unexpected EOF");
    if (s_[0] != c) return base::Error::New("input does not match format");
    s_.remove_prefix(1);
    return base::Ok();
  }
  base::Result<std::string_view> Word() {
    SkipSpace();
    size_t n = 0;
    while (n < s_.size() && !IsSpace(s_[n])) ++n;
    if (n == 0) return base::Error::New("unexpected EOF");
    std::string_view w = s_.substr(0, n);
    s_.remove_prefix(n);
    return w;
  }

 private:
  void SkipSpace() {
    while (!s_.empty() && IsSpace(s_[0])) s_.remove_prefix(1);
  }
  // The unread rest of the line. Words are views into the caller's text and must not outlive it.
  std::string_view s_;
};

// On failure info may be partly filled; ParseLine then drops it.
base::Result<> ScanLine(std::string_view line, Info* info, std::string_view* optional) {
  Scanner sc(line);
  info->ID = TRY(sc.Int());
  info->Parent = TRY(sc.Int());
  info->Major = TRY(sc.Int());
  TRY(sc.Literal(':'));
  info->Minor = TRY(sc.Int());
  info->Root = Unescape(TRY(sc.Word()));
  info->Mountpoint = Unescape(TRY(sc.Word()));
  info->Opts = std::string(TRY(sc.Word()));
  *optional = TRY(sc.Word());
  return base::Ok();
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

base::Result<Info> ParseLine(std::string_view line) {
  Info info;
  std::string_view optional;
  if (auto r = ScanLine(line, &info, &optional); !r.ok()) {
    return base::Error::Format("Scanning '{}' failed: {}", line, r.error().Message());
  }
  std::vector<std::string_view> post;
  // A space inside a path is written as \040 in this table, so the first " - " is the separator.
  // Without one, post stays empty and the count check below fails.
  if (size_t sep = line.find(" - "); sep != std::string_view::npos) {
    post = Fields(line.substr(sep + 3));
  }
  if (post.size() < 3) {
    return base::Error::Format("Error found less than 3 fields post '-' in {}", base::Quote(line));
  }
  // With no optional field the scanner's last word is the separator itself, which becomes an empty
  // string.
  if (optional != "-") info.Optional = std::string(optional);
  info.Fstype = Unescape(post[0]);
  info.Source = Unescape(post[1]);
  for (size_t i = 2; i < post.size(); ++i) {
    if (i > 2) info.VfsOpts += ' ';
    info.VfsOpts += post[i];
  }
  return info;
}

}  // namespace

std::string Unescape(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      // For example \040 is 0*64 + 4*8 + 0 = 32, a space. A value such as \400 is 256, does not
      // fit a byte and stays as text.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xff) {
        out += static_cast<char>(v);
        // The loop's own step skips the fourth character. Decoded output is not scanned again, so
        // \134040 becomes the text \040.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

base::Result<std::vector<Info>> ParseInfoFile(base::io::Reader& r) {
  std::vector<Info> out;
  std::string pending;
  std::vector<char> buf(32 * 1024);
  bool eof = false;
  while (!eof) {
    size_t n = TRY(r.Read(buf));
    if (n == 0) {
      eof = true;
    } else {
      pending.append(buf.data(), n);
    }
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // The line end is not counted: exactly 65536 bytes still pass.
      if (nl - start > kMaxLine) return base::Error::New("token too long");
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.push_back(TRY(ParseLine(line)));
      start = nl + 1;
    }
    // The line views point into pending, so it is only cut after they are parsed.
    pending.erase(0, start);
    // Stops a line without an end from growing the buffer further.
    if (pending.size() > kMaxLine) return base::Error::New("token too long");
    if (eof && !pending.empty()) out.push_back(TRY(ParseLine(pending)));
  }
  return out;
}

}  // namespace internal

base::Result<std::vector<Info>> GetMounts() {
  auto fd = TRY(base::Open("/proc/self/mountinfo", O_RDONLY));
  base::io::FdReader r(fd.get());
  return internal::ParseInfoFile(r);
}

}  // namespace storage::pkg::mount
