// Writing changed tables to image files and loop devices: the result must
// satisfy sgdisk and sfdisk, read back identically, keep both copies in
// step, and never be written where it does not belong.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "gpt_load.h"
#include "gpt_save.h"
#include "gpt_test_util.h"

namespace {

using namespace gpttest;

constexpr uint64_t kDiskBytes = 32ull << 20;
// Against the standard layout: uboot and system stay, cache grows to 6 MiB,
// misc goes, userdata takes the rest; change_pos 2.
const Layout kConfig = {{"uboot", 1}, {"system", 8}, {"cache", 6}, {"userdata", 100}};

// A disk with a loaded standard table, ready for SaveGPTData.
struct Loaded {
  Disk disk;
  Record rec{kConfig};
  std::string Load(Medium medium, Tool tool = Tool::kSfdisk, bool partscan = false) {
    std::string why = disk.Create(medium, kDiskBytes, partscan);
    if (!why.empty()) return why;
    if (!MakeTable(tool, disk.dev, StandardLayout())) return "table";
    LogCapture log;
    if (LoadPartitions(rec.get(), disk.dev.c_str()) != 1) return "load failed:\n" + log.Stdout();
    return "";
  }
};
#define REQUIRE_LOADED(loaded, ...)                                                \
  do {                                                                             \
    std::string why_ = (loaded).Load(__VA_ARGS__);                                 \
    if (why_ == "table" || why_.rfind("load", 0) == 0) FAIL() << why_;             \
    if (!why_.empty()) GTEST_SKIP() << "SKIPPED (needs root facilities): " << why_; \
  } while (0)

// The written header blocks differ in the four positional fields only, and
// carry zeros after the 512-byte image.
void ExpectWrittenHeadersMirror(const Disk& disk, const GPTData* d) {
  std::string mainBlock = ReadBlocks(disk.dev, 1, disk.bs, 1);
  std::string backupBlock = ReadBlocks(disk.dev, disk.blocks - 1, disk.bs, 1);
  EXPECT_EQ(mainBlock.substr(512), std::string(disk.bs - 512, '\0'));
  EXPECT_EQ(backupBlock.substr(512), std::string(disk.bs - 512, '\0'));
  EXPECT_EQ(memcmp(mainBlock.data(), &d->mainHeader, 512), 0);
  EXPECT_EQ(memcmp(backupBlock.data(), &d->secondHeader, 512), 0);
  const std::pair<size_t, size_t> differing[] = {{offsetof(GPTHeader, headerCRC), 4},
                                                 {offsetof(GPTHeader, currentLBA), 8},
                                                 {offsetof(GPTHeader, backupLBA), 8},
                                                 {offsetof(GPTHeader, partitionEntriesLBA), 8}};
  for (size_t i = 0; i < 512; ++i) {
    bool may = false;
    for (auto [off, len] : differing) may |= i >= off && i < off + len;
    if (!may) {
      EXPECT_EQ(mainBlock[i], backupBlock[i]) << "header byte " << i;
    }
  }
  for (const std::string* block : {&mainBlock, &backupBlock}) {
    GPTHeader h;
    memcpy(&h, block->data(), sizeof h);
    uint32_t stored = h.headerCRC;
    FixHeaderCRC(h, h.headerSize);
    EXPECT_EQ(stored, h.headerCRC);
    std::string array = ReadBlocks(disk.dev, h.partitionEntriesLBA, disk.bs,
                                   (h.numParts * 128 + disk.bs - 1) / disk.bs);
    EXPECT_EQ(h.partitionEntriesCRC, BitwiseCRC32(array.data(), h.numParts * 128));
  }
}

class GptSaveChanged : public ::testing::TestWithParam<std::tuple<Medium, Tool>> {};

TEST_P(GptSaveChanged, ToolsAgreeAndTableReadsBack) {
  auto [medium, tool] = GetParam();
  Loaded l;
  REQUIRE_LOADED(l, medium, tool);
  ChangeLayoutByHand(l.rec.get(), 2);
  LogCapture log;
  ASSERT_EQ(SaveGPTData(l.rec.get(), 2), 1);
  std::string out = log.Stdout();
  EXPECT_TRUE(HasLinesInOrder(
      out, {"<ts>SaveGPTData enter!", "<ts>RecomputeCRCs enter!", "<ts>SavePartitionTable enter!",
            "<ts>SavePartitionTable :: seek ok!", "<ts>SaveHeader enter!", "<ts>SaveHeader :: seek ok!",
            "<ts>SavePartitionTable enter!", "<ts>SavePartitionTable :: seek ok!",
            "<ts>SaveHeader enter!", "<ts>SaveHeader :: seek ok!", "<ts>DiskSync enter!",
            "<ts>Warning: The kernel is still using the old partition table. The new table will be "
            "used at the next reboot."}))
      << out;
  EXPECT_EQ(CountLines(out, "failer"), 0) << out;

  std::string verify;
  EXPECT_TRUE(Sh("sgdisk -v '" + l.disk.dev + "'", &verify));
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  EXPECT_TRUE(Sh("sfdisk --verify '" + l.disk.dev + "'", &verify));
  EXPECT_NE(verify.find("No errors detected"), std::string::npos) << verify;

  GPTData* d = l.rec.get();
  SfdiskTable sf;
  ASSERT_TRUE(SfdiskJson(l.disk.dev, &sf));
  uint64_t first = (16384 + l.disk.bs - 1) / l.disk.bs + 2;
  EXPECT_EQ(sf.firstlba, first);
  EXPECT_EQ(sf.lastlba, l.disk.blocks - first);
  EXPECT_EQ(sf.sectorsize, l.disk.bs);
  EXPECT_EQ(sf.id, GuidString(d->mainHeader.diskGUID));
  std::vector<SfdiskPart> want = ExpectedParts(d->partitions, d->partitionCount);
  ASSERT_EQ(sf.parts.size(), 4u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sf.parts[i].start, want[i].start) << i;
    EXPECT_EQ(sf.parts[i].size, want[i].size) << i;
    EXPECT_EQ(sf.parts[i].name, want[i].name) << i;
    EXPECT_EQ(sf.parts[i].uuid, want[i].uuid) << i;
    EXPECT_EQ(sf.parts[i].type, want[i].type) << i;
  }
  EXPECT_EQ(sf.parts[2].name, "cache");
  EXPECT_EQ(sf.parts[2].size, 6u * 1048576 / l.disk.bs);
  EXPECT_EQ(sf.parts[3].start + sf.parts[3].size - 1, l.disk.blocks - first);
  ExpectWrittenHeadersMirror(l.disk, d);

