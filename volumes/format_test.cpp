#include "format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "testsupport.h"
#include "volumes.h"

namespace {

namespace ts = testsupport;

constexpr uint64_t kMiB = 1024 * 1024;

std::string CapturedWhole(const std::function<void()>& call) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

// What `call` logs but the timed start and end lines of the programs it
// runs (which Ext4LengthRules checks).
std::string Captured(const std::function<void()>& call) {
  static const std::regex program_lines(R"(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d  : child: \S+ (started|ended after \d+\.\d{3} s)\n)");
  return std::regex_replace(CapturedWhole(call), program_lines, "");
}

// Hash of `count` 4 KiB blocks of a device from block `first` on.
std::string BlocksHash(const std::string& device, uint64_t first, uint64_t count) {
  return ts::Run("dd if=" + device + " bs=4096 skip=" + std::to_string(first) + " count=" +
                 std::to_string(count) + " status=none | sha256sum")
      .out;
}

void FillRandom(const std::string& device, uint64_t first_block, uint64_t blocks) {
  ASSERT_EQ(ts::Run("dd if=/dev/urandom of=" + device + " bs=4096 seek=" +
                    std::to_string(first_block) + " count=" + std::to_string(blocks) +
                    " conv=notrunc status=none")
                .status,
            0);
}

std::string Dumpe2fsField(const std::string& device, const std::string& field) {
  std::string out = ts::Run("dumpe2fs -h " + device + " 2>/dev/null").out;
  size_t at = out.find("\n" + field + ":");
  if (at == std::string::npos) return "";
  size_t start = out.find_first_not_of(' ', at + field.size() + 2);
  return out.substr(start, out.find('\n', start) - start);
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(FormatLength, Rules) {
  struct Row {
    int64_t length;
    const char* key_location;
    int32_t expected;
  } rows[] = {
      {0, nullptr, 0},
      {0, "footer", -16384},
      {0, "/dev/block/metadata", 0},
      {1048576, "footer", 1048576},      // an explicit length wins over the footer
      {-16384, nullptr, -16384},
      {int64_t{1} << 32, nullptr, 0},    // 4 GiB: only the low 32 bits are taken
      {(int64_t{1} << 32) + 4096, nullptr, 4096},
      {0xC0000000LL, nullptr, -1073741824},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(format_length(r.length, r.key_location), r.expected)
        << r.length << " " << (r.key_location ? r.key_location : "(null)");
  }
}

// The real programs, saved before /sbin is overlaid, so that each test can
// put back what an earlier one replaced or removed.
constexpr char kRealMkfsF2fs[] = "/tmp/.real-mkfs.f2fs";
constexpr char kRealMke2fs[] = "/tmp/.real-mke2fs";

// One disk per sector size with a GPT of volumes, and a recovery fstab
// naming them under /tmp/vol.
class FormatVolume : public testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    REQUIRE_ROOT_FACILITIES();
    ASSERT_EQ(ts::EnterPrivateNamespace(), "");
    if (access(kRealMkfsF2fs, X_OK) != 0) {
      ASSERT_EQ(ts::Run(std::string("cp /usr/sbin/mkfs.f2fs ") + kRealMkfsF2fs).status, 0);
      ASSERT_EQ(ts::Run(std::string("cp /usr/sbin/mke2fs ") + kRealMke2fs).status, 0);
    }
    ASSERT_EQ(ts::OverlayDirectory("/sbin"), "");
    StageProgram("mkfs.f2fs", kRealMkfsF2fs);
    StageProgram("mke2fs", kRealMke2fs);

    image_ = dir_ / "disk.img";
    ASSERT_EQ(ts::Run("truncate -s 700M " + image_).status, 0);
    loop_ = std::make_unique<ts::LoopDevice>(image_, GetParam());
    ASSERT_TRUE(loop_->ok());
    ts::CommandResult gpt = ts::Run(
        "sgdisk -n 1:0:+64M -n 2:0:+64M -n 3:0:+64M -n 4:0:+64M -n 5:0:+64M -n 6:0:+8M "
        "-n 7:0:+128M -n 8:0:+128M " + loop_->device());
    ASSERT_EQ(gpt.status, 0) << gpt.out;
    ASSERT_TRUE(loop_->AddPartitions());
    for (int n = 1; n <= 8; ++n) ASSERT_EQ(access(Part(n).c_str(), F_OK), 0) << Part(n);

    // The mount points' parent; mount_volume makes only the last level.
    ASSERT_EQ(ts::Run("mkdir -p /tmp/vol").status, 0);
    std::string fstab = dir_ / "recovery.fstab";
    ts::WriteFile(fstab,
                  "# test volumes\n" +
                  Part(1) + " /tmp/vol/cache ext4 noatime wait\n" +
                  Part(2) + " /tmp/vol/footer ext4 noatime wait,encryptable=footer\n" +
                  Part(3) + " /tmp/vol/sized ext4 noatime wait,length=16777216\n" +
                  Part(4) + " /tmp/vol/big ext4 noatime wait,length=0x100000000\n" +
                  Part(5) + " /tmp/vol/keyed ext4 noatime wait,forceencrypt=" + Part(6) + "\n" +
                  Part(5) + " /tmp/vol/badkey ext4 noatime wait,forceencrypt=/tmp/no/such/key\n" +
                  Part(7) + " /tmp/vol/f2fs f2fs noatime wait,length=104857600\n" +
                  Part(8) + " /tmp/vol/f2fsfull f2fs noatime wait\n" +
                  Part(8) + " /tmp/vol/f2fssmall f2fs noatime wait,length=1048576\n" +
                  Part(7) + " /tmp/vol/f2fsfooter f2fs noatime wait,encryptable=footer\n" +
                  Part(7) + " /tmp/vol/f2fsneg f2fs noatime wait,length=-16384\n" +
                  Part(1) + " /tmp/vol/vfat vfat noatime wait\n" +
                  "flash /tmp/vol/flash yaffs2 noatime wait\n" +
                  "flash /tmp/vol/rawflash mtd noatime wait\n");
    (void)Captured([&] { load_volume_table(fstab.c_str()); });
    ASSERT_NE(find_volume("/tmp/vol/cache"), nullptr);
  }

