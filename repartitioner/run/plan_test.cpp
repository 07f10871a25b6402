// The plan on disk image files, as an engineer runs it on a workstation:
// without root, without mounting anything, on tables made by sgdisk and
// sfdisk with 512- and 4096-byte sectors, one with a damaged copy, and the
// table areas of a 16 GiB disk alone in a sparse file. The image must be
// left byte for byte as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testsupport.h"

namespace {

namespace ts = testsupport;

// Grows uboot by 1 MiB: everything after it moves. misc is not kept.
const char kLayout[] =
    "config_version 1\n"
    "partition: uboot 2 1\n"
    "partition: misc 1 0\n"
    "partition: system 16 1\n"
    "partition: cache 8 0\n"
    "partition: userdata 0 1\n";

const char kMatchingLayout[] =
    "config_version 1\n"
    "partition: uboot 1 1\n"
    "partition: misc 1 0\n"
    "partition: system 16 1\n"
    "partition: cache 8 0\n"
    "partition: userdata 0 1\n";

enum class Maker { kSgdisk, kSfdisk };
enum class Damage { kNone, kMainHeader, kBackupHeader };

struct ImageCase {
  const char* what;
  Maker maker;
  unsigned sector;
  uint64_t disk_mib;
  bool userdata_ext4;  // an ext4 file system at userdata's place (else nothing there)
  Damage damage;
  const char* layout;
  int status;
  const char* expect[4];  // pieces of the JSON plan
};

// The table of the sample layout, made by the given tool in `image`; where
// userdata starts, in the image's sectors, as sfdisk reads it back. A
// 4096-byte-sector table is made through a loop device of that sector size
// (the tools take the sector size from the device), which needs root.
bool MakeTable(Maker maker, unsigned sector, uint64_t disk_mib, const std::string& image, uint64_t* userdata_start) {
  if (ts::Run("truncate -s " + std::to_string(disk_mib) + "M " + image).status != 0) return false;
  std::unique_ptr<ts::LoopDevice> loop;
  std::string target = image;
  if (sector != 512) {
    loop = std::make_unique<ts::LoopDevice>(image, sector);
    if (!loop->ok()) return false;
    target = loop->device();
  }
  bool made =
      maker == Maker::kSgdisk
          ? ts::Run("sgdisk -o -n1:0:+1M -c1:uboot -n2:0:+1M -c2:misc -n3:0:+16M -c3:system "
                    "-n4:0:+8M -c4:cache -n5:0:0 -c5:userdata " + target + " >/dev/null")
                    .status == 0
          : ts::Run("printf 'label: gpt\\nsize=1MiB, name=uboot\\nsize=1MiB, name=misc\\n"
                    "size=16MiB, name=system\\nsize=8MiB, name=cache\\nname=userdata\\n' | sfdisk -q " + target)
                    .status == 0;
  ts::CommandResult r = ts::Run("sfdisk -d " + target + " | sed -n 's/.*start= *\\([0-9]*\\),.*name=\"userdata\".*/\\1/p'");
  *userdata_start = r.status == 0 && !r.out.empty() ? std::stoull(r.out) : 0;
  return made && *userdata_start != 0;
}

// An ext4 file system holding a photo at userdata's place (`start`, in the
// image's sectors of `sector` bytes).
bool PutExt4AtUserdata(const ts::TempDir& dir, const std::string& image, uint64_t start, unsigned sector) {
  return ts::Run("mkdir -p " + dir / "tree" + " && head -c 3000000 /dev/urandom > " + dir / "tree/photo" +
                 " && mke2fs -q -F -t ext4 -b 4096 -d " + dir / "tree" + " -E offset=" +
                 std::to_string(start * sector) + " " + image + " 64M")
             .status == 0;
}

class PlanOfAnImage : public testing::TestWithParam<ImageCase> {};

TEST_P(PlanOfAnImage, SaysWhatTheRunWouldDoAndWritesNothing) {
  if (ts::Run("command -v sgdisk && command -v sfdisk && command -v mke2fs").status != 0)
    GTEST_SKIP() << "SKIPPED (needs sgdisk, sfdisk and mke2fs)";
  const ImageCase c = GetParam();
  ts::TempDir dir;
  chmod(dir.path().c_str(), 0755);  // readable by the unprivileged user below
  std::string image = dir / "disk.img", layout = dir / "layout.cfg";
  if (c.sector != 512 && !ts::MissingRootFacility().empty())
    GTEST_SKIP() << "SKIPPED (a 4096-byte-sector table is made on a loop device): " << ts::MissingRootFacility();
  uint64_t start = 0;
  ASSERT_TRUE(MakeTable(c.maker, c.sector, c.disk_mib, image, &start));
  if (c.userdata_ext4) {
    ASSERT_TRUE(PutExt4AtUserdata(dir, image, start, c.sector));
  }
  // The main header, or the backup header in the last sector, zeroed.
  if (c.damage == Damage::kMainHeader) {
    ASSERT_EQ(ts::Run("dd if=/dev/zero of=" + image + " bs=" + std::to_string(c.sector) +
                      " seek=1 count=1 conv=notrunc status=none").status, 0);
  }
  if (c.damage == Damage::kBackupHeader) {
    ASSERT_EQ(ts::Run("dd if=/dev/zero of=" + image + " bs=" + std::to_string(c.sector) + " seek=" +
                      std::to_string((c.disk_mib << 20) / c.sector - 1) + " count=1 conv=notrunc status=none")
                  .status,
              0);
  }
  chmod(image.c_str(), 0444);
  ts::WriteFile(layout, c.layout);
  chmod(layout.c_str(), 0644);
  // The whole image's hash; for the large sparse one its table areas, its
  // allocation and its times (read-only as it is, nothing may change it).
  auto state = [&] {
    if (c.disk_mib <= 1024) return ts::Sha256(image);
    return ts::Run("head -c 1M " + image + " | sha256sum && tail -c 1M " + image + " | sha256sum && stat -c '%b %s %Y %Z' " +
                   image).out;
  };
  std::string before = state();

  // As an unprivileged user when the test runs as root.
  std::string as_user = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ts::CommandResult json =
      ts::Run(as_user + REPARTITIONER_BIN + " -p json -c " + layout + " -d " + image + " 2>/dev/null");
  EXPECT_EQ(json.status, c.status) << json.out;
  ts::WriteFile(dir / "plan.json", json.out);
  EXPECT_EQ(ts::Run("python3 -m json.tool " + dir / "plan.json" + " >/dev/null").status, 0) << json.out;
  for (const char* piece : c.expect) {
    if (piece) {
      EXPECT_NE(json.out.find(piece), std::string::npos) << "no " << piece << " in\n" << json.out;
    }
  }

  ts::CommandResult text = ts::Run(as_user + REPARTITIONER_BIN + " -p text -c " + layout + " -d " + image);
  EXPECT_EQ(text.status, c.status) << text.out;
  EXPECT_NE(text.out.find("what happens"), std::string::npos) << text.out;
  EXPECT_EQ(state(), before) << "the plan changed the image";
}

INSTANTIATE_TEST_SUITE_P(
    Images, PlanOfAnImage,
    testing::Values(
        ImageCase{"Sgdisk512", Maker::kSgdisk, 512, 256, true, Damage::kNone, kLayout, 2,
                  {"\"block_size\": 512", "\"first_change\": {\"entry\": 1, \"name\": \"uboot\"}",
                   "{\"name\": \"misc\", \"old\": {\"start\": 4096, \"blocks\": 2048, \"bytes\": 1048576}, "
                   "\"new\": {\"start\": 6144, \"blocks\": 2048, \"bytes\": 1048576}, \"action\": \"moved-not-kept\"",
                   "\"known\": true"}},
        ImageCase{"Sfdisk512", Maker::kSfdisk, 512, 256, true, Damage::kNone, kLayout, 2,
                  {"\"main_header_sound\": true", "\"backup_header_sound\": true", "\"action\": \"archive\"",
                   "\"known\": true"}},
        ImageCase{"Sfdisk4096", Maker::kSfdisk, 4096, 256, true, Damage::kNone, kLayout, 2,
                  {"\"block_size\": 4096",
                   "{\"name\": \"uboot\", \"old\": {\"start\": 256, \"blocks\": 256, \"bytes\": 1048576}, "
                   "\"new\": {\"start\": 256, \"blocks\": 512, \"bytes\": 2097152}, \"action\": \"raw-image\"",
                   "\"action\": \"formatted\"", "\"known\": true"}},
        ImageCase{"Sfdisk4096Matching", Maker::kSfdisk, 4096, 256, true, Damage::kNone, kMatchingLayout, 1,
                  {"\"block_size\": 4096", "\"first_change\": null", "\"action\": \"unchanged\"", nullptr}},
        ImageCase{"MainHeaderDamaged", Maker::kSgdisk, 512, 256, true, Damage::kMainHeader, kLayout, 2,
                  {"\"block_size\": 512", "\"action\": \"raw-image\"", "\"main_header_sound\": false", nullptr}},
        ImageCase{"BackupHeaderDamaged4096", Maker::kSfdisk, 4096, 256, true, Damage::kBackupHeader, kLayout, 2,
                  {"\"block_size\": 4096", "\"action\": \"raw-image\"", "\"backup_header_sound\": false", nullptr}},
        // Only the table areas of a 16 GiB disk: userdata's use is unknown
        // (its whole partition is counted), and as no ext4 is there to be
        // shrunk, the full run would refuse to keep it.
        ImageCase{"TableAreasOf16GiB", Maker::kSgdisk, 512, 16384, false, Damage::kNone, kLayout, 0,
                  {"\"known\": false", "\"action\": \"userdata-shrunk\"",
                   "\"failure\": \"userdata holds no ext4 file system that e2fsck and resize2fs can read", nullptr}}),
    [](const testing::TestParamInfo<ImageCase>& i) { return i.param.what; });

// Unknown formats and images that hold no table are refused with exit 0.
TEST(PlanOfAnImage, RefusesWhatItCannotPlan) {
  ts::TempDir dir;
  std::string layout = dir / "layout.cfg", empty = dir / "empty.img";
  ts::WriteFile(layout, kLayout);
  ASSERT_EQ(ts::Run("truncate -s 64M " + empty).status, 0);
  uint64_t start = 0;
  ASSERT_TRUE(MakeTable(Maker::kSgdisk, 512, 256, dir / "disk.img", &start));
  ts::CommandResult r = ts::Run(std::string(REPARTITIONER_BIN) + " -p yaml -c " + layout + " -d " + dir / "disk.img");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("plan format yaml unknown: -p takes text or json!"), std::string::npos) << r.out;
  // Standard output carries the plan alone, which says why there is none.
  r = ts::Run(std::string(REPARTITIONER_BIN) + " -p json -c " + layout + " -d " + empty + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("{\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"failure\": \"no GPT can be loaded from the disk (the log says why)\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"full_run_status\": 0,"), std::string::npos) << r.out;
}

