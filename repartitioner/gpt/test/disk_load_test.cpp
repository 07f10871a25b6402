// Loading real tables (made by sgdisk and sfdisk, then damaged field by
// field) from image files and loop devices with 512- and 4096-byte blocks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gpt_load.h"
#include "gpt_test_util.h"

namespace {

using namespace gpttest;

constexpr uint64_t kDiskBytes = 32ull << 20;
const Layout kConfig = {{"uboot", 1}, {"system", 8}, {"cache", 6}, {"userdata", 100}};

uint64_t FirstUsable(uint32_t bs) { return (16384 + bs - 1) / bs + 2; }

// The geometry every load leaves behind when the table's headers have entries.
void ExpectFittedGeometry(GPTData* d, uint64_t blocks) {
  uint64_t first = FirstUsable(d->blockSize);
  for (const GPTHeader* h : {&d->mainHeader, &d->secondHeader}) {
    EXPECT_EQ(h->firstUsableLBA, first);
    EXPECT_EQ(h->lastUsableLBA, blocks - first);
  }
  EXPECT_EQ(d->mainHeader.currentLBA, 1u);
  EXPECT_EQ(d->mainHeader.backupLBA, blocks - 1);
  EXPECT_EQ(d->mainHeader.partitionEntriesLBA, 2u);
  EXPECT_EQ(d->secondHeader.currentLBA, blocks - 1);
  EXPECT_EQ(d->secondHeader.backupLBA, 1u);
  EXPECT_EQ(d->secondHeader.partitionEntriesLBA, blocks - first + 1);
}

// The two headers in memory mirror each other after every load.
void ExpectMirrored(GPTData* d) {
  GPTHeader a = d->mainHeader, b = d->secondHeader;
  EXPECT_EQ(b.currentLBA, a.backupLBA);
  EXPECT_EQ(b.backupLBA, a.currentLBA);
  EXPECT_EQ(b.partitionEntriesLBA, a.lastUsableLBA + 1);
  a.currentLBA = b.currentLBA = a.backupLBA = b.backupLBA = 0;
  a.partitionEntriesLBA = b.partitionEntriesLBA = a.headerCRC = b.headerCRC = 0;
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

class GptToolTables : public ::testing::TestWithParam<std::tuple<Medium, Tool>> {};

TEST_P(GptToolTables, LoadWholeAndUnchanged) {
  auto [medium, tool] = GetParam();
  Disk disk;
  REQUIRE_MEDIUM(disk, medium, kDiskBytes);
  ASSERT_TRUE(MakeTable(tool, disk.dev, StandardLayout()));
  SfdiskTable sf;
  ASSERT_TRUE(SfdiskJson(disk.dev, &sf));
  std::string sha = disk.Sha256();

  Record r(kConfig);
  LogCapture log;
  ASSERT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), 1);
  std::string out = log.Stdout();
  EXPECT_TRUE(HasLinesInOrder(out, {"<ts>LoadPartitions enter!",
                                    "<ts>disksize = " + std::to_string(disk.blocks) +
                                        ", blocksize = " + std::to_string(disk.bs),
                                    "<ts>LoadPartitions success from mainParts",
                                    "<ts>load parts success! loadedTable = 1"}));
  EXPECT_EQ(CountLines(out, "Caution"), 0) << out;
  // Both headers and the whole 128-entry array in three reads, not one per entry.
  EXPECT_EQ(CountLines(out, "<ts>Read enter!"), 3) << out;

  EXPECT_EQ(r->blockSize, disk.bs);
  EXPECT_EQ(r->diskSize, disk.blocks);
  ASSERT_EQ(r->partitionCount, 128u);
  std::vector<GPTPart> raw = ReadEntries(disk.dev, 2, disk.bs, 128);
  EXPECT_EQ(memcmp(r->partitions, raw.data(), 128 * sizeof(GPTPart)), 0);
  std::vector<SfdiskPart> want = ExpectedParts(r->partitions, r->partitionCount);
  ASSERT_EQ(want.size(), sf.parts.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].start, sf.parts[i].start);
    EXPECT_EQ(want[i].size, sf.parts[i].size);
    EXPECT_EQ(want[i].name, sf.parts[i].name);
    EXPECT_EQ(want[i].uuid, sf.parts[i].uuid);
    EXPECT_EQ(want[i].type, sf.parts[i].type);
  }
  EXPECT_EQ(GuidString(r->mainHeader.diskGUID), sf.id);
  ExpectFittedGeometry(r.get(), disk.blocks);
  ExpectMirrored(r.get());
  for (uint32_t i = 0; i < kConfig.size(); ++i)
    EXPECT_EQ(r->configItems[i].part_size, kConfig[i].second * 1048576 / disk.bs) << i;
  EXPECT_EQ(disk.Sha256(), sha) << "loading wrote to the disk";
}

