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

// The checksum as defined, one word at a time with a wrap on every addition.
uint16_t WordByWord(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += bytes[i] | (bytes[i + 1] << 8);
  if (bytes.size() % 2 != 0) sum += bytes.back();
  uint32_t t = (sum >> 16) + (sum & 0xFFFF);
  t = t + (t >> 16);
  return static_cast<uint16_t>(~t & 0xFFFF);
}

// Every length near the 8-byte steps of the sum, and sums of many large
// words that run over several blocks and past 2^32.
TEST(CalcChecksum, SameAsWordByWord) {
  std::vector<uint8_t> bytes(80);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    EXPECT_EQ(__calcChecksum(prefix.data(), n), WordByWord(prefix)) << n << " bytes";
  }
  for (size_t n : {size_t{0x40000} - 1, size_t{0x40000} + 9, size_t{3 * 0x40000} + 7}) {
    std::vector<uint8_t> ones(n, 0xFF);
    ones[n / 2] = 0x12;
    EXPECT_EQ(__calcChecksum(ones.data(), n), WordByWord(ones)) << n << " bytes";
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

// What one lookup gave: result, the stored size and offset (the sentinels
// when nothing was stored) and the printed line.
struct Lookup {
  int found;
  uint16_t size;
  uint32_t payload_offset;
  std::string line;
  bool operator==(const Lookup&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Lookup& l) {
  return os << "{found " << l.found << ", size " << l.size << ", offset " << l.payload_offset << ", \""
            << l.line << "\"}";
}

template <typename Find>
Lookup LookUp(Find find) {
  Lookup l{0, 0xDEAD, 0xDEADBEEF, ""};
  std::ostringstream out;
  l.found = find(&l.size, &l.payload_offset, out);
  l.line = out.str();
  return l;
}

// The index made in one pass answers every lookup exactly as a walk of its
// own for that id does: the first of duplicates, the same end of the chain
// (tail or boundary) for a missing id, and the same bounds.
TEST(ItemIndex, SameAsAWalkForEachId) {
  struct Image {
    std::string what;
    std::vector<uint8_t> data;  // the bound is its whole size
  };
  std::vector<Image> images;
  for (const FindCase& c : FindCases()) images.push_back({c.what, {c.data.begin(), c.data.begin() + c.length}});
  auto two_lists = BuildNVData(3, {{0x01, Fill(2, 1)}});  // ends in FF FF...
  two_lists.insert(two_lists.end(), {0x02, 0, 1, 0, 0x22, 0, 0, 0});  // ...before an item the chain never reaches
  images.push_back({"terminator before the bound, an item after it", two_lists});
  images.push_back({"0xFFFF in the middle ends the chain",
                    Raw({1, 0, 1, 0, 0xAA, 0, 0, 0, 0xFF, 0xFF, 9, 0, 2, 0, 0x10, 0, 0, 0})});
  images.push_back({"duplicates of other sizes, ids 0 and 0xFFFE",
                    BuildNVData(1, {{0x05, Fill(2, 1)}, {0x00, Fill(0, 0)}, {0x07, Fill(9, 2)}, {0x05, Fill(30, 3)},
                                    {0x07, Fill(1, 4)}, {0x00, Fill(3, 5)}, {0xFFFE, Fill(7, 6)}})});
  images.push_back({"item crossing the bound, then nothing",
                    Raw({1, 0, 2, 0, 0xAA, 0xAA, 0, 0, 3, 0, 0x20, 0, 0x33, 0x33})});
  images.push_back({"header crossing the bound", Raw({1, 0, 2, 0, 0xAA, 0xAA, 0, 0, 3, 0, 0x20})});
  // Sizes 0 to 9 in a row (each padding to 4), then a duplicate of every one,
  // cut at every length: each cut ends the chain in a different place.
  std::vector<NVItem> items;
  for (uint16_t n = 0; n < 10; ++n) items.push_back({static_cast<uint16_t>(0x10 + n), Fill(n, static_cast<uint8_t>(n))});
  for (uint16_t n = 0; n < 10; ++n) items.push_back({static_cast<uint16_t>(0x10 + n), Fill(9 - n, 0xEE)});
  auto ladder = BuildNVData(0x55, items);
  for (size_t cut = 0; cut <= ladder.size(); ++cut) {
    images.push_back({"ladder cut at " + std::to_string(cut), {ladder.begin(), ladder.begin() + cut}});
  }

  // Indexed in no particular order, with repeats; the last few ids are
  // asked for without having been indexed.
  std::vector<uint32_t> indexed = {0xFFFFFFFF, 0x10005, 0x10000, 0xFFFF, 0xFFFE};
  for (uint32_t id = 0x2F; id + 1 > 0; --id) indexed.push_back(id);
  indexed.insert(indexed.end(), {0x05, 0x10, 0x00, 0xFFFF});
  std::vector<uint32_t> asked = indexed;
  asked.insert(asked.end(), {0x30, 0x31, 0x1FFFF});
  for (const Image& image : images) {
    SCOPED_TRACE(image.what);
    uint32_t length = static_cast<uint32_t>(image.data.size());
    // Exact-size heap copy: a read at or past the bound is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> data(new uint8_t[length]);
    if (length > 0) memcpy(data.get(), image.data.data(), length);
    ItemIndex index(data.get(), length);
    ASSERT_TRUE(index.Build(indexed.data(), indexed.size()));
    for (uint32_t id : asked) {
      Lookup walked = LookUp([&](uint16_t* size, uint32_t* offset, std::ostream& out) {
        return ___findItem(id, data.get(), length, size, offset, out);
      });
      Lookup found = LookUp([&](uint16_t* size, uint32_t* offset, std::ostream& out) {
        return index.Find(id, size, offset, out);
      });
      ASSERT_EQ(found, walked) << "id 0x" << std::hex << id;
    }
  }
}

}  // namespace
}  // namespace itemweld