// With a backup directory: its free space is counted against the images,
// and a flag left set there says the next run resumes a repartition.
TEST(PlanOfAnImage, ReadsTheBackupDirectory) {
  ts::TempDir dir;
  std::string layout = dir / "layout.cfg", backup = dir / "backup";
  ts::WriteFile(layout, kLayout);
  ASSERT_EQ(ts::Run("mkdir -p " + backup).status, 0);
  uint64_t start = 0;
  ASSERT_TRUE(MakeTable(Maker::kSgdisk, 512, 256, dir / "disk.img", &start));
  ASSERT_TRUE(PutExt4AtUserdata(dir, dir / "disk.img", start, 512));
  std::string plan = std::string(REPARTITIONER_BIN) + " -p json -b " + backup + " -c " + layout + " -d " +
                     dir / "disk.img" + " 2>/dev/null";
  ts::CommandResult r = ts::Run(plan);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("\"resuming\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"enough\": true"), std::string::npos) << r.out;
  EXPECT_EQ(ts::Run("ls -A " + backup).out, "") << "the plan wrote into the backup directory";

  ts::WriteFile(backup + "/.repart_flag_file", "repart_flag=1\n");
  r = ts::Run(plan);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("\"resuming\": true"), std::string::npos) << r.out;
  EXPECT_EQ(ts::ReadFile(backup + "/.repart_flag_file"), "repart_flag=1\n");
}

}  // namespace