  // The next run loads exactly this table, from the main copy, untouched.
  Record again(kConfig);
  LogCapture log2;
  ASSERT_EQ(LoadPartitions(again.get(), l.disk.dev.c_str()), 1);
  std::string out2 = log2.Stdout();
  EXPECT_EQ(CountLines(out2, "Caution"), 0) << out2;
  EXPECT_EQ(CountLines(out2, "load parts success! loadedTable = 1"), 1);
  ASSERT_EQ(again->partitionCount, 4u);
  EXPECT_EQ(memcmp(again->partitions, d->partitions, 4 * sizeof(GPTPart)), 0);
  EXPECT_EQ(memcmp(&again->mainHeader, &d->mainHeader, sizeof(GPTHeader)), 0);
  // The backup header is rebuilt from the main one while loading: all but
  // its CRC, which stays 0 until the next write.
  GPTHeader written = d->secondHeader;
  written.headerCRC = 0;
  EXPECT_EQ(memcmp(&again->secondHeader, &written, sizeof(GPTHeader)), 0);
}

INSTANTIATE_TEST_SUITE_P(All, GptSaveChanged,
                         ::testing::Combine(::testing::Values(Medium::kImage512, Medium::kLoop512,
                                                              Medium::kLoop4096),
                                            ::testing::Values(Tool::kSgdisk, Tool::kSfdisk)),
                         [](const auto& info) {
                           return std::string(MediumName(std::get<0>(info.param))) + "_" +
                                  ToolName(std::get<1>(info.param));
                         });

TEST(GptSaveArray, WholeBlocksZeroPaddedRestLeftAlone) {
  for (uint32_t n : {20u, 21u}) {
    Loaded l;
    REQUIRE_LOADED(l, Medium::kImage512);
    GPTData* d = l.rec.get();
    uint64_t backupArray = d->secondHeader.partitionEntriesLBA;
    // Old array blocks made recognisable: those past the new array stay.
    WriteBlocks(l.disk.dev, 2, 512, std::string(32 * 512, '\xEE'));
    WriteBlocks(l.disk.dev, backupArray, 512, std::string(32 * 512, '\xEE'));
    for (uint32_t i = 0; i < n; ++i) {
      d->partitions[i].firstLBA = 100 + i;
      d->partitions[i].lastLBA = 100 + i;
      d->partitions[i].partitionTypeGUID[0] = 1;
    }
    d->partitionCount = d->mainHeader.numParts = d->secondHeader.numParts = n;
    ASSERT_EQ(SaveGPTData(d, 0), 1);
    uint32_t blocks = (n * 128 + 511) / 512;
    for (uint64_t lba : {uint64_t{2}, backupArray}) {
      std::string area = ReadBlocks(l.disk.dev, lba, 512, 32);
      std::string want(reinterpret_cast<const char*>(d->partitions), n * 128);
      want.resize(blocks * 512, '\0');
      want += std::string((32 - blocks) * 512, '\xEE');
      EXPECT_EQ(area, want) << n << " entries at " << lba;
    }
  }
}