INSTANTIATE_TEST_SUITE_P(All, GptToolTables,
                         ::testing::Combine(::testing::Values(Medium::kImage512, Medium::kLoop512,
                                                              Medium::kLoop4096),
                                            ::testing::Values(Tool::kSgdisk, Tool::kSfdisk)),
                         [](const auto& info) {
                           return std::string(MediumName(std::get<0>(info.param))) + "_" +
                                  ToolName(std::get<1>(info.param));
                         });

// Where the table lies on the disk as the tools make it.
struct Where {
  const Disk& disk;
  uint64_t mainHdr() const { return 1; }
  uint64_t backupHdr() const { return disk.blocks - 1; }
  uint64_t mainArray() const { return 2; }
  uint64_t backupArray() const { return ReadHeader(disk.dev, backupHdr(), disk.bs).partitionEntriesLBA; }
};

// Rewrites the header at `lba` through `change`, then sets its CRC over
// `crcBytes` bytes (0 = 92) unless `crcBytes` is -1 (CRC left stale).
void EditHeader(const Disk& disk, uint64_t lba, const std::function<void(GPTHeader&)>& change,
                int crcBytes = 0) {
  GPTHeader h = ReadHeader(disk.dev, lba, disk.bs);
  change(h);
  if (crcBytes >= 0) FixHeaderCRC(h, static_cast<uint32_t>(crcBytes));
  WriteHeader(disk.dev, lba, disk.bs, h);
}

// Gives the backup header 64 entries and the array CRC of its first 64.
void BackupWith64Entries(Disk& disk) {
  Where w{disk};
  std::string raw = ReadBlocks(disk.dev, w.backupArray(), disk.bs, 64 * 128 / disk.bs + 1);
  uint32_t crc = BitwiseCRC32(raw.data(), 64 * 128);
  EditHeader(disk, w.backupHdr(), [&](GPTHeader& h) {
    h.numParts = 64;
    h.partitionEntriesCRC = crc;
  });
}

struct Outcome {
  const char* name;
  std::function<void(Disk&)> damage;
  int result;
  std::vector<std::string> lines;  // whole log lines, in this order
  std::function<void(GPTData*, Disk&)> check = nullptr;
  uint32_t onlyBlockSize = 0;  // 0: every medium
};

const char kMainRegen[] =
    "<ts>Caution: invalid main GPT header, but valid backup, regenerating main header from second "
    "header.";
const char kBackupRegen[] =
    "<ts>Caution: invalid backup GPT header, but valid main header, regenerating backup header from "
    "main header.";
const char kFromMain[] = "<ts>load parts success! loadedTable = 1";
const char kFromBackup[] = "<ts>load parts success! loadedTable = 2";

void CountIs(GPTData* d, uint32_t n) {
  EXPECT_EQ(d->partitionCount, n);
  EXPECT_EQ(d->mainHeader.numParts, n);
  EXPECT_EQ(d->secondHeader.numParts, n);
}

