#include "storage/pkg/fileutils/path_match.h"

#include "base/quote.h"  // DecodeRune

namespace storage::pkg::fileutils {

namespace {

base::Error BadPattern() { return base::Error::From(ErrBadPattern); }

// Splits off the leading stars and the chunk up to the next star outside a
// class.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing "\" is caught by MatchChunk
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, possibly escaped.
base::Result<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return BadPattern();
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return BadPattern();
  }
  auto [r, n] = base::DecodeRune(chunk);
  if (r == 0xFFFD && n == 1) return BadPattern();  // invalid UTF-8
  chunk.remove_prefix(n);
  // A class must be closed.
  if (chunk.empty()) return BadPattern();
  return r;
}

// Matches `chunk` (no stars outside classes) at the start of `s`. On a
// match, `*rest` is what follows. After a mismatch the rest of the chunk is
// still checked for syntax.
base::Result<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = base::DecodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = TRY(ClassChar(chunk));
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = TRY(ClassChar(chunk));
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(base::DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return BadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  *rest = s;
  return true;
}

}  // namespace

base::Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    // A trailing star takes the rest of the name unless it holds a "/".
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;

    std::string_view t;
    bool ok = TRY(MatchChunk(chunk, name, &t));
    // The last chunk must use up the name, or a later star position might
    // still match.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool matched_later = false;
    if (star) {
      // Let the star take one more character at a time, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ok = TRY(MatchChunk(chunk, name.substr(i + 1), &t));
        if (ok) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          matched_later = true;
          break;
        }
      }
    }
    if (matched_later) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      ScanChunk(pattern, &star, &chunk);
      TRY(MatchChunk(chunk, "", &t));
    }
    return false;
  }
  return name.empty();
}

}  // namespace storage::pkg::fileutils
