// The check run through the built binary, on disk images and loop devices,
// inside a private mount namespace holding a crafted /etc/recovery.fstab.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "gpt_test_util.h"
#include "log_capture.h"
#include "testsupport.h"

namespace {

namespace ts = testsupport;
using testsupport::TempDir;

const char kFstab[] =
    "/dev/block/platform/sdio_emmc/by-name/system /system ext4 ro wait\n"
    "/dev/block/platform/sdio_emmc/by-name/cache /cache ext4 noatime wait\n"
    "/dev/block/platform/sdio_emmc/by-name/userdata /data ext4 noatime wait,encryptable=footer\n";

// sgdisk command making the sample layout (512-byte sectors, MiB sizes).
const char kLayout[] =
    "-n1:0:+1M -c1:uboot -n2:0:+1M -c2:misc -n3:0:+16M -c3:system -n4:0:+8M -c4:cache "
    "-n5:0:0 -c5:userdata";

const char kMatchingConfig[] =
    "config_version 1\n"
    "partition: uboot 1 1\n"
    "partition: misc 1 1\n"
    "partition: system 16 1\n"
    "partition: cache 8 0\n"
    "partition: userdata 0 1\n";


class CheckRun : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT_FACILITIES();
    std::string ns = testsupport::EnterPrivateNamespace();
    if (!ns.empty()) GTEST_SKIP() << "SKIPPED (needs a private mount namespace): " << ns;
    testsupport::WriteFile("/etc/recovery.fstab", kFstab);
    disk_ = dir_ / "disk.img";
    ASSERT_EQ(ts::Run("truncate -s 48M " + disk_ + " && sgdisk -o " + kLayout + " " + disk_).status, 0);
    config_ = dir_ / "layout.cfg";
    testsupport::WriteFile(config_, kMatchingConfig);
    backup_ = dir_ / "backup";
    mkdir(backup_.c_str(), 0755);
  }

  // Runs the repartitioner with the given arguments; returns its exit status.
  int Repartitioner(const std::string& args) {
    testsupport::CommandResult r = ts::Run(std::string(REPARTITIONER_BIN) + " " + args);
    log_ = log_capture::Unstamped(r.out);
    return r.status;
  }

  bool Logged(const std::string& line) const { return log_.find(line) != std::string::npos; }

  TempDir dir_;
  std::string disk_, config_, backup_, log_;
};

TEST_F(CheckRun, AnswersWhetherTheLayoutMustChange) {
  struct Case {
    const char* what;
    std::string config;
    int expected;
  };
  std::string grown = kMatchingConfig;
  grown.replace(grown.find("cache 8"), 7, "cache 9");
  std::string renamed = kMatchingConfig;
  renamed.replace(renamed.find("misc"), 4, "miss");
  std::string shrunk = kMatchingConfig;
  shrunk.replace(shrunk.find("cache 8"), 7, "cache 4");
  std::string fewer = kMatchingConfig;
  fewer.erase(fewer.find("partition: cache"), sizeof("partition: cache 8 0\n") - 1);
  const Case cases[] = {
      {"matching", kMatchingConfig, 1},
      {"cache grows", grown, 2},
      {"partition renamed", renamed, 2},
      {"cache configured smaller", shrunk, 1},
      {"one partition fewer", fewer, 2},
  };
  std::string before = testsupport::Sha256(disk_);
  for (const Case& c : cases) {
    testsupport::WriteFile(config_, c.config);
    EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + disk_), c.expected) << c.what << "\n" << log_;
  }
  EXPECT_EQ(testsupport::Sha256(disk_), before);
}

TEST_F(CheckRun, StartupPrintsTheVolumeTableBeforeTheOptions) {
  EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + disk_), 1) << log_;
  size_t table = log_.find("recovery filesystem table\n=========================\n");
  size_t option = log_.find(" Have option -k is 1 !\n");
  ASSERT_NE(table, std::string::npos) << log_;
  ASSERT_NE(option, std::string::npos) << log_;
  EXPECT_LT(table, option);
  EXPECT_TRUE(Logged("  3 /tmp ramdisk ramdisk 0\n")) << log_;
  EXPECT_EQ(log_.rfind("gpt partition enter!\n", 0), 0u) << log_;
  EXPECT_TRUE(Logged("change_pos=-1\n")) << log_;
}