TEST(GptSaveHeaderSize, WrittenWithinTheCheckableRange) {
  struct Case {
    uint32_t loaded, written;
  } cases[] = {{600, 92}, {0, 92}, {91, 92}, {100, 100}};
  for (const Case& c : cases) {
    Loaded l;
    REQUIRE_LOADED(l, Medium::kImage512);
    l.rec->mainHeader.headerSize = c.loaded;
    ASSERT_EQ(SaveGPTData(l.rec.get(), 1), 1);
    for (uint64_t lba : {uint64_t{1}, l.disk.blocks - 1})
      EXPECT_EQ(ReadHeader(l.disk.dev, lba, 512).headerSize, c.written) << c.loaded;
    ExpectWrittenHeadersMirror(l.disk, l.rec.get());
    Record again;
    LogCapture log;
    ASSERT_EQ(LoadPartitions(again.get(), l.disk.dev.c_str()), 1);
    EXPECT_EQ(CountLines(log.Stdout(), "Caution"), 0) << c.loaded;
  }
}

// Tables that would be written where they do not belong are refused before
// anything reaches the disk; the flush, re-read and link rebuild still run.
TEST(GptSaveRefused, NothingWritten) {
  struct Case {
    const char* name;
    std::function<void(GPTData*)> change;
    const char* line;
  } cases[] = {
      {"entry size 256", [](GPTData* d) { d->mainHeader.sizeOfPartitionEntries = 256; },
       "<ts>SavePartitionTable :: unsupported sizeOfPartitionEntries = 256"},
      {"entry size 64", [](GPTData* d) { d->mainHeader.sizeOfPartitionEntries = 64; },
       "<ts>SavePartitionTable :: unsupported sizeOfPartitionEntries = 64"},
      {"main header on LBA 0", [](GPTData* d) { d->mainHeader.currentLBA = 0; },
       "<ts>SaveGPTData :: table does not fit the disk!"},
      {"main array in the partitions", [](GPTData* d) { d->mainHeader.partitionEntriesLBA = 40; },
       "<ts>SaveGPTData :: table does not fit the disk!"},
      {"backup beyond the end", [](GPTData* d) { d->mainHeader.backupLBA = d->diskSize; },
       "<ts>SaveGPTData :: table does not fit the disk!"},
      {"array longer than its room",
       [](GPTData* d) {
         auto* bigger = static_cast<GPTPart*>(calloc(129, sizeof(GPTPart)));
         memcpy(bigger, d->partitions, 128 * sizeof(GPTPart));
         free(d->partitions);
         d->partitions = bigger;
         d->partitionCount = d->mainHeader.numParts = 129;
       },
       "<ts>SaveGPTData :: table does not fit the disk!"},
  };
  for (const Case& c : cases) {
    Loaded l;
    REQUIRE_LOADED(l, Medium::kImage512);
    std::string sha = l.disk.Sha256();
    c.change(l.rec.get());
    LogCapture log;
    EXPECT_EQ(SaveGPTData(l.rec.get(), 0), 0) << c.name;
    std::string out = log.Stdout();
    EXPECT_TRUE(HasLinesInOrder(out, {c.line, "<ts>DiskSync enter!"})) << c.name << "\n" << out;
    EXPECT_EQ(CountLines(out, "SaveHeader enter!"), 0) << c.name;
    EXPECT_EQ(l.disk.Sha256(), sha) << c.name;
  }
}

TEST(GptSaveNothing, NegativeChangePosTouchesNothing) {
  Loaded l;
  REQUIRE_LOADED(l, Medium::kImage512);
  ChangeLayoutByHand(l.rec.get(), 2);
  std::string sha = l.disk.Sha256();
  LogCapture log;
  EXPECT_EQ(SaveGPTData(l.rec.get(), -1), 1);
  EXPECT_EQ(log.Stdout(), "");
  EXPECT_EQ(l.disk.Sha256(), sha);
}

