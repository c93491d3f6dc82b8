/*
 * Divides by 1024 until the value is below that or the last unit is reached, then prints four
 * significant digits.
 */
#include "libtesk/images/size.h"

#include <cstdio>

namespace libtesk::images {

std::string FormattedSize(double size) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (size >= 1024 && unit < 4) {
    size /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g %s", size, kUnits[unit]);
  return buf;
}

}  // namespace libtesk::images
