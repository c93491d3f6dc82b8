#include "storage/pkg/tarsplit/crc64.h"

#include <isa-l/crc64.h>

namespace storage::pkg::tarsplit {

// Every member's content passes through here while a layer is applied, so
// the folding implementation (carry-less multiplication, picked for the CPU
// at run time) matters: a byte-table loop costs as much as the extraction.
// It takes and returns the finished form, so sums chain across calls.
void Crc64::Update(std::string_view data) {
  sum_ = crc64_iso_refl(sum_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string Crc64Bytes(uint64_t sum) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(sum & 0xff);
    sum >>= 8;
  }
  return out;
}

std::string Crc64::SumBytes() const { return Crc64Bytes(Sum()); }

}  // namespace storage::pkg::tarsplit
