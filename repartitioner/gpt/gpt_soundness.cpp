#include "gpt_soundness.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "crc32.h"
#include "log.h"
#include "text.h"

namespace {

// The largest entry array read again here (a sound one of any peer is a few
// KiB; the loader takes no array of entries other than 128 bytes).
constexpr uint64_t kMaxArrayBytes = 64ull << 20;

// One copy of the table as the disk stores it (before the loader fitted
// its geometry to the disk).
struct StoredCopy {
  const char* which;     // "main" or "backup"
  bool usable = false;   // signature, revision and header CRC right
  bool array_sound = false;  // its array reads and matches its CRC
  GPTHeader header{};
};

bool ReadBlock(int fd, uint64_t lba, uint32_t bs, std::vector<uint8_t>* block) {
  block->assign(bs, 0);
  uint64_t offset = 0;
  if (__builtin_mul_overflow(lba, static_cast<uint64_t>(bs), &offset) || offset > static_cast<uint64_t>(INT64_MAX) - bs)
    return false;
  return pread(fd, block->data(), bs, static_cast<off_t>(offset)) == static_cast<ssize_t>(bs);
}

// The header CRC as the loader checks it: over headerSize bytes (92 when
// that is out of range), the image followed by zeros past 512 bytes.
bool HeaderCrcMatches(const GPTHeader& h, uint32_t bs) {
  GPTHeader image = h;
  image.headerCRC = 0;
  uint64_t size = h.headerSize;
  if (static_cast<int32_t>(h.headerSize) < static_cast<int32_t>(HEADER_SIZE) || size > bs) size = HEADER_SIZE;
  uint32_t crc = UpdateCRC32(0xFFFFFFFFu, &image, std::min<uint64_t>(size, sizeof image));
  if (size > sizeof image) crc = UpdateCRC32Zeros(crc, size - sizeof image);
  return FinishCRC32(crc) == h.headerCRC;
}

uint64_t ArrayBytes(const GPTHeader& h) {
  return static_cast<uint64_t>(h.numParts) * h.sizeOfPartitionEntries;
}

uint64_t ArrayBlocks(const GPTHeader& h, uint32_t bs) { return (ArrayBytes(h) + bs - 1) / bs; }

StoredCopy ReadCopy(int fd, uint32_t bs, uint64_t lba, const char* which) {
  StoredCopy c;
  c.which = which;
  std::vector<uint8_t> block;
  if (!ReadBlock(fd, lba, bs, &block)) return c;
  memcpy(&c.header, block.data(), sizeof c.header);
  const GPTHeader& h = c.header;
  c.usable = h.signature == GPT_SIGNATURE && h.revision == GPT_REVISION && HeaderCrcMatches(h, bs);
  // An array of another entry size than the loader holds is still read:
  // sound, it is a copy of another geometry, which the other copy cannot
  // outvote.
  if (!c.usable || ArrayBytes(h) > kMaxArrayBytes) return c;
  std::vector<uint8_t> array(ArrayBlocks(h, bs) * bs);
  uint64_t offset = 0;
  if (__builtin_mul_overflow(h.partitionEntriesLBA, static_cast<uint64_t>(bs), &offset) ||
      offset > static_cast<uint64_t>(INT64_MAX) - array.size())
    return c;
  if (!array.empty() &&
      pread(fd, array.data(), array.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(array.size()))
    return c;
  c.array_sound = ComputeCRC32(array.data(), static_cast<uint32_t>(ArrayBytes(h))) == h.partitionEntriesCRC;
  return c;
}

// A header's own places must lie on the disk: itself, the other copy's
// header, the end of its usable area and its entry array.
std::string OutsideTheDisk(const StoredCopy& c, uint64_t disk, uint32_t bs) {
  const GPTHeader& h = c.header;
  struct Place {
    const char* what;
    uint64_t lba;
  };
  const uint64_t array_blocks = ArrayBlocks(h, bs);
  uint64_t array_last = h.partitionEntriesLBA;
  if (array_blocks > 0 && __builtin_add_overflow(h.partitionEntriesLBA, array_blocks - 1, &array_last))
    array_last = UINT64_MAX;
  for (Place p : {Place{"own LBA", h.currentLBA}, Place{"other header's LBA", h.backupLBA},
                  Place{"last usable LBA", h.lastUsableLBA}, Place{"entry array's end", array_last}}) {
    if (p.lba >= disk)
      return Format("GPT: the %s header's %s (LBA %" PRIu64 ") lies past the end of the disk (%" PRIu64
                    " blocks): the disk is smaller than its table says",
                    c.which, p.what, p.lba, disk);
  }
  if (h.firstUsableLBA > h.lastUsableLBA)
    return Format("GPT: the %s header's usable area ends before it begins (LBA %" PRIu64 " to %" PRIu64 ")", c.which,
                  h.firstUsableLBA, h.lastUsableLBA);
  return "";
}

std::string Guid(const uint8_t* g) {
  std::string s;
  for (int i = 0; i < 16; ++i) s += Format("%02x", g[i]);
  return s;
}

// The first geometry field in which two headers differ, in words; empty
// when they agree.
std::string GeometryDifference(const GPTHeader& m, const GPTHeader& b) {
  if (m.sizeOfPartitionEntries != b.sizeOfPartitionEntries)
    return Format("the entry size (main %u, backup %u)", m.sizeOfPartitionEntries, b.sizeOfPartitionEntries);
  if (m.numParts != b.numParts) return Format("the entry count (main %u, backup %u)", m.numParts, b.numParts);
  if (m.firstUsableLBA != b.firstUsableLBA || m.lastUsableLBA != b.lastUsableLBA)
    return Format("the usable area (main LBA %" PRIu64 " to %" PRIu64 ", backup LBA %" PRIu64 " to %" PRIu64 ")",
                  m.firstUsableLBA, m.lastUsableLBA, b.firstUsableLBA, b.lastUsableLBA);
  if (memcmp(m.diskGUID, b.diskGUID, sizeof m.diskGUID) != 0)
    return "the disk GUID (main " + Guid(m.diskGUID) + ", backup " + Guid(b.diskGUID) + ")";
  return "";
}

bool TypeSet(const GPTPart& p) {
  for (uint8_t b : p.partitionTypeGUID)
    if (b != 0) return true;
  return false;
}

// An entry any part of the program takes for a partition: a type GUID
// (what the kernel and peers go by), or an end (what the planning goes by).
bool InUse(const GPTPart& p) { return TypeSet(p) || p.lastLBA != 0; }

// A table write of this program, cut between its two copies, leaves the
// backup copy new and the main copy as it was: both sound, of other entry
// counts. The new copy has the shape this program writes: every entry in
// use, the usable area fitted to the disk, the main copy's disk GUID.
bool IsOwnCutTableWrite(const StoredCopy& main, const StoredCopy& backup, int fd, uint32_t bs, uint64_t disk) {
  const GPTHeader& m = main.header;
  const GPTHeader& b = backup.header;
  const uint64_t first_usable = (16384 + bs - 1) / bs + 2;
  if (b.sizeOfPartitionEntries != m.sizeOfPartitionEntries || memcmp(m.diskGUID, b.diskGUID, sizeof m.diskGUID) != 0 ||
      b.firstUsableLBA != first_usable || disk < first_usable || b.lastUsableLBA != disk - first_usable ||
      b.currentLBA != disk - 1 || b.numParts == 0)
    return false;
  std::vector<GPTPart> entries(b.numParts);
  uint64_t offset = b.partitionEntriesLBA * static_cast<uint64_t>(bs);
  if (pread(fd, entries.data(), entries.size() * sizeof(GPTPart), static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(entries.size() * sizeof(GPTPart)))
    return false;
  return std::all_of(entries.begin(), entries.end(), [](const GPTPart& p) { return TypeSet(p) && p.lastLBA != 0; });
}

}  // namespace

std::string PrintableName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += Format("\\x%02x", c);
    }
  }
  return out;
}

