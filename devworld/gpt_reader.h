#pragma once

// A GPT reader of the device world, independent of the repartitioner's
// own: both copies of the table are read from the disk image by their
// on-disk layout and checked (signatures, CRCs, mirrored fields, equal
// arrays), so a run is judged by what it left on the disk.

#include <cstdint>
#include <string>
#include <vector>

namespace devworld::gptread {

struct Header {
  std::string signature;
  uint32_t header_size = 0, header_crc = 0;
  uint64_t current = 0, backup = 0, first_usable = 0, last_usable = 0;
  std::string disk_guid;  // 16 raw bytes
  uint64_t entries_lba = 0;
  uint32_t num_entries = 0, entry_size = 0, entries_crc = 0;
};

struct Entry {
  std::string type_guid;  // 16 raw bytes
  std::string unique_guid;  // 16 raw bytes
  uint64_t first = 0, last = 0, attributes = 0;
  std::string name;  // ASCII: the low byte of each UTF-16 code unit up to the first zero
  bool used() const { return type_guid != std::string(16, '\0'); }
};

// One copy of the table: its header at `lba` and the array it points to,
// with what is wrong in it (empty when nothing is).
struct Copy {
  Header header;
  std::vector<Entry> entries;
  std::string raw_entries;
  std::string problems;
};

uint32_t Crc32(const void* data, size_t length);
Copy ReadCopy(const std::string& image, unsigned sector_size, uint64_t lba);
// Both copies of the table on the image (the backup one in the last block),
// checked against each other. Empty when both are sound and agree.
std::string CheckBothCopies(const std::string& image, unsigned sector_size);

}  // namespace devworld::gptread