// With -b the check run answers for a repartition under way too: a set
// flag needs the full run whatever the table says (2, with a line saying
// why), and a flag that cannot be read leaves no answer (0). Without -b it
// answers from the table alone. The plan's check_status says the same; the
// flag file is only read.
TEST_F(CheckRun, WithBackupDirectoryTheFlagOfARepartitionUnderWayCounts) {
  const std::string flag_file = backup_ + "/.repart_flag_file";
  const std::string under_way = "check: a repartition is under way (repart_flag=1 in " + backup_ + "): the full run must finish it!\n";
  const std::string unreadable = "check: the progress flag file in " + backup_ + " cannot be read: no answer!\n";
  std::string changed = kMatchingConfig;
  changed.replace(changed.find("cache 8"), 7, "cache 9");
  struct Case {
    const char* what;
    const char* flag;  // null: no flag file
    bool matching;     // the layout matches the table
    int with_b, without_b;
    const std::string* line;  // logged with -b, or null: none of the two
  } cases[] = {
      {"no flag file, matching", nullptr, true, 1, 1, nullptr},
      {"flag clear, matching", "repart_flag=0\n", true, 1, 1, nullptr},
      {"flag set, matching", "repart_flag=1\n", true, 2, 1, &under_way},
      {"flag set, changed", "repart_flag=1\n", false, 2, 2, &under_way},
      {"flag clear, changed", "repart_flag=0\n", false, 2, 2, nullptr},
      {"empty flag file, matching", "", true, 0, 1, &unreadable},
  };
  const std::string before = testsupport::Sha256(disk_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(flag_file.c_str());
    if (c.flag) testsupport::WriteFile(flag_file, c.flag);
    testsupport::WriteFile(config_, c.matching ? kMatchingConfig : changed);
    const std::string args = " -c " + config_ + " -d " + disk_;
    EXPECT_EQ(Repartitioner("-k 1 -b " + backup_ + args), c.with_b) << log_;
    EXPECT_EQ(c.line != nullptr && Logged(*c.line), c.line != nullptr) << log_;
    if (c.line != &under_way) {
      EXPECT_FALSE(Logged(under_way)) << log_;
    }
    if (c.line != &unreadable) {
      EXPECT_FALSE(Logged(unreadable)) << log_;
    }
    EXPECT_EQ(Repartitioner("-k 1" + args), c.without_b) << log_;
    EXPECT_FALSE(Logged("check: ")) << log_;
    testsupport::CommandResult plan =
        ts::Run(std::string(REPARTITIONER_BIN) + " -p json -b " + backup_ + args + " 2>/dev/null");
    EXPECT_NE(plan.out.find("\"check_status\": " + std::to_string(c.with_b) + ","), std::string::npos) << plan.out;
    EXPECT_EQ(c.flag ? testsupport::ReadFile(flag_file) : "<none>", c.flag ? c.flag : "<none>");
    EXPECT_EQ(access(flag_file.c_str(), F_OK) == 0, c.flag != nullptr);
  }
  EXPECT_EQ(testsupport::Sha256(disk_), before);
}

TEST_F(CheckRun, NormalRunWithNothingToDoCreatesNoFlagFile) {
  std::string before = testsupport::Sha256(disk_);
  for (const char* k : {"", "-k 0 ", "-k abc "}) {
    EXPECT_EQ(Repartitioner(std::string(k) + "-b " + backup_ + " -c " + config_ + " -d " + disk_), 1)
        << k << log_;
    EXPECT_NE(access((backup_ + "/.repart_flag_file").c_str(), F_OK), 0);
  }
  EXPECT_EQ(testsupport::Sha256(disk_), before);
}

TEST_F(CheckRun, RelativeBackupDirectoryIsMadeAbsolute) {
  testsupport::CommandResult r =
      ts::Run("cd " + dir_.path() + " && " + REPARTITIONER_BIN + " -b backup -c " + config_ + " -d " + disk_);
  log_ = log_capture::Unstamped(r.out);
  EXPECT_EQ(r.status, 1) << log_;
  EXPECT_TRUE(Logged(" Have option -b is " + backup_ + " !\n")) << log_;
}

