// The plan, then the full run, on the same phone: every row of the plan
// must come true (the table, the partitions saved, the partitions
// formatted, the image sizes), and the plan itself must change nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "gpt_reader.h"
#include "testsupport.h"

namespace {

using namespace devworld;
namespace ts = testsupport;

struct PlannedRow {
  uint64_t new_start = 0, new_blocks = 0;
  bool has_new = false;
  std::string action;
  bool formatted = false;
  uint64_t image_bytes = 0;
};

struct PlannedRun {
  int status = -1;
  std::string json;
  std::map<std::string, PlannedRow> rows;
  std::set<std::string> images;
};

// Runs the plan of the world's disk in JSON; standard error (the log) is
// left out, so the output must be the plan alone.
PlannedRun RunPlan(const World& world, const std::string& backup_dir = "", const std::string& more_options = "") {
  PlannedRun p;
  ts::CommandResult r = ts::Run(world.binary() + " -p json " + more_options + " -b " +
                                (backup_dir.empty() ? world.backup_dir() : backup_dir) + " -c " + world.layout_file() +
                                " -d " + world.disk() + " 2>/dev/null");
  p.status = r.status;
  p.json = r.out;
  // One partition object a line, as the format promises.
  static const std::regex row(
      R"re(\{"name": "([^"]+)", "old": [^}]*\}?, "new": (null|\{"start": (\d+), "blocks": (\d+), "bytes": \d+\}), "action": "([a-z-]+)", "formatted": (true|false), "image_bytes": (\d+))re");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it) {
    const std::smatch& m = *it;
    PlannedRow pr;
    pr.has_new = m[2] != "null";
    if (pr.has_new) {
      pr.new_start = std::stoull(m[3]);
      pr.new_blocks = std::stoull(m[4]);
    }
    pr.action = m[5];
    pr.formatted = m[6] == "true";
    pr.image_bytes = std::stoull(m[7]);
    p.rows[m[1]] = pr;
  }
  static const std::regex image(R"re(\{"name": "([^"]+)", "bytes": \d+\})re");
  size_t images_at = r.out.find("\"images\": [");
  if (images_at != std::string::npos) {
    std::string list = r.out.substr(images_at, r.out.find(']', images_at) - images_at);
    for (std::sregex_iterator it(list.begin(), list.end(), image), end; it != end; ++it) p.images.insert((*it)[1]);
  }
  return p;
}

std::set<std::string> Captured(const std::string& log, const std::regex& re) {
  std::set<std::string> names;
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

class PlanThenRun : public FullRun, public testing::WithParamInterface<unsigned> {};

TEST_P(PlanThenRun, EveryRowComesTrue) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  // Checked with JSON's own reader before anything is taken from it.
  std::string disk = world_->HashImage();
  PlannedRun plan = RunPlan(*world_);
  ASSERT_EQ(plan.status, 2) << plan.json;
  ts::WriteFile("/tmp/plan.json", plan.json);
  ASSERT_EQ(ts::Run("python3 -m json.tool /tmp/plan.json >/dev/null").status, 0) << plan.json;
  EXPECT_EQ(world_->HashImage(), disk) << "the plan wrote to the disk";
  EXPECT_EQ(world_->BackupEntries(), std::vector<std::string>{}) << "the plan wrote to the backup directory";
  ASSERT_FALSE(plan.rows.empty()) << plan.json;

  RunOutcome r = Run();
  ASSERT_EQ(r.status, 4) << r.log;

  // The table on the disk is the planned one, entry for entry.
  gptread::Copy table = gptread::ReadCopy(world_->image(), GetParam(), 1);
  ASSERT_EQ(table.problems, "");
  std::set<std::string> on_disk;
  for (const gptread::Entry& e : table.entries) {
    if (!e.used()) continue;
    on_disk.insert(e.name);
    auto row = plan.rows.find(e.name);
    ASSERT_NE(row, plan.rows.end()) << e.name << " is not in the plan";
    ASSERT_TRUE(row->second.has_new) << e.name;
    EXPECT_EQ(row->second.new_start, e.first) << e.name;
    EXPECT_EQ(row->second.new_blocks, e.last + 1 - e.first) << e.name;
  }
  for (const auto& [name, row] : plan.rows) EXPECT_EQ(row.has_new, on_disk.count(name) == 1) << name;

  // Saved: exactly the rows that say so, and exactly the images listed.
  std::set<std::string> planned_saved, planned_formatted;
  for (const auto& [name, row] : plan.rows) {
    if (row.action == "raw-image" || row.action == "archive" || row.action == "userdata-shrunk")
      planned_saved.insert(name);
    if (row.action == "formatted" || row.formatted) planned_formatted.insert(name);
  }
  EXPECT_EQ(Captured(r.log, std::regex(R"(backuppartdata2File:: backup (\S+) part\.)")), planned_saved) << r.log;
  EXPECT_EQ(plan.images, planned_saved);
  EXPECT_EQ(Captured(r.log, std::regex(R"(need to format (\S+) partition!)")), planned_formatted) << r.log;
  EXPECT_FALSE(planned_formatted.empty()) << "cache moves and is not kept: it is formatted";

  // Raw images are as large as planned.
  static const std::regex size(R"(BackupPartData2File:: +(\S+) backup size is +(\d+) Bytes!)");
  for (std::sregex_iterator it(r.log.begin(), r.log.end(), size), end; it != end; ++it) {
    const std::string name = (*it)[1];
    if (plan.rows[name].action != "raw-image") continue;
    EXPECT_EQ(plan.rows[name].image_bytes, std::stoull((*it)[2])) << name;
  }
  ExpectConverged(r, s.expected);
}

INSTANTIATE_TEST_SUITE_P(Sectors, PlanThenRun, testing::Values(512u, 4096u),
                         [](const testing::TestParamInfo<unsigned>& i) { return std::to_string(i.param); });

// A backup directory too small: the plan says 3, as the run does, and the
// space it counts is the one the run counts.
TEST_F(FullRun, PlanOfATooSmallBackupDirectory) {
  Scenario s = UbootGrows();
  s.options.backup_mib = 16;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  PlannedRun plan = RunPlan(*world_);
  EXPECT_EQ(plan.status, 3) << plan.json;
  EXPECT_NE(plan.json.find("\"enough\": false"), std::string::npos) << plan.json;
  EXPECT_EQ(Run().status, 3);
}

// States in which the full run stops at its start: the plan says so with
// the run's own status, and the run writes nothing (userdata is not shrunk).
struct StopState {
  const char* name;
  const char* flag_file;     // null: as the world has it
  const char* backup_dir;    // null: the world's
  const char* failure;       // what the plan says
  const char* run_says;      // what the run logs
};

class PlanOfAStoppedRun : public FullRun, public testing::WithParamInterface<StopState> {};

TEST_P(PlanOfAStoppedRun, SaysWhatTheRunDoes) {
  const StopState& state = GetParam();
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  if (state.flag_file) world_->SetFlagFile(state.flag_file);
  const std::string dir = state.backup_dir ? world_->backup_dir() + state.backup_dir : "";
  PlannedRun plan = RunPlan(*world_, dir);
  EXPECT_EQ(plan.status, 0) << plan.json;
  EXPECT_NE(plan.json.find("\"full_run_status\": 0"), std::string::npos) << plan.json;
  EXPECT_NE(plan.json.find(state.failure), std::string::npos) << plan.json;
  const std::string disk = world_->HashImage();
  RunOutcome r = dir.empty() ? Run() : world_->RunWithBackupDir(dir);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged(state.run_says)) << r.log;
  EXPECT_FALSE(r.Logged("CacluteUsedSize")) << r.log;
  EXPECT_EQ(world_->HashImage(), disk);
}

