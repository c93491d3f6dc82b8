#pragma once

// Which relative paths a tar writer leaves out: an ordered list of
// shell-style patterns where the last one that matches a path decides, and a
// leading "!" makes a pattern take paths back in.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "storage/pkg/fileutils/path_match.h"

namespace re2 {
class RE2;
}

namespace storage::pkg::fileutils {

// One pattern of a PatternMatcher. Its regular expression is built on the
// first match and kept, so a pattern serves one task at a time.
class Pattern {
 public:
  Pattern(std::string cleaned, bool exclusion);
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // The pattern after trimming and cleaning, without its "!".
  const std::string& String() const { return cleaned_pattern_; }
  bool Exclusion() const { return exclusion_; }
  // String() split at every "/".
  const std::vector<std::string>& Dirs() const { return dirs_; }

  // Whether the pattern matches all of `path`. A pattern whose expression
  // does not compile fails with ErrBadPattern.
  base::Result<bool> Match(std::string_view path);

 private:
  base::Result<> Compile();

  std::string cleaned_pattern_;
  std::vector<std::string> dirs_;
  std::unique_ptr<re2::RE2> regexp_;
  bool exclusion_;
};

class PatternMatcher {
 public:
  // Whether the path (relative, "/"-separated, not cleaned) is excluded: the
  // last pattern that matches it, or one of its leading directories, decides.
  base::Result<bool> Matches(std::string_view path);
  // Whether any pattern is an exclusion.
  bool Exclusions() const { return exclusions_; }
  const std::vector<Pattern>& Patterns() const { return patterns_; }
  std::vector<Pattern>& Patterns() { return patterns_; }

 private:
  friend base::Result<PatternMatcher> NewPatternMatcher(const std::vector<std::string>& patterns);
  std::vector<Pattern> patterns_;
  bool exclusions_ = false;
};

// Builds a matcher; blank texts are skipped. Fails with "illegal exclusion
// pattern: \"!\"" for a bare "!" and with ErrBadPattern for a pattern that
// the shell-style matcher rejects.
base::Result<PatternMatcher> NewPatternMatcher(const std::vector<std::string>& patterns);

// Returns the canonical path of the directory that `path` names: absolute,
// symbolic links resolved. Fails with "unable to get absolute path for ...",
// "failed to canonicalise path for ...", "failed to stat target ... of ..."
// (each keeping its cause) or "canonical path points to a file '...'".
base::Result<std::string> ReadSymlinkedDirectory(const std::string& path);

using base::CleanPath;

namespace internal {
// The regular expression that a cleaned pattern becomes.
std::string PatternToRegexp(std::string_view pattern);
}  // namespace internal

}  // namespace storage::pkg::fileutils