const std::vector<Outcome>& Outcomes() {
  static const std::vector<Outcome> rows = {
      {"intact", [](Disk&) {}, 1, {kFromMain}},
      {"main_header_crc", [](Disk& d) { FlipByte(d.dev, 1, d.bs, offsetof(GPTHeader, diskGUID)); }, 1,
       {kMainRegen, "<ts>LoadPartitions success from mainParts", kFromMain},
       [](GPTData* r, Disk& d) {
         GPTHeader backup = ReadHeader(d.dev, d.blocks - 1, d.bs);
         EXPECT_EQ(memcmp(r->mainHeader.diskGUID, backup.diskGUID, 16), 0);
       }},
      {"backup_header_crc", [](Disk& d) { FlipByte(d.dev, d.blocks - 1, d.bs, 60); }, 1,
       {kBackupRegen, kFromMain}},
      {"main_array_crc", [](Disk& d) { FlipByte(d.dev, 2, d.bs, 20); }, 1,
       {"<ts>LoadPartitions success from secondParts", kFromBackup},
       [](GPTData* r, Disk& d) {
         std::vector<GPTPart> backup = ReadEntries(d.dev, Where{d}.backupArray(), d.bs, 128);
         EXPECT_EQ(memcmp(r->partitions, backup.data(), 128 * sizeof(GPTPart)), 0);
       }},
      {"main_header_and_array",
       [](Disk& d) {
         FlipByte(d.dev, 1, d.bs, 60);
         FlipByte(d.dev, 2, d.bs, 20);
       },
       1, {kMainRegen, kFromBackup}},
      {"backup_array_crc", [](Disk& d) { FlipByte(d.dev, Where{d}.backupArray(), d.bs, 20); }, 1,
       {kFromMain}},
      {"both_headers",
       [](Disk& d) {
         FlipByte(d.dev, 1, d.bs, 60);
         FlipByte(d.dev, d.blocks - 1, d.bs, 60);
       },
       0, {"<ts>CheckHeaderValidity :: valid = 0", "<ts>mainHeader and backupHeader CRC check failed!"}},
      {"both_arrays",
       [](Disk& d) {
         FlipByte(d.dev, Where{d}.backupArray(), d.bs, 20);
         FlipByte(d.dev, 2, d.bs, 20);
       },
       0, {"<ts>load parts failed!"}},
      {"main_revision", [](Disk& d) { EditHeader(d, 1, [](GPTHeader& h) { h.revision = 0x00010001; }); },
       1,
       {"<ts>CheckHeaderValidity :: Unsupported GPT version in main header", "<ts>CheckHeaderValidity :: valid = 2",
        kMainRegen, kFromMain},
       [](GPTData* r, Disk&) { EXPECT_EQ(r->mainHeader.revision, GPT_REVISION); }},
      {"both_revisions",
       [](Disk& d) {
         EditHeader(d, 1, [](GPTHeader& h) { h.revision = 0x00020000; });
         EditHeader(d, d.blocks - 1, [](GPTHeader& h) { h.revision = 0; });
       },
       0, {"<ts>mainHeader and backupHeader CRC check failed!"}},
      {"main_signature", [](Disk& d) { EditHeader(d, 1, [](GPTHeader& h) { h.signature ^= 1; }); }, 1,
       {"<ts>check mainHeader signature 0", kMainRegen, kFromMain}},
      {"header_size_0", [](Disk& d) { EditHeader(d, 1, [](GPTHeader& h) { h.headerSize = 0; }); }, 1,
       {"<ts>CheckHeaderCRC :: hSize = 0",
        "<ts>Warning! Header size is invalid. Setting the header size for CRC computation to "
        "HEADER_SIZE",
        "<ts>CheckHeaderCRC :: hSize = 92", kFromMain},
       [](GPTData* r, Disk&) { EXPECT_EQ(r->mainHeader.headerSize, 0u); }},
      {"header_size_above_block",
       [](Disk& d) { EditHeader(d, 1, [&](GPTHeader& h) { h.headerSize = d.bs + 1; }); }, 1,
       {"<ts>Warning! Header size is invalid. Setting the header size for CRC computation to "
        "HEADER_SIZE",
        kFromMain}},
      {"header_size_100", [](Disk& d) { EditHeader(d, 1, [](GPTHeader& h) { h.headerSize = 100; }, 100); },
       1, {"<ts>CheckHeaderCRC :: hSize = 100", "<ts>CheckHeaderCRC :: hSize = 100", kFromMain}},
      {"header_size_100_crc_over_92",
       [](Disk& d) {
         EditHeader(d, 1, [](GPTHeader& h) {
           h.headerSize = 100;
           h.reservedTail[3] = 0x55;  // inside the 100 bytes, outside the 92
         });
       },
       1, {kMainRegen, kFromMain}},
      {"header_size_1000_on_4k_block",
       [](Disk& d) { EditHeader(d, 1, [](GPTHeader& h) { h.headerSize = 1000; }, 1000); }, 1,
       {"<ts>Caution! Header size for CRC check is greater than sizeof(GPTHeader)",
        "<ts>CheckHeaderCRC :: hSize = 1000", kFromMain},
       nullptr, 4096},
      {"numparts_disagree", BackupWith64Entries, 1, {"<ts>LoadHeader :: SetGPTSize", kFromMain},
       [](GPTData* r, Disk&) { CountIs(r, 128); }},
      {"numparts_disagree_main_array_bad",
       [](Disk& d) {
         BackupWith64Entries(d);
         FlipByte(d.dev, 2, d.bs, 20);
       },
       1, {"<ts>LoadPartitions success from secondParts", kFromBackup},
       [](GPTData* r, Disk&) { CountIs(r, 64); }},
      {"main_entry_size_256",
       [](Disk& d) { EditHeader(d, 1, [](GPTHeader& h) { h.sizeOfPartitionEntries = 256; }); }, 1,
       {"<ts>LoadPartitionTable :: unsupported sizeOfPartitionEntries = 256", kFromBackup},
       [](GPTData* r, Disk&) {
         EXPECT_EQ(r->mainHeader.sizeOfPartitionEntries, 128u);
         CountIs(r, 128);
       }},
      {"main_numparts_huge",
       [](Disk& d) { EditHeader(d, 1, [](GPTHeader& h) { h.numParts = 0x00FFFFFF; }); }, 1,
       {"<ts>LoadPartitionTable :: no room for 16777215 entries", kFromBackup},
       [](GPTData* r, Disk&) { CountIs(r, 128); }},
      {"disk_grown",
       [](Disk& d) { d.Grow(kDiskBytes + (32u << 20)); }, 1, {kBackupRegen, kFromMain},
       [](GPTData* r, Disk& d) { ExpectFittedGeometry(r, d.blocks); }},
      {"numparts_0_backup_beyond_end",
       [](Disk& d) {
         EditHeader(d, 1, [&](GPTHeader& h) {
           h.numParts = 0;
           h.partitionEntriesCRC = 0;
           h.backupLBA = d.blocks + 100;
         });
         EditHeader(d, d.blocks - 1, [](GPTHeader& h) {
           h.numParts = 0;
           h.partitionEntriesCRC = 0;
         });
       },
       1,
       {"<ts>ForceLoadGPTData :: load second header",
        "<ts>Warning! Disk size is smaller than the main header indicates!", kFromMain},
       [](GPTData* r, Disk& d) {
         CountIs(r, 0);
         EXPECT_EQ(r->mainHeader.backupLBA, d.blocks + 100);  // never fitted to the disk
         EXPECT_EQ(r->mainHeader.lastUsableLBA, ReadHeader(d.dev, 1, d.bs).lastUsableLBA);
       }},
  };
  return rows;
}

