#pragma once

// The image service's own anchored form of the image-name grammar, built
// once from small expression builders, and the split of a name into its
// registry domain and path by it.

#include <initializer_list>
#include <string>
#include <string_view>

namespace pkg::storage::internal {

// Expression builders. `literal` escapes every special character and ends
// the process when the result would not match exactly `s` (a programming
// error); the others wrap their concatenated parts.
std::string literal(std::string_view s);
std::string expression(std::initializer_list<std::string_view> parts);
std::string group(std::initializer_list<std::string_view> parts);     // (?:...)
std::string optional(std::initializer_list<std::string_view> parts);  // (?:...)?
std::string repeated(std::initializer_list<std::string_view> parts);  // (?:...)+
std::string capture(std::initializer_list<std::string_view> parts);   // (...)
std::string anchored(std::initializer_list<std::string_view> parts);  // ^...$

// The text of the anchored name expression: an optional captured domain
// followed by "/", then the captured path of name components.
const std::string& anchoredNameExpression();

struct NameParts {
  std::string domain;  // empty when the name has none
  std::string path;
};

// Splits `name` by the anchored name expression; a name that does not
// match gives no domain and the whole text as path.
NameParts splitName(std::string_view name);

}  // namespace pkg::storage::internal
