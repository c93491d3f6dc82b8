#pragma once

// Identifiers of layers, images and containers, and the change tokens of
// lock files: 64 lowercase hexadecimal characters made from 32 random bytes.

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace storage::pkg::stringid {

// Returns a new identifier drawn from the system's cryptographic random
// source. Its first 12 characters are never all decimal digits, so that a
// short ID cannot be taken for a number. Ends the process if the random
// source fails, as nothing sensible can be made without it.
std::string GenerateRandomID();

// Returns the short form: what follows the first ":" if there is one, cut to
// at most 12 bytes.
std::string TruncateID(std::string_view id);

namespace internal {
// GenerateRandomID over another source of random bytes, which must fill the
// whole span it is given.
std::string GenerateRandomIDFrom(const std::function<void(std::span<unsigned char>)>& fill);
}  // namespace internal

}  // namespace storage::pkg::stringid
