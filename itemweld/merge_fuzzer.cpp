// Fuzzes the item walk, the merge and the checksum over arbitrary old and
// new NV data. Input: 2 bytes fixnv_size, 2 bytes old length, up to 8 ids
// (2 bytes each; count and a no-working-copy bit in 1 byte), then the old data and the new data.
// The merge, which finds items through one walk over each chain, must print
// and write exactly what a walk of its own for each item does, and the
// checksum must equal the word-by-word sum.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "nv_image.h"
#include "nv_merge.h"

namespace {

// The checksum as defined: the sum of the little-endian words, wrapping at
// 2^32 on every addition, an odd last byte as a low byte.
uint16_t WordByWordChecksum(const uint8_t* data, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < count; i += 2) sum += data[i] | (data[i + 1] << 8);
  if (count % 2 != 0) sum += data[count - 1];
  uint32_t t = (sum >> 16) + (sum & 0xFFFF);
  t = t + (t >> 16);
  return static_cast<uint16_t>(~t & 0xFFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace itemweld;
  if (size < 5) return 0;
  uint32_t fixnv_size = itemweld::LoadLE16(data);
  uint32_t old_length = itemweld::LoadLE16(data + 2);
  uint8_t flags = data[4];
  uint8_t id_count = flags % 9;
  data += 5;
  size -= 5;
  CfgList list;
  for (uint8_t i = 0; i < id_count && size >= 2; ++i) {
    CfgItem& item = list.items[list.count++];
    item.id = LoadLE16(data);
    if (item.id == 0xABCD) item.id = 0x1ABCD;  // also ids above 16 bits
    item.name[0] = '\0';
    data += 2;
    size -= 2;
  }
  if (old_length > size) old_length = static_cast<uint32_t>(size);

  WorkingCopy old;
  old.present = (flags & 0x80) == 0;  // else both copies were damaged
  old.length = old_length;
  old.data.reset(new uint8_t[old_length]);  // exact size: any overread is caught
  if (old_length > 0) memcpy(old.data.get(), data, old_length);
  data += old_length;
  size -= old_length;

  NewData fresh;
  fresh.size = fixnv_size;
  fresh.buf.reset(new uint8_t[size_t{fixnv_size} + 4]);
  memset(fresh.buf.get(), 0xFF, size_t{fixnv_size} + 4);
  memcpy(fresh.buf.get(), data, size < fixnv_size ? size : fixnv_size);

  NewData walked;
  walked.size = fixnv_size;
  walked.buf.reset(new uint8_t[size_t{fixnv_size} + 4]);
  memcpy(walked.buf.get(), fresh.buf.get(), size_t{fixnv_size} + 4);

  std::ostringstream out;
  bool merged = MergeItems(list, old, fresh, out);
  std::ostringstream walked_out;
  bool walked_merged = true;
  if (old.present) {
    (void)MergeItems(CfgList(), old, walked, walked_out);  // the timestamp only
    for (uint32_t i = 0; i < list.count && walked_merged; ++i) {
      walked_merged = __mergeItem(list.items[i], old, walked, walked_out) != MergeOutcome::kStop;
    }
  }
  if (merged != walked_merged || out.str() != walked_out.str() ||
      memcmp(fresh.buf.get(), walked.buf.get(), size_t{fixnv_size} + 4) != 0) {
    __builtin_trap();
  }

  uint16_t checksum = __calcChecksum(fresh.buf.get(), fresh.size);
  if (checksum != WordByWordChecksum(fresh.buf.get(), fresh.size)) __builtin_trap();
  if (__calcChecksum(old.data.get(), old.length) != WordByWordChecksum(old.data.get(), old.length)) {
    __builtin_trap();
  }
  return 0;
}
