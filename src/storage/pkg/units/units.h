#pragma once

// Human-readable sizes of driver options and messages.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace storage::pkg::units {

// Parses "10G", "1.5 m", "512kb", "100": a decimal number with an optional
// fractional part, an optional blank, an optional unit letter k, m, g, t or
// p in either case (powers of 1024) and an optional "b" or "B". The product
// is cut to whole bytes. Anything else, or a size that does not fit in 63
// bits, fails with "invalid size: 'TEXT'".
base::Result<int64_t> ParseSize(std::string_view text);

// Four significant digits, a blank and a unit in powers of 1000: "1 GB",
// "2.147 GB", "512 B".
std::string HumanSize(double bytes);

}  // namespace storage::pkg::units