TEST_F(CheckRun, CommandLineErrors) {
  std::string before = testsupport::Sha256(disk_);
  EXPECT_EQ(Repartitioner(""), 0);
  EXPECT_EQ(log_.rfind("gpt partition enter!\n", 0), 0u) << log_;
  EXPECT_TRUE(Logged("\nthis tool must have -c option pointed a configfile!\n")) << log_;

  EXPECT_EQ(Repartitioner("-c ''"), 0);
  EXPECT_TRUE(Logged("this tool must have -c option pointed a configfile!\n")) << log_;

  // A word that is not an option ends option parsing: -c is never seen.
  EXPECT_EQ(Repartitioner(config_ + " -k 1 -c " + config_ + " -d " + disk_), 0);
  EXPECT_TRUE(Logged("this tool must have -c option pointed a configfile!\n")) << log_;
  EXPECT_FALSE(Logged("Have option")) << log_;

  EXPECT_EQ(Repartitioner("-x -k 1 -c " + config_ + " -d " + disk_), 1);
  EXPECT_TRUE(Logged("Unknown option: x !\n")) << log_;

  EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + dir_ / "no-such-disk"), 0);
  EXPECT_TRUE(Logged("LoadPartitions failed!\n")) << log_;

  // What is no disk is refused with its cause.
  testsupport::WriteFile(dir_ / "empty.img", "");
  for (const std::string& no_disk : {dir_ / "empty.img", std::string("/dev/null")}) {
    EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + no_disk), 0);
    EXPECT_TRUE(Logged("LoadPartitions :: 0 blocks of 512 bytes are too few to hold a GPT!\n")) << log_;
  }
  EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + dir_.path()), 0);
  EXPECT_TRUE(Logged("Is a directory\n")) << log_;
  // The plan of what holds no table says so, and why in its log.
  for (const std::string& no_disk : {dir_ / "empty.img", dir_.path()}) {
    EXPECT_EQ(Repartitioner("-p json -c " + config_ + " -d " + no_disk + " 2>&1 >/dev/null"), 0);
    EXPECT_TRUE(Logged(no_disk == dir_.path() ? "Is a directory\n" : "are too few to hold a GPT!\n")) << log_;
    EXPECT_EQ(Repartitioner("-p json -c " + config_ + " -d " + no_disk + " 2>/dev/null"), 0);
    EXPECT_TRUE(Logged("\"failure\": \"no GPT can be loaded from the disk (the log says why)\"")) << log_;
    EXPECT_TRUE(Logged("\"full_run_status\": 0,")) << log_;
  }

  EXPECT_EQ(Repartitioner("-k 1 -c " + dir_ / "no-such.cfg" + " -d " + disk_), 0);
  EXPECT_TRUE(Logged("Parse config file error!\n")) << log_;

  EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d /" + std::string(300, 'd')), 0);
  EXPECT_FALSE(Logged("LoadPartitions")) << log_;
  EXPECT_EQ(testsupport::Sha256(disk_), before);
}

TEST_F(CheckRun, ConfigPathIsCutTo39Characters) {
  // A 45-character path whose first 39 characters name an existing file.
  std::string dir = dir_.path();
  std::string cut = dir + "/" + std::string(38 - dir.size(), 'c');
  ASSERT_EQ(cut.size(), 39u);
  testsupport::WriteFile(cut, kMatchingConfig);
  std::string full = cut + "EXTRA1";
  EXPECT_EQ(Repartitioner("-k 1 -c " + full + " -d " + disk_), 1) << log_;
  EXPECT_TRUE(Logged(" Have option -c is " + full + " !\n")) << log_;
}