// The backup copy goes first: a write that fails part-way leaves the main
// copy as it was, and a torn write is reported as a failure.
TEST(GptSaveOrder, FailureLeavesTheMainCopyIntact) {
  struct Case {
    const char* name;
    uint64_t limitFromEnd;  // bytes before the end of the disk where writes stop
    const char* line;
    bool backupArrayNew;
    const char* stderrText;  // a cut-short write fails without an error of its own
  } cases[] = {
      {"backup header fails", 512, "<ts>SaveHeader :: Write failer!", true, "write error:: File too large\n"},
      {"backup array torn", 33 * 512 - 100, "<ts>SavePartitionTable :: write failer!", false, ""},
  };
  for (const Case& c : cases) {
    Loaded l;
    REQUIRE_LOADED(l, Medium::kImage512);
    ChangeLayoutByHand(l.rec.get(), 2);
    std::string mainCopy = ReadBlocks(l.disk.dev, 1, 512, 33);
    std::string backupHeader = ReadBlocks(l.disk.dev, l.disk.blocks - 1, 512, 1);

    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old;
    limit.rlim_cur = kDiskBytes - c.limitFromEnd;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    LogCapture log;
    int result = SaveGPTData(l.rec.get(), 2);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    std::string out = log.Stdout();

    EXPECT_EQ(result, 0) << c.name;
    EXPECT_TRUE(HasLinesInOrder(out, {c.line, "<ts>DiskSync enter!"})) << c.name << "\n" << out;
    EXPECT_EQ(log.Stderr(), c.stderrText) << c.name;
    EXPECT_EQ(ReadBlocks(l.disk.dev, 1, 512, 33), mainCopy) << c.name;
    EXPECT_EQ(ReadBlocks(l.disk.dev, l.disk.blocks - 1, 512, 1), backupHeader) << c.name;
    std::string backupArray = ReadBlocks(l.disk.dev, l.disk.blocks - 33, 512, 1);
    EXPECT_EQ(memcmp(backupArray.data(), l.rec->partitions, 512) == 0, c.backupArrayNew) << c.name;

    // The next run still finds a complete table: the old main copy.
    Record again;
    ASSERT_EQ(LoadPartitions(again.get(), l.disk.dev.c_str()), 1) << c.name;
    EXPECT_EQ(again->partitionCount, 128u);
  }
}

}  // namespace

namespace {

// A table write cut off before its last step (the main header) leaves a
// main array that its header does not describe. The next load repairs it in
// memory only; the table must be found not whole and be written again.
class GptTornWrite : public ::testing::TestWithParam<Medium> {};

TEST_P(GptTornWrite, ATornTableIsFoundAndWrittenWhole) {
  Loaded l;
  REQUIRE_LOADED(l, GetParam());
  // A table this program wrote whole needs nothing.
  {
    LogCapture log;
    ChangeLayoutByHand(l.rec.get(), 2);
    ASSERT_EQ(SaveGPTData(l.rec.get(), 2), 1);
  }
  const uint32_t bs = l.disk.bs;
  std::string whole = ReadBlocks(l.disk.dev, 0, bs, l.disk.blocks);
  {
    Record again{kConfig};
    LogCapture log;
    ASSERT_EQ(LoadPartitions(again.get(), l.disk.dev.c_str()), 1);
    EXPECT_EQ(TableNeedsRewrite(again.get()), 0);
  }

  // The main header of the old table back in place: the write was cut off there.
  GPTHeader oldMain = ReadHeader(l.disk.dev, 1, bs);
  oldMain.numParts = 128;
  oldMain.partitionEntriesCRC ^= 0x5A5A5A5A;  // describes another array
  FixHeaderCRC(oldMain);
  WriteHeader(l.disk.dev, 1, bs, oldMain);
  std::string torn = ReadBlocks(l.disk.dev, 0, bs, l.disk.blocks);

  Record resumed{kConfig};
  {
    LogCapture log;
    ASSERT_EQ(LoadPartitions(resumed.get(), l.disk.dev.c_str()), 1);
  }
  EXPECT_EQ(TableNeedsRewrite(resumed.get()), 1);
  EXPECT_EQ(ReadBlocks(l.disk.dev, 0, bs, l.disk.blocks), torn);  // the check only reads
  {
    LogCapture log;
    ASSERT_EQ(SaveGPTData(resumed.get(), kWriteWholeTable), 1);
  }
  EXPECT_EQ(ReadBlocks(l.disk.dev, 0, bs, l.disk.blocks), whole);
  EXPECT_EQ(TableNeedsRewrite(resumed.get()), 0);
  EXPECT_TRUE(Sh("sgdisk -v " + l.disk.dev + " | grep -q 'No problems found'"));

  // Any other byte of either copy that differs is found as well.
  const GPTData* d = resumed.get();
  for (uint64_t lba : {d->mainHeader.currentLBA, d->mainHeader.partitionEntriesLBA, d->secondHeader.currentLBA,
                       d->secondHeader.partitionEntriesLBA}) {
    FlipByte(l.disk.dev, lba, bs, 100);
    EXPECT_EQ(TableNeedsRewrite(resumed.get()), 1) << "LBA " << lba;
    FlipByte(l.disk.dev, lba, bs, 100);
  }
  EXPECT_EQ(TableNeedsRewrite(resumed.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Media, GptTornWrite,
                         ::testing::Values(Medium::kImage512, Medium::kLoop512, Medium::kLoop4096),
                         [](const auto& info) { return std::string(MediumName(info.param)); });

}  // namespace
