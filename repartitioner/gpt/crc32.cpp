#include "crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> BuildTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// Built at compile time as well, so that a checksum taken before start-up
// has run is still the right one; InitCRC32Table rebuilds the same values.
constinit std::array<uint32_t, 256> crc_table = BuildTable();

}  // namespace

void InitCRC32Table() { crc_table = BuildTable(); }

uint32_t UpdateCRC32(uint32_t crc, const void* data, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < length; ++i) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t UpdateCRC32Zeros(uint32_t crc, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) crc = crc_table[crc & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t ComputeCRC32(const void* data, uint32_t length) {
  if (length == 0) return 0;
  return FinishCRC32(UpdateCRC32(kCRC32Preset, data, length));
}