INSTANTIATE_TEST_SUITE_P(
    States, PlanOfAStoppedRun,
    testing::Values(StopState{"EmptyFlagFile", "", nullptr, "the progress flag file cannot be read",
                              "GetRepartFlagFromBackdir: repart_flag_file = "},
                    StopState{"BackupDirectoryMissing", nullptr, "/absent",
                              "the backup directory " , "does not exist!\n"}),
    [](const testing::TestParamInfo<StopState>& i) { return std::string(i.param.name); });

// A repartition under way, resumed: the plan reads the records the run
// reads and its rows say what the resumed run does, row for row. Stopped
// after the table write (userdata's check fails: the raw partitions are
// written back and recorded), before it (cache cannot be unmounted; a boot
// then changes misc and mounts userdata, whose images no longer hold them),
// and a flag set over a
// table that matches, with no record of a repartition (nothing is done to
// any partition).
enum class Stop { kAfterTheTable, kBeforeTheTableAndABoot, kFlagOverAMatchingTable };

class PlanOfAResumedRun : public FullRun, public testing::WithParamInterface<Stop> {};

TEST_P(PlanOfAResumedRun, EveryRowComesTrue) {
  Scenario s = UbootGrows();
  if (GetParam() == Stop::kFlagOverAMatchingTable) {
    s.layout = MatchingLayout();
    ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
    world_->SetFlagFile("repart_flag=1\n");
  } else if (GetParam() == Stop::kAfterTheTable) {
    ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
    world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
    ASSERT_EQ(Run().status, 0);
    world_->Repair();
    world_->Reboot();
  } else {
    ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
    int busy = world_->Mount("cache", "/cache") ? open("/cache/busy", O_CREAT | O_WRONLY | O_CLOEXEC, 0644) : -1;
    ASSERT_GE(busy, 0);
    RunOutcome first = Run();
    close(busy);
    ASSERT_TRUE(first.Logged("SaveGPTData: unmount cache failed!")) << first.log;
    ASSERT_TRUE(world_->Boot());
    ASSERT_TRUE(world_->WriteBytes("misc", 4096, std::string("\x0b\x00\x7a\x11", 4)));
    ASSERT_TRUE(world_->EndBoot());
  }
  const std::string disk = world_->HashImage();
  const std::vector<std::string> entries = world_->BackupEntries();
  PlannedRun plan = RunPlan(*world_);
  EXPECT_NE(plan.json.find("\"resuming\": true"), std::string::npos) << plan.json;
  // -p wins over -k, and the records it reads are held against the same layout.
  EXPECT_EQ(RunPlan(*world_, "", "-k 1").json, plan.json);
  EXPECT_NE(plan.json.find("\"full_run_status\": 4"), std::string::npos) << plan.json;
  EXPECT_EQ(world_->HashImage(), disk) << "the plan wrote to the disk";
  EXPECT_EQ(world_->BackupEntries(), entries) << "the plan wrote to the backup directory";

  RunOutcome r = Run();
  ASSERT_EQ(r.status, 4) << r.log;
  std::map<std::string, std::set<std::string>> planned;
  for (const auto& [name, row] : plan.rows) planned[row.action].insert(name);
  const std::set<std::string> none;
  auto of = [&](const char* action) { return planned.count(action) ? planned[action] : none; };
  std::set<std::string> saved = of("raw-image");
  for (const std::string& n : of("archive")) saved.insert(n);
  for (const std::string& n : of("userdata-shrunk")) saved.insert(n);
  EXPECT_EQ(Captured(r.log, std::regex(R"(backuppartdata2File:: backup (\S+) part\.)")), saved) << plan.json << r.log;
  EXPECT_EQ(Captured(r.log, std::regex(R"(need to format (\S+) partition!)")), of("formatted")) << plan.json << r.log;
  std::set<std::string> left = Captured(r.log, std::regex(R"(RecoveryAPartition:: (\S+) still holds what its write-back left)"));
  for (const std::string& n :
       Captured(r.log, std::regex(R"(IfNeedFormatPartition :: (\S+) was formatted by this repartition already)")))
    left.insert(n);
  EXPECT_EQ(left, of("recorded-left")) << plan.json << r.log;
  std::set<std::string> written = of("written-back");
  for (const std::string& n : of("adopted")) written.insert(n);
  for (const std::string& n : of("raw-image")) written.insert(n);
  for (const std::string& n : of("userdata-shrunk")) written.insert(n);
  std::set<std::string> copied = Captured(r.log, std::regex(R"(RecoveryAPartition:: filepath  \S+/\.bak\.(\S+)\.img )"));
  EXPECT_EQ(copied, written) << plan.json << r.log;
  EXPECT_EQ(Captured(r.log, std::regex(R"(RecoveryAPartition:: (\S+) (?:changed since its write-back|is the phone's), kept as it is)")),
            of("kept"))
      << plan.json << r.log;
  EXPECT_EQ(Captured(r.log, std::regex(R"(CheckExistBackup:: \S+ no longer holds what partition (\S+) holds)")),
            GetParam() == Stop::kBeforeTheTableAndABoot ? std::set<std::string>({"misc", "userdata"}) : none)
      << r.log;
  if (GetParam() != Stop::kFlagOverAMatchingTable) {
    EXPECT_EQ(of("unpacked").size() + of("archive").size(), 1u) << plan.json;
    EXPECT_FALSE(of(GetParam() == Stop::kAfterTheTable ? "recorded-left" : "adopted").empty()) << plan.json;
  } else {
    // No record says what was lost: nothing is formatted on a guess.
    EXPECT_EQ(of("formatted"), none) << plan.json;
    EXPECT_EQ(of("unchanged").size(), plan.rows.size()) << plan.json;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, PlanOfAResumedRun,
                         testing::Values(Stop::kAfterTheTable, Stop::kBeforeTheTableAndABoot,
                                         Stop::kFlagOverAMatchingTable),
                         [](const testing::TestParamInfo<Stop>& i) {
                           return i.param == Stop::kAfterTheTable            ? std::string("AfterTheTable")
                                  : i.param == Stop::kBeforeTheTableAndABoot ? std::string("BeforeTheTableAndABoot")
                                                                             : std::string("FlagOverAMatchingTable");
                         });

// A kept cache is mounted by the run right after its write-back; a cut in
// that mount can leave its superblock half written (the mount count new,
// the checksum old), which no kernel mounts. The next run writes it again
// from its image rather than keep it for a boot's, and the plan says so.
class TornCacheSuperblock : public FullRun, public testing::WithParamInterface<unsigned> {};

TEST_P(TornCacheSuperblock, IsWrittenAgainFromItsImage) {
  Scenario s = UbootGrows({.sector = GetParam(), .keep_data = false, .archive = false, .keep_cache = true});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  // Stopped at userdata's format, after cache was written back, recorded
  // and mounted.
  world_->Arm({Program::kMke2fs, 1, Fault::kKillsCaller, 0});
  RunOutcome killed = Run();
  ASSERT_NE(killed.status, 4) << killed.log;
  ASSERT_TRUE(killed.Logged(".bak.cache.img")) << killed.log;
  world_->Repair();
  world_->Reboot();
  ASSERT_TRUE(world_->WriteBytes("cache", 1024 + 0x34, std::string("\x77\x77", 2)));

  PlannedRun plan = RunPlan(*world_);
  ASSERT_TRUE(plan.rows.count("cache")) << plan.json;
  EXPECT_EQ(plan.rows["cache"].action, "written-back") << plan.json;
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: cache changed since its write-back, and its superblock fails its "
                           "checksum (a write cut short): written again from its image\n"))
      << again.log;
  ExpectConverged(again, s.expected);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, TornCacheSuperblock, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

}  // namespace