class GptLoadOutcome : public ::testing::TestWithParam<std::tuple<Medium, size_t>> {};

TEST_P(GptLoadOutcome, Row) {
  auto [medium, index] = GetParam();
  const Outcome& row = Outcomes()[index];
  Disk disk;
  REQUIRE_MEDIUM(disk, medium, kDiskBytes);
  // sfdisk: as real as sgdisk, without sgdisk's pause after writing.
  ASSERT_TRUE(MakeTable(Tool::kSfdisk, disk.dev, StandardLayout()));
  row.damage(disk);
  std::string sha = disk.Sha256();

  Record r(kConfig);
  LogCapture log;
  EXPECT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), row.result);
  std::string out = log.Stdout();
  EXPECT_TRUE(HasLinesInOrder(out, row.lines)) << out;
  EXPECT_EQ(disk.Sha256(), sha) << "loading wrote to the disk";
  if (row.result == 0) {
    EXPECT_EQ(r->configItems[0].part_size, 1048576u) << "sizes stay in bytes after a failed load";
    return;
  }
  ExpectMirrored(r.get());
  EXPECT_EQ(r->partitionCount, r->mainHeader.numParts);
  if (row.check) row.check(r.get(), disk);
}

// Every row on an image file with 512-byte blocks and on a loop device with
// 4096-byte blocks, but the rows that need the larger block only on the latter.
std::vector<std::tuple<Medium, size_t>> OutcomeParams() {
  std::vector<std::tuple<Medium, size_t>> params;
  for (Medium m : {Medium::kImage512, Medium::kLoop4096}) {
    for (size_t i = 0; i < Outcomes().size(); ++i) {
      uint32_t only = Outcomes()[i].onlyBlockSize;
      if (only == 0 || only == (m == Medium::kLoop4096 ? 4096u : 512u)) params.emplace_back(m, i);
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(All, GptLoadOutcome, ::testing::ValuesIn(OutcomeParams()),
                         [](const auto& info) {
                           return std::string(MediumName(std::get<0>(info.param))) + "_" +
                                  Outcomes()[std::get<1>(info.param)].name;
                         });

// Which copy the load trusts. The damaged copy differs from the good one in
// much more than its checksum: its header's positions, count, GUID, array
// CRC and reserved bytes, or its array's entries, are changed as well, with
// the CRC left stale. Whatever the load carried over from the damaged copy
// shows in the record, which must hold the good copy field by field: both
// headers as the trusted header (with the usable area fitted to the disk
// where the load fits it), the entries as the trusted array.

// The damaged header: everything that a repair in the wrong direction would
// carry over is changed; its CRC no longer matches. With `arrayCRC` it
// names that array CRC (the CRC of its own damaged array, say).
void DamageHeader(const Disk& disk, uint64_t lba, std::optional<uint32_t> arrayCRC = std::nullopt) {
  EditHeader(
      disk, lba,
      [&](GPTHeader& h) {
        h.headerSize = 96;
        h.reserved = 0x5EED;
        h.currentLBA = disk.blocks / 2;
        h.backupLBA = disk.blocks / 2 + 1;
        h.firstUsableLBA += 8;
        h.lastUsableLBA -= 8;
        h.diskGUID[0] ^= 0xA5;
        h.diskGUID[15] ^= 0x5A;
        h.partitionEntriesLBA += 3;
        h.numParts = 64;
        h.partitionEntriesCRC = arrayCRC ? *arrayCRC : h.partitionEntriesCRC ^ 0x00FF00FF;
        h.reservedTail[0] = 0x77;
        h.reservedTail[419] = 0x88;
      },
      -1);
}

// The damaged array: a partition moved and renamed, one with another GUID,
// one shortened, and a new entry in a free slot; the CRC in its header no
// longer matches. Returns the CRC of the damaged array.
uint32_t DamageArray(const Disk& disk, uint64_t lba) {
  std::vector<GPTPart> e = ReadEntries(disk.dev, lba, disk.bs, 128);
  e[0].firstLBA += 1;
  SetPartName(e[0], "uboot2");
  e[1].uniqueGUID[0] ^= 0xFF;
  e[2].lastLBA -= 1;
  e[100] = e[3];
  e[100].uniqueGUID[15] ^= 1;
  std::string raw(reinterpret_cast<const char*>(e.data()), 128 * sizeof(GPTPart));
  WriteBlocks(disk.dev, lba, disk.bs, raw);
  return BitwiseCRC32(raw.data(), raw.size());
}

// The good copy's header with the usable area fitted to the disk (the tools
// leave room for alignment in front of the first partition; the load keeps
// room for 128 entries only).
GPTHeader Fitted(GPTHeader h, const Disk& disk) {
  h.firstUsableLBA = FirstUsable(disk.bs);
  h.lastUsableLBA = disk.blocks - h.firstUsableLBA;
  return h;
}

void ExpectSameHeader(const GPTHeader& got, const GPTHeader& want, const char* which) {
  SCOPED_TRACE(which);
  EXPECT_EQ(got.signature, want.signature);
  EXPECT_EQ(got.revision, want.revision);
  EXPECT_EQ(got.headerSize, want.headerSize);
  EXPECT_EQ(got.headerCRC, want.headerCRC);
  EXPECT_EQ(got.reserved, want.reserved);
  EXPECT_EQ(got.currentLBA, want.currentLBA);
  EXPECT_EQ(got.backupLBA, want.backupLBA);
  EXPECT_EQ(got.firstUsableLBA, want.firstUsableLBA);
  EXPECT_EQ(got.lastUsableLBA, want.lastUsableLBA);
  EXPECT_EQ(GuidString(got.diskGUID), GuidString(want.diskGUID));
  EXPECT_EQ(got.partitionEntriesLBA, want.partitionEntriesLBA);
  EXPECT_EQ(got.numParts, want.numParts);
  EXPECT_EQ(got.sizeOfPartitionEntries, want.sizeOfPartitionEntries);
  EXPECT_EQ(got.partitionEntriesCRC, want.partitionEntriesCRC);
  EXPECT_EQ(memcmp(got.reservedTail, want.reservedTail, sizeof got.reservedTail), 0);
  EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
}

struct TrustCase {
  const char* name;
  bool mainHeader, mainArray, backupHeader, backupArray;  // damaged parts
  bool consistentMain = false;  // the damaged main header names its damaged array's CRC
  bool consistentBackup = false;
  // What the load must say: the array it took, and the header rebuilt before.
  const char* loadedFrom;
  const char* regenerated;
};

const TrustCase kTrustCases[] = {
    {"main_header", true, false, false, false, false, false, "mainParts", kMainRegen},
    {"backup_header", false, false, true, false, false, false, "mainParts", kBackupRegen},
    {"main_array", false, true, false, false, false, false, "secondParts", nullptr},
    {"backup_array", false, false, false, true, false, false, "mainParts", nullptr},
    {"main_header_and_array", true, true, false, false, false, false, "secondParts", kMainRegen},
    {"main_copy_consistent_but_header_crc", true, true, false, false, true, false, "secondParts",
     kMainRegen},
    {"backup_header_and_array", false, false, true, true, false, false, "mainParts", kBackupRegen},
    {"backup_copy_consistent_but_header_crc", false, false, true, true, false, true, "mainParts",
     kBackupRegen},
    {"main_header_backup_array", true, false, false, true, false, false, "mainParts", kMainRegen},
    {"backup_header_main_array", false, true, true, false, false, false, "secondParts", kBackupRegen},
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class GptLoadTrust : public ::testing::TestWithParam<std::tuple<Medium, TrustCase>> {};

TEST_P(GptLoadTrust, RecordHoldsTheGoodCopy) {
  auto [medium, c] = GetParam();
  Disk disk;
  REQUIRE_MEDIUM(disk, medium, kDiskBytes);
  ASSERT_TRUE(MakeTable(Tool::kSfdisk, disk.dev, StandardLayout()));
  Where w{disk};
  const uint64_t mainArray = w.mainArray(), backupArray = w.backupArray();
  const GPTHeader goodMain = ReadHeader(disk.dev, w.mainHdr(), disk.bs);
  const GPTHeader goodBackup = ReadHeader(disk.dev, w.backupHdr(), disk.bs);
  const std::vector<GPTPart> goodEntries = ReadEntries(disk.dev, mainArray, disk.bs, 128);
  ASSERT_EQ(memcmp(goodEntries.data(), ReadEntries(disk.dev, backupArray, disk.bs, 128).data(),
                   128 * sizeof(GPTPart)),
            0);

  std::optional<uint32_t> mainArrayCRC, backupArrayCRC;
  if (c.mainArray) mainArrayCRC = DamageArray(disk, mainArray);
  if (c.backupArray) backupArrayCRC = DamageArray(disk, backupArray);
  if (c.mainHeader) DamageHeader(disk, w.mainHdr(), c.consistentMain ? mainArrayCRC : std::nullopt);
  if (c.backupHeader)
    DamageHeader(disk, w.backupHdr(), c.consistentBackup ? backupArrayCRC : std::nullopt);
  std::string sha = disk.Sha256();

  Record r(kConfig);
  LogCapture log;
  ASSERT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), 1);
  std::string out = log.Stdout();
  std::vector<std::string> lines;
  if (c.regenerated) lines.push_back(c.regenerated);
  lines.push_back(std::string("<ts>LoadPartitions success from ") + c.loadedFrom);
  lines.push_back(strcmp(c.loadedFrom, "mainParts") == 0 ? kFromMain : kFromBackup);
  EXPECT_TRUE(HasLinesInOrder(out, lines)) << out;
  EXPECT_EQ(CountLines(out, "Caution"), c.regenerated ? 1 : 0) << out;
  EXPECT_EQ(disk.Sha256(), sha) << "loading wrote to the disk";

  // The header whose array was taken stays as read, its stored CRC with it;
  // a rebuilt header carries CRC 0. A header rebuilt before the arrays were
  // tried is never the one that stays.
  bool mainStays = !c.mainHeader && strcmp(c.loadedFrom, "mainParts") == 0;
  bool backupStays = !c.backupHeader && strcmp(c.loadedFrom, "secondParts") == 0;
  // The usable area is fitted to the disk while the first header with a
  // good CRC is loaded. A good backup header read after a good main header
  // with the same count is taken as stored; when its array is the one used,
  // both headers carry its stored usable area.
  bool backupAsStored = !c.mainHeader && !c.backupHeader && strcmp(c.loadedFrom, "secondParts") == 0;
  GPTHeader wantMain = backupAsStored ? goodMain : Fitted(goodMain, disk);
  GPTHeader wantBackup = backupAsStored ? goodBackup : Fitted(goodBackup, disk);
  if (!mainStays) wantMain.headerCRC = 0;
  if (!backupStays) wantBackup.headerCRC = 0;
  ExpectSameHeader(r->mainHeader, wantMain, "main header");
  ExpectSameHeader(r->secondHeader, wantBackup, "backup header");
  EXPECT_EQ(r->mainCrcOk, 1u);
  EXPECT_EQ(r->secondCrcOk, 1u);

  ASSERT_EQ(r->partitionCount, 128u);
  for (uint32_t i = 0; i < 128; ++i) {
    const GPTPart& got = r->partitions[i];
    const GPTPart& want = goodEntries[i];
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0)
        << "entry " << i << ": " << PartName(got) << " " << got.firstLBA << ".." << got.lastLBA << " "
        << GuidString(got.uniqueGUID) << ", want " << PartName(want) << " " << want.firstLBA << ".."
        << want.lastLBA << " " << GuidString(want.uniqueGUID);
  }
}

INSTANTIATE_TEST_SUITE_P(All, GptLoadTrust,
                         ::testing::Combine(::testing::Values(Medium::kImage512, Medium::kLoop512,
                                                              Medium::kLoop4096),
                                            ::testing::ValuesIn(kTrustCases)),
                         [](const auto& info) {
                           return std::string(MediumName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST(GptLoadFailures, UnreadableHeaderAndMissingDevice) {
  Disk disk;
  REQUIRE_MEDIUM(disk, Medium::kImage512, 512);  // only LBA 0: the main header cannot be read
  Record r;
  {
    LogCapture log;
    EXPECT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), 0);
    EXPECT_TRUE(HasLinesInOrder(log.Stdout(), {"<ts>Warning! Read error; strange behavior now likely!",
                                               "<ts>ForceLoadGPTData :: GPT invalid!"}));
  }
  Record missing;
  LogCapture log;
  EXPECT_EQ(LoadPartitions(missing.get(), (disk.dir / "none").c_str()), 0);
  EXPECT_TRUE(HasLinesInOrder(log.Stdout(), {"<ts>LoadPartitions :: OpenForRead failer!"}));
}

}  // namespace

namespace {

// A header asked for at a block the disk cannot seek to (past the end of a
// block device, or an LBA whose byte offset does not fit in 64 bits) is a
// read failure: the descriptor still points right behind the valid main
// header, and reading from there must not stand in for the block asked for.
TEST(GptLoadFailures, UnreachableHeaderBlockIsAReadFailure) {
  for (gpttest::Medium medium : {gpttest::Medium::kImage512, gpttest::Medium::kLoop512}) {
    gpttest::Disk disk;
    REQUIRE_MEDIUM(disk, medium, kDiskBytes);
    ASSERT_TRUE(gpttest::MakeTable(gpttest::Tool::kSfdisk, disk.dev, gpttest::StandardLayout()));
    gpttest::Record r;
    ASSERT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), 1);
    std::vector<uint64_t> lbas = {(1ull << 55) + 1};  // 512 x this wraps round to LBA 1
    if (medium == gpttest::Medium::kLoop512) lbas.push_back(disk.blocks + 10);
    for (uint64_t lba : lbas) {
      GPTHeader target{};
      uint32_t crcOk = 7;
      ASSERT_EQ(lseek(r->fd, 512, SEEK_SET), 512);  // right at the valid main header
      gpttest::LogCapture log;
      EXPECT_EQ(LoadHeader(r.get(), &target, r->fd, lba, &crcOk), 0) << lba;
      EXPECT_EQ(crcOk, 0u) << lba;
      EXPECT_NE(target.signature, GPT_SIGNATURE) << lba;
      EXPECT_TRUE(gpttest::HasLinesInOrder(log.Stdout(),
                                           {"<ts>Warning! Read error; strange behavior now likely!"}));
    }
  }
}

}  // namespace
