#pragma once

// CRC-64 with the ISO 3309 polynomial in its reflected form
// (0xD800000000000000), initial value and final XOR all ones. The header
// records checksum every member's content with it; the check value of
// "123456789" is 0xB90956C775A41001.

#include <cstdint>
#include <string>
#include <string_view>

namespace storage::pkg::tarsplit {

inline constexpr uint64_t kCrc64IsoPoly = 0xD800000000000000ULL;

// A running checksum; feed it with Update, read it with Sum at any time.
class Crc64 {
 public:
  void Update(std::string_view data);
  // The checksum of everything fed so far.
  uint64_t Sum() const { return sum_; }
  // The checksum as the 8 big-endian bytes stored in a file entry's payload.
  std::string SumBytes() const;
  void Reset() { sum_ = 0; }

 private:
  uint64_t sum_ = 0;  // the checksum of nothing
};

// The checksum of one byte string.
inline uint64_t Crc64Iso(std::string_view data) {
  Crc64 c;
  c.Update(data);
  return c.Sum();
}

// The 8 big-endian bytes of a checksum.
std::string Crc64Bytes(uint64_t sum);

}  // namespace storage::pkg::tarsplit
