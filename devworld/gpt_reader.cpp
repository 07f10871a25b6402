/*
 * Parses the two GPT copies of a disk image straight from their bytes and gathers what is wrong as
 * lines of text, not as error codes. CheckBothCopies takes the image's size to find the last
 * block, has ReadCopy parse and check the copy at LBA 1 and the one at that block, and compares
 * the two only when neither has a problem of its own. An empty string means that no check failed.
 * Nothing is kept between calls, and the image is opened read-only.
 */
#include "gpt_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace devworld::gptread {

namespace {

// All or nothing: a failed open or a short read, as past the end of the image, gives an empty
// string, never partial data.
std::string ReadAt(const std::string& image, uint64_t offset, uint64_t length) {
  std::string data(length, '\0');
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = pread(fd, data.data(), length, static_cast<off_t>(offset));
  close(fd);
  return n == static_cast<ssize_t>(length) ? data : "";
}

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value{};
  memcpy(&value, bytes.data() + offset, sizeof value);  // GPT fields are little-endian, as this host
  return value;
}

}  // namespace

uint32_t Crc32(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= p[i];
    // When the low bit is set, 0 - 1 wraps to all ones and lets the polynomial through; otherwise
    // the mask is 0 and only the shift remains.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

Copy ReadCopy(const std::string& image, unsigned sector_size, uint64_t lba) {
  Copy c;
  std::string block = ReadAt(image, lba * sector_size, sector_size);
  // The fixed fields end at byte 92 (the last is 4 bytes at 88), so no At below reads past the
  // block.
  if (block.size() < 92) {
    c.problems = "header at LBA " + std::to_string(lba) + " cannot be read\n";
    return c;
  }
  Header& h = c.header;
  h.signature = block.substr(0, 8);
  h.header_size = At<uint32_t>(block, 12);
  h.header_crc = At<uint32_t>(block, 16);
  h.current = At<uint64_t>(block, 24);
  h.backup = At<uint64_t>(block, 32);
  h.first_usable = At<uint64_t>(block, 40);
  h.last_usable = At<uint64_t>(block, 48);
  h.disk_guid = block.substr(56, 16);
  h.entries_lba = At<uint64_t>(block, 72);
  h.num_entries = At<uint32_t>(block, 80);
  h.entry_size = At<uint32_t>(block, 84);
  h.entries_crc = At<uint32_t>(block, 88);
  std::string where = "header at LBA " + std::to_string(lba) + ": ";
  if (h.signature != "EFI PART") c.problems += where + "no signature\n";
  // Must come before the CRC: the size sets how many bytes are summed, and a smaller one could put
  // the memset at 16 beyond the copy's end.
  if (h.header_size < 92 || h.header_size > sector_size) {
    c.problems += where + "header size " + std::to_string(h.header_size) + "\n";
    return c;
  }
  std::string crc_image = block.substr(0, h.header_size);
  // The header's CRC is defined with its own field as zero, so the field is cleared in a copy.
  memset(crc_image.data() + 16, 0, 4);
  if (Crc32(crc_image.data(), crc_image.size()) != h.header_crc) c.problems += where + "header CRC\n";
  if (h.current != lba) c.problems += where + "own LBA " + std::to_string(h.current) + "\n";
  // Bounds the read below to 1024 x 128 bytes = 128 KiB, and makes the loop's fixed step of 128
  // right.
  if (h.entry_size != 128 || h.num_entries == 0 || h.num_entries > 1024) {
    c.problems += where + "entry array of " + std::to_string(h.num_entries) + " x " + std::to_string(h.entry_size) + "\n";
    return c;
  }
  c.raw_entries = ReadAt(image, h.entries_lba * sector_size, uint64_t{h.num_entries} * h.entry_size);
  if (c.raw_entries.empty()) {
    c.problems += where + "entry array cannot be read\n";
    return c;
  }
  if (Crc32(c.raw_entries.data(), c.raw_entries.size()) != h.entries_crc) c.problems += where + "entry array CRC\n";
  for (uint32_t i = 0; i < h.num_entries; ++i) {
    std::string raw = c.raw_entries.substr(size_t{i} * 128, 128);
    Entry e;
    e.type_guid = raw.substr(0, 16);
    e.unique_guid = raw.substr(16, 16);
    e.first = At<uint64_t>(raw, 32);
    e.last = At<uint64_t>(raw, 40);
    e.attributes = At<uint64_t>(raw, 48);
    for (size_t k = 56; k + 1 < 128 && raw[k] != '\0'; k += 2) e.name += raw[k];
    c.entries.push_back(e);
  }
  return c;
}

std::string CheckBothCopies(const std::string& image, unsigned sector_size) {
  struct stat st {};
  if (stat(image.c_str(), &st) != 0) return "no image " + image + "\n";
  // With 512-byte sectors, a 1 MiB image has 2048 blocks, so the last is LBA 2047.
  uint64_t last = static_cast<uint64_t>(st.st_size) / sector_size - 1;
  Copy main = ReadCopy(image, sector_size, 1);
  Copy backup = ReadCopy(image, sector_size, last);
  std::string p = main.problems + backup.problems;
  if (!main.problems.empty() || !backup.problems.empty()) return p;
  const Header& m = main.header;
  const Header& b = backup.header;
  if (m.backup != last) p += "main header names LBA " + std::to_string(m.backup) + " as the backup\n";
  if (b.backup != 1) p += "backup header names LBA " + std::to_string(b.backup) + " as the main\n";
  if (m.first_usable != b.first_usable || m.last_usable != b.last_usable || m.disk_guid != b.disk_guid ||
      m.num_entries != b.num_entries || m.entries_crc != b.entries_crc)
    p += "the headers do not mirror each other\n";
  if (main.raw_entries != backup.raw_entries) p += "the entry arrays differ\n";
  if (b.entries_lba != m.last_usable + 1) p += "backup array at LBA " + std::to_string(b.entries_lba) + "\n";
  for (const Entry& e : main.entries) {
    // Both ends are inclusive: first equal to last is a partition of one block.
    if (e.used() && (e.first < m.first_usable || e.last > m.last_usable || e.last < e.first))
      p += "partition " + e.name + " outside the usable area\n";
  }
  return p;
}

}  // namespace devworld::gptread
