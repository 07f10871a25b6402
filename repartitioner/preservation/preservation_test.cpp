// Backup, restore and format decisions on disk image files: the run record
// is built in memory (a loaded table and a configuration), its descriptor is
// an image file, and the backup directory a temporary directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backup.h"
#include "change_detection.h"
#include "crc32.h"
#include "format_decision.h"
#include "image_files.h"
#include "log_capture.h"
#include "planning_fixture.h"
#include "restore.h"
#include "testsupport.h"
#include "volumes.h"
#include "write_back_record.h"

namespace {

namespace ts = testsupport;
using log_capture::CaptureLog;
using planning_test::Entry;
using planning_test::Item;
using planning_test::Record;

constexpr uint32_t kBlock = 512;
constexpr uint64_t kDiskBlocks = 40000;

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

void WriteRange(int fd, uint64_t offset, const std::string& bytes) {
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
}

// A disk image whose descriptor the record holds, and a backup directory.
class ImageDisk : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_ / "disk.img";
    int fd = open(disk_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kDiskBlocks * kBlock)), 0);
    fd_ = fd;
    backup_ = dir_ / "backup";
    ASSERT_EQ(mkdir(backup_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  // A record over the disk with the backup directory in a 256-byte buffer
  // (without its trailing '/', as the command line gives it).
  void Attach(Record& r) {
    r.gpt.fd = fd_;
    r.gpt.blockSize = kBlock;
    dir_buffer_.assign(kImagePathSize, '\0');
    memcpy(dir_buffer_.data(), backup_.data(), backup_.size());
    r.gpt.backup_dir = dir_buffer_.data();
  }
  std::string Image(const std::string& name) const { return backup_ + "/.bak." + name + ".img"; }
  bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

  ts::TempDir dir_;
  std::string disk_, backup_;
  std::vector<char> dir_buffer_;
  int fd_ = -1;
};

TEST(ImagePaths, FitOrAreRefusedWhole) {
  char dir[kImagePathSize] = "/sdcard/backup";
  ASSERT_TRUE(EnsureTrailingSlash(dir));
  EXPECT_STREQ(dir, "/sdcard/backup/");
  ASSERT_TRUE(EnsureTrailingSlash(dir));  // never doubled
  EXPECT_STREQ(dir, "/sdcard/backup/");

  char path[kImagePathSize];
  ASSERT_TRUE(ImagePath(dir, "boot", path));
  EXPECT_STREQ(path, "/sdcard/backup/.bak.boot.img");
  ASSERT_TRUE(TempImagePath(dir, path));
  EXPECT_STREQ(path, "/sdcard/backup/.bak.tmp.img");

  // The longest name a partition entry holds, in the longest directory
  // that leaves room for it: exactly 255 characters.
  const std::string name36(36, 'n');
  std::string longest = "/" + std::string(255 - 9 - 36 - 2, 'd') + "/";
  char big[kImagePathSize] = {};
  memcpy(big, longest.data(), longest.size());
  ASSERT_TRUE(ImagePath(big, name36.c_str(), path));
  EXPECT_EQ(strlen(path), 255u);
  // One more character and the path is refused, never cut.
  std::string too_long = "/" + std::string(255 - 9 - 36 - 1, 'd') + "/";
  memcpy(big, too_long.data(), too_long.size());
  EXPECT_FALSE(ImagePath(big, name36.c_str(), path));
  EXPECT_STREQ(path, "");

  char empty[kImagePathSize] = "";
  EXPECT_FALSE(EnsureTrailingSlash(empty));
  char full[kImagePathSize];
  memset(full, 'x', 255);
  full[255] = '\0';
  EXPECT_FALSE(EnsureTrailingSlash(full));  // no room for the '/'
}

TEST_F(ImageDisk, BackupCopiesExactlyThePartitionInChunks) {
  struct Case {
    uint64_t blocks;
    int64_t bytes;
  };
  // Whole 4096-byte pages, a last short one, and nothing (every size
  // against the copy chunk, on both sector sizes: copy_loop_test).
  const Case cases[] = {{10000, 5120000}, {1001, 512512}, {7, 3584}, {1, 0}};
  for (const Case& c : cases) {
    Record r({{"boot", 100, 100 + c.blocks - 1}, {"userdata", 20000, 39000}}, {{"boot", c.blocks, 1}, {"userdata", 0, 0}},
             kBlock, 39000);
    Attach(r);
    std::string content = RandomBytes(c.blocks * kBlock, static_cast<unsigned>(c.blocks));
    WriteRange(fd_, 100 * kBlock, content);
    r.gpt.partitions[0].attribute = 0x1000;
    std::string log = CaptureLog([&] { EXPECT_EQ(BackupPartition(&r.gpt, 0, c.bytes), BACKUP_PARTITION_OK); });
    EXPECT_TRUE(Has(log, "BackupPartition:: final filepath = " + backup_ + "/.bak.boot.img    partsize = " +
                             std::to_string(c.bytes) + " Bytes\n"))
        << log;
    EXPECT_EQ(ts::ReadFile(Image("boot")), content.substr(0, static_cast<size_t>(c.bytes))) << c.blocks;
    EXPECT_FALSE(Exists(backup_ + "/.bak.tmp.img"));  // renamed, not copied
    EXPECT_EQ(r.gpt.partitions[0].attribute, 0x1000 | kBackupMark);
    EXPECT_TRUE(Has(log, "BackupPartition :: partition->attribute " + std::to_string(0x1000 | kBackupMark) + "\n"));
    unlink(Image("boot").c_str());
  }
}

TEST_F(ImageDisk, BackupThatCannotReadLeavesNoImage) {
  // The partition reaches past the end of the disk.
  Record r({{"boot", kDiskBlocks - 4, kDiskBlocks + 100}, {"userdata", 1, 2}}, {{"boot", 1, 1}, {"userdata", 0, 0}},
           kBlock, 39000);
  Attach(r);
  std::string log = CaptureLog([&] { EXPECT_EQ(BackupPartition(&r.gpt, 0, 105 * kBlock), BACKUP_PARTITION_FAILED); });
  EXPECT_TRUE(Has(log, "Backuppartition:: can't read form /dev/block/mmcblk0\n")) << log;
  EXPECT_FALSE(Exists(Image("boot")));  // only the temporary file, which nothing adopts
  EXPECT_EQ(r.gpt.partitions[0].attribute & kBackupMark, 0u);
}

TEST_F(ImageDisk, RestoreWritesTheImageAtTheNewPlaceAndKeepsIt) {
  Record r({{"boot", 300, 399}, {"userdata", 400, 39000}}, {{"boot", 100, 1}, {"userdata", 0, 0}}, kBlock, 39000);
  Attach(r);
  r.gpt.configItems[0].restore_flag = 1;
  r.gpt.partitions[0].attribute = 7 | kBackupMark;
  std::string before = ts::ReadFile(disk_);
  const std::string content = RandomBytes(5000, 1);
  ts::WriteFile(Image("boot"), content);

  std::string log = CaptureLog([&] { EXPECT_EQ(RecoveryPartition(&r.gpt), 1); });
  EXPECT_TRUE(Has(log, "RecoveryAPartition:: partsize 51200 Bytes\n")) << log;
  EXPECT_TRUE(Has(log, "RecoveryAPartition:: filepath  " + backup_ + "/.bak.boot.img  filesize is 5000 Bytes in sdcard!\n"));
  EXPECT_TRUE(Has(log, "RecoveryAPartition:: seek to 300 blocks\n"));
  EXPECT_TRUE(Has(log, "RecoveryAPartition:: recovery write success filesize = 5000 \n"));
  EXPECT_TRUE(Has(log, "RecoveryAPartition :: partition[.bak.boot.img]->artributes " + std::to_string(7 | kBackupMark) +
                           "\nRecoveryAPartition :: partition[.bak.boot.img]->artributes 7\n"))
      << log;
  // Exactly the image's bytes changed on the disk, at the entry's first block.
  std::string after = ts::ReadFile(disk_);
  EXPECT_EQ(after.substr(300 * kBlock, content.size()), content);
  EXPECT_EQ(after.substr(0, 300 * kBlock), before.substr(0, 300 * kBlock));
  EXPECT_EQ(after.substr(300 * kBlock + content.size()), before.substr(300 * kBlock + content.size()));
  // The image stays until the whole repartition is done.
  EXPECT_TRUE(Exists(Image("boot")));
}

TEST_F(ImageDisk, RestoreRefusesWhatCannotBeWrittenBack) {
  struct Case {
    const char* what;
    int64_t image_bytes;  // -1: no image at all
    const char* line;
  };
  const Case cases[] = {
      {"one byte larger than the partition", 51201, "RecoveryAPartition::filesize > partsize!\n"},
      {"image missing", -1, "RecoveryPartition:: recovery boot partition fail!\n"},
  };
  for (const Case& c : cases) {
    Record r({{"boot", 300, 399}, {"userdata", 400, 39000}}, {{"boot", 100, 1}, {"userdata", 0, 0}}, kBlock, 39000);
    Attach(r);
    r.gpt.configItems[0].restore_flag = 1;
    unlink(Image("boot").c_str());
    if (c.image_bytes >= 0) ts::WriteFile(Image("boot"), RandomBytes(static_cast<size_t>(c.image_bytes), 2));
    std::string before = ts::ReadFile(disk_);
    std::string log = CaptureLog([&] { EXPECT_EQ(RecoveryPartition(&r.gpt), 0) << c.what; });
    EXPECT_TRUE(Has(log, c.line)) << c.what << "\n" << log;
    EXPECT_TRUE(Has(log, "RecoveryPartition:: recovery boot partition fail!\n")) << c.what;
    EXPECT_EQ(ts::ReadFile(disk_), before) << c.what;
  }
}

TEST_F(ImageDisk, CopiesFromAPlaceThatCannotBeReachedWriteNothing) {
  // A first block whose byte offset lies beyond what a file position holds.
  const uint64_t unreachable = (1ULL << 63) / kBlock + 1;
  Record r({{"boot", unreachable, unreachable + 99}, {"userdata", 400, 39000}}, {{"boot", 100, 1}, {"userdata", 0, 0}},
           kBlock, 39000);
  Attach(r);
  std::string log = CaptureLog([&] { EXPECT_EQ(BackupPartition(&r.gpt, 0, 4096), BACKUP_PARTITION_FAILED); });
  EXPECT_TRUE(Has(log, "BackupPartition:: seek to " + std::to_string(unreachable) + " blocks failed!\n")) << log;
  EXPECT_FALSE(Exists(Image("boot")));

  r.gpt.configItems[0].restore_flag = 1;
  ts::WriteFile(Image("boot"), RandomBytes(4096, 5));
  std::string before = ts::ReadFile(disk_);
  log = CaptureLog([&] { EXPECT_EQ(RecoveryPartition(&r.gpt), 0); });
  EXPECT_TRUE(Has(log, "RecoveryAPartition:: seek to " + std::to_string(unreachable) + " blocks failed!\n")) << log;
  EXPECT_EQ(ts::ReadFile(disk_), before);  // not written at the old position
}

TEST_F(ImageDisk, EarlyRestorePartitionsGoFirstInTheirTablesOrder) {
  // misc comes after boot in the configuration, uboot after misc: both are
  // written back before boot, uboot before misc.
  Record r({{"boot", 100, 199}, {"misc", 200, 299}, {"uboot", 300, 399}, {"userdata", 400, 39000}},
           {{"boot", 100, 1}, {"misc", 100, 1}, {"uboot", 100, 1}, {"userdata", 0, 0}}, kBlock, 39000);
  Attach(r);
  for (uint32_t c = 0; c < 3; ++c) {
    r.gpt.configItems[c].restore_flag = 1;
    MarkEarlyRestore(&r.gpt, c);
    ts::WriteFile(Image(r.gpt.configItems[c].partname), RandomBytes(1024, c));
  }
  std::string log = CaptureLog([&] { EXPECT_EQ(RecoveryPartition(&r.gpt), 1); });
  size_t uboot = log.find(".bak.uboot.img  filesize");
  size_t misc = log.find(".bak.misc.img  filesize");
  size_t boot = log.find(".bak.boot.img  filesize");
  ASSERT_NE(boot, std::string::npos) << log;
  EXPECT_LT(uboot, misc);
  EXPECT_LT(misc, boot);
  EXPECT_EQ(log.find(".bak.misc.img  filesize", misc + 1), std::string::npos);  // not twice
}

TEST_F(ImageDisk, ExistingImagesAreDeletedOnAFreshRunAndAdoptedOnAResumedOne) {
  for (int32_t resumed : {0, 1}) {
    Record r({{"uboot", 100, 199}, {"boot", 200, 299}, {"cache", 300, 399}, {"userdata", 400, 39000}},
             {{"uboot", 100, 1}, {"boot", 100, 1}, {"cache", 100, 0}, {"userdata", 0, 1}}, kBlock, 39000);
    Attach(r);
    r.gpt.repart_flag = resumed;
    for (const char* name : {"uboot", "cache", "stranger"}) ts::WriteFile(Image(name), "image");
    // uboot's image in two pieces; pieces of boot's that never got its name.
    ts::WriteFile(Image("uboot") + ".1", "im");
    for (const char* piece : {".1", ".3"}) ts::WriteFile(Image("boot") + piece, "image");
    ts::WriteFile(Image("stranger") + ".1", "image");
    ts::WriteFile(backup_ + "/.bak.tmp.img", "cut short");
    ts::WriteFile(backup_ + "/.bak.tmp.piece.img", "cut short");
    // The plan reads what the run would adopt: it removes nothing.
    std::string log = CaptureLog([&] { EXPECT_EQ(CheckExistBackup(&r.gpt), BACKUP_DONE); });
    EXPECT_TRUE(Exists(Image("boot") + ".1")) << log;
    EXPECT_EQ(LeftoverImageBytes(&r.gpt, false), 2 * strlen("image") + 2 * strlen("cut short"));
    // The run removes what runs cut short left first: never adopted, and
    // they would take up room.
    log += CaptureLog([&] { EXPECT_TRUE(RemoveUnfinishedImages(&r.gpt)); });
    EXPECT_FALSE(Exists(Image("boot") + ".1")) << log;
    EXPECT_FALSE(Exists(Image("boot") + ".3")) << log;
    EXPECT_FALSE(Exists(backup_ + "/.bak.tmp.img"));
    EXPECT_FALSE(Exists(backup_ + "/.bak.tmp.piece.img"));
    EXPECT_EQ(LeftoverImageBytes(&r.gpt, false), 0u);
    EXPECT_TRUE(Exists(Image("stranger") + ".1"));
    EXPECT_STREQ(r.gpt.backup_dir, (backup_ + "/").c_str());
    EXPECT_TRUE(Has(log, "CheckExistBackup :: buf :.bak.cache.img\n")) << log;
    EXPECT_TRUE(Has(log, "BackupPartition:: final filepath =" + backup_ + "/.bak.cache.img\n")) << log;
    EXPECT_TRUE(Exists(Image("stranger")));  // not a configured partition: never touched
    if (!resumed) {
      EXPECT_TRUE(Has(log, "CheckExistBackup:: repart_flag false, file exist, need to delete file " + backup_ +
                               "/.bak.cache.img\n"));
      EXPECT_TRUE(Has(log, "delete " + backup_ + "/.bak.uboot.img success!\n"));
      EXPECT_FALSE(Exists(Image("uboot")));
      EXPECT_FALSE(Exists(Image("uboot") + ".1"));  // with all its pieces
      EXPECT_FALSE(Exists(Image("cache")));
      EXPECT_EQ(r.item(0).backup_flag, 1);
    } else {
      EXPECT_TRUE(Exists(Image("uboot")));
      EXPECT_TRUE(Exists(Image("uboot") + ".1"));
      // Adopted: not saved again, written back; uboot through the early table.
      EXPECT_EQ(r.item(0).backup_flag, 0);
      EXPECT_EQ(r.item(0).restore_flag, 0);
      EXPECT_EQ(r.early("uboot").restore_flag, 1);
      EXPECT_EQ(r.early("uboot").config_index, 0);
      EXPECT_EQ(r.item(2).restore_flag, 1);
      EXPECT_EQ(r.item(2).backup_flag, 0);
      EXPECT_EQ(r.item(1).backup_flag, 1);  // boot has no image: still to be saved
    }
    for (const char* name : {"uboot", "cache", "stranger"}) {
      unlink(Image(name).c_str());
      unlink((Image(name) + ".1").c_str());
    }
  }
}

TEST_F(ImageDisk, ImagePathThatDoesNotFitStopsTheBackupBeforeAnyWrite) {
  std::string name36(36, 'p');
  Record r({{name36, 100, 199}, {"userdata", 400, 39000}}, {{name36, 100, 1}, {"userdata", 0, 0}}, kBlock, 39000);
  Attach(r);
  // A directory so long that the 36-character name no longer fits.
  std::string deep = backup_ + "/" + std::string(250 - backup_.size() - 36, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  memset(dir_buffer_.data(), 0, dir_buffer_.size());
  memcpy(dir_buffer_.data(), deep.data(), deep.size());
  std::string log = CaptureLog([&] { EXPECT_EQ(BackupPartData2File(&r.gpt, 0), BACKUP_FAILED); });
  EXPECT_TRUE(Has(log, "CheckExistBackup:: image path of " + name36)) << log;
  EXPECT_EQ(ts::Run("ls -A " + deep).out, "");
}

TEST_F(ImageDisk, BackupPhaseSavesInDiskOrderAndSkipsWhatNeedNotMove) {
  // change_pos 1: uboot stays, boot and prodnv move; cache is not kept.
  Record r({{"uboot", 100, 199}, {"boot", 200, 299}, {"prodnv", 300, 349}, {"cache", 350, 399}},
           {{"uboot", 100, 1}, {"boot", 120, 1}, {"prodnv", 50, 1}, {"cache", 50, 0}}, kBlock, 39000);
  Attach(r);
  const std::string boot = RandomBytes(100 * kBlock, 3);
  const std::string prodnv = RandomBytes(50 * kBlock, 4);
  WriteRange(fd_, 200 * kBlock, boot);
  WriteRange(fd_, 300 * kBlock, prodnv);
  std::string log = CaptureLog([&] { EXPECT_EQ(BackupPartData2File(&r.gpt, 1), BACKUP_DONE); });
  EXPECT_EQ(ts::ReadFile(Image("boot")), boot);
  EXPECT_EQ(ts::ReadFile(Image("prodnv")), prodnv);
  EXPECT_FALSE(Exists(Image("uboot")));
  EXPECT_FALSE(Exists(Image("cache")));
  EXPECT_TRUE(Has(log, "backupPartdata2FIle:: partition uboot need not backup!\n")) << log;
  EXPECT_TRUE(Has(log, "backupPartdata2FIle:: partition cache need not backup!\n")) << log;
  EXPECT_TRUE(Has(log, "BackupPartData2File::             boot backup size is            51200 Bytes!\n")) << log;
  EXPECT_LT(log.find("backup boot part."), log.find("backup prodnv part."));
  EXPECT_TRUE(Has(log, "CheckFreeSpaceEnough: avail_size = ")) << log;
  EXPECT_TRUE(Has(log, ", total_used_size = 76800\n")) << log;
  EXPECT_EQ(r.item(1).restore_flag, 1);
  EXPECT_EQ(r.item(2).restore_flag, 1);
}

// A resumed run that stopped before the table write: the partitions are
// still where their images came from. An image that holds what its
// partition holds is adopted; one that does not (a boot changed the
// partition since) is deleted and the partition saved anew.
TEST_F(ImageDisk, AResumedRunBeforeTheTableWriteAdoptsOnlyImagesThatHoldThePartition) {
  Record r({{"uboot", 100, 199}, {"boot", 200, 299}, {"system", 300, 399}, {"userdata", 400, 39000}},
           {{"uboot", 100, 1}, {"boot", 100, 1}, {"system", 100, 1}, {"userdata", 0, 0}}, kBlock, 39000);
  Attach(r);
  r.gpt.repart_flag = 1;
  r.gpt.block_based = 1;  // system as a raw image, which can be compared
  const std::string uboot = RandomBytes(100 * kBlock, 5), boot = RandomBytes(100 * kBlock, 6),
                    system = RandomBytes(100 * kBlock, 7);
  WriteRange(fd_, 100 * kBlock, uboot);
  WriteRange(fd_, 200 * kBlock, boot);
  WriteRange(fd_, 300 * kBlock, system);
  std::string old_boot = boot;
  old_boot[4097] = static_cast<char>(old_boot[4097] ^ 1);  // the partition changed after its image was made
  ts::WriteFile(Image("uboot"), uboot);
  ts::WriteFile(Image("boot"), old_boot);
  ts::WriteFile(Image("system"), system);
  std::string log = CaptureLog([&] { EXPECT_EQ(BackupPartData2File(&r.gpt, 0), BACKUP_DONE); });
  EXPECT_TRUE(Has(log, "CheckExistBackup:: " + Image("uboot") + " still holds what partition uboot holds, adopted\n"))
      << log;
  EXPECT_TRUE(Has(log, "CheckExistBackup:: " + Image("system") + " still holds what partition system holds, adopted\n"))
      << log;
  EXPECT_TRUE(Has(log, "CheckExistBackup:: " + Image("boot") +
                           " no longer holds what partition boot holds, saving it anew\n"))
      << log;
  EXPECT_TRUE(Has(log, "backuppartdata2File:: backup boot part.\n")) << log;
  EXPECT_FALSE(Has(log, "backuppartdata2File:: backup uboot part.\n")) << log;
  EXPECT_EQ(ts::ReadFile(Image("boot")), boot);
  EXPECT_EQ(ts::ReadFile(Image("uboot")), uboot);

  // An image one block short of its partition is not whole: saved anew too.
  ts::WriteFile(Image("uboot"), uboot.substr(0, uboot.size() - kBlock));
  Record again({{"uboot", 100, 199}, {"userdata", 400, 39000}}, {{"uboot", 100, 1}, {"userdata", 0, 0}}, kBlock,
               39000);
  Attach(again);
  again.gpt.repart_flag = 1;
  log = CaptureLog([&] { EXPECT_EQ(BackupPartData2File(&again.gpt, 0), BACKUP_DONE); });
  EXPECT_TRUE(Has(log, "no longer holds what partition uboot holds, saving it anew\n")) << log;
  EXPECT_EQ(ts::ReadFile(Image("uboot")), uboot);
}

TEST_F(ImageDisk, RemovingTheImagesTakesOnlyConfiguredOnes) {
  Record r({{"boot", 100, 199}, {"userdata", 400, 39000}}, {{"boot", 100, 1}, {"userdata", 0, 1}}, kBlock, 39000);
  Attach(r);
  for (const char* name : {"boot", "userdata", "stranger"}) ts::WriteFile(Image(name), "image");
  ts::WriteFile(backup_ + "/.repart_flag_file", "repart_flag=0\n");
  ts::WriteFile(backup_ + "/.repart_restored", "boot 100 5000 00000000\n");
  (void)CaptureLog([&] { RemoveBackupImages(&r.gpt); });
  EXPECT_EQ(ts::Run("ls -A " + backup_).out, ".bak.stranger.img\n.repart_flag_file\n");
}

TEST_F(ImageDisk, CommitMakesTheImageAppearWholeUnderItsName) {
  char dir[kImagePathSize] = {};
  memcpy(dir, backup_.data(), backup_.size());
  ASSERT_TRUE(EnsureTrailingSlash(dir));
  std::string temp = backup_ + "/.bak.tmp.img";
  ts::WriteFile(temp, "archive written by a child program");
  EXPECT_TRUE(CommitImage(dir, -1, temp.c_str(), Image("system").c_str(), false));
  EXPECT_EQ(ts::ReadFile(Image("system")), "archive written by a child program");
  EXPECT_FALSE(Exists(temp));
  // No temporary file: nothing is renamed, the failure is reported.
  std::string log = CaptureLog([&] { EXPECT_FALSE(CommitImage(dir, -1, temp.c_str(), Image("boot").c_str(), false)); });
  EXPECT_TRUE(Has(log, "sync " + temp + " failed!")) << log;
  EXPECT_FALSE(Exists(Image("boot")));
}

// The record's lines: what is written reads back; anything else is no record.
TEST(WriteBackRecordLines, ReadBackOrRefused) {
  WriteBackRecord r{"l_runtimenv1", 45056, 1048576, 0x0a1b2c3d};
  EXPECT_EQ(WriteBackRecordLine(r), "l_runtimenv1 45056 1048576 0a1b2c3d\n");
  WriteBackRecord back;
  ASSERT_TRUE(ParseWriteBackRecordLine("l_runtimenv1 45056 1048576 0a1b2c3d", &back));
  EXPECT_EQ(back.name, r.name);
  EXPECT_EQ(back.first_lba, r.first_lba);
  EXPECT_EQ(back.bytes, r.bytes);
  EXPECT_EQ(back.crc, r.crc);
  ASSERT_TRUE(ParseWriteBackRecordLine("misc 18446744073709551615 0 ffffffff", &back));
  EXPECT_EQ(back.first_lba, UINT64_MAX);
  for (const char* bad : {"", "misc", "misc 1 2", "misc 1 2 0a1b2c3d extra", "misc  1 2 0a1b2c3d",
                          "misc 18446744073709551616 2 0a1b2c3d", "misc -1 2 0a1b2c3d", "misc 1 2 0A1B2C3D",
                          "misc 1 2 a1b2c3d", "misc 1 2 0a1b2c3d\r", "mi/sc 1 2 0a1b2c3d", " 1 2 0a1b2c3d"}) {
    EXPECT_FALSE(ParseWriteBackRecordLine(bad, &back)) << "[" << bad << "]";
  }
}

TEST_F(ImageDisk, WriteBackRecordIsReplacedWholeAndRemoved) {
  std::string dir = backup_ + "/";
  const std::string record = backup_ + "/.repart_restored";
  std::vector<WriteBackRecord> read;
  EXPECT_TRUE(ReadWriteBackRecords(dir.c_str(), &read));
  EXPECT_TRUE(read.empty());
  (void)CaptureLog([&] {
    ASSERT_TRUE(AddWriteBackRecord(dir.c_str(), {"boot", 300, 5000, 1}));
    ASSERT_TRUE(AddWriteBackRecord(dir.c_str(), {"misc", 500, 512, 2}));
    ASSERT_TRUE(AddWriteBackRecord(dir.c_str(), {"boot", 300, 5000, 3}));  // replaces the first
  });
  EXPECT_EQ(ts::ReadFile(record), "misc 500 512 00000002\nboot 300 5000 00000003\n");
  EXPECT_FALSE(Exists(record + ".tmp"));
  // A line that is not a record is left out; the others stay usable.
  ts::WriteFile(record, "misc 500 512 00000002\ngarbage\nboot 300 5000 00000003\n");
  std::string log = CaptureLog([&] { EXPECT_TRUE(ReadWriteBackRecords(dir.c_str(), &read)); });
  ASSERT_EQ(read.size(), 2u) << log;
  EXPECT_TRUE(Has(log, "ReadWriteBackRecords:: not a record, left out: [garbage]\n")) << log;
  // A record that is there but cannot be read is never taken for none, nor
  // replaced by one that lacks its lines.
  const std::string saved = ts::ReadFile(record);
  ASSERT_EQ(unlink(record.c_str()), 0);
  ASSERT_EQ(mkdir(record.c_str(), 0755), 0);
  log = CaptureLog([&] {
    EXPECT_FALSE(ReadWriteBackRecords(dir.c_str(), &read));
    EXPECT_FALSE(AddWriteBackRecord(dir.c_str(), {"misc", 500, 512, 9}));
  });
  EXPECT_TRUE(Has(log, "ReadWriteBackRecords:: " + record + " cannot be read!\n")) << log;
  ASSERT_EQ(rmdir(record.c_str()), 0);
  ts::WriteFile(record, saved);
  (void)CaptureLog([&] { EXPECT_TRUE(RemoveWriteBackRecords(dir.c_str())); });
  EXPECT_FALSE(Exists(record));
  EXPECT_TRUE(RemoveWriteBackRecords(dir.c_str()));  // none left is no failure
}

// A resumed run after the table write: a partition whose write-back is
// recorded at its place is not written again, whether it still holds what
// the write-back left or was changed since (a boot); one recorded at another
// place, or not at all, is written from its image and recorded.
TEST_F(ImageDisk, RecordedWriteBacksAreNotWrittenAgain) {
  Record r({{"boot", 300, 399}, {"misc", 400, 409}, {"recovery", 500, 599}, {"userdata", 1000, 39000}},
           {{"boot", 100, 1}, {"misc", 10, 1}, {"recovery", 100, 1}, {"userdata", 0, 0}}, kBlock, 39000);
  Attach(r);
  for (int i = 0; i < 3; ++i) r.gpt.configItems[i].restore_flag = 1;
  const std::string boot = RandomBytes(5000, 2), misc = RandomBytes(4096, 3), recovery = RandomBytes(8192, 4);
  ts::WriteFile(Image("boot"), RandomBytes(5000, 5));  // differs from what boot holds
  ts::WriteFile(Image("misc"), misc);
  ts::WriteFile(Image("recovery"), recovery);
  int fd = open(disk_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  WriteRange(fd, 300 * kBlock, boot);
  WriteRange(fd, 400 * kBlock, std::string(4096, 'x'));  // misc changed since its write-back
  close(fd);
  const std::string dir = backup_ + "/";
  (void)CaptureLog([&] {
    ASSERT_TRUE(AddWriteBackRecord(dir.c_str(), {"boot", 300, 5000, ComputeCRC32(boot.data(), 5000)}));
    ASSERT_TRUE(AddWriteBackRecord(dir.c_str(), {"misc", 400, 4096, ComputeCRC32(misc.data(), 4096)}));
    ASSERT_TRUE(AddWriteBackRecord(dir.c_str(), {"recovery", 100, 8192, 1}));  // of another table
  });

  std::string log = CaptureLog([&] { EXPECT_EQ(RecoveryPartition(&r.gpt), 1); });
  EXPECT_TRUE(Has(log, "RecoveryAPartition:: boot still holds what its write-back left, not written again\n")) << log;
  EXPECT_TRUE(Has(log, "RecoveryAPartition:: misc changed since its write-back, kept as it is\n")) << log;
  EXPECT_EQ(Count(log, "recovery write success"), 1u) << log;
  std::string after = ts::ReadFile(disk_);
  EXPECT_EQ(after.substr(300 * kBlock, 5000), boot);
  EXPECT_EQ(after.substr(400 * kBlock, 4096), std::string(4096, 'x'));
  EXPECT_EQ(after.substr(500 * kBlock, 8192), recovery);
  std::vector<WriteBackRecord> records;
  ASSERT_TRUE(ReadWriteBackRecords(dir.c_str(), &records));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].name, "recovery");
  EXPECT_EQ(records[2].first_lba, 500u);
  EXPECT_EQ(records[2].crc, ComputeCRC32(recovery.data(), 8192));
  uint32_t crc = 0;
  fd = open(disk_.c_str(), O_RDONLY);
  ASSERT_TRUE(ChecksumDiskBytes(fd, 500, kBlock, 8192, &crc));
  close(fd);
  EXPECT_EQ(crc, records[2].crc);
}

// The format decision, with /cache and /data on small image files that a
// format turns into ext4 (mke2fs works on regular files).
class FormatDecision : public ImageDisk {
 protected:
  void SetUp() override {
    ImageDisk::SetUp();
    cache_ = dir_ / "cache.img";
    data_ = dir_ / "data.img";
    for (const std::string& f : {cache_, data_}) Mark(f);
    std::string fstab = dir_ / "recovery.fstab";
    ts::WriteFile(fstab, cache_ + " /cache ext4 noatime wait\n" + data_ + " /data ext4 noatime wait\n");
    (void)CaptureLog([&] { load_volume_table(fstab.c_str()); });
  }
  // A 16 MiB volume whose first block is a marker that any format replaces.
  static void Mark(const std::string& image) {
    ts::WriteFile(image, std::string(4096, 'x'));
    ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
  }
  bool Formatted(const std::string& image) {
    bool formatted = ts::ReadFile(image).substr(0, 4096) != std::string(4096, 'x');
    Mark(image);
    return formatted;
  }
  std::string cache_, data_;
};

TEST_F(FormatDecision, FormatsWhatLiesAfterTheChangeOrIsNotWrittenBack) {
  struct Case {
    int32_t repart_flag;
    int32_t change_pos;
    uint32_t cache_index;  // 1 or 3
    int32_t restore;
    bool formatted;
  };
  const Case cases[] = {
      {0, -1, 3, 0, false}, {0, 2, 1, 0, false}, {0, 2, 3, 0, true}, {0, 1, 1, 0, true},
      {1, -1, 1, 0, true},  {1, 3, 1, 0, true},  {0, 1, 3, 1, false}, {1, -1, 3, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries = {{"boot", 100, 199}, {"x", 200, 299}, {"y", 300, 399}, {"z", 400, 499},
                                  {"userdata", 500, 39000}};
    entries[c.cache_index].name = "cache";
    std::vector<Item> items;
    for (const Entry& e : entries) items.push_back({e.name, 100, 0});
    Record r(entries, items, kBlock, 39000);
    r.gpt.repart_flag = c.repart_flag;
    r.gpt.configItems[c.cache_index].restore_flag = c.restore;
    std::string log = CaptureLog([&] { EXPECT_EQ(IfNeedFormatPartition(&r.gpt, c.change_pos, "cache", "/cache"), 1); });
    std::string what = "flag " + std::to_string(c.repart_flag) + " change_pos " + std::to_string(c.change_pos) +
                       " cache at " + std::to_string(c.cache_index) + " restore " + std::to_string(c.restore);
    EXPECT_EQ(Formatted(cache_), c.formatted) << what << "\n" << log;
    EXPECT_EQ(Has(log, "Dont't backup cache partition, need to format cache partition!\n"), c.formatted) << what;
    EXPECT_EQ(Has(log, "IfNeedFormatPartition :: format cache success!\n"), c.formatted) << what;
    EXPECT_FALSE(Formatted(data_));
  }
}

TEST_F(FormatDecision, UserdataMustBeTheLastPartition) {
  // Unused entries behind the partitions (as other tools leave them) do not count.
  Record last({{"boot", 100, 199}, {"userdata", 200, 39000}, {"", 0, 0}, {"", 0, 0}},
              {{"boot", 100, 0}, {"userdata", 0, 1}}, kBlock, 39000);
  last.gpt.configItems[1].restore_flag = 1;
  EXPECT_EQ(CaptureLog([&] { EXPECT_EQ(IfNeedFormatPartition(&last.gpt, -1, "userdata", "/data"), 1); }),
            "IfNeedFormatPartition:: entry!\n");

  Record inner({{"boot", 100, 199}, {"userdata", 200, 299}, {"cache", 300, 39000}},
               {{"boot", 100, 0}, {"userdata", 0, 1}, {"cache", 0, 0}}, kBlock, 39000);
  inner.gpt.configItems[1].restore_flag = 1;
  std::string log = CaptureLog([&] { EXPECT_EQ(IfNeedFormatPartition(&inner.gpt, -1, "userdata", "/data"), 0); });
  EXPECT_TRUE(Has(log, "FormatData failed:: The last partition [1] should be userdata!\n")) << log;
  EXPECT_FALSE(Formatted(data_));

  // A name that is not in the table needs nothing.
  EXPECT_EQ(CaptureLog([&] { EXPECT_EQ(IfNeedFormatPartition(&inner.gpt, 0, "sdcard", "/sdcard"), 1); }),
            "IfNeedFormatPartition:: entry!\n");
}

TEST_F(FormatDecision, AFailedFormatFailsTheDecision) {
  Record r({{"boot", 100, 199}, {"cache", 200, 299}, {"userdata", 300, 39000}},
           {{"boot", 100, 0}, {"cache", 100, 0}, {"userdata", 0, 0}}, kBlock, 39000);
  unlink(cache_.c_str());  // nothing to format
  std::string log = CaptureLog([&] { EXPECT_EQ(IfNeedFormatPartition(&r.gpt, 0, "cache", "/cache"), 0); });
  EXPECT_TRUE(Has(log, "IfNeedFormatPartition :: format cache failed!\n")) << log;
}

}  // namespace
