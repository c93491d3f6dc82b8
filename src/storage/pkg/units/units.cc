/*
 * Reads sizes from text with units of 1024, but prints byte counts with units of 1000. The two are
 * not inverses: "1k" parses to 1024, which prints as "1.024 kB".
 */
#include "storage/pkg/units/units.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

namespace storage::pkg::units {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The index moves once through digits, a fraction, one blank, a unit letter and a "b"; all but the
// first digits are optional, and leftovers fail. "1.5 kB" gives 1536, while ".5" is refused.
base::Result<int64_t> ParseSize(std::string_view text) {
  auto invalid = [&] { return base::Error::Format("invalid size: '{}'", text); };
  size_t i = 0;
  while (i < text.size() && IsDigit(text[i])) ++i;
  if (i == 0) return invalid();
  if (i < text.size() && text[i] == '.') {
    size_t frac = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == frac) return invalid();
  }
  std::string number(text.substr(0, i));
  if (i < text.size() && text[i] == ' ') ++i;
  double multiplier = 1;
  if (i < text.size()) {
    switch (std::tolower(static_cast<unsigned char>(text[i]))) {
      case 'k':
        multiplier = 1024.0;
        ++i;
        break;
      case 'm':
        multiplier = 1024.0 * 1024;
        ++i;
        break;
      case 'g':
        multiplier = 1024.0 * 1024 * 1024;
        ++i;
        break;
      case 't':
        multiplier = 1024.0 * 1024 * 1024 * 1024;
        ++i;
        break;
      case 'p':
        multiplier = 1024.0 * 1024 * 1024 * 1024 * 1024;
        ++i;
        break;
      default:
        break;
    }
  }
  if (i < text.size() && (text[i] == 'b' || text[i] == 'B')) ++i;
  if (i != text.size()) return invalid();

  // Whole numbers without a unit are exact; the rest goes through a double,
  // which is exact for every whole multiple of the units up to 2^53 bytes.
  if (number.find('.') == std::string::npos && multiplier == 1) {
    // Any 18 digits fit in int64_t, so stoll cannot overflow. Leading zeros count towards the
    // limit.
    if (number.size() > 18) return invalid();
    return static_cast<int64_t>(std::stoll(number));
  }
  double value = std::stod(number) * multiplier;
  // As a double the literal is 2^63, so whatever passes fits the cast. The negated form also
  // refuses a NaN.
  if (!(value < 9223372036854775807.0)) return invalid();
  return static_cast<int64_t>(std::trunc(value));
}

std::string HumanSize(double bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  size_t unit = 0;
  // The second condition keeps the index at YB, however large the value.
  while (bytes >= 1000.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.4g} {}", bytes, kUnits[unit]);
}

}  // namespace storage::pkg::units
