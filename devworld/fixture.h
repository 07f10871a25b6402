#pragma once

// The GoogleTest fixture of whole runs on a device world: a scenario (a
// layout change on a device set up one way or another), made into a world,
// and the world's checks reported as test failures.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "testsupport.h"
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

  // The plan, run before the run that takes userdata up from its record,
  // says what that run will say of it (`said`, the run's own line): in its
  // JSON row the action (written again: written-back; still as its
  // write-back or its grow left it: recorded-left; the phone's: kept), in
  // the text plan the same words. It writes nothing.
  void ExpectPlanOfUserdata(const std::string& said) {
    const std::string disk = world_->HashImage();
    const std::vector<std::string> entries = world_->BackupEntries();
    const std::string args = " -b " + world_->backup_dir() + " -c " + world_->layout_file() + " -d " +
                             world_->disk() + " 2>/dev/null";
    const testsupport::CommandResult json = testsupport::Run(world_->binary() + " -p json" + args);
    const testsupport::CommandResult text = testsupport::Run(world_->binary() + " -p text" + args);
    const std::string words = said.substr(0, said.find('\n'));
    const char* action = words.find("checked and grown, kept") != std::string::npos ? "recorded-left"
                         : words.find("still holds") != std::string::npos          ? "recorded-left"
                         : words.find("written again") != std::string::npos        ? "written-back"
                         : words.find("kept as it is") != std::string::npos        ? "kept"
                                                                                   : "";
    static const std::regex row(R"re("name": "userdata", [^\n]*"action": "([a-z-]+)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(json.out, m, row)) << json.out;
    EXPECT_EQ(m[1].str(), std::string(action)) << json.out;
    EXPECT_NE(json.out.find("\"full_run_status\": 4"), std::string::npos) << json.out;
    EXPECT_NE(text.out.find(words), std::string::npos) << words << "\n" << text.out;
    EXPECT_EQ(world_->HashImage(), disk) << "the plan wrote to the disk";
    EXPECT_EQ(world_->BackupEntries(), entries) << "the plan wrote to the backup directory";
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
