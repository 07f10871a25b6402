// The run record, CRC-32, header validity and rebuild rules, geometry and
// the log listings: everything that needs no disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "crc32.h"
#include "gpt_load.h"
#include "gpt_save.h"
#include "gpt_test_util.h"
#include "testsupport.h"

namespace {

using gpttest::LogCapture;
using gpttest::Record;

TEST(GptCRC32, KnownValues) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {std::string(32, '\0'), 0x190A55AD},
      {std::string(32, '\xff'), 0xFF6CAB0B},
  };
  // The size is passed explicitly, so zero bytes are data like any others: the case of 32 zero
  // bytes is checked over its full length, where a length taken from the first zero byte would be
  // 0.
  for (const Case& c : cases)
    EXPECT_EQ(ComputeCRC32(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.crc)
        << "length " << c.bytes.size();
}

TEST(GptCRC32, MatchesBitwiseOracleAndPieces) {
  InitCRC32Table();
  // The fixed seed gives the same bytes on every run, so a mismatch can be repeated.
  std::mt19937 rng(7);
  std::string data(4096 + 13, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // 91 and 92 stand on either side of the header size, and 4109 takes the whole buffer (4096 +
  // 13), which is no multiple of 8.
  for (size_t len : {1u, 91u, 92u, 512u, 4109u}) {
    uint32_t whole = ComputeCRC32(data.data(), static_cast<uint32_t>(len));
    EXPECT_EQ(whole, gpttest::BitwiseCRC32(data.data(), len)) << len;
    // Feeding a range in two calls must give the one-shot result. The odd lengths split unevenly,
    // 91 into 45 and 46, and length 1 gives an empty first piece, which must leave the running
    // value as it is.
    uint32_t pieces = UpdateCRC32(kCRC32Preset, data.data(), len / 2);
    pieces = UpdateCRC32(pieces, data.data() + len / 2, len - len / 2);
    EXPECT_EQ(FinishCRC32(pieces), whole) << len;
  }
  // UpdateCRC32Zeros must act as if that many zero bytes had been fed. 92 bytes of data and 608
  // zeros make 700, and the replace puts the same 92 bytes at the head of a 700-byte string of
  // zeros for the oracle.
  std::string zeros(700, '\0');
  EXPECT_EQ(FinishCRC32(UpdateCRC32Zeros(UpdateCRC32(kCRC32Preset, data.data(), 92), 608)),
            gpttest::BitwiseCRC32(zeros.replace(0, 92, data, 0, 92).data(), 700));
}

// The bulk paths (eight bytes per step, 64-byte lanes folded with
// carry-less products, the processor's CRC instructions) against the
// oracle at every start alignment and across every length where one path
// hands over to the next (8, 16, 64, 128 bytes), and over a copy chunk.
TEST(GptCRC32, EveryAlignmentAndLengthMatchesTheBitwiseOracle) {
  std::mt19937 rng(11);
  // The 64 spare bytes keep the shifted reads below inside the buffer: the longest ends at 5 +
  // 1048576 + 7, which is 12 past the mebibyte.
  std::string data(1048576 + 64, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Sixteen starts in a row meet every remainder modulo 16, whatever address the string's buffer
  // has.
  for (size_t start = 0; start < 16; ++start) {
    for (size_t len = 0; len <= 300; ++len) {
      ASSERT_EQ(FinishCRC32(UpdateCRC32(kCRC32Preset, data.data() + start, len)),
                gpttest::BitwiseCRC32(data.data() + start, len))
          << "start " << start << " length " << len;
    }
  }
  for (size_t len : {4096u + 13u, 65536u, 1048576u + 7u}) {
    // Start 5 keeps the long runs off the buffer's own alignment. The oracle works bit by bit, so
    // its value is taken once for each length and serves both comparisons.
    const uint32_t oracle = gpttest::BitwiseCRC32(data.data() + 5, len);
    EXPECT_EQ(FinishCRC32(UpdateCRC32(kCRC32Preset, data.data() + 5, len)), oracle) << len;
    // In pieces of odd sizes, as a copy loop feeds it.
    uint32_t pieces = kCRC32Preset;
    // The step moves `done` on by the piece just fed before the piece grows. For length 4109 the
    // pieces are 1000, 3001 and then 108, where min() cuts 9004 to what is left; the following
    // pieces thus start at offsets 1000 and 4001, at different alignments.
    for (size_t done = 0, piece = 1000; done < len; done += piece, piece = piece * 3 + 1)
      pieces = UpdateCRC32(pieces, data.data() + 5 + done, std::min(piece, len - done));
    EXPECT_EQ(FinishCRC32(pieces), oracle) << len;
  }
}

TEST(GptInitializeGPTData, DefaultsAndEarlyRestoreTable) {
  GPTData d;
  memset(&d, 0, sizeof d);
  LogCapture log;
  EXPECT_EQ(InitializeGPTData(&d), 1);
  // The comparison is with the whole output, so any further line logged by the initialisation
  // fails here.
  EXPECT_EQ(log.Stdout(), "<ts>InitializeGPTData enter!\n");
  EXPECT_EQ(d.blockSize, 512u);
  EXPECT_EQ(d.partitions, nullptr);
  EXPECT_EQ(d.partitionCount, 0u);
  EXPECT_EQ(d.backup_dir, nullptr);
  EXPECT_EQ(d.diskSize, 0u);
  ASSERT_NE(d.earlyRestoreParts, nullptr);
  const char* names[] = {"uboot", "sml", "trustos", "misc", "recovery", "miscdata"};
  // The order counts as well as the names, and `names` must have an entry for each index below
  // kEarlyRestoreCount: a longer table needs a longer list here, or the loop reads past its end.
  for (int i = 0; i < kEarlyRestoreCount; ++i) {
    const PartConfigItem& r = d.earlyRestoreParts[i];
    EXPECT_STREQ(r.partname, names[i]);
    EXPECT_EQ(r.part_size, 0u);
    EXPECT_EQ(r.restore_flag, 0);
    EXPECT_EQ(r.config_index, 0);
    EXPECT_EQ(r.backup_flag, 0);
  }
  // This is a bare GPTData, not a Record that owns its arrays, so the array made by the
  // initialisation is released by hand.
  free(d.earlyRestoreParts);
}

TEST(GptGetPartName, LowBytesUpToFirstZero) {
  GPTPart p{};
  gpttest::SetPartName(p, "userdata");
  EXPECT_EQ(gpttest::PartName(p), "userdata");
  p.name[2] = 0x4173;  // high byte ignored, low byte 's'
  EXPECT_EQ(gpttest::PartName(p), "ussrdata");
  p.name[3] = 0x0100;  // low byte zero ends the name
  EXPECT_EQ(gpttest::PartName(p), "uss");
  // With every unit filled there is no terminator left, so the name can only end at the field's
  // length.
  for (int i = 0; i < kPartNameChars; ++i) p.name[i] = 'x';
  EXPECT_EQ(gpttest::PartName(p), std::string(36, 'x'));
}

GPTHeader GoodHeader() {
  GPTHeader h{};
  h.signature = GPT_SIGNATURE;
  h.revision = GPT_REVISION;
  h.headerSize = HEADER_SIZE;
  return h;
}

// The verdict is a sum: 1 for a usable main header, 2 for a usable second one, so 3 means both and
// 0 neither. A header counts only when its signature, its CRC flag and its revision all hold; each
// case breaks one or more of these. Revision 0x00010001 is refused too, so the match is exact and
// not by major number.
TEST(GptCheckHeaderValidity, VerdictTable) {
  struct Case {
    uint64_t mainSig;
    uint32_t mainCrc, mainRev;
    uint64_t secondSig;
    uint32_t secondCrc, secondRev;
    int valid;
    const char* line;  // lines the verdict must log, in order (split at line feeds)
  } cases[] = {
      {GPT_SIGNATURE, 1, GPT_REVISION, GPT_SIGNATURE, 1, GPT_REVISION, 3, "<ts>CheckHeaderValidity :: valid = 3"},
      {GPT_SIGNATURE, 0, GPT_REVISION, GPT_SIGNATURE, 1, GPT_REVISION, 2,
       "<ts>CheckHeaderValidity :: check main header crc failer!"},
      {1, 1, GPT_REVISION, GPT_SIGNATURE, 1, GPT_REVISION, 2, "<ts>check mainHeader signature 0"},
      {GPT_SIGNATURE, 1, GPT_REVISION, GPT_SIGNATURE, 0, GPT_REVISION, 1,
       "<ts>CheckHeaderValidity :: check second header crc failer!"},
      {GPT_SIGNATURE, 1, 0x00010001, GPT_SIGNATURE, 1, GPT_REVISION, 2,
       "<ts>CheckHeaderValidity :: Unsupported GPT version in main header\n<ts>CheckHeaderValidity :: valid = 2"},
      {GPT_SIGNATURE, 1, GPT_REVISION, GPT_SIGNATURE, 1, 0x00020000, 1,
       "<ts>CheckHeaderValidity :: Unsupported GPT version in second header\n<ts>CheckHeaderValidity :: valid = 1"},
      {GPT_SIGNATURE, 0, GPT_REVISION, 0, 1, GPT_REVISION, 0, "<ts>CheckHeaderValidity :: valid = 0"},
      {GPT_SIGNATURE, 1, 0, GPT_SIGNATURE, 1, 0, 0,
       "<ts>CheckHeaderValidity :: Unsupported GPT version in main header\n<ts>CheckHeaderValidity :: "
       "Unsupported GPT version in second header\n<ts>CheckHeaderValidity :: valid = 0"},
  };
  for (const Case& c : cases) {
    Record r;
    r->mainHeader = GoodHeader();
    r->secondHeader = GoodHeader();
    r->mainHeader.signature = c.mainSig;
    r->mainHeader.revision = c.mainRev;
    // The check takes the CRC result from this flag, so no real checksum is needed in the headers,
    // whose headerCRC stays 0.
    r->mainCrcOk = c.mainCrc;
    r->secondHeader.signature = c.secondSig;
    r->secondHeader.revision = c.secondRev;
    r->secondCrcOk = c.secondCrc;
    LogCapture log;
    EXPECT_EQ(CheckHeaderValidity(r.get()), c.valid) << c.line;
    std::string out = log.Stdout();
    // 20494645 is the low 32 bits of the GPT signature in hexadecimal; the log line shows only
    // that half.
    EXPECT_EQ(gpttest::CountLines(out, "pData->mainHeader.signature = 20494645"),
              c.mainSig == GPT_SIGNATURE ? 1 : 0);
    std::vector<std::string> lines;  // the case's lines, one after another
    std::istringstream in(c.line);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_TRUE(gpttest::HasLinesInOrder(out, lines)) << out;
  }
}

// Fields filled with distinct values, so that a field copied from the wrong
// place or not at all shows.
GPTHeader Distinct(uint8_t seed) {
  GPTHeader h;
  auto* b = reinterpret_cast<uint8_t*>(&h);
  // Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Two headers made from
  // different seeds differ at every offset (seeds 1 and 99 by 98), so even a single byte left
  // uncopied is noticed.
  for (size_t i = 0; i < sizeof h; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return h;
}

void ExpectSameExcept(const GPTHeader& a, const GPTHeader& b, std::initializer_list<size_t> fieldOffsets) {
  const auto* pa = reinterpret_cast<const uint8_t*>(&a);
  const auto* pb = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof a; ++i) {
    bool exempt = false;
    // An exempt field is 8 bytes wide, except the one at offset 16: headerCRC has 4 bytes, and the
    // reserved field right after it must still be compared.
    for (size_t off : fieldOffsets) exempt |= (i >= off && i < off + (off == 16 ? 4 : 8));
    if (!exempt) {
      EXPECT_EQ(pa[i], pb[i]) << "byte " << i;
    }
  }
}

TEST(GptRegenerateHeaders, MirrorFieldByField) {
  Record r;
  r->mainHeader = Distinct(1);
  r->secondHeader = Distinct(99);
  r->mainCrcOk = 1;
  RegenerateBackupHeader(r.get());
  const GPTHeader& m = r->mainHeader;
  const GPTHeader& s = r->secondHeader;
  EXPECT_EQ(s.signature, GPT_SIGNATURE);
  // The rebuilt header carries no checksum yet. RecomputeCRCs has to run before it is written.
  EXPECT_EQ(s.headerCRC, 0u);
  EXPECT_EQ(s.currentLBA, m.backupLBA);
  EXPECT_EQ(s.backupLBA, m.currentLBA);
  // The backup array starts right after the usable area, while the main array, checked further
  // down, starts at the fixed block 2.
  EXPECT_EQ(s.partitionEntriesLBA, m.lastUsableLBA + 1);
  ExpectSameExcept(m, s, {0, offsetof(GPTHeader, headerCRC), offsetof(GPTHeader, currentLBA),
                          offsetof(GPTHeader, backupLBA), offsetof(GPTHeader, partitionEntriesLBA)});
  // The CRC flag follows the source header: 1 is carried over here, and 0 in the other direction
  // below.
  EXPECT_EQ(r->secondCrcOk, 1u);

  // Both headers get new contents before the opposite direction is tried, so nothing from the
  // first half can satisfy the checks. `m` and `s` are references into the record and see the new
  // values.
  r->mainHeader = Distinct(5);
  r->secondHeader = Distinct(77);
  r->secondCrcOk = 0;
  RegenerateMainHeader(r.get());
  EXPECT_EQ(m.signature, GPT_SIGNATURE);
  EXPECT_EQ(m.headerCRC, 0u);
  EXPECT_EQ(m.currentLBA, s.backupLBA);
  EXPECT_EQ(m.backupLBA, s.currentLBA);
  EXPECT_EQ(m.partitionEntriesLBA, 2u);
  ExpectSameExcept(m, s, {0, offsetof(GPTHeader, headerCRC), offsetof(GPTHeader, currentLBA),
                          offsetof(GPTHeader, backupLBA), offsetof(GPTHeader, partitionEntriesLBA)});
  EXPECT_EQ(r->mainCrcOk, 0u);
}

// 128 entries of 128 bytes take 16384 bytes: 32 blocks of 512, 4 of 4096 or 8 of 2048. Two blocks
// stand before the array, which gives first usable blocks 34, 6 and 10. On the disk of 131072
// blocks the usable area ends at 131038, the backup array takes 131039 to 131070 and the backup
// header 131071.
TEST(GptSetGPTSize, GeometryFollowsDiskAndBlockSize) {
  struct Case {
    uint32_t bs;
    uint64_t disk;
    uint64_t first;
  } cases[] = {{512, 131072, 34}, {4096, 16384, 6}, {2048, 1000, 10}};
  for (const Case& c : cases) {
    Record r;
    r->blockSize = c.bs;
    r->diskSize = c.disk;
    r->mainHeader.partitionEntriesLBA = 2;
    EXPECT_EQ(SetGPTSize(r.get(), 128), 1);
    ASSERT_NE(r->partitions, nullptr);
    EXPECT_EQ(r->partitionCount, 128u);
    for (const GPTHeader* h : {&r->mainHeader, &r->secondHeader}) {
      EXPECT_EQ(h->firstUsableLBA, c.first) << c.bs;
      EXPECT_EQ(h->lastUsableLBA, c.disk - c.first) << c.bs;
    }
    EXPECT_EQ(r->mainHeader.backupLBA, c.disk - 1);
    EXPECT_EQ(r->secondHeader.currentLBA, c.disk - 1);
    EXPECT_EQ(r->secondHeader.partitionEntriesLBA, c.disk - c.first + 1);
    EXPECT_EQ(r->mainHeader.partitionEntriesLBA, 2u);

    // The same count again with an array present changes nothing at all.
    GPTPart* array = r->partitions;
    // 5 is a marker no case would compute; it survives only if the second call leaves the geometry
    // alone.
    r->mainHeader.lastUsableLBA = 5;
    LogCapture log;
    EXPECT_EQ(SetGPTSize(r.get(), 128), 1);
    // numParts is still 0 after the first call: SetGPTSize sets partitionCount and the geometry,
    // not this header field.
    EXPECT_EQ(log.Stdout(),
              "<ts>SetGPTSize enter!\n<ts>SetGPTSize :: pData->mainHeader.numParts = 0\n");
    EXPECT_EQ(r->partitions, array);
    EXPECT_EQ(r->mainHeader.lastUsableLBA, 5u);
  }
}

TEST(GptSetGPTSize, ArrayLargerThanTheDiskIsNotAllocated) {
  Record r;
  r->diskSize = 64;  // 32 KiB: room for 256 entries at most
  EXPECT_EQ(SetGPTSize(r.get(), 256), 1);
  EXPECT_EQ(r->partitionCount, 256u);
  // 257 entries need 32896 bytes and the disk has 32768. The return value is 1 all the same, so
  // only partitionCount tells a caller that the array was not resized.
  EXPECT_EQ(SetGPTSize(r.get(), 257), 1);
  EXPECT_EQ(r->partitionCount, 256u);  // kept, like a failed allocation
  EXPECT_EQ(SetGPTSize(r.get(), 0xFFFFFFFF), 1);
  EXPECT_EQ(r->partitionCount, 256u);
  EXPECT_EQ(r->mainHeader.backupLBA, 63u);  // the geometry is fitted all the same
}

TEST(GptRecomputeCRCs, ArrayAndHeaderChecksums) {
  Record r;
  r->partitionCount = 21;
  r->partitions = static_cast<GPTPart*>(calloc(21, sizeof(GPTPart)));
  for (uint32_t i = 0; i < 21; ++i) r->partitions[i].firstLBA = 100 + i;
  r->mainHeader = Distinct(3);
  r->secondHeader = Distinct(4);
  struct Case {
    // A stored size from 92 to 512 is kept; anything outside is replaced by 92, and that value is
    // written back to the header. Both limits are tried along with their neighbours 91 and 513.
    uint32_t stored, used;
  } cases[] = {{92, 92}, {100, 100}, {512, 512}, {600, 92}, {513, 92}, {0, 92}, {91, 92}};
  for (const Case& c : cases) {
    // Only the main header's size is set, yet both headers are checked for the result: the second
    // takes its size from the main one.
    r->mainHeader.headerSize = c.stored;
    RecomputeCRCs(r.get());
    // The array checksum covers partitionCount entries, 21 here, not the numParts of the headers,
    // which Distinct filled with unrelated bytes.
    uint32_t arrayCrc = gpttest::BitwiseCRC32(r->partitions, 21 * sizeof(GPTPart));
    for (GPTHeader* h : {&r->mainHeader, &r->secondHeader}) {
      EXPECT_EQ(h->headerSize, c.used) << c.stored;
      EXPECT_EQ(h->partitionEntriesCRC, arrayCrc);
      GPTHeader copy = *h;
      // The header checksum is taken with its own field at zero, on a copy so that the record
      // stays as it was. It also covers partitionEntriesCRC, so the array's checksum has to be
      // stored first.
      copy.headerCRC = 0;
      EXPECT_EQ(h->headerCRC, gpttest::BitwiseCRC32(&copy, c.used)) << c.stored;
    }
  }
}

TEST(GptListings, DumpHeadersAndDisplay) {
  Record r;
  r->mainHeader = GoodHeader();
  // Above 2147483647, so printing it as a signed number would show a negative value.
  r->mainHeader.headerCRC = 4000000000u;
  r->mainHeader.reserved = 7;
  r->mainHeader.currentLBA = 1;
  r->mainHeader.backupLBA = 131071;
  r->mainHeader.firstUsableLBA = 34;
  r->mainHeader.lastUsableLBA = 131038;
  r->mainHeader.partitionEntriesLBA = 2;
  r->mainHeader.numParts = 128;
  r->mainHeader.sizeOfPartitionEntries = 128;
  r->mainHeader.partitionEntriesCRC = 12345;
  r->secondHeader = r->mainHeader;
  {
    // The block ends this capture before the second one in this test begins.
    LogCapture log;
    dumpHeaders(r.get(), &r->mainHeader);
    // Both headers hold the same values, so the different title can only come from which header of
    // the record the pointer names.
    dumpHeaders(r.get(), &r->secondHeader);
    // The text is compared exactly, including the blank before the line feed after firstUsableLBA.
    std::string body =
        "<ts>Header.signature= 6075990659671082565\n"
        "<ts>Header.revision= 65536\n"
        "<ts>Header.headerCRC= 4000000000\n"
        "<ts>Header.reserved= 7\n"
        "<ts>Header.headerSize= 92\n"
        "<ts>Header.currentLBA= 1\n"
        "<ts>Header.backupLBA= 131071\n"
        "<ts>Header.firstUsableLBA= 34 \n"
        "<ts>Header.lastUsableLBA= 131038\n"
        "<ts>Header.partitionEntriesLBA= 2\n"
        "<ts>Header.numParts= 128\n"
        "<ts>Header.sizeOfPartitionEntries= 128\n"
        "<ts>Header.partitionEntriesCRC= 12345\n";
    EXPECT_EQ(log.Stdout(), "<ts>dumpHeaders: ==================load main header!\n" + body +
                                "<ts>dumpHeaders: ==================load backup header!\n" + body);
  }

  testsupport::TempDir dir;
  gpttest::MakeImage(dir / "disk.img", 1 << 20);
  r->fd = open((dir / "disk.img").c_str(), O_RDWR);
  r->partitionCount = 2;
  r->partitions = static_cast<GPTPart*>(calloc(2, sizeof(GPTPart)));
  gpttest::SetPartName(r->partitions[0], "uboot");
  r->partitions[0].firstLBA = 34;
  // The last block is included: 2081 - 34 + 1 is 2048 blocks, 1048576 bytes or 1 MB.
  r->partitions[0].lastLBA = 2081;
  // A name of 36 characters fills the field with no terminator, and the listing must show it
  // whole.
  gpttest::SetPartName(r->partitions[1], std::string(36, 'n'));
  r->partitions[1].firstLBA = 2082;
  // 8390689 - 2082 + 1 is 8388608 blocks, or 4294967296 bytes: one more than 32 bits can hold, so
  // the size has to be worked out in 64 bits. The entry lies far beyond the 1 MiB image, which
  // does not matter to a listing of the table in memory.
  r->partitions[1].lastLBA = 8390689;
  LogCapture log;
  DisplayGPTData(r.get());
  // An image file cannot tell its block size: 512, asked again for every entry.
  EXPECT_EQ(log.Stdout(),
            "<ts>DisplayGPTData enter!\n"
            "<ts>GetBlockSize error! errno = Inappropriate ioctl for device\n"
            "<ts>pData->partitions[  0]    name            uboot    firstLBA:        34     "
            "lastLBA:      2081    partitionSize:         1048576 Bytes =        1 MB \n"
            "<ts>GetBlockSize error! errno = Inappropriate ioctl for device\n"
            "<ts>pData->partitions[  1]    name nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn    firstLBA:"
            "      2082     lastLBA:   8390689    partitionSize:      4294967296 Bytes =     4096 MB \n");
}

}  // namespace
