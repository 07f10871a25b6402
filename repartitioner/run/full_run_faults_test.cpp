// Every external program of a run failing at every one of its calls: the
// run reports the failure (or, where the failure is only logged, goes on),
// and the next run, with the program working again, finishes the job.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using namespace devworld;

enum class Stage {
  kBeforeFlag,  // fails before the flag is set: disk and flag as they were
  kAfterTable,  // fails after the table write: flag set, new table, every image there
  kGoesOn,      // a failure that is only logged: the run finishes
};

struct FaultCase {
  std::string name;
  Variant device;         // the lightest device that reaches the call
  FaultPlan plan;
  const char* call_args;  // regex the failing call's arguments must match ("" when it never starts)
  std::vector<const char*> lines;
  Stage stage;
};

const char kFsck[] = "^-fy \\S+$";
const char kFill[] = "^-e -f \\S+$";
const char kMin[] = "^-c \\d+ -e -f -M \\S+$";
const char kSize[] = "^-e -f \\S+ \\d+$";

// Each call of each program, failing by exit status, missing and killed.
// The calls in the order of a run: e2fsck and resize2fs (grow) when
// userdata is measured; resize2fs for its minimum, then the shrink; pack;
// path_wrapper after the table write; mke2fs for cache, then for system
// (unpacked into a fresh file system), then for userdata before its image is
// written back (or, when it is not kept, at the end); unpack; e2fsck and
// resize2fs (grow) after userdata's write-back; mkfs.f2fs when /data is f2fs.
std::vector<FaultCase> FaultCases() {
  const Variant data_kept{.archive = false};
  const Variant archived{.keep_data = false, .archive = true};
  const Variant plain{.keep_data = false, .archive = false};
  const Variant f2fs{.keep_data = false, .data_fs = "f2fs", .archive = false};
  struct Site {
    const char* name;
    Variant device;
    Program program;
    int call;
    const char* args;
    std::vector<const char*> lines;
    Stage stage;
    int status;
  };
  const std::vector<Site> sites = {
      {"E2fsckMeasuring", data_kept, Program::kE2fsck, 1, kFsck,
       {"CheckFS: RepairFS /data failed!\n", "CacluteUsedSize: CheckFS failed!\n"}, Stage::kBeforeFlag, 4},
      {"E2fsckAfterWriteBack", data_kept, Program::kE2fsck, 2, kFsck,
       {"CheckFS: RepairFS /data failed!\n", "CheckFS failed!\n"}, Stage::kAfterTable, 8},
      {"Resize2fsGrowMeasuring", data_kept, Program::kResize2fs, 1, kFill,
       {"CheckFS: Resize2FS /data failed!\n", "CacluteUsedSize: CheckFS failed!\n"}, Stage::kBeforeFlag, 1},
      {"Resize2fsMinimum", data_kept, Program::kResize2fs, 2, kMin,
       {"CacluteUsedSize Resize2FS get min_size failed!\n"}, Stage::kBeforeFlag, 1},
      {"Resize2fsShrink", data_kept, Program::kResize2fs, 3, kSize, {"Resize2fs userdata failed!\n"},
       Stage::kBeforeFlag, 1},
      {"Resize2fsGrowAfterWriteBack", data_kept, Program::kResize2fs, 4, kFill,
       {"CheckFS: Resize2FS /data failed!\n", "CheckFS failed!\n"}, Stage::kAfterTable, 1},
      {"Pack", archived, Program::kPack, 1, "^pack -s /system -p \\S+ -S -v -b$",
       {"Packdata: exec_cmd failed!\n", "backup partition data failed! \n"}, Stage::kBeforeFlag, 1},
      {"Unpack", archived, Program::kUnpack, 1, "^unpack -p \\S+ -S -v$",
       {"Packdata: exec_cmd failed!\n", "RecoveryPartition:: recovery system partition fail!\n"},
       Stage::kAfterTable, 1},
      {"Mke2fsCache", plain, Program::kMke2fs, 1, "-M /cache ", {"IfNeedFormatPartition :: format cache failed!\n"},
       Stage::kAfterTable, 1},
      {"Mke2fsSystem", archived, Program::kMke2fs, 2, "-M /system ",
       {"UnPackData :: format /system failed!\n", "RecoveryPartition:: recovery system partition fail!\n"},
       Stage::kAfterTable, 1},
      {"Mke2fsUserdataKept", data_kept, Program::kMke2fs, 2, "-M /data ", {"WipeData :: wipe data failed!\n"},
       Stage::kAfterTable, 1},
      {"Mke2fsUserdataNotKept", plain, Program::kMke2fs, 2, "-M /data ",
       {"IfNeedFormatPartition :: format userdata failed!\n"}, Stage::kAfterTable, 1},
      {"MkfsF2fsUserdata", f2fs, Program::kMkfsF2fs, 1, "^-t -d1 \\S+ 0$",
       {"IfNeedFormatPartition :: format userdata failed!\n"}, Stage::kAfterTable, 1},
  };
  std::vector<FaultCase> cases;
  for (const Site& s : sites) {
    for (Fault f : {Fault::kExit, Fault::kMissing, Fault::kKilled}) {
      cases.push_back({std::string(s.name) + FaultName(f), s.device, {s.program, s.call, f, s.status},
                       f == Fault::kMissing ? "" : s.args, s.lines, s.stage});
    }
  }
  // e2fsck's 1 means errors corrected: no failure.
  cases.push_back({"E2fsckCorrectedErrors", data_kept, {Program::kE2fsck, 2, Fault::kExitAfterWork, 1}, kFsck,
                   {"run_program: child exited with status 1\n"}, Stage::kGoesOn});
  // The link rebuild: its failure is only logged. Failing before its work,
  // it leaves no partition nodes (the re-read removed them) and no links:
  // the run adds the partitions itself and runs it again, which works; a
  // missing program leaves the old links, which lead to the partitions of
  // their numbers once the run has added them. Either way the run finishes.
  const char* const updated = "MatchKernelPartitions:: partition 1 (uboot) is not known to the kernel: updating";
  cases.push_back({"PathWrapperExits", plain, {Program::kPathWrapper, 1, Fault::kExit, 1}, "^$",
                   {"/sbin/path_wrapper: exec_cmd failed!\n", updated}, Stage::kGoesOn});
  cases.push_back({"PathWrapperKilled", plain, {Program::kPathWrapper, 1, Fault::kKilled, 0}, "^$",
                   {"/sbin/path_wrapper: exec_cmd failed!\n", updated}, Stage::kGoesOn});
  cases.push_back({"PathWrapperMissing", plain, {Program::kPathWrapper, 1, Fault::kMissing, 0}, "", {updated},
                   Stage::kGoesOn});
  cases.push_back({"PathWrapperExitsAfterWork", plain, {Program::kPathWrapper, 1, Fault::kExitAfterWork, 1}, "^$",
                   {"/sbin/path_wrapper: exec_cmd failed!\n"}, Stage::kGoesOn});
  cases.push_back({"PathWrapperKilledAfterWork", plain, {Program::kPathWrapper, 1, Fault::kKilledAfterWork, 0},
                   "^$", {"/sbin/path_wrapper: exec_cmd failed!\n"}, Stage::kGoesOn});
  return cases;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ProgramFails : public FullRun, public testing::WithParamInterface<FaultCase> {};

TEST_P(ProgramFails, ReportedAndFinishedByTheNextRun) {
  const FaultCase& c = GetParam();
  Scenario s = UbootGrows(c.device);
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm(c.plan);
  RunOutcome r = Run();
  SCOPED_TRACE(r.log);
  for (const char* line : c.lines) EXPECT_TRUE(r.Logged(line)) << line;
  if (*c.call_args) {
    std::vector<std::string> calls = LinesWith(world_->CallLog(c.plan.program), "");
    ASSERT_GE(calls.size(), static_cast<size_t>(c.plan.call)) << world_->CallLog(c.plan.program);
    std::string call = calls[c.plan.call - 1];
    call = call.substr(call.find(": ") + 2);
    EXPECT_TRUE(std::regex_search(call, std::regex(c.call_args))) << call;
  }
  switch (c.stage) {
    case Stage::kBeforeFlag: {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(world_->FlagFile(), "<absent>");
      // Saving system, raw or archived, only reads it: not one byte of it
      // changes, its superblock included.
      std::set<std::string> untouched = RawPartitions();
      untouched.insert("system");
      ExpectDiskUntouched(untouched);
      break;
    }
    case Stage::kAfterTable:
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
      EXPECT_EQ(world_->Images(), s.images);
      EXPECT_EQ(world_->TableProblems(), "");
      ExpectLayout(s.expected.layout);
      break;
    case Stage::kGoesOn:
      ExpectConverged(r, s.expected);
      return;
  }
  world_->Repair();
  RunOutcome again = Run();
  ExpectConverged(again, s.expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, ProgramFails, testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return info.param.name; });

// Every flush the run relies on failing (EIO injected by strace into one
// fsync of one file): the image's and the backup directory's, the flag's
// when it is set and cleared, the table's, the disk's after each
// write-back, the record's, the last one before the clear. The run fails
// with its line and exit 0, the flag is as it was (set once its rename
// went through), and the next run finishes the job.
struct FlushCase {
  const char* name;
  std::string path;  // the file whose fsync fails, under the world's backup directory or the disk ("")
  int call;          // the fsync of that file that fails, 1-based
  std::string line;
  const char* flag;  // the flag file after the failed run
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

// The fsyncs of a run of UbootGrows, in order: 11 images (each: its own,
// the directory's after its rename); the record of the repartition (its
// own, the directory's); the flag set (the flag's, the directory's); the
// table (the disk's, then two more of the re-read, whose
// results are not relied on); cache's format recorded (the record's, the
// directory's); 9 raw write-backs and userdata's, each with
// the disk's and its record's (the record's, the directory's; userdata's at
// each of its steps); the last one
// of the disk; the flag cleared.
std::vector<FlushCase> FlushCases() {
  const std::string dir = "/tmp/.world/backup/";
  const std::string flag = dir + "/.repart_flag_file";
  const char* eio = "Input/output error";
  const char* absent = "<absent>";
  const char* set = "repart_flag=1\n";
  return {
      {"Image", ".bak.tmp.img", 1, "sync " + dir + ".bak.tmp.img failed! : " + eio, absent},
      {"ArchiveImage", ".bak.tmp.img", 10, "sync " + dir + ".bak.tmp.img failed! : " + eio, absent},
      {"DirectoryAfterAnImage", ".", 1, "sync " + dir + " failed! : " + eio, absent},
      {"FlagSet", ".repart_flag_file.tmp", 1, "GetRepartFlagFromBackdir: can't write file " + flag + ": " + eio,
       absent},
      {"RepartitionRecord", ".repart_plan.tmp", 1, "RepartitionSequence:: recording the repartition in ", absent},
      {"DirectoryAfterTheRecord", ".", 12, "RepartitionSequence:: recording the repartition in ", absent},
      {"DirectoryAfterTheFlagSet", ".", 13, "GetRepartFlagFromBackdir: can't sync directory ", set},
      {"Table", "", 1, std::string("SaveGPTData :: fsync failed: ") + eio, set},
      {"FirstWriteBack", "", 4, std::string("RecoveryAPartition:: fsync failed, error = ") + eio, set},
      {"UserdataWriteBack", "", 13, std::string("RecoveryAPartition:: fsync failed, error = ") + eio, set},
      {"FormatRecord", ".repart_restored.tmp", 1, "RecoveryAPartition:: recording the write-back of formatted:cache in ",
       set},
      {"Record", ".repart_restored.tmp", 2, "RecoveryAPartition:: recording the write-back of uboot in ", set},
      {"UserdataRecord", ".repart_restored.tmp", 11, "RecoveryAPartition:: recording the write-back of userdata in ",
       set},
      {"LastFlush", "", 14, std::string("sync of the disk failed: ") + eio, set},
      {"FlagClear", ".repart_flag_file.tmp", 2, "GetRepartFlagFromBackdir: can't write file " + flag + ": " + eio,
       set},
  };
}

class FlushFails : public FullRun, public testing::WithParamInterface<FlushCase> {};

TEST_P(FlushFails, FailsTheRunAndTheNextOneFinishes) {
  const FlushCase& c = GetParam();
  if (system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "SKIPPED: strace is not installed";
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  std::string path = c.path.empty() ? world_->disk() : c.path == "." ? world_->backup_dir() : world_->backup_dir() + "/" + c.path;
  // The leak checker cannot run under a tracer; the other checks stay on.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asan_options = std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
  RunOutcome r = world_->Run({}, {"env", asan_options, "strace", "-qq", "-o", "/dev/null", "-P", path, "-e",
                                  "trace=fsync", "-e", "inject=fsync:error=EIO:when=" + std::to_string(c.call)});
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged(c.line)) << c.line << "\n" << r.log;
  EXPECT_EQ(world_->FlagFile(), c.flag);

  world_->Reboot();
  RunOutcome again = Run();
  ExpectConverged(again, s.expected);
}

INSTANTIATE_TEST_SUITE_P(Flushes, FlushFails, testing::ValuesIn(FlushCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
