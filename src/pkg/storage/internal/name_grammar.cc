/*
 * Builds one anchored regular expression from small text pieces, compiles it on first use and
 * matches names against it to separate domain from path. The builders return plain text, so their
 * results nest freely. `splitName` relies on the expression holding exactly two captures, domain
 * first and path second.
 */
#include "pkg/storage/internal/name_grammar.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/log.h"

namespace pkg::storage::internal {
namespace {

RE2::Options GrammarOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const RE2& AnchoredName() {
  // Initialised once, even with concurrent first callers, and never deleted, so the reference
  // stays valid until the process ends.
  static const RE2* re = new RE2(anchoredNameExpression(), GrammarOptions());
  return *re;
}

}  // namespace

std::string literal(std::string_view s) {
  std::string quoted = RE2::QuoteMeta(s);
  // A quoted text matches exactly itself and nothing else: its smallest and
  // largest possible matches are both `s`.
  RE2 re(quoted, GrammarOptions());
  std::string min, max;
  // The limit is one byte above the length of `s`: a bound cut off at the limit is rounded up and
  // would no longer equal `s`.
  if (!re.ok() || !re.PossibleMatchRange(&min, &max, static_cast<int>(s.size()) + 1) ||
      min != s || max != s) {
    base::log::Fatalf("unexpected non-literal: {}", quoted);
  }
  return quoted;
}

std::string expression(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Non-capturing, so capture numbers don't shift; a following `?` or `+` applies to all the parts
// together.
std::string group(std::initializer_list<std::string_view> parts) {
  return fmt::format("(?:{})", expression(parts));
}

std::string optional(std::initializer_list<std::string_view> parts) {
  return group(parts) + "?";
}

std::string repeated(std::initializer_list<std::string_view> parts) {
  return group(parts) + "+";
}

std::string capture(std::initializer_list<std::string_view> parts) {
  return fmt::format("({})", expression(parts));
}

std::string anchored(std::initializer_list<std::string_view> parts) {
  return fmt::format("^{}$", expression(parts));
}

const std::string& anchoredNameExpression() {
  static const std::string* text = [] {
    const std::string alpha_numeric = "[a-z0-9]+";
    // `[-]*` takes a run of hyphens, so "a--b" is one component, while "a..b" is none.
    const std::string separator = "(?:[._]|__|[-]*)";
    const std::string name_component =
        expression({alpha_numeric, optional({repeated({separator, alpha_numeric})})});
    const std::string domain_component = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
    const std::string domain =
        expression({domain_component, optional({repeated({literal("."), domain_component})}),
                    optional({literal(":"), "[0-9]+"})});
    return new std::string(anchored(
        {optional({capture({domain}), literal("/")}),
         capture({name_component, optional({repeated({literal("/"), name_component})})})}));
  }();
  return *text;
}

NameParts splitName(std::string_view name) {
  re2::StringPiece groups[3];
  // The pattern's own ^ and $ force a whole-name match despite UNANCHORED; slot 0 receives that
  // whole match.
  if (!AnchoredName().Match(name, 0, name.size(), RE2::UNANCHORED, groups, 3)) {
    return {.domain = "", .path = std::string(name)};
  }
  // For "busybox" the domain group takes no part and yields an empty string; "team/app" gives
  // "team" and "app".
  return {.domain = std::string(groups[1]), .path = std::string(groups[2])};
}

}  // namespace pkg::storage::internal
