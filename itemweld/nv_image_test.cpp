// The checksum and the item walk, from tables of NV data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nv_builder.h"
#include "nv_image.h"

namespace itemweld {
namespace {

struct ChecksumCase {
  const char* what;
  std::vector<uint8_t> bytes;
  uint16_t expected;
};

TEST(CalcChecksum, Table) {
  std::vector<uint8_t> wrapping(0x40000, 0xFF);  // 0x20000 words of 0xFFFF: the sum passes 2^32
  const ChecksumCase cases[] = {
      {"no bytes", {}, 0xFFFF},
      {"abc: odd byte added unshifted", {0x61, 0x62, 0x63}, 0x9D3B},
      {"FF FF", {0xFF, 0xFF}, 0x0000},
      {"one byte is a low byte", {0x61}, 0xFF9E},
      {"words are little-endian", {0x01, 0x02, 0x03}, 0xFDFB},
      {"carry folded back", {0xFF, 0xFF, 0x01, 0x00}, 0xFFFE},
      {"carries beyond 32 bits are dropped", wrapping, 0x0001},
  };
  for (const ChecksumCase& c : cases) {
    EXPECT_EQ(__calcChecksum(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
  }
}

TEST(NVHeader, FreshHeaderLayout) {
  NVHeader header = MakeNVHeader(0x1234, 0xBEEF);
  uint8_t raw[sizeof(header)];
  memcpy(raw, &header, sizeof(header));
  const uint8_t front[16] = {0x56, 0x4E, 0, 0, 0x34, 0x12, 0, 0, 0xEF, 0xBE, 0, 0, 101, 0, 0, 0};
  EXPECT_EQ(memcmp(raw, front, sizeof(front)), 0);
  for (size_t i = sizeof(front); i < sizeof(raw); ++i) ASSERT_EQ(raw[i], 0) << "reserved byte " << i;
  // Only the low half of the checksum word is compared.
  header.checksum = 0xABCD1234;
  EXPECT_EQ(StoredChecksum(header), 0x1234);
}

// Raw NV data: a timestamp and then the given bytes.
std::vector<uint8_t> Raw(std::vector<uint8_t> items) {
  std::vector<uint8_t> data(4 + items.size());
  StoreLE32(data.data(), 0x44332211);
  std::copy(items.begin(), items.end(), data.begin() + 4);
  return data;
}

struct FindCase {
  const char* what;
  std::vector<uint8_t> data;
  uint32_t length;  // bound of the walk; the buffer is exactly this long
  uint32_t id;
  bool found;
  uint16_t size;
  uint32_t payload_offset;
  const char* line;
};

const char kTail[] = "ITEMWELD:___findItem find the tail\n";
const char kBoundary[] = "ITEMWELD: ___findItem Surpass the boundary of the part\r\n";

std::vector<FindCase> FindCases() {
  auto two = BuildNVData(7, {{0x10, Fill(3, 0xA1)}, {0x20, Fill(6, 0xA2)}});
  auto duplicates = BuildNVData(7, {{0x05, Fill(2, 1)}, {0x06, Fill(1, 2)}, {0x05, Fill(9, 3)}});
  std::vector<FindCase> cases = {
      {"first item is found", two, uint32_t(two.size()), 0x10, true, 3, 8, "ITEMWELD:___findItem id = 0x10\n"},
      {"second item after 4-byte padding", two, uint32_t(two.size()), 0x20, true, 6, 16, "ITEMWELD:___findItem id = 0x20\n"},
      {"missing id ends at the tail", two, uint32_t(two.size()), 0x30, false, 0, 0, kTail},
      {"first id 0xFFFF: no items", Raw({0xFF, 0xFF, 0x10, 0x00}), 8, 0x10, false, 0, 0, kTail},
      {"0xFFFF is never found", two, uint32_t(two.size()), 0xFFFF, false, 0, 0, kTail},
      {"an id above 0xFFFF never matches", two, uint32_t(two.size()), 0x10010, false, 0, 0, kTail},
      {"duplicates: the first one wins", duplicates, uint32_t(duplicates.size()), 0x05, true, 2, 8, "ITEMWELD:___findItem id = 0x5\n"},
      {"size 1: next item at 12", Raw({1, 0, 1, 0, 0xAA, 0, 0, 0, 9, 0, 2, 0, 0, 0, 0, 0}), 20, 9, true, 2, 16, "ITEMWELD:___findItem id = 0x9\n"},
      {"size 4: next item at 12", Raw({1, 0, 4, 0, 0xAA, 0xAA, 0xAA, 0xAA, 9, 0, 2, 0, 0, 0, 0, 0}), 20, 9, true, 2, 16, "ITEMWELD:___findItem id = 0x9\n"},
      {"size 5: next item at 16, not 12", Raw({1, 0, 5, 0, 0xAA, 0xAA, 0xAA, 0xAA, 9, 0, 2, 0, 9, 0, 3, 0}), 20, 9, true, 3, 20, "ITEMWELD:___findItem id = 0x9\n"},
      {"length 8: next offset at the bound", Raw({1, 0, 1, 0}), 8, 9, false, 0, 0, kBoundary},
      {"length 8: next offset past the bound", Raw({1, 0, 9, 0}), 8, 9, false, 0, 0, kBoundary},
      {"terminator in the last two bytes is the tail", Raw({1, 0, 0, 0, 0xFF, 0xFF}), 10, 9, false, 0, 0, kTail},
      {"id fits but size does not", Raw({1, 0, 0, 0, 9, 0}), 10, 9, false, 0, 0, kBoundary},
      {"data shorter than one id", {0x11, 0x22, 0x33, 0x44, 0x09}, 5, 9, false, 0, 0, kBoundary},
      {"no data at all", {}, 0, 9, false, 0, 0, kBoundary},
      {"payload past the bound is still reported", Raw({9, 0, 0x40, 0}), 8, 9, true, 0x40, 8, "ITEMWELD:___findItem id = 0x9\n"},
      {"largest size advances without wrapping", Raw({1, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 10, 9, false, 0, 0, kBoundary},
  };
  return cases;
}

TEST(FindItem, Table) {
  for (const FindCase& c : FindCases()) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy, so a read at or past `length` is caught by the sanitizer.
    ASSERT_LE(c.length, c.data.size());
    std::unique_ptr<uint8_t[]> data(new uint8_t[c.length]);
    if (c.length > 0) memcpy(data.get(), c.data.data(), c.length);
    uint16_t size = 0xDEAD;
    uint32_t offset = 0xDEADBEEF;
    std::ostringstream out;
    int found = ___findItem(c.id, data.get(), c.length, &size, &offset, out);
    EXPECT_EQ(found, c.found ? 1 : 0);
    EXPECT_EQ(out.str(), c.line);
    if (c.found) {
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(offset, c.payload_offset);
    } else {
      EXPECT_EQ(size, 0xDEAD) << "nothing is stored when not found";
      EXPECT_EQ(offset, 0xDEADBEEFu);
    }
  }
}

}  // namespace
}  // namespace itemweld
