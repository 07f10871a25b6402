/*
 * Lays out NV data byte by byte and wraps it in a header whose length and checksum are computed
 * from that data, so a test can compare a whole output file with a built image. The file helpers
 * move such byte vectors to and from disk unchanged.
 */
#include "nv_builder.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "nv_image.h"

namespace itemweld {

std::vector<uint8_t> BuildNVData(uint32_t timestamp, const std::vector<NVItem>& items,
                                 size_t length) {
  // Items start at offset 4, and padding by the vector's size keeps them aligned from the start of
  // the data.
  std::vector<uint8_t> data(4);
  StoreLE32(data.data(), timestamp);
  for (const NVItem& item : items) {
    uint16_t size = static_cast<uint16_t>(item.payload.size());
    data.push_back(static_cast<uint8_t>(item.id));
    data.push_back(static_cast<uint8_t>(item.id >> 8));
    data.push_back(static_cast<uint8_t>(size));
    data.push_back(static_cast<uint8_t>(size >> 8));
    data.insert(data.end(), item.payload.begin(), item.payload.end());
    while (data.size() % 4 != 0) data.push_back(0);
  }
  // One 4-byte payload ends at 12: length 32 leaves room for the terminator, length 12 does not
  // and the chain ends at the boundary.
  if (data.size() + 2 <= length || length == 0) {
    data.push_back(0xFF);
    data.push_back(0xFF);
  }
  // Only grows; a length too small for the items never cuts them.
  if (data.size() < length) data.resize(length, 0xFF);
  return data;
}

std::vector<uint8_t> BuildStoredImage(const std::vector<uint8_t>& data) {
  NVHeader header = MakeNVHeader(static_cast<uint32_t>(data.size()),
                                 __calcChecksum(data.data(), data.size()));
  std::vector<uint8_t> image(sizeof(header));
  memcpy(image.data(), &header, sizeof(header));
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

std::vector<uint8_t> Fill(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

// A file that cannot be opened reads as empty.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace itemweld