// Damaged tables: the check run repairs in memory only; the disk stays as it was.
TEST_F(CheckRun, DamagedTablesAreJudgedWithoutWriting) {
  const uint64_t last = 48ull * 1024 * 1024 / 512 - 1;  // backup header
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint32_t>> flips;  // (LBA, byte offset)
    int expected;
    const char* line;
  };
  const Case cases[] = {
      {"main header CRC", {{1, 16}}, 1, "change_pos=-1\n"},
      {"backup header CRC", {{last, 16}}, 1, "change_pos=-1\n"},
      {"main array", {{2, 60}}, 1, "change_pos=-1\n"},
      {"backup array", {{last - 32, 60}}, 1, "change_pos=-1\n"},
      {"main header signature", {{1, 0}}, 1, "change_pos=-1\n"},
      {"both headers", {{1, 16}, {last, 16}}, 0, "mainHeader and backupHeader CRC check failed!\n"},
      {"both arrays", {{2, 60}, {last - 32, 60}}, 0, "neither entry array (LBA 2, LBA 98271) reads with its CRC\n"},
  };
  std::string pristine = dir_ / "pristine.img";
  ASSERT_EQ(ts::Run("cp --sparse=always " + disk_ + " " + pristine).status, 0);
  for (const Case& c : cases) {
    ASSERT_EQ(ts::Run("cp --sparse=always " + pristine + " " + disk_).status, 0);
    for (auto [lba, offset] : c.flips) gpttest::FlipByte(disk_, lba, 512, offset);
    std::string before = testsupport::Sha256(disk_);
    EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + disk_), c.expected) << c.what << "\n" << log_;
    EXPECT_TRUE(Logged(c.line)) << c.what << "\n" << log_;
    EXPECT_EQ(testsupport::Sha256(disk_), before) << c.what;
  }
}

// A table whose CRCs hold but whose entries overlap (system starts inside
// misc): the check run, the plan in both forms and the full run refuse it
// with the same reason, exit 0 and write nothing.
TEST_F(CheckRun, TablesThatCannotBeTrustedAreRefusedInEveryMode) {
  const uint64_t blocks = 48ull * 1024 * 1024 / 512;
  gpttest::RewriteBothCopies(disk_, 512, blocks,
                             [](GPTHeader&, std::vector<GPTPart>& e) { e[2].firstLBA = e[1].lastLBA - 7; });
  const std::string reason = "GPT: partitions 2 (misc) and 3 (system) overlap";
  const std::string before = testsupport::Sha256(disk_);
  for (const std::string& mode : std::vector<std::string>{"-k 1", "-p json", "-p text", "-b " + backup_}) {
    EXPECT_EQ(Repartitioner(mode + " -c " + config_ + " -d " + disk_), 0) << mode << "\n" << log_;
    EXPECT_TRUE(Logged(reason)) << mode << "\n" << log_;
    EXPECT_FALSE(Logged("change_pos=")) << mode << "\n" << log_;
    EXPECT_EQ(testsupport::Sha256(disk_), before) << mode;
  }
  EXPECT_EQ(Repartitioner("-p json -c " + config_ + " -d " + disk_ + " 2>/dev/null"), 0);
  EXPECT_TRUE(Logged("\"failure\": \"" + reason)) << log_;
  EXPECT_TRUE(Logged("\"full_run_status\": 0,")) << log_;
  EXPECT_TRUE(Logged("\"check_status\": 0,")) << log_;
  EXPECT_NE(access((backup_ + "/.repart_flag_file").c_str(), F_OK), 0) << "the full run made its flag file";
}

// A name on the disk may hold line breaks, tabs and terminal escapes: in
// every line that shows it they arrive as \xNN, so that no name can end a
// log line and forge the next or drive the terminal.
TEST_F(CheckRun, NamesFromTheDiskReachTheLogEscaped) {
  const uint64_t blocks = 48ull * 1024 * 1024 / 512;
  gpttest::RewriteBothCopies(disk_, 512, blocks, [](GPTHeader&, std::vector<GPTPart>& e) {
    gpttest::SetPartName(e[1], "m\nb\tc\rd\x1b[2J");
  });
  // userdata not kept: the image holds no file system to shrink, which the
  // plan would refuse.
  std::string not_kept = kMatchingConfig;
  not_kept.replace(not_kept.find("userdata 0 1"), 12, "userdata 0 0");
  testsupport::WriteFile(config_, not_kept);
  for (const std::string& mode : std::vector<std::string>{"-k 1", "-p text", "-p json"}) {
    EXPECT_EQ(Repartitioner(mode + " -c " + config_ + " -d " + disk_), 2) << mode << "\n" << log_;
    EXPECT_TRUE(Logged("m\\x0ab\\x09c\\x0dd\\x1b[2J")) << mode << "\n" << log_;
    EXPECT_EQ(log_.find_first_of(std::string("\t\r\x1b")), std::string::npos) << mode << "\n" << log_;
  }
}

