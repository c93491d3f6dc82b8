#pragma once

// Shell-style matching of a "/"-separated name against a pattern:
//   *        any run of characters other than "/"
//   ?        one character other than "/"
//   [...]    one character of a class: single characters and ranges "a-z",
//            negated by a leading "^"; "\" escapes inside the class too
//   \c       the character c itself
// The pattern must match the whole name.

#include <string_view>

#include "base/error.h"

namespace storage::pkg::fileutils {

inline constexpr base::Sentinel ErrBadPattern{"syntax error in pattern"};

// Whether `name` matches `pattern`. A malformed pattern (an unclosed or
// empty class, a range with a missing end, a trailing "\") fails with
// ErrBadPattern wherever the fault lies, even after a mismatch.
base::Result<bool> PathMatch(std::string_view pattern, std::string_view name);

}  // namespace storage::pkg::fileutils
