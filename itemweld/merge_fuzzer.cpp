// Fuzzes the item walk, the merge and the checksum over arbitrary old and
// new NV data. Input: 2 bytes fixnv_size, 2 bytes old length, up to 8 ids
// (2 bytes each; count and a no-working-copy bit in 1 byte), then the old data and the new data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "nv_image.h"
#include "nv_merge.h"

namespace {

// Stream whose output goes nowhere; the lines are not under test here.
struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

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

  NullBuf null_buf;
  std::ostream out(&null_buf);
  (void)MergeItems(list, old, fresh, out);
  NVHeader header = MakeNVHeader(fresh.size, __calcChecksum(fresh.buf.get(), fresh.size));
  (void)header;
  return 0;
}