TEST_F(CheckRun, BadLayoutFilesFailBeforeTheDiskIsOpened) {
  const char* bad[] = {
      "config_version 1\nblock_based: 1\n",                        // no partition
      "config_version\npartition: userdata 0 1\n",                 // version without value
      "partition:\n",                                             // no name
      "partition: ../../etc 1 1\npartition: userdata 0 1\n",       // name would leave the backup dir
      "partition: userdata\n",                                    // no size
  };
  for (const char* text : bad) {
    testsupport::WriteFile(config_, text);
    EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + dir_ / "absent-disk"), 0) << text << log_;
    EXPECT_TRUE(Logged("Parse config file error!\n")) << text << log_;
    EXPECT_FALSE(Logged("LoadPartitions")) << text << log_;
  }
}

TEST_F(CheckRun, NormalRunWithoutBackupDirectoryWritesNothing) {
  std::string grown = kMatchingConfig;
  grown.replace(grown.find("cache 8"), 7, "cache 9");
  testsupport::WriteFile(config_, grown);
  std::string before = testsupport::Sha256(disk_);
  // Without -b the progress flag cannot be read: failure, nothing written.
  EXPECT_EQ(Repartitioner("-c " + config_ + " -d " + disk_), 0) << log_;
  EXPECT_TRUE(Logged("change_pos=3\n")) << log_;
  EXPECT_EQ(testsupport::Sha256(disk_), before);
  // Nor with an empty one.
  EXPECT_EQ(Repartitioner("-b '' -c " + config_ + " -d " + disk_), 0) << log_;
  EXPECT_EQ(testsupport::Sha256(disk_), before);
}

// The same layouts on loop devices with 512- and 4096-byte logical sectors,
// tables made by sgdisk and by sfdisk.
class CheckRunOnLoopDevice : public CheckRun, public testing::WithParamInterface<std::tuple<unsigned, bool>> {};

TEST_P(CheckRunOnLoopDevice, MatchingAndChangedLayouts) {
  auto [sector, use_sfdisk] = GetParam();
  std::string image = dir_ / "loop.img";
  ASSERT_EQ(ts::Run("truncate -s 48M " + image).status, 0);
  testsupport::LoopDevice loop(image, sector);
  ASSERT_TRUE(loop.ok());
  std::string make =
      use_sfdisk ? "printf 'label: gpt\\nsize=1MiB, name=uboot\\nsize=1MiB, name=misc\\nsize=16MiB, name=system\\n"
                   "size=8MiB, name=cache\\nname=userdata\\n' | sfdisk -q " + loop.device()
                 : "sgdisk -o " + std::string(kLayout) + " " + loop.device();
  ASSERT_EQ(ts::Run(make).status, 0);
  std::string before = testsupport::Sha256(loop.device());
  EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + loop.device()), 1) << log_;
  std::string grown = kMatchingConfig;
  grown.replace(grown.find("system 16"), 9, "system 17");
  testsupport::WriteFile(config_, grown);
  EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + loop.device()), 2) << log_;
  EXPECT_EQ(testsupport::Sha256(loop.device()), before);
  // The image file itself: its block size is where its header stands.
  EXPECT_EQ(Repartitioner("-k 1 -c " + config_ + " -d " + image), 2) << log_;
  EXPECT_EQ(testsupport::Sha256(loop.device()), before);
}

INSTANTIATE_TEST_SUITE_P(SectorsAndTools, CheckRunOnLoopDevice,
                         testing::Combine(testing::Values(512u, 4096u), testing::Bool()));

