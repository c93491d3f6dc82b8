/*
 * Decides which paths shell-style patterns exclude, and resolves directory paths.
 * NewPatternMatcher trims, cleans and checks each text and keeps it as a Pattern; Matches then
 * runs a path through them in order, and the last hit decides. A Pattern compiles its expression
 * on first use, so matching changes state and can still fail on a pattern that was accepted.
 * ReadSymlinkedDirectory is independent of the matcher.
 */
#include "storage/pkg/fileutils/fileutils.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/log.h"
#include "base/quote.h"

namespace storage::pkg::fileutils {

namespace {

// The result is a view into `s`, empty when there is nothing but white space.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Gives at least one element: "" becomes one empty string, and "/a" becomes "" and "a".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

namespace internal {

std::string PatternToRegexp(std::string_view pattern) {
  std::string re = "^";
  while (!pattern.empty()) {
    auto [ch, n] = base::DecodeRune(pattern);
    std::string_view raw = pattern.substr(0, n);
    pattern.remove_prefix(n);
    if (ch == '*') {
      // Inside a pattern the stars stand for whole directories even without a "/": "a**b" takes
      // "ab" and "ax/b" but not "axb".
      if (!pattern.empty() && pattern[0] == '*') {
        pattern.remove_prefix(1);
        // "**/" is "**": the "/" goes with the stars.
        if (!pattern.empty() && pattern[0] == '/') pattern.remove_prefix(1);
        // At the end it takes everything; inside, any number of leading
        // directories, none included.
        re += pattern.empty() ? ".*" : "(.*/)?";
      } else {
        re += "[^/]*";
      }
    } else if (ch == '?') {
      re += "[^/]";
    } else if (ch == '.' || ch == '$') {
      re += '\\';
      re += raw;
    } else if (ch == '\\') {
      if (pattern.empty()) {
        re += "\\\\";
      } else {
        size_t m = base::DecodeRune(pattern).second;
        re += '\\';
        re += pattern.substr(0, m);
        pattern.remove_prefix(m);
      }
    } else {
      re += raw;
    }
  }
  re += '$';
  return re;
}

}  // namespace internal

// dirs_ is split from the member, since `cleaned` has been moved from by then. This needs
// cleaned_pattern_ to stay declared before dirs_.
Pattern::Pattern(std::string cleaned, bool exclusion)
    : cleaned_pattern_(std::move(cleaned)),
      dirs_(Split(cleaned_pattern_, '/')),
      exclusion_(exclusion) {}
// Defaulted here because the header only forward-declares RE2, and the unique_ptr needs the full
// type.
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

base::Result<> Pattern::Compile() {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(internal::PatternToRegexp(cleaned_pattern_), options);
  if (!re->ok()) return base::Error::From(ErrBadPattern);
  // Stored only on success, so a bad pattern fails anew at each match.
  regexp_ = std::move(re);
  return base::Ok();
}

base::Result<bool> Pattern::Match(std::string_view path) {
  if (!regexp_) TRY(Compile());
  // A partial match is enough, as the expression carries its own "^" and "$".
  return RE2::PartialMatch(path, *regexp_);
}

base::Result<PatternMatcher> NewPatternMatcher(const std::vector<std::string>& patterns) {
  PatternMatcher pm;
  for (const std::string& text : patterns) {
    std::string_view trimmed = TrimSpace(text);
    if (trimmed.empty()) continue;
    // Cleaning comes before the "!" check, so "!/" becomes "!" and is refused as a bare exclusion.
    std::string cleaned = CleanPath(trimmed);
    bool exclusion = false;
    if (cleaned[0] == '!') {
      if (cleaned.size() == 1) return base::Error::New("illegal exclusion pattern: \"!\"");
      exclusion = true;
      cleaned.erase(0, 1);
      pm.exclusions_ = true;
    }
    // Run only for its syntax check; whether "." matches does not matter.
    TRY(PathMatch(cleaned, "."));
    pm.patterns_.emplace_back(std::move(cleaned), exclusion);
  }
  return pm;
}

// With "docs" and "!docs/keep", the path "docs/keep/y" is first excluded through its leading
// "docs", then taken back through "docs/keep". The loop never stops early, because a later pattern
// can reverse the result.
base::Result<bool> PatternMatcher::Matches(std::string_view path) {
  std::string parent = ".";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    parent = slash == 0 ? "/" : CleanPath(path.substr(0, slash));
  }
  std::vector<std::string> parent_dirs = Split(parent, '/');

  bool matched = false;
  for (Pattern& pattern : patterns_) {
    bool match = TRY(pattern.Match(path));
    // A pattern naming a directory also covers everything below it.
    if (!match && parent != "." && pattern.Dirs().size() <= parent_dirs.size()) {
      // As many leading directories as the pattern has parts: for "docs" and "docs/a/b" that is
      // "docs".
      std::string leading;
      for (size_t i = 0; i < pattern.Dirs().size(); ++i) {
        if (i > 0) leading += '/';
        leading += parent_dirs[i];
      }
      match = TRY(pattern.Match(leading));
    }
    if (match) matched = !pattern.Exclusion();
  }
  if (matched) base::log::Debugf("Skipping excluded path: {}", path);
  return matched;
}

base::Result<std::string> ReadSymlinkedDirectory(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return base::Error::FromErrno("getwd").Wrapf("unable to get absolute path for {}", path);
    }
    abs = std::string(cwd) + "/" + path;
  }
  // Cleaning is textual and happens before links are followed, so ".." after a link leads to the
  // directory holding the link.
  abs = CleanPath(abs);
  char resolved[PATH_MAX];
  if (::realpath(abs.c_str(), resolved) == nullptr) {
    return base::Error::FromErrno("lstat " + abs)
        .Wrapf("failed to canonicalise path for {}", path);
  }
  std::string real = resolved;
  struct stat st;
  // The resolved path can still vanish before this call.
  if (::stat(real.c_str(), &st) != 0) {
    return base::Error::FromErrno("stat " + real)
        .Wrapf("failed to stat target '{}' of '{}'", real, path);
  }
  if (!S_ISDIR(st.st_mode)) return base::Error::Format("canonical path points to a file '{}'", real);
  return real;
}

}  // namespace storage::pkg::fileutils
