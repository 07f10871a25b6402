#include "nv_image.h"

#include <cstring>

#include "print.h"

namespace itemweld {

NVHeader MakeNVHeader(uint32_t length, uint16_t checksum) {
  NVHeader header;
  memset(&header, 0, sizeof(header));
  header.magic = kNVMagic;
  header.length = length;
  header.checksum = checksum;  // zero-extended: the high half stays 0
  header.header_constant = kNVHeaderConstant;
  return header;
}

uint16_t __calcChecksum(const uint8_t* data, size_t count) {
  // The sum is defined modulo 2^32 (carries beyond 32 bits are dropped), so
  // a wider accumulator cut to 32 bits at the end gives the same value and
  // lets the loop run without a wrap on every addition.
  uint64_t wide = 0;
  size_t pairs = count / 2;
  for (size_t k = 0; k < pairs; ++k) {
    wide += static_cast<uint32_t>(data[2 * k]) | (static_cast<uint32_t>(data[2 * k + 1]) << 8);
  }
  if (count % 2 != 0) wide += data[count - 1];
  uint32_t sum = static_cast<uint32_t>(wide);
  uint32_t t = (sum >> 16) + (sum & 0xFFFF);
  t = t + (t >> 16);
  return static_cast<uint16_t>(~t & 0xFFFF);
}

int ___findItem(uint32_t id, const uint8_t* data, uint32_t length, uint16_t* size,
                uint32_t* payload_offset, std::ostream& out) {
  // 64-bit offsets: an item near the end of a 4 GiB length must not wrap
  // back into the data.
  uint64_t offset = kFirstItemOffset;
  for (;;) {
    if (offset + 2 > length) break;
    uint16_t item_id = LoadLE16(data + offset);
    // The terminator is tested before the item header bound, so a list
    // that ends in the last two bytes reads as a proper end.
    if (item_id == kItemListEnd) {
      PrintLine(out, "ITEMWELD:___findItem find the tail");
      return 0;
    }
    if (offset + 4 > length) break;
    uint16_t item_size = LoadLE16(data + offset + 2);
    if (item_id == id) {
      *size = item_size;
      *payload_offset = static_cast<uint32_t>(offset + 4);
      Print(out, "ITEMWELD:___findItem id = 0x%x\n", id);
      return 1;
    }
    offset = (offset + item_size + 7) & ~uint64_t{3};
  }
  PrintLine(out, "ITEMWELD: ___findItem Surpass the boundary of the part\r");
  return 0;
}

}  // namespace itemweld
