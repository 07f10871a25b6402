#include "nv_image.h"

#include <algorithm>
#include <cstring>
#include <new>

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
  // the exact sum of all words, cut to 32 bits at the end, gives the same
  // value and lets the loop run without a wrap on every addition.
  //
  // Eight bytes at a time: a little-endian 64-bit load holds four words; the
  // even and the odd ones are added into the two 32-bit halves of `lanes`.
  // Each load adds at most 2 x 0xFFFF to a half, so 32768 loads stay below
  // 2^32 and cannot carry from one half into the other; the halves are
  // emptied into `wide` after every such block.
  constexpr uint64_t kEvenWords = 0x0000FFFF0000FFFF;
  constexpr size_t kBlockBytes = 8 * 32768;
  uint64_t wide = 0;
  size_t i = 0;
  while (count - i >= 8) {
    size_t end = i + std::min(count - i, kBlockBytes) / 8 * 8;
    uint64_t lanes = 0;
    for (; i < end; i += 8) {
      uint64_t w;
      memcpy(&w, data + i, sizeof(w));
      lanes += (w & kEvenWords) + ((w >> 16) & kEvenWords);
    }
    wide += (lanes & 0xFFFFFFFF) + (lanes >> 32);
  }
  for (; i + 1 < count; i += 2) {
    wide += static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8);
  }
  if (i < count) wide += data[i];  // an odd last byte counts as a low byte
  uint32_t sum = static_cast<uint32_t>(wide);
  uint32_t t = (sum >> 16) + (sum & 0xFFFF);
  t = t + (t >> 16);
  return static_cast<uint16_t>(~t & 0xFFFF);
}

bool ItemChain::Next(ChainItem& item) {
  if (offset_ + 2 > length_) {
    end_ = ChainEnd::kBoundary;
    return false;
  }
  uint16_t id = LoadLE16(data_ + offset_);
  if (id == kItemListEnd) {
    end_ = ChainEnd::kTail;
    return false;
  }
  if (offset_ + 4 > length_) {
    end_ = ChainEnd::kBoundary;
    return false;
  }
  item.id = id;
  item.size = LoadLE16(data_ + offset_ + 2);
  item.payload_offset = static_cast<uint32_t>(offset_ + 4);
  offset_ = (offset_ + item.size + 7) & ~uint64_t{3};
  return true;
}

namespace {

void PrintFound(uint32_t id, std::ostream& out) { Print(out, "ITEMWELD:___findItem id = 0x%x\n", id); }

void PrintNotFound(ChainEnd end, std::ostream& out) {
  PrintLine(out, end == ChainEnd::kTail ? "ITEMWELD:___findItem find the tail"
                                        : "ITEMWELD: ___findItem Surpass the boundary of the part\r");
}

}  // namespace

int ___findItem(uint32_t id, const uint8_t* data, uint32_t length, uint16_t* size,
                uint32_t* payload_offset, std::ostream& out) {
  ItemChain chain(data, length);
  ChainItem item;
  while (chain.Next(item)) {
    if (item.id == id) {
      *size = item.size;
      *payload_offset = item.payload_offset;
      PrintFound(id, out);
      return 1;
    }
  }
  PrintNotFound(chain.end(), out);
  return 0;
}

bool ItemIndex::Build(const uint32_t* ids, size_t count) {
  count_ = 0;
  entries_.reset(new (std::nothrow) Entry[count]);
  if (!entries_) return false;
  for (size_t i = 0; i < count; ++i) entries_[i] = {ids[i], 0, 0};
  Entry* begin = entries_.get();
  std::sort(begin, begin + count, [](const Entry& a, const Entry& b) { return a.id < b.id; });
  count_ = static_cast<size_t>(
      std::unique(begin, begin + count, [](const Entry& a, const Entry& b) { return a.id == b.id; }) - begin);
  ItemChain chain(data_, length_);
  ChainItem item;
  while (chain.Next(item)) {
    Entry* entry = Indexed(item.id);
    if (entry != nullptr && entry->payload_offset == 0) {  // the first one wins
      entry->payload_offset = item.payload_offset;
      entry->size = item.size;
    }
  }
  end_ = chain.end();
  return true;
}

ItemIndex::Entry* ItemIndex::Indexed(uint32_t id) const {
  Entry* begin = entries_.get();
  Entry* end = begin + count_;
  Entry* at = std::lower_bound(begin, end, id, [](const Entry& e, uint32_t wanted) { return e.id < wanted; });
  return at != end && at->id == id ? at : nullptr;
}

int ItemIndex::Find(uint32_t id, uint16_t* size, uint32_t* payload_offset, std::ostream& out) const {
  const Entry* entry = Indexed(id);
  if (entry == nullptr) return ___findItem(id, data_, length_, size, payload_offset, out);
  // An id of 0xFFFF or above 16 bits is never met in the chain: not found.
  if (entry->payload_offset != 0) {
    *size = entry->size;
    *payload_offset = entry->payload_offset;
    PrintFound(id, out);
    return 1;
  }
  PrintNotFound(end_, out);
  return 0;
}

}  // namespace itemweld
