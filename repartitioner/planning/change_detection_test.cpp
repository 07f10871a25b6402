#include "change_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "new_layout.h"
#include "planning_fixture.h"

namespace {

using planning_test::BackToBack;
using planning_test::Blocks;
using planning_test::CaptureLog;
using planning_test::Entry;
using planning_test::FirstUsable;
using planning_test::Item;
using planning_test::Record;

// A configured size: MiB plus a few blocks either way.
struct Size {
  std::string name;
  uint64_t mib;
  int64_t extra_blocks = 0;
};

struct ChangeCase {
  const char* what;
  std::vector<Size> disk;    // laid back to back from firstUsableLBA; "" = unused entry
  std::vector<Size> config;
  int32_t block_based;
  int64_t tolerance_mib;
  int32_t expected;
};

const std::vector<Size> kDisk = {{"uboot", 4}, {"misc", 4}, {"system", 64}, {"cache", 32}, {"userdata", 100}};

std::vector<Size> With(std::vector<Size> sizes, size_t index, Size replacement) {
  sizes[index] = replacement;
  return sizes;
}

const ChangeCase kChangeCases[] = {
    {"matching layout, no tolerance line", kDisk, kDisk, 0, 0, -1},
    {"userdata size is never compared", kDisk, With(kDisk, 4, {"userdata", 5000}), 0, 0, -1},
    {"system larger by exactly the tolerance", kDisk, With(kDisk, 2, {"system", 128}), 0, 64, -1},
    {"system larger than the tolerance by one MiB", kDisk, With(kDisk, 2, {"system", 129}), 0, 64, 2},
    {"system larger by one block, no tolerance", kDisk, With(kDisk, 2, {"system", 64, 1}), 0, 0, 2},
    {"system smaller, file based: kept as it is", kDisk, With(kDisk, 2, {"system", 32}), 0, 0, -1},
    {"file based, another name at system's index", kDisk, With(kDisk, 2, {"vendor", 64}), 0, 0, 2},
    {"block based, system equal", kDisk, kDisk, 1, 0, -1},
    {"block based, system smaller", kDisk, With(kDisk, 2, {"system", 64, -1}), 1, 0, 2},
    {"block based, system larger within the tolerance", kDisk, With(kDisk, 2, {"system", 65}), 1, 64, 2},
    {"block based, another name at system's index", kDisk, With(kDisk, 2, {"vendor", 64}), 1, 0, 2},
    {"other partition configured smaller", kDisk, With(kDisk, 1, {"misc", 1}), 0, 0, -1},
    {"other partition configured one block larger", kDisk, With(kDisk, 1, {"misc", 4, 1}), 0, 0, 1},
    {"partition inserted", kDisk,
     {{"uboot", 4}, {"sml", 4}, {"misc", 4}, {"system", 64}, {"cache", 32}, {"userdata", 100}}, 0, 0, 1},
    {"partition removed", kDisk, {{"uboot", 4}, {"system", 64}, {"cache", 32}, {"userdata", 100}}, 0, 0, 1},
    {"disk holds one used entry more than configured",
     {{"uboot", 4}, {"misc", 4}, {"system", 64}, {"cache", 32}, {"userdata", 50}, {"extra", 4}}, kDisk, 0, 0, 5},
    {"unused entries after the used ones are no change",
     {{"uboot", 4}, {"misc", 4}, {"system", 64}, {"cache", 32}, {"userdata", 100}, {"", 0}, {"", 0}}, kDisk, 0, 0,
     -1},
    // userdata's size is never compared, but a partition inserted in front of
    // it is a change at userdata's index.
    {"partition inserted in front of userdata", kDisk,
     {{"uboot", 4}, {"misc", 4}, {"system", 64}, {"cache", 32}, {"vendor", 8}, {"userdata", 100}}, 0, 0, 4},
};

class ChangeDetection : public testing::TestWithParam<uint32_t> {
 protected:
  // The record for one case, on a device of GetParam()-byte blocks.
  std::unique_ptr<Record> Build(const ChangeCase& c) {
    const uint32_t bs = GetParam();
    std::vector<Entry> entries;
    uint64_t lba = FirstUsable(bs);
    for (const Size& s : c.disk) {
      if (s.name.empty()) {
        entries.push_back({"", 0, 0});
        continue;
      }
      uint64_t size = Blocks(s.mib, bs) + s.extra_blocks;
      entries.push_back({s.name, lba, lba + size - 1});
      lba += size;
    }
    std::vector<Item> items;
    for (const Size& s : c.config) items.push_back({s.name, Blocks(s.mib, bs) + s.extra_blocks, 1});
    auto record = std::make_unique<Record>(entries, items, bs, Blocks(512, bs));
    record->gpt.block_based = c.block_based;
    record->gpt.system_torlarate = c.tolerance_mib;
    return record;
  }
};

TEST_P(ChangeDetection, FirstChangedIndex) {
  for (const ChangeCase& c : kChangeCases) {
    SCOPED_TRACE(c.what);
    auto record = Build(c);
    EXPECT_EQ(CheckPartitionChange(&record->gpt), c.expected);
  }
}

// A second run over the table the first one laid out finds nothing to do,
// also when the progress flag says an earlier run was interrupted after the
// table was written.
TEST_P(ChangeDetection, LaidOutTableMatchesItsConfiguration) {
  for (const ChangeCase& c : kChangeCases) {
    if (c.expected < 0 || c.config.back().name != "userdata") continue;
    SCOPED_TRACE(c.what);
    auto record = Build(c);
    int32_t change_pos = CheckPartitionChange(&record->gpt);
    ASSERT_EQ(ChangePartition(&record->gpt, change_pos), CHANGE_PARTITION_DONE);
    record->gpt.repart_flag = 1;
    EXPECT_EQ(CheckPartitionChange(&record->gpt), -1);
  }
}

// The tolerance is counted in MiB of the device's own blocks: 64 MiB is
// 131072 blocks of 512 bytes but 16384 blocks of 4096 bytes.
TEST_P(ChangeDetection, ToleranceBoundaryInDeviceBlocks) {
  const uint32_t bs = GetParam();
  for (int64_t extra : {0, 1}) {
    ChangeCase c{"", kDisk, kDisk, 0, 64, 0};
    c.config[2] = {"system", 128, extra};
    auto record = Build(c);
    std::string log = CaptureLog([&] { EXPECT_EQ(CheckPartitionChange(&record->gpt), extra ? 2 : -1); });
    EXPECT_EQ(log.find("system partition new size is bigger than orignalsize plus torlerate_size.\n") !=
                  std::string::npos,
              extra == 1)
        << log;
  }
  EXPECT_EQ(BlocksPerMiB(bs), planning_test::kMiB / bs);
}

TEST_P(ChangeDetection, SystemDecisionsAreLogged) {
  const uint32_t bs = GetParam();
  struct LogCase {
    Size system;
    int32_t block_based;
    std::string line;
  } cases[] = {
      {{"system", 32}, 0, "system partion new size [" + std::to_string(Blocks(32, bs)) + "]is less than orinal size[" +
                              std::to_string(Blocks(64, bs)) + "].\n"},
      {{"system", 65}, 1, "system partion new size [" + std::to_string(Blocks(65, bs)) +
                              "]is is not equal to orinal size[" + std::to_string(Blocks(64, bs)) + "].\n"},
      {{"vendor", 64}, 1, "system partion new size [" + std::to_string(Blocks(64, bs)) + "] orinal size[" +
                              std::to_string(Blocks(64, bs)) + "] partition order changed!.\n"},
  };
  for (const LogCase& lc : cases) {
    SCOPED_TRACE(lc.line);
    auto record = Build({"", kDisk, With(kDisk, 2, lc.system), lc.block_based, 0, 0});
    std::string log = CaptureLog([&] { CheckPartitionChange(&record->gpt); });
    EXPECT_NE(log.find("update option block_based = " + std::to_string(lc.block_based) + ".\n"), std::string::npos);
    EXPECT_NE(log.find(lc.line), std::string::npos) << log;
  }
}

TEST_P(ChangeDetection, EmptyTableNeedsNothing) {
  Record record({}, {{"userdata", 1}}, GetParam(), 1000);
  std::string log = CaptureLog([&] { EXPECT_EQ(CheckPartitionChange(&record.gpt), -1); });
  EXPECT_EQ(log, "CheckPartitionChange:: entry!\n");
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ChangeDetection, testing::Values(512u, 4096u));

// --- BackupCheck ---------------------------------------------------------

// Disk: uboot misc system cache boot recovery vendor userdata, 8 MiB each
// (userdata 100); 512-byte blocks.
class Backup : public testing::Test {
 protected:
  static std::vector<Entry> Disk() {
    return BackToBack(FirstUsable(512),
                      {{"uboot", Blocks(8, 512)},
                       {"misc", Blocks(8, 512)},
                       {"system", Blocks(8, 512)},
                       {"cache", Blocks(8, 512)},
                       {"boot", Blocks(8, 512)},
                       {"recovery", Blocks(8, 512)},
                       {"vendor", Blocks(8, 512)},
                       {"userdata", Blocks(100, 512)}},
                      Blocks(300, 512));
  }
  static std::vector<Item> Config() {
    return {{"uboot", Blocks(8, 512), 1},    {"misc", Blocks(8, 512), 1},    {"system", Blocks(8, 512), 1},
            {"cache", Blocks(8, 512), 0},    {"boot", Blocks(8, 512), 1},    {"recovery", Blocks(8, 512), 1},
            {"vendor", Blocks(4, 512), 1},   {"userdata", Blocks(1, 512), 1}};
  }
};

TEST_F(Backup, PartitionsBeforeChangePosAreNotSaved) {
  Record record(Disk(), Config(), 512, Blocks(300, 512));
  BackupCheck(&record.gpt, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(record.item(i).backup_flag, 0);
    EXPECT_EQ(record.item(i).restore_flag, 0);
  }
  EXPECT_EQ(record.early("uboot").restore_flag, 0);
  EXPECT_EQ(record.early("misc").restore_flag, 0);
  // cache is not wanted: nothing saved, nothing restored.
  EXPECT_EQ(record.item(3).backup_flag, 0);
  EXPECT_EQ(record.item(3).restore_flag, 0);
  // boot moves and is wanted.
  EXPECT_EQ(record.item(4).backup_flag, 1);
  EXPECT_EQ(record.item(4).restore_flag, 1);
  // vendor is configured smaller than it is: it keeps its current size so
  // that its contents fit when written back.
  EXPECT_EQ(record.item(6).part_size, Blocks(8, 512));
  EXPECT_EQ(record.item(6).restore_flag, 1);
  // userdata keeps its configured size; the backup phase sizes it.
  EXPECT_EQ(record.item(7).part_size, Blocks(1, 512));
  EXPECT_EQ(record.item(7).restore_flag, 1);
}

TEST_F(Backup, NothingSavedWithoutChange) {
  Record record(Disk(), Config(), 512, Blocks(300, 512));
  record.gpt.repart_flag = 1;  // a resumed run after the table was written
  BackupCheck(&record.gpt, -1);
  for (uint32_t i = 0; i < record.gpt.partition_num; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(record.item(i).backup_flag, 0);
    EXPECT_EQ(record.item(i).restore_flag, 0);
    EXPECT_EQ(record.item(i).part_size, Config()[i].size);
  }
  for (int e = 0; e < kEarlyRestoreCount; ++e) EXPECT_EQ(record.gpt.earlyRestoreParts[e].restore_flag, 0);
}

// Early-restore partitions are written back first and in the table's order,
// whatever their order in the configuration: the mark moves to the table.
TEST_F(Backup, EarlyRestoreMarkMovesToTheTable) {
  std::vector<Item> config = {{"misc", Blocks(8, 512), 1},     {"uboot", Blocks(8, 512), 1},
                              {"system", Blocks(8, 512), 1},   {"cache", Blocks(8, 512), 0},
                              {"boot", Blocks(8, 512), 1},     {"recovery", Blocks(4, 512), 1},
                              {"vendor", Blocks(8, 512), 1},   {"userdata", Blocks(1, 512), 1}};
  Record record(Disk(), config, 512, Blocks(300, 512));
  BackupCheck(&record.gpt, 0);
  struct Expect {
    const char* name;
    int32_t index;
  } marked[] = {{"uboot", 1}, {"misc", 0}, {"recovery", 5}};
  for (const Expect& e : marked) {
    SCOPED_TRACE(e.name);
    const PartConfigItem& early = record.early(e.name);
    EXPECT_EQ(early.restore_flag, 1);
    EXPECT_EQ(early.config_index, e.index);
    EXPECT_EQ(early.part_size, record.item(e.index).part_size);
    EXPECT_EQ(record.item(e.index).restore_flag, 0);
    EXPECT_EQ(record.item(e.index).backup_flag, 1);
  }
  // recovery was configured smaller; the table carries the raised size.
  EXPECT_EQ(record.early("recovery").part_size, Blocks(8, 512));
  for (const char* name : {"sml", "trustos", "miscdata"}) EXPECT_EQ(record.early(name).restore_flag, 0) << name;
  EXPECT_EQ(record.item(4).restore_flag, 1);  // boot: general restore loop
}

TEST_F(Backup, EarlyRestoreNeedsExactNameAndWantedContents) {
  std::vector<Entry> disk = Disk();
  std::vector<Item> config = Config();
  // "Misc" differs from "misc" only in case: not an early-restore partition.
  disk[1].name = "Misc";
  config[1].name = "Misc";
  config[5].backup = 0;  // recovery moves but its contents are not wanted
  Record record(disk, config, 512, Blocks(300, 512));
  BackupCheck(&record.gpt, 0);
  EXPECT_EQ(record.item(1).restore_flag, 1);
  EXPECT_EQ(record.early("misc").restore_flag, 0);
  EXPECT_EQ(record.item(5).restore_flag, 0);
  EXPECT_EQ(record.early("recovery").restore_flag, 0);
  EXPECT_EQ(record.early("uboot").restore_flag, 1);
  EXPECT_EQ(record.early("uboot").config_index, 0);
}

TEST_F(Backup, SystemSizeKeptSmallerOnlyWhenBlockBased) {
  for (int32_t block_based : {0, 1}) {
    SCOPED_TRACE(block_based);
    std::vector<Item> config = Config();
    config[2].size = Blocks(4, 512);
    Record record(Disk(), config, 512, Blocks(300, 512));
    record.gpt.block_based = block_based;
    std::string log = CaptureLog([&] { BackupCheck(&record.gpt, 2); });
    const std::string sizes = "new_size[8192 blocks] < origsize[16384 blocks ] ,";
    if (block_based) {
      EXPECT_EQ(record.item(2).part_size, Blocks(4, 512));
      EXPECT_NE(log.find("BackupCheck: partition system " + sizes + " update new partition size !\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(record.item(2).part_size, Blocks(8, 512));
      EXPECT_NE(log.find("BackupCheck: partition system " + sizes + "used old size to replace config!\n"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(record.item(2).restore_flag, 1);
    EXPECT_EQ(log.rfind("BackupCheck::entry!\n", 0), 0u);
  }
}

// A configured partition without a GPT entry of its name is new: nothing can
// be saved for it, and its flags stay as configured.
TEST_F(Backup, NewPartitionUntouched) {
  std::vector<Item> config = Config();
  config.insert(config.begin() + 4, Item{"sml", Blocks(2, 512), 1});
  Record record(Disk(), config, 512, Blocks(300, 512));
  BackupCheck(&record.gpt, 4);
  EXPECT_EQ(record.item(4).backup_flag, 1);
  EXPECT_EQ(record.item(4).restore_flag, 0);
  EXPECT_EQ(record.item(4).part_size, Blocks(2, 512));
  EXPECT_EQ(record.early("sml").restore_flag, 0);
}

// A name configured twice is handled for each occurrence.
TEST_F(Backup, RepeatedNameHandledForEachItem) {
  std::vector<Item> config = Config();
  config.insert(config.begin() + 7, Item{"boot", Blocks(2, 512), 1});
  Record record(Disk(), config, 512, Blocks(300, 512));
  BackupCheck(&record.gpt, 4);
  EXPECT_EQ(record.item(4).restore_flag, 1);
  EXPECT_EQ(record.item(7).restore_flag, 1);
  EXPECT_EQ(record.item(7).part_size, Blocks(8, 512));
}

}  // namespace