  void TearDown() override { (void)ts::Run("umount /tmp/vol/cache 2>/dev/null"); }

  std::string Part(int n) const { return loop_->partition(n); }

  // Puts a copy of `from` at /sbin/<name>, or removes /sbin/<name> when
  // `from` is empty.
  static void StageProgram(const std::string& name, const std::string& from) {
    ASSERT_EQ(ts::Run("rm -f /sbin/" + name).status, 0);
    if (!from.empty()) {
      ASSERT_EQ(ts::Run("cp " + from + " /sbin/" + name).status, 0);
    }
  }
  void StageScript(const std::string& name, const std::string& body) {
    std::string script = dir_ / name;
    ts::WriteFile(script, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    StageProgram(name, script);
  }

  ts::TempDir dir_;
  std::string image_;
  std::unique_ptr<ts::LoopDevice> loop_;
};

// Each length rule on the real result: block count, recorded mount point, a
// clean check, and the bytes past the file system left as they were.
TEST_P(FormatVolume, Ext4LengthRules) {
  struct Row {
    const char* volume;
    int part;
    const char* block_count;
    uint64_t kept_first;  // 4 KiB blocks past the file system that must not change
    uint64_t kept_count;
  } rows[] = {
      {"/tmp/vol/cache", 1, "16384", 0, 0},
      {"/tmp/vol/footer", 2, "16380", 16380, 4},  // the crypt footer's 16 KiB stay free
      {"/tmp/vol/sized", 3, "4096", 4096, 12288},
      {"/tmp/vol/big", 4, "16384", 0, 0},  // length=4 GiB: low 32 bits 0, the whole device
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.volume);
    std::string kept;
    if (r.kept_count) {
      FillRandom(Part(r.part), r.kept_first, r.kept_count);
      kept = BlocksHash(Part(r.part), r.kept_first, r.kept_count);
    }
    int result = -2;
    // Nothing is logged but the file system maker's start and end.
    const std::string log = CapturedWhole([&] { result = format_volume(r.volume); });
    static const std::regex maker_lines(
        R"(^\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d  : child: /sbin/mke2fs started\n)"
        R"(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d  : child: /sbin/mke2fs ended after \d+\.\d{3} s\n$)");
    EXPECT_TRUE(std::regex_match(log, maker_lines)) << log;
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Dumpe2fsField(Part(r.part), "Block count"), r.block_count);
    EXPECT_EQ(Dumpe2fsField(Part(r.part), "Last mounted on"), r.volume);
    ts::CommandResult fsck = ts::Run("e2fsck -fn " + Part(r.part));
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    if (r.kept_count) {
      EXPECT_EQ(BlocksHash(Part(r.part), r.kept_first, r.kept_count), kept);
    }
  }
}

