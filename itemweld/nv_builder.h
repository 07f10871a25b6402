#pragma once

// Builds NV data and stored NV images from a list of items, for the tests,
// the benchmark and the sample files.

#include <cstdint>
#include <string>
#include <vector>

namespace itemweld {

struct NVItem {
  uint16_t id;
  std::vector<uint8_t> payload;  // the item's size is payload.size()
};

// NV data: the timestamp, the items each on a 4-byte boundary (padding
// bytes 0), the 0xFFFF terminator when it fits, then 0xFF up to `length`
// (at least as long as the items need).
std::vector<uint8_t> BuildNVData(uint32_t timestamp, const std::vector<NVItem>& items,
                                 size_t length = 0);

// A stored image: a written header (magic, length, checksum, constant) and
// the data.
std::vector<uint8_t> BuildStoredImage(const std::vector<uint8_t>& data);

// A payload of `size` bytes, each `value`.
std::vector<uint8_t> Fill(size_t size, uint8_t value);

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);

}  // namespace itemweld
