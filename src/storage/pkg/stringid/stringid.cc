/*
 * Makes random IDs and shortens them to 12 characters. The generator takes its byte source as a
 * function, so the same encoding and retry loop serves the system's random source and a scripted
 * one.
 */
#include "storage/pkg/stringid/stringid.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/error.h"
#include "base/log.h"

namespace storage::pkg::stringid {

namespace {

constexpr size_t kShortLen = 12;

void FillRandom(std::span<unsigned char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::log::Fatalf("{}", base::Error::FromErrno("reading random bytes").Message());
    }
    // getrandom() may fill only part of the span, so the loop asks for the rest.
    done += static_cast<size_t>(n);
  }
}

}  // namespace

namespace internal {

std::string GenerateRandomIDFrom(const std::function<void(std::span<unsigned char>)>& fill) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 32> b;
  std::string id(64, '0');
  for (;;) {
    fill(b);
    for (size_t i = 0; i < b.size(); ++i) {
      // High half first: 0x1a becomes '1' then 'a', so 32 bytes fill the 64 characters.
      id[2 * i] = kHex[b[i] >> 4];
      id[2 * i + 1] = kHex[b[i] & 0xf];
    }
    bool all_digits =
        std::all_of(id.begin(), id.begin() + kShortLen, [](char c) { return c >= '0' && c <= '9'; });
    // Otherwise all 32 bytes are drawn again, not just the leading ones.
    if (!all_digits) return id;
  }
}

}  // namespace internal

std::string GenerateRandomID() { return internal::GenerateRandomIDFrom(FillRandom); }

std::string TruncateID(std::string_view id) {
  if (size_t colon = id.find(':'); colon != std::string_view::npos) id.remove_prefix(colon + 1);
  return std::string(id.substr(0, kShortLen));
}

}  // namespace storage::pkg::stringid
