#pragma once

// The GoogleTest fixture of whole runs on a device world: a scenario (a
// layout change on a device set up one way or another), made into a world,
// and the world's checks reported as test failures.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "verify.h"
#include "world.h"

// Skips the test loudly where worlds cannot be made.
#define REQUIRE_WORLD()                                                                      \
  do {                                                                                       \
    std::string missing_ = ::devworld::World::Missing();                                     \
    if (!missing_.empty()) GTEST_SKIP() << "SKIPPED (needs root facilities): " << missing_; \
  } while (0)

namespace devworld {

// A layout change with what it must lead to: the layout file, the images the
// backup phase writes, and the end state.
struct Scenario {
  WorldOptions options;
  Layout layout;
  std::string extra;                 // further lines of the layout file
  std::vector<std::string> images;   // image file names the backup phase writes
  Expected expected;
};

// How the device is set up for a scenario.
struct Variant {
  unsigned sector = 512;
  bool keep_data = true;           // userdata's backup flag
  std::string data_fs = "ext4";    // type of /data in the fstab
  bool archive = true;             // system archived (block_based 0) or copied raw (block_based 1)
  bool keep_cache = false;         // cache's backup flag
};

// uboot grows by 1 MiB: everything after it moves and is kept (but logo and
// cache, which are not wanted; cache is formatted).
inline Scenario UbootGrows(const Variant& v = {}) {
  Scenario s;
  s.options.sector_size = v.sector;
  s.options.data_fs = v.data_fs;
  s.layout = Resized(MatchingLayout(), "uboot", 2);
  if (!v.keep_data) s.layout.back().backup_flag = 0;
  if (v.keep_cache)
    for (LayoutLine& l : s.layout)
      if (l.name == "cache") l.backup_flag = 1;
  if (!v.archive) s.extra = "block_based: 1\n";
  // Every partition the layout keeps is saved, as all of them move.
  std::vector<std::string> saved;
  for (const LayoutLine& l : s.layout) {
    if (l.backup_flag) saved.push_back(l.name);
  }
  s.images = ImageNames(saved);
  s.expected.layout = s.layout;
  s.expected.unchanged = KeptRaw();
  s.expected.system = v.archive ? Expected::System::kFiles : Expected::System::kRawPrefix;
  s.expected.cache_kept = v.keep_cache;
  s.expected.data = v.keep_data            ? Expected::Data::kFiles
                    : v.data_fs == "f2fs" ? Expected::Data::kFreshF2fs
                                          : Expected::Data::kFreshExt4;
  return s;
}

class FullRun : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_WORLD();
    host::SetFailureHandler([](const std::string& what) { ADD_FAILURE() << what; });
  }

  void MakeWorld(const Scenario& s) {
    world_ = std::make_unique<World>(s.options);
    ASSERT_EQ(world_->error(), "");
    world_->WriteLayout(s.layout, s.extra);
  }

  // The size of partition `name` when the world was made, in bytes.
  uint64_t OldBytes(const std::string& name) const {
    auto it = world_->kept().bytes.find(name);
    return it == world_->kept().bytes.end() ? 0 : it->second;
  }

  RunOutcome Run() { return world_->Run(); }

  // The table regions and the partitions `partitions` are as the world was made.
  void ExpectDiskUntouched(const std::set<std::string>& partitions) {
    EXPECT_EQ(world_->HashTableRegions(), world_->kept().table_regions);
    std::map<std::string, std::string> now = world_->PartitionHashes(partitions);
    for (const std::string& p : partitions) {
      auto kept = world_->kept().hashes.find(p);
      EXPECT_EQ(now[p], kept == world_->kept().hashes.end() ? "<none>" : kept->second) << p;
    }
  }

  void ExpectLayout(const Layout& layout) {
    for (const std::string& p : LayoutProblems(*world_, layout)) ADD_FAILURE() << p;
  }

  // A boot between two runs: the user saves a photo in /data and, unless
  // `into_misc` is false, the boot loader writes its message into misc.
  static constexpr char kBootPhoto[] = "media/0/DCIM/after-the-failure.jpg";
  void BootAndWrite(bool into_misc = true) {
    ASSERT_TRUE(world_->Boot());
    ASSERT_TRUE(world_->WriteFileThere("userdata", kBootPhoto, "a photo\n"));
    if (into_misc) {
      ASSERT_TRUE(world_->WriteBytes("misc", 4096, std::string("\x0b\x00\x7a\x11", 4)));
    }
    ASSERT_TRUE(world_->EndBoot());
  }
  bool HoldsTheBootsPhoto() {
    return world_->Files("userdata").find(std::string("./") + kBootPhoto) != std::string::npos;
  }

  // The end state of a finished repartition, seen after a restart.
  void ExpectConverged(const RunOutcome& r, const Expected& want) {
    SCOPED_TRACE(r.log);
    EXPECT_EQ(r.status, 4);
    for (const std::string& p : ConvergenceProblems(*world_, want)) ADD_FAILURE() << p;
  }

  std::unique_ptr<World> world_;
};

}  // namespace devworld
