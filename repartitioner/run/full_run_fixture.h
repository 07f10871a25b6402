#pragma once

// The fixture of the whole-run tests: a scenario (a layout change on a
// device set up one way or another), what a finished repartition must have
// left on the disk, and the checks that say so after a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "full_run_world.h"

// Skips the test loudly where whole-run worlds cannot be made.
#define REQUIRE_WORLD()                                                              \
  do {                                                                               \
    std::string missing_ = ::fullrun::World::Missing();                                         \
    if (!missing_.empty()) GTEST_SKIP() << "SKIPPED (needs root facilities): " << missing_; \
  } while (0)

namespace fullrun {

// What a converged run must have left.
struct Expected {
  Layout layout;                    // final names and sizes in MiB (userdata: the rest)
  std::set<std::string> unchanged;  // partitions byte-identical to what they were
  enum class System { kSame, kFiles, kRawPrefix } system = System::kFiles;
  enum class Data { kFiles, kFreshExt4, kFreshF2fs } data = Data::kFiles;
  std::vector<std::string> images_left;  // images of partitions the layout does not name
};

// A layout change with what it must lead to: the layout file, the images the
// backup phase writes, and the end state.
struct Scenario {
  WorldOptions options;
  Layout layout;
  std::string extra;                 // further lines of the layout file
  std::vector<std::string> images;   // image file names the backup phase writes
  Expected expected;
};

// The partitions that hold random bytes (not a file system).
inline std::set<std::string> RawPartitions() {
  std::set<std::string> raw;
  for (const PartSpec& s : DeviceLayout()) {
    if (s.content == Content::kRandom) raw.insert(s.name);
  }
  return raw;
}

// Raw partitions whose contents are kept: all but logo.
inline std::set<std::string> KeptRaw() {
  std::set<std::string> kept = RawPartitions();
  kept.erase("logo");
  return kept;
}

inline std::vector<std::string> ImageNames(const std::vector<std::string>& partitions) {
  std::vector<std::string> names;
  for (const std::string& p : partitions) names.push_back(".bak." + p + ".img");
  std::sort(names.begin(), names.end());
  return names;
}

// How the device is set up for a scenario.
struct Variant {
  unsigned sector = 512;
  bool keep_data = true;           // userdata's backup flag
  std::string data_fs = "ext4";    // type of /data in the fstab
  bool archive = true;             // system archived (block_based 0) or copied raw (block_based 1)
};

// uboot grows by 1 MiB: everything after it moves and is kept (but logo and
// cache, which are not wanted; cache is formatted).
inline Scenario UbootGrows(const Variant& v = {}) {
  Scenario s;
  s.options.sector_size = v.sector;
  s.options.data_fs = v.data_fs;
  s.layout = Resized(MatchingLayout(), "uboot", 2);
  if (!v.keep_data) s.layout.back().backup_flag = 0;
  if (!v.archive) s.extra = "block_based: 1\n";
  std::vector<std::string> saved = {"uboot", "sml", "trustos", "prodnv", "misc", "recovery",
                                    "boot", "miscdata", "l_runtimenv1", "system"};
  if (v.keep_data) saved.push_back("userdata");
  s.images = ImageNames(saved);
  s.expected.layout = s.layout;
  s.expected.unchanged = KeptRaw();
  s.expected.system = v.archive ? Expected::System::kFiles : Expected::System::kRawPrefix;
  s.expected.data = v.keep_data            ? Expected::Data::kFiles
                    : v.data_fs == "f2fs" ? Expected::Data::kFreshF2fs
                                          : Expected::Data::kFreshExt4;
  return s;
}

class FullRun : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_WORLD(); }

  void MakeWorld(const Scenario& s) {
    world_ = std::make_unique<World>(s.options);
    ASSERT_EQ(world_->error(), "");
    world_->WriteLayout(s.layout, s.extra);
    std::set<std::string> hashed = RawPartitions();
    hashed.insert({"system", "cache"});
    before_ = world_->PartitionHashes(hashed);
    table_before_ = world_->HashTableRegions();
    old_table_ = world_->ReadTable();
  }

  // The size of partition `name` when the world was made, in bytes.
  uint64_t OldBytes(const std::string& name) const {
    const TableEntry* e = old_table_.Find(name);
    return e ? e->blocks() * world_->sector_size() : 0;
  }

  RunOutcome Run() { return world_->Run(); }

  // The table regions and the partitions `partitions` are as the world was made.
  void ExpectDiskUntouched(const std::set<std::string>& partitions) {
    EXPECT_EQ(world_->HashTableRegions(), table_before_);
    std::map<std::string, std::string> now = world_->PartitionHashes(partitions);
    for (const std::string& p : partitions) EXPECT_EQ(now[p], before_[p]) << p;
  }

  // Sizes in MiB, back to back from 1 MiB, userdata up to the last usable block.
  void ExpectLayout(const Layout& layout) {
    Table t = world_->ReadTable();
    std::vector<std::string> names;
    for (const LayoutLine& l : layout) names.push_back(l.name);
    ASSERT_EQ(t.Names(), names);
    uint64_t mib = (1u << 20) / world_->sector_size();
    uint64_t next = mib;
    for (size_t i = 0; i < layout.size(); ++i) {
      const TableEntry& e = t.entries[i];
      EXPECT_EQ(e.first, next) << e.name;
      if (i + 1 < layout.size()) {
        EXPECT_EQ(e.blocks(), layout[i].mib * mib) << e.name;
      } else {
        EXPECT_EQ(e.last, t.last_usable) << e.name;
      }
      next = e.last + 1;
    }
  }

  // The end state of a finished repartition, seen after a restart.
  void ExpectConverged(const RunOutcome& r, const Expected& want) {
    SCOPED_TRACE(r.log);
    ASSERT_NE(world_->OriginalFiles("system"), "");
    ASSERT_NE(world_->OriginalFiles("userdata"), "");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(world_->FlagFile(), "repart_flag=0\n");
    EXPECT_EQ(world_->Images(), want.images_left);
    world_->Reboot();
    EXPECT_EQ(world_->TableProblems(), "");
    ExpectLayout(want.layout);
    // A kept partition holds what it held, from its start (a grown one has
    // more after it).
    for (const std::string& p : want.unchanged)
      EXPECT_EQ(world_->HashPartition(p, OldBytes(p)), before_[p]) << p << " is not what it was";

    Table t = world_->ReadTable();
    auto fs_blocks = [&](const std::string& name) {
      return t.Find(name)->blocks() * world_->sector_size() / 4096;
    };
    switch (want.system) {
      case Expected::System::kSame:
        EXPECT_EQ(world_->HashPartition("system"), before_["system"]);
        break;
      case Expected::System::kRawPrefix:
        // The raw image carries the old partition and what followed it.
        EXPECT_EQ(world_->HashPartition("system", OldBytes("system")), before_["system"]);
        EXPECT_EQ(world_->Files("system"), world_->OriginalFiles("system"));
        break;
      case Expected::System::kFiles:
        EXPECT_EQ(world_->Files("system"), world_->OriginalFiles("system"));
        EXPECT_EQ(world_->FsckProblems("system"), "");
        EXPECT_EQ(world_->Ext4Blocks("system"), fs_blocks("system"));
        break;
    }
    // cache: a fresh, empty ext4 over the whole partition.
    EXPECT_EQ(world_->FsType("cache"), "ext4");
    EXPECT_EQ(world_->Files("cache"), "");
    EXPECT_EQ(world_->Ext4Blocks("cache"), fs_blocks("cache"));
    switch (want.data) {
      case Expected::Data::kFiles:
        EXPECT_EQ(world_->Files("userdata"), world_->OriginalFiles("userdata"));
        EXPECT_EQ(world_->FsckProblems("userdata"), "");
        EXPECT_EQ(world_->Ext4Blocks("userdata"), fs_blocks("userdata"));
        break;
      case Expected::Data::kFreshExt4:
        EXPECT_EQ(world_->FsType("userdata"), "ext4");
        EXPECT_EQ(world_->Files("userdata"), "");
        break;
      case Expected::Data::kFreshF2fs:
        EXPECT_EQ(world_->FsType("userdata"), "f2fs");
        break;
    }
    RunOutcome check = world_->Check();
    EXPECT_EQ(check.status, 1) << check.log;
  }

  std::unique_ptr<World> world_;
  std::map<std::string, std::string> before_;
  std::string table_before_;
  Table old_table_;
};

}  // namespace fullrun