std::string TableUnsoundness(const GPTData* pData) {
  const uint32_t bs = pData->blockSize;
  const uint64_t disk = pData->diskSize;
  if (bs == 0 || disk == 0 || pData->partitions == nullptr) return "GPT: no table is loaded";

  // The copies as stored: the backup header where the main header places
  // it (the loader takes the last block once it has fitted the geometry).
  StoredCopy main = ReadCopy(pData->fd, bs, 1, "main");
  if (main.usable && main.header.backupLBA >= disk)
    return Format("GPT: the main header places the backup header at LBA %" PRIu64
                  ", past the end of the disk (%" PRIu64 " blocks): the disk is smaller than its table says",
                  main.header.backupLBA, disk);
  StoredCopy backup = ReadCopy(pData->fd, bs, main.usable ? main.header.backupLBA : disk - 1, "backup");

  for (const StoredCopy* c : {&main, &backup}) {
    if (!c->usable) continue;
    std::string outside = OutsideTheDisk(*c, disk, bs);
    if (!outside.empty()) return outside;
  }
  // Two sound copies that disagree on their geometry: which one is true
  // cannot be known, except where this program's own table write was cut.
  if (main.usable && backup.usable && main.array_sound && backup.array_sound) {
    std::string difference = GeometryDifference(main.header, backup.header);
    if (!difference.empty()) {
      if (!IsOwnCutTableWrite(main, backup, pData->fd, bs, disk))
        return "GPT: the main and backup copies are both sound but disagree on " + difference;
      LogMessage("GPT: the backup copy holds a table written by this program, the main copy the one before it "
                 "(a table write cut between its copies)\n");
    }
  }

  // The copy the loaded array came from gives the usable area and the
  // arrays the entries must keep clear of.
  const uint64_t loaded_bytes = static_cast<uint64_t>(pData->partitionCount) * sizeof(GPTPart);
  const uint32_t loaded_crc =
      loaded_bytes <= UINT32_MAX ? ComputeCRC32(pData->partitions, static_cast<uint32_t>(loaded_bytes)) : 0;
  const GPTHeader* source = &pData->mainHeader;
  for (const StoredCopy* c : {&main, &backup}) {
    if (c->usable && c->header.numParts == pData->partitionCount && c->header.partitionEntriesCRC == loaded_crc) {
      source = &c->header;
      break;
    }
  }
  struct Reserved {
    const char* what;
    uint64_t first, last;
  };
  const uint64_t backup_lba = main.usable ? main.header.backupLBA : disk - 1;
  std::vector<Reserved> reserved = {{"the main header", 1, 1}, {"the backup header", backup_lba, backup_lba}};
  for (const StoredCopy* c : {&main, &backup}) {
    if (!c->usable || ArrayBlocks(c->header, bs) == 0) continue;
    reserved.push_back({c == &main ? "the main entry array" : "the backup entry array", c->header.partitionEntriesLBA,
                        c->header.partitionEntriesLBA + ArrayBlocks(c->header, bs) - 1});
  }

  struct Used {
    uint32_t number;
    std::string name;
    uint64_t first, last;
  };
  std::vector<Used> used;
  for (uint32_t i = 0; i < pData->partitionCount; ++i) {
    const GPTPart& p = pData->partitions[i];
    if (!InUse(p)) continue;
    Used u{i + 1, PrintableName(GptPartName(p)), p.firstLBA, p.lastLBA};
    const char* name = u.name.c_str();
    if (p.lastLBA < p.firstLBA)
      return Format("GPT: partition %u (%s) ends before it begins (LBA %" PRIu64 " to %" PRIu64 ")", u.number, name,
                    p.firstLBA, p.lastLBA);
    if (p.firstLBA < source->firstUsableLBA || p.lastLBA > source->lastUsableLBA || p.lastLBA >= disk)
      return Format("GPT: partition %u (%s) lies outside the usable area (LBA %" PRIu64 " to %" PRIu64
                    ", usable %" PRIu64 " to %" PRIu64 ")",
                    u.number, name, p.firstLBA, p.lastLBA, source->firstUsableLBA, source->lastUsableLBA);
    for (const Reserved& r : reserved) {
      if (p.firstLBA <= r.last && r.first <= p.lastLBA)
        return Format("GPT: partition %u (%s) covers %s (LBA %" PRIu64 " to %" PRIu64 ")", u.number, name, r.what,
                      r.first, r.last);
    }
    used.push_back(u);
  }
  if (used.empty()) return "GPT: no partition is in use";

  std::vector<Used> by_start = used;
  std::sort(by_start.begin(), by_start.end(), [](const Used& a, const Used& b) { return a.first < b.first; });
  for (size_t k = 1; k < by_start.size(); ++k) {
    const Used& a = by_start[k - 1];
    const Used& b = by_start[k];
    if (b.first <= a.last)
      return Format("GPT: partitions %u (%s) and %u (%s) overlap (LBA %" PRIu64 " to %" PRIu64 " and %" PRIu64
                    " to %" PRIu64 ")",
                    a.number, a.name.c_str(), b.number, b.name.c_str(), a.first, a.last, b.first, b.last);
  }
  // The layout names partitions: one name for two would drop one of them.
  // Unnamed partitions are named by no layout.
  std::map<std::string, uint32_t> seen;
  for (const Used& u : used) {
    if (u.name.empty()) continue;
    auto [it, fresh] = seen.emplace(u.name, u.number);
    if (!fresh)
      return Format("GPT: partitions %u and %u are both named %s", it->second, u.number, u.name.c_str());
  }
  return "";
}
