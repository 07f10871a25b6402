#pragma once

// The NV image: a stored image is a 512-byte NVHeader followed by the NV
// data; bare NV data (the new data) has no header. The data begins with a
// 32-bit timestamp, then a chain of items (16-bit id, 16-bit size, payload)
// each starting on a 4-byte boundary counted from the start of the data, up
// to an item whose id is 0xFFFF. All numbers are little-endian.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>

namespace itemweld {

static_assert(std::endian::native == std::endian::little,
              "NVHeader is copied to and from the disk as it lies in memory");

inline constexpr uint32_t kNVMagic = 0x00004E56;        // bytes 56 4E 00 00
inline constexpr uint32_t kNVHeaderConstant = 101;
inline constexpr uint32_t kNVHeaderSize = 512;
inline constexpr uint32_t kFirstItemOffset = 4;        // after the timestamp
inline constexpr uint16_t kItemListEnd = 0xFFFF;       // erased flash reads as the end

// The header of a stored NV image, exactly as it lies at offset 0.
struct NVHeader {
  uint32_t magic;             // written as kNVMagic, never checked
  uint32_t length;            // byte count of the NV data after the header
  uint32_t checksum;          // __calcChecksum of the data in the low 16 bits
  uint32_t header_constant;   // written as kNVHeaderConstant, never checked
  uint8_t reserved[496];      // zero
};
static_assert(sizeof(NVHeader) == kNVHeaderSize);
static_assert(offsetof(NVHeader, magic) == 0);
static_assert(offsetof(NVHeader, length) == 4);
static_assert(offsetof(NVHeader, checksum) == 8);
static_assert(offsetof(NVHeader, header_constant) == 12);
static_assert(offsetof(NVHeader, reserved) == 16);

// The 16-bit checksum a header keeps of its data: only the low half of the
// stored word takes part in the comparison.
inline uint16_t StoredChecksum(const NVHeader& header) {
  return static_cast<uint16_t>(header.checksum & 0xFFFF);
}

// A fresh header: all zero, then magic, length, checksum and the constant.
NVHeader MakeNVHeader(uint32_t length, uint16_t checksum);

inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Ones'-complement sum of the little-endian 16-bit words of `data` (a last
// odd byte counts as a low byte), summed modulo 2^32, folded twice and
// complemented. Covers NV data only, never a header.
uint16_t __calcChecksum(const uint8_t* data, size_t count);

// One item of the chain, as a walk meets it.
struct ChainItem {
  uint16_t id;
  uint16_t size;
  uint32_t payload_offset;  // item offset + 4, from the start of the data
};

// How the item chain ends: at an id of 0xFFFF, or where an item header no
// longer fits within the length.
enum class ChainEnd { kTail, kBoundary };

// Walks the item chain of NV data from offset 4, reading no byte at or past
// `length`. The id is tested for the terminator before the item header is
// bounded, so a list that ends in the last two bytes ends at its tail.
class ItemChain {
 public:
  ItemChain(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}
  // Moves to the next item; false when the chain has ended (see end()).
  bool Next(ChainItem& item);
  ChainEnd end() const { return end_; }

 private:
  const uint8_t* data_;
  uint32_t length_;
  // 64 bits: an item near the end of a 4 GiB length must not wrap back
  // into the data.
  uint64_t offset_ = kFirstItemOffset;
  ChainEnd end_ = ChainEnd::kBoundary;
};

// Looks up the first item whose id equals `id` in the NV data `data`,
// reading no byte at or past `length`. Returns 1 and stores the item's size
// and the offset of its payload (from the start of the data) when found;
// returns 0 and stores nothing when the chain ends, or an item header would
// cross `length`, first. The payload itself is not checked against `length`.
int ___findItem(uint32_t id, const uint8_t* data, uint32_t length, uint16_t* size,
                uint32_t* payload_offset, std::ostream& out);

// Lookups of many ids in one NV data. A walk for a single id costs a pass
// over the chain up to the item, and the merge looks up as many as 100 ids
// in each of two images of thousands of items. Build() takes the ids that
// will be asked for and makes one pass that keeps the first item of each
// and how the chain ends, so that each lookup of them then gives what
// ___findItem gives (result, size, payload offset and printed line)
// without walking. Any other id, every id before Build(), and every id
// when there was no memory for the index, is looked up by a ___findItem walk.
class ItemIndex {
 public:
  ItemIndex(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}
  // Indexes the `count` ids at `ids` (repeats allowed). Returns false when
  // there is no memory for the index; lookups then walk.
  bool Build(const uint32_t* ids, size_t count);
  // Same contract as ___findItem over this index's data and length. The
  // index stays right while only payload bytes change: a payload never
  // overlaps an item header of the chain.
  int Find(uint32_t id, uint16_t* size, uint32_t* payload_offset, std::ostream& out) const;

 private:
  struct Entry {
    uint32_t id;
    uint32_t payload_offset;  // 0: not in the chain (a payload starts at 8 or later)
    uint16_t size;
  };
  Entry* Indexed(uint32_t id) const;  // null when `id` was not given to Build()

  const uint8_t* data_;
  uint32_t length_;
  std::unique_ptr<Entry[]> entries_;  // sorted by id, each id once
  size_t count_ = 0;
  ChainEnd end_ = ChainEnd::kBoundary;
};

}  // namespace itemweld
