#pragma once

// Sizes for people.

#include <string>

namespace libtesk::images {

// The size in the largest of "B", "KB", "MB", "GB", "TB" (each 1024 times
// the one before) that keeps it at least 1, printed "%.4g %s": 1536 is
// "1.5 KB", 2^54 "1.638e+04 TB"; negative sizes stay in bytes.
std::string FormattedSize(double size);

}  // namespace libtesk::images