TEST_P(FormatVolume, KeyDeviceIsWipedBeforeTheFormat) {
  FillRandom(Part(6), 0, 2048);
  int result = -2;
  std::string out = Captured([&] { result = format_volume("/tmp/vol/keyed"); });
  EXPECT_EQ(out, "wiping " + Part(6) + "\n");
  ASSERT_EQ(result, 0);
  EXPECT_EQ(ts::Run("cmp -n 8388608 " + Part(6) + " /dev/zero").status, 0) << "key device not wiped";
  EXPECT_EQ(ts::Run("e2fsck -fn " + Part(5)).status, 0);
}

TEST_P(FormatVolume, UnopenableKeyDeviceStopsTheFormat) {
  FillRandom(Part(5), 0, 256);
  std::string before = BlocksHash(Part(5), 0, 256);
  int result = -2;
  std::string out = Captured([&] { result = format_volume("/tmp/vol/badkey"); });
  EXPECT_EQ(out, "wiping /tmp/no/such/key\nformat_volume: failed to open /tmp/no/such/key\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(BlocksHash(Part(5), 0, 256), before);
}

// Refused requests print their one line and leave every byte of the disk alone.
TEST_P(FormatVolume, RefusalsTouchNothing) {
  struct Row {
    const char* volume;
    const char* message;
  } rows[] = {
      {"/nowhere", "unknown volume \"/nowhere\"\n"},
      {"/tmp", "can't format_volume \"/tmp\""},
      {"/tmp/vol/cache/recovery", "can't give path \"/tmp/vol/cache/recovery\" to format_volume\n"},
      {"/tmp/vol/vfat", "format_volume: fs_type \"vfat\" unsupported\n"},
      {"/tmp/vol/f2fsfooter",
       "format_volume: crypt footer + negative length (-16384) not supported on f2fs\n"},
      {"/tmp/vol/f2fsneg", "format_volume: negative length (-16384) not supported on f2fs\n"},
      {"/tmp/vol/flash", "format_volume: no MTD partition \"flash\"\n"},
      {"/tmp/vol/rawflash", "format_volume: no MTD partition \"flash\"\n"},
  };
  if (access("/proc/mtd", F_OK) == 0) GTEST_SKIP() << "SKIPPED: this machine has raw flash";
  FillRandom(Part(1), 0, 16);
  FillRandom(Part(7), 0, 16);
  // The volumes the refused requests name.
  std::string before = ts::Sha256(Part(1)) + ts::Sha256(Part(7));
  for (const Row& r : rows) {
    int result = -2;
    EXPECT_EQ(Captured([&] { result = format_volume(r.volume); }), r.message);
    EXPECT_EQ(result, -1) << r.volume;
  }
  EXPECT_EQ(ts::Sha256(Part(1)) + ts::Sha256(Part(7)), before);
}

TEST_P(FormatVolume, MountedVolumeIsUnmountedUnlessBusy) {
  ASSERT_EQ(Captured([] { (void)format_volume("/tmp/vol/cache"); }), "");
  ASSERT_EQ(Captured([] { (void)mount_volume("/tmp/vol/cache"); }), "");
  ASSERT_NE(ts::ReadFile("/proc/mounts").find(" /tmp/vol/cache "), std::string::npos);

  int busy = open("/tmp/vol/cache/busy", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(busy, 0);
  std::string before = BlocksHash(Part(1), 0, 1024);
  int result = -2;
  EXPECT_EQ(Captured([&] { result = format_volume("/tmp/vol/cache"); }),
            "format_volume failed to unmount \"/tmp/vol/cache\"\n");
  EXPECT_EQ(result, -1);
  close(busy);
  ASSERT_NE(ts::ReadFile("/proc/mounts").find(" /tmp/vol/cache "), std::string::npos);

  EXPECT_EQ(Captured([&] { result = format_volume("/tmp/vol/cache"); }), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ts::ReadFile("/proc/mounts").find(" /tmp/vol/cache "), std::string::npos);
  EXPECT_EQ(ts::Run("debugfs -R 'stat /busy' " + Part(1) + " 2>&1 | grep -c 'not found'").out,
            "1\n");
}

// The device's formatter takes a count of 0 as the whole device and
// overwrites an old file system without asking; this one wants the count
// left out and -f. The thin wrapper translates, the real formatter works.
constexpr char kMkfsF2fsWrapper[] = R"(#!/bin/sh
[ $# -eq 4 ] && [ "$1 $2" = "-t -d1" ] || exit 99
if [ "$4" = 0 ]; then exec /tmp/.real-mkfs.f2fs -f "$1" "$2" "$3"; fi
exec /tmp/.real-mkfs.f2fs -f "$@"
)";

TEST_P(FormatVolume, F2fsWithTheRealFormatter) {
  StageScript("mkfs.f2fs", kMkfsF2fsWrapper);
  struct Row {
    const char* volume;
    int part;
    uint64_t sectors;  // 512-byte sectors the file system spans
  } rows[] = {
      {"/tmp/vol/f2fs", 7, 104857600 / 512},
      {"/tmp/vol/f2fsfull", 8, 128 * kMiB / 512},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.volume);
    // An old file system to replace.
    ASSERT_EQ(ts::Run("mke2fs -q -F -t ext4 " + Part(r.part)).status, 0);
    int result = -2;
    std::string out = Captured([&] { result = format_volume(r.volume); });
    ASSERT_EQ(result, 0) << out;
    ts::CommandResult fsck = ts::Run("fsck.f2fs " + Part(r.part));
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    std::string dump = ts::Run("dump.f2fs " + Part(r.part) + " 2>&1").out;
    // The count is given in 512-byte sectors; a device of 4 KiB sectors
    // takes it in its own sectors, which here means the whole device.
    uint64_t expected = GetParam() == 512 ? r.sectors : 128 * kMiB / 512;
    EXPECT_NE(dump.find("total FS sectors = " + std::to_string(expected * 512 / GetParam()) + " "),
              std::string::npos)
        << dump;
  }
}

TEST_P(FormatVolume, F2fsArgumentList) {
  StageScript("mkfs.f2fs", "echo \"$*\" > " + (dir_ / "args"));
  int result = -2;
  EXPECT_EQ(Captured([&] { result = format_volume("/tmp/vol/f2fssmall"); }), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ts::ReadFile(dir_ / "args"), "-t -d1 " + Part(8) + " 2048\n");
  EXPECT_EQ(Captured([&] { result = format_volume("/tmp/vol/f2fsfull"); }), "");
  EXPECT_EQ(ts::ReadFile(dir_ / "args"), "-t -d1 " + Part(8) + " 0\n");
}

// A formatter or maker that fails, is missing or is killed is a failed format.
TEST_P(FormatVolume, FailingFormatters) {
  struct Row {
    const char* volume;
    const char* program;
    const char* script;  // null: the program is missing
    const char* output;  // up to the system error text
  } rows[] = {
      {"/tmp/vol/f2fsfull", "mkfs.f2fs", nullptr,
       "/sbin/mkfs.f2fs failed with status 255\nformat_volume: make f2fs failed on %s with 255("},
      {"/tmp/vol/f2fsfull", "mkfs.f2fs", "exit 3",
       "/sbin/mkfs.f2fs failed with status 3\nformat_volume: make f2fs failed on %s with 3("},
      {"/tmp/vol/f2fsfull", "mkfs.f2fs", "kill -9 $$",
       "/sbin/mkfs.f2fs failed with status 0\nformat_volume: make f2fs failed on %s with -1("},
      {"/tmp/vol/cache", "mke2fs", nullptr, "format_volume: make ext4 failed on %s with 127("},
      {"/tmp/vol/cache", "mke2fs", "exit 1", "format_volume: make ext4 failed on %s with 1("},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.program) + " " + (r.script ? r.script : "missing"));
    if (r.script) {
      StageScript(r.program, r.script);
    } else {
      StageProgram(r.program, "");
    }
    const std::string device = find_volume(r.volume)->mount_source;
    char expected[256];
    snprintf(expected, sizeof expected, r.output, device.c_str());
    int result = -2;
    fflush(stderr);
    std::string out = Captured([&] { result = format_volume(r.volume); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
  }
}

TEST_P(FormatVolume, RunMkfsF2fsResults) {
  struct Row {
    const char* script;
    int result;
    const char* output;
  } rows[] = {
      {"exit 0", 0, ""},
      {"exit 7", 7, "/sbin/mkfs.f2fs failed with status 7\n"},
      {"kill -9 $$", -1, "/sbin/mkfs.f2fs failed with status 0\n"},
      {"[ $# -eq 2 ] && [ \"$1\" = a ] && [ \"$2\" = 'b c' ]", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    StageScript("mkfs.f2fs", r.script);
    const char* argv[] = {"mkfs.f2fs", "a", "b c", nullptr};
    int result = -2;
    EXPECT_EQ(Captured([&] { result = run_mkfs_f2fs(argv); }), r.output);
    EXPECT_EQ(result, r.result);
  }
}

// Raw flash: a stand-in /proc/mtd and a regular file for the character
// device. The file takes no erase ioctl, so every block reports an erase
// failure, which does not fail the format.
TEST_P(FormatVolume, MtdVolumeIsErased) {
  std::string proc = dir_ / "mtd";
  std::string chardev = dir_ / "mtd3";
  ts::WriteFile(proc, "dev:    size   erasesize  name\nmtd3: 00a00000 00020000 \"flash\"\n");
  ASSERT_EQ(ts::Run("truncate -s 10M " + chardev).status, 0);
  for (const char* volume : {"/tmp/vol/flash", "/tmp/vol/rawflash"}) {
    int result = -2;
    std::string out = Captured([&] {
      result = format_volume_with(volume, MtdPaths{proc.c_str(), chardev.c_str()});
    });
    EXPECT_EQ(result, 0) << out;
    EXPECT_EQ(Count(out, "mtd: erase failure at 0x"), 80u);
    EXPECT_NE(out.find("mtd: erase failure at 0x009e0000\n"), std::string::npos) << out;
  }
  int result = -2;
  std::string missing = dir_ / "no-such-mtd";
  EXPECT_EQ(Captured([&] {
              result = format_volume_with("/tmp/vol/flash", MtdPaths{proc.c_str(), missing.c_str()});
            }),
            "format_volume: can't open MTD \"flash\"\n");
  EXPECT_EQ(result, -1);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, FormatVolume, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

}  // namespace