// Every table of the soundness cases through the binary, on image files
// and on loop devices with 512- and 4096-byte blocks: one that cannot be
// trusted is refused by the check run, the plan and the full run alike
// (exit 0, its reason logged, nothing written, no flag file); mended, it
// plans as it did before it was damaged. The peers' tables plan.
// userdata is not kept: the tables' partitions hold no file systems, and a
// userdata to be kept must hold an ext4 that can be shrunk.
const char kStandardGrownConfig[] =
    "config_version 1\n"
    "partition: uboot 2 1\n"
    "partition: system 8 1\n"
    "partition: cache 4 0\n"
    "partition: misc 1 1\n"
    "partition: userdata 0 0\n";

class TableOfAnyKind : public CheckRun, public testing::WithParamInterface<std::tuple<gpttest::Medium, size_t>> {};

TEST_P(TableOfAnyKind, RefusedInEveryModeUnlessSoundAndPlannedAsBeforeOnceMended) {
  const auto [medium, index] = GetParam();
  const gpttest::TableCase& c = gpttest::TableCases()[index];
  const bool refused = std::string(c.refused) != "";
  gpttest::Disk disk;
  REQUIRE_MEDIUM(disk, medium, 32ull << 20);
  ASSERT_TRUE(gpttest::MakeTable(gpttest::Tool::kSgdisk, disk.dev, gpttest::StandardLayout()));
  testsupport::WriteFile(config_, kStandardGrownConfig);
  const auto on = [&] { return " -c " + config_ + " -d " + disk.Target(); };
  const std::string pristine = dir_ / "pristine.img";
  ASSERT_EQ(ts::Run("dd if=" + disk.dev + " of=" + pristine + " bs=1M status=none").status, 0);
  const int plan_status = Repartitioner("-p json" + on() + " 2>/dev/null");
  const std::string plan = log_;
  ASSERT_NE(plan.find("\"failure\": null"), std::string::npos) << plan;

  ASSERT_NO_FATAL_FAILURE(c.alter(disk));
  if (IsSkipped()) return;
  const std::string before = disk.Sha256();
  if (!refused) {
    EXPECT_EQ(Repartitioner("-k 1" + on()), 2) << log_;
    EXPECT_EQ(Repartitioner("-p json" + on() + " 2>/dev/null"), plan_status);
    EXPECT_NE(log_.find("\"failure\": null"), std::string::npos) << log_;
    EXPECT_EQ(disk.Sha256(), before);
    return;
  }
  for (const std::string& mode : std::vector<std::string>{"-k 1", "-p json", "-p text", "-b " + backup_}) {
    EXPECT_EQ(Repartitioner(mode + on()), 0) << mode << "\n" << log_;
    EXPECT_TRUE(Logged(c.refused)) << mode << "\n" << log_;
    EXPECT_FALSE(Logged("change_pos=")) << mode << "\n" << log_;
    EXPECT_EQ(disk.Sha256(), before) << mode;
  }
  EXPECT_EQ(Repartitioner("-p json" + on() + " 2>/dev/null"), 0);
  EXPECT_TRUE(Logged("\"full_run_status\": 0,")) << log_;
  EXPECT_FALSE(Logged("\"failure\": null")) << log_;
  EXPECT_NE(access((backup_ + "/.repart_flag_file").c_str(), F_OK), 0) << "the full run made its flag file";

  ASSERT_EQ(ts::Run("dd if=" + pristine + " of=" + disk.dev + " bs=1M conv=notrunc status=none").status, 0);
  EXPECT_EQ(Repartitioner("-k 1" + on()), 2) << log_;
  EXPECT_EQ(Repartitioner("-p json" + on() + " 2>/dev/null"), plan_status);
  EXPECT_EQ(log_, plan);
}

INSTANTIATE_TEST_SUITE_P(Tables, TableOfAnyKind,
                         testing::Combine(testing::Values(gpttest::Medium::kImage512, gpttest::Medium::kImage4096,
                                                          gpttest::Medium::kLoop512, gpttest::Medium::kLoop4096),
                                          testing::Range<size_t>(0, gpttest::TableCases().size())),
                         [](const auto& info) {
                           return std::string(gpttest::TableCases()[std::get<1>(info.param)].what) + "_" +
                                  gpttest::MediumName(std::get<0>(info.param));
                         });

}  // namespace
