// The fates of a repartition, decided once from the loaded table and the
// configuration: one row per layout change.

#include "fates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_detection.h"
#include "planning_fixture.h"

namespace {

using namespace planning_test;

// Disk: uboot misc system cache logo userdata (8 MiB each, userdata the
// rest of 300 MiB), 512-byte blocks; the device's flags: all kept but cache
// and logo.
const std::vector<std::pair<std::string, uint64_t>> kParts = {
    {"uboot", Blocks(8, 512)}, {"misc", Blocks(8, 512)}, {"system", Blocks(8, 512)},
    {"cache", Blocks(8, 512)}, {"logo", Blocks(8, 512)}, {"userdata", Blocks(100, 512)}};

std::vector<Item> Config(std::vector<Item> items = {}) {
  if (!items.empty()) return items;
  return {{"uboot", Blocks(8, 512), 1}, {"misc", Blocks(8, 512), 1},  {"system", Blocks(8, 512), 1},
          {"cache", Blocks(8, 512), 0}, {"logo", Blocks(8, 512), 0},  {"userdata", Blocks(1, 512), 1}};
}

std::vector<Item> With(std::vector<Item> items, size_t at, Item item, bool insert = false) {
  if (insert)
    items.insert(items.begin() + static_cast<long>(at), item);
  else
    items[at] = item;
  return items;
}

struct FateCase {
  const char* what;
  std::vector<Item> config;
  int32_t block_based;
  std::vector<std::pair<std::string, Fate>> want;  // in the order DecideFates lists them
};

const auto K = Fate::kKept, R = Fate::kRawImage, A = Fate::kArchive, U = Fate::kUserdata, F = Fate::kFormatted,
           C = Fate::kCreated, D = Fate::kDropped, L = Fate::kLost, E = Fate::kLeft;

const FateCase kCases[] = {
    {"nothing changes", Config(), 0,
     {{"uboot", K}, {"misc", K}, {"system", K}, {"cache", K}, {"logo", K}, {"userdata", K}}},
    {"uboot grows: everything after it moves", With(Config(), 0, {"uboot", Blocks(9, 512), 1}), 0,
     {{"uboot", R}, {"misc", R}, {"system", A}, {"cache", F}, {"logo", L}, {"userdata", U}}},
    {"block-based system is copied raw", With(Config(), 0, {"uboot", Blocks(9, 512), 1}), 1,
     {{"uboot", R}, {"misc", R}, {"system", R}, {"cache", F}, {"logo", L}, {"userdata", U}}},
    {"userdata not kept is formatted", With(With(Config(), 0, {"uboot", Blocks(9, 512), 1}), 5, {"userdata", 1, 0}),
     0, {{"uboot", R}, {"misc", R}, {"system", A}, {"cache", F}, {"logo", L}, {"userdata", F}}},
    {"logo grows: it keeps its start, userdata is saved",
     With(Config(), 4, {"logo", Blocks(16, 512), 0}), 0,
     {{"uboot", K}, {"misc", K}, {"system", K}, {"cache", K}, {"logo", E}, {"userdata", U}}},
    // The most common change of a new release: a partition in front of
    // userdata. The partitions before it stay; userdata is saved and
    // written back behind it.
    {"a partition inserted in front of userdata", With(Config(), 5, {"extra", Blocks(8, 512), 0}, true), 0,
     {{"uboot", K}, {"misc", K}, {"system", K}, {"cache", K}, {"logo", K}, {"extra", C}, {"userdata", U}}},
    {"a partition inserted after uboot", With(Config(), 1, {"extra", Blocks(8, 512), 1}, true), 0,
     {{"uboot", K}, {"extra", C}, {"misc", R}, {"system", A}, {"cache", F}, {"logo", L}, {"userdata", U}}},
    {"logo dropped: userdata moves and is saved",
     {{"uboot", Blocks(8, 512), 1}, {"misc", Blocks(8, 512), 1}, {"system", Blocks(8, 512), 1},
      {"cache", Blocks(8, 512), 0}, {"userdata", Blocks(1, 512), 1}},
     0, {{"uboot", K}, {"misc", K}, {"system", K}, {"cache", K}, {"userdata", U}, {"logo", D}}},
    {"a new cache in front of userdata is formatted",
     {{"uboot", Blocks(8, 512), 1}, {"misc", Blocks(8, 512), 1}, {"system", Blocks(8, 512), 1},
      {"logo", Blocks(8, 512), 0}, {"cache2", Blocks(8, 512), 0}, {"userdata", Blocks(1, 512), 1}},
     0, {{"uboot", K}, {"misc", K}, {"system", K}, {"logo", L}, {"cache2", C}, {"userdata", U}, {"cache", D}}},
};

TEST(Fates, OneRowPerLayoutChange) {
  for (const FateCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Record record(BackToBack(FirstUsable(512), kParts, Blocks(300, 512)), c.config, 512, Blocks(300, 512));
    record.gpt.block_based = c.block_based;
    std::vector<PartitionFate> fates;
    (void)CaptureLog([&] {
      const int32_t change_pos = CheckPartitionChange(&record.gpt);
      if (change_pos >= 0) BackupCheck(&record.gpt, change_pos);
      fates = DecideFates(&record.gpt, change_pos);
    });
    std::vector<std::pair<std::string, Fate>> got;
    for (const PartitionFate& f : fates) got.emplace_back(f.name, f.fate);
    EXPECT_EQ(got, c.want);
  }
}

// A volume is formatted only where its fate says its contents were not
// kept; a created cache or userdata too.
TEST(Fates, OnlyLostVolumesAreFormatted) {
  EXPECT_TRUE(FormatsVolume("cache", Fate::kFormatted));
  EXPECT_TRUE(FormatsVolume("userdata", Fate::kCreated));
  for (Fate f : {Fate::kKept, Fate::kLeft, Fate::kUserdata, Fate::kRawImage, Fate::kDropped})
    EXPECT_FALSE(FormatsVolume("userdata", f)) << FateWord(f);
  EXPECT_FALSE(FormatsVolume("logo", Fate::kCreated));
  for (const auto& f : {K, E, L, R, A, U, F, C, D}) {
    Fate back;
    ASSERT_TRUE(FateFromWord(FateWord(f), &back));
    EXPECT_EQ(back, f);
  }
  Fate none;
  EXPECT_FALSE(FateFromWord("shrunk", &none));
}

// A recorded plan marks for write-back exactly the partitions it saved, the
// early ones in their table, and nothing is saved again.
TEST(Fates, RecordedPlanMarksItsWriteBacks) {
  Record record(BackToBack(FirstUsable(512), kParts, Blocks(300, 512)), Config(), 512, Blocks(300, 512));
  record.gpt.configItems[3].restore_flag = 1;  // what an image lying about would have made of cache
  MarkRestoresOf(&record.gpt, {{"uboot", R, 4096}, {"misc", K, 0}, {"system", A, 10}, {"cache", F, 0},
                               {"logo", L, 0}, {"userdata", U, 4096}});
  EXPECT_EQ(record.early("uboot").restore_flag, 1);
  EXPECT_EQ(record.early("uboot").config_index, 0);
  EXPECT_EQ(record.early("misc").restore_flag, 0);
  const int want[] = {0, 0, 1, 0, 0, 1};
  for (uint32_t c = 0; c < record.gpt.partition_num; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(record.item(c).restore_flag, want[c]);
    EXPECT_EQ(record.item(c).backup_flag, 0);
  }
}

}  // namespace
