/*
 * Tests the volume table and the mounting built on it, from parsing /proc/mounts text to real ext4
 * mounts on a loop device. The loaded volumes and the last mount scan are state shared by the
 * whole process, so a test loads its own table before it mounts by path. A load replaces the
 * earlier table, and a scan drops the earlier mount records. Mounting and unmounting look up the
 * volume first and then rescan /proc/mounts, which makes records from an earlier mounts_find
 * stale.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "klog.h"
#include "testsupport.h"
#include "volumes.h"

namespace {

// The table parser's kernel-log lines never reach the machine's kernel log.
class QuietKernelLog : public testing::Environment {
 public:
  // The descriptor is stored as it is handed over, because the redirect uses it until TearDown.
  void SetUp() override { klog_redirect(fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC)); }
  void TearDown() override {
    // The redirect is undone before the close, so that no log line goes to a closed or reused
    // descriptor.
    klog_redirect(-1);
    close(fd_);
  }

 private:
  int fd_ = -1;
};
// Registered during static initialization, so it is in place before the tests run. googletest owns
// the object and deletes it.
const testing::Environment* const kQuietKernelLog = testing::AddGlobalTestEnvironment(new QuietKernelLog);

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Loads `content` as the volume table, its printed table captured and dropped.
void LoadTable(const TempDir& dir, const std::string& content) {
  // Replaces the table that an earlier test loaded; entries found in that one are no longer valid.
  std::string path = dir / "recovery.fstab";
  WriteFile(path, content);
  testing::internal::CaptureStdout();
  load_volume_table(path.c_str());
  (void)testing::internal::GetCapturedStdout();
  // /tmp is added after the file has been read, and a failure in either step leaves no table, so
  // finding it proves the whole load. The assertion returns from this helper only: the calling
  // test goes on.
  ASSERT_NE(find_volume("/tmp"), nullptr) << "the table did not load";
}

// How many times /proc/mounts lists `mount_point`.
int MountCount(const std::string& mount_point) {
  // This also refreshes the shared mount table. Callers rely on it: mount_volume scans before it
  // mounts, so its own scan does not list the new mount.
  EXPECT_EQ(mounts_scan(), 0);
  int n = 0;
  // Counts in the text itself, because mounts_find stops at the first match and would not show a
  // volume mounted twice.
  for (const MountLine& m : mounts_parse(ReadFile("/proc/mounts")))
    if (m.mount_point == mount_point) ++n;
  return n;
}

// --- /proc/mounts text ---

TEST(MountsParse, ColumnsEscapesAndShortLines) {
  std::vector<MountLine> lines = mounts_parse(
      "/dev/root / ext4 rw,relatime 0 0\n"
      "\n"
      "tmpfs /mnt/with\\040space\\011tab tmpfs rw,nosuid 0 0\n"
      "proc /proc proc\n"                    // three columns: no entry
      "  /dev/loop0\t/data   ext4 ro\n"      // four columns are enough
      "a /b\\\\c x y\n"                       // a literal backslash stays
      "a /odd\\04 x y\n"                      // an incomplete escape stays
      "a /nul\\000 x y\n"                     // a NUL escape stays as written
      "/dev/last /last ext4 rw 0 0");         // no final newline
  // Nine lines give seven entries: the empty one and the one with three columns are dropped.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].device, "/dev/root");
  EXPECT_EQ(lines[0].mount_point, "/");
  EXPECT_EQ(lines[0].fs_type, "ext4");
  EXPECT_EQ(lines[0].options, "rw,relatime");
  // The escapes are octal: \040 is 4 * 8 = 32, a space, and \011 is 8 + 1 = 9, a tab.
  EXPECT_EQ(lines[1].mount_point, "/mnt/with space\ttab");
  EXPECT_EQ(lines[2].device, "/dev/loop0");
  // Leading blanks and runs of spaces or tabs count as one separator.
  EXPECT_EQ(lines[2].mount_point, "/data");
  EXPECT_EQ(lines[2].options, "ro");
  // The text holds two backslashes here. Neither is followed by three octal digits, so both are
  // kept.
  EXPECT_EQ(lines[3].mount_point, "/b\\\\c");
  EXPECT_EQ(lines[4].mount_point, "/odd\\04");
  EXPECT_EQ(lines[5].mount_point, "/nul\\000");
  EXPECT_EQ(lines[6].mount_point, "/last");
  EXPECT_TRUE(mounts_parse("").empty());
}

TEST(MountsScan, MoreThan32MountsAreAllKept) {
  TempDir dir;
  std::string text;
  // More entries than the table has room for at the start. It doubles when full, so from 32
  // records it would grow to 64 and then 128.
  for (int i = 0; i < 100; ++i) text += "dev" + std::to_string(i) + " /m" + std::to_string(i) + " ext4 rw 0 0\n";
  WriteFile(dir / "mounts", text);
  ASSERT_EQ(mounts_scan_file((dir / "mounts").c_str()), 0);
  // Points into the table itself. The next scan clears the record and may move the table, so it
  // must not be used after that.
  MountRecord* last = mounts_find("/m99");
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->device, "dev99");
  EXPECT_STREQ(last->fs_type, "ext4");
  EXPECT_STREQ(last->options, "rw");
  // /m90 to /m99 are listed too, and must not be taken for /m9.
  EXPECT_EQ(mounts_find("/m9")->device, std::string("dev9"));
  EXPECT_EQ(mounts_find("/m"), nullptr);  // exact match only

  // A later, shorter scan forgets the earlier records.
  WriteFile(dir / "mounts", "dev0 /m0 ext4 rw 0 0\n");
  ASSERT_EQ(mounts_scan_file((dir / "mounts").c_str()), 0);
  EXPECT_NE(mounts_find("/m0"), nullptr);
  EXPECT_EQ(mounts_find("/m99"), nullptr);

  // The old records are dropped before the file is opened, so a failed scan leaves an empty table
  // and not an outdated one.
  EXPECT_EQ(mounts_scan_file((dir / "missing").c_str()), -1);
  EXPECT_EQ(mounts_find("/m0"), nullptr);
}

// --- the device probe ---

TEST(VolumeMountDevice, ProbesPartitionNumbersThenTheWholeCard) {
  // The probe tries the source as given, then with its last character replaced by 2, 3, 4 and 5.
  // After that it cuts two characters without checking the result: mmcblk1p1 becomes mmcblk1.
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string source;
    std::string expected;
  };
  const Case cases[] = {
      {"source exists", {"mmcblk1p1", "mmcblk1p3"}, "mmcblk1p1", "mmcblk1p1"},
      {"only p3", {"mmcblk1p3"}, "mmcblk1p1", "mmcblk1p3"},
      {"p2 before p3", {"mmcblk1p2", "mmcblk1p3"}, "mmcblk1p1", "mmcblk1p2"},
      {"only p5", {"mmcblk1p5"}, "mmcblk1p1", "mmcblk1p5"},
      {"p6 is not probed", {"mmcblk1p6"}, "mmcblk1p1", "mmcblk1"},
      {"none: the whole card, unprobed", {}, "mmcblk1p1", "mmcblk1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that nodes of the case before are not found.
    TempDir dir;
    // Empty regular files are enough, as the probe only asks whether a path exists.
    for (const std::string& f : c.existing) WriteFile(dir / f, "");
    EXPECT_EQ(volume_mount_device((dir / c.source).c_str()), dir / c.expected);
  }
  // Sources too short to cut leave an empty path, never a write before the text.
  EXPECT_EQ(volume_mount_device(""), "");
  // The replaced names, /nonexistent-2 to /nonexistent-5, are missing as well, so the last two
  // characters are cut.
  EXPECT_EQ(volume_mount_device("/nonexistent-x"), "/nonexistent");
  // Replacing the only character gives the relative names 2 to 5, so this relies on the working
  // directory having no such files.
  EXPECT_EQ(volume_mount_device("q"), "");
}

// --- the volume table ---

TEST(VolumeTable, PrintsTheTableWithTheAddedTmpEntryLast) {
  TempDir dir;
  std::string path = dir / "recovery.fstab";
  WriteFile(path,
            "/dev/block/by-name/system /system ext4 ro wait\n"
            "# comment\n"
            "/dev/block/by-name/userdata /data ext4 rw wait,encryptable=footer,length=-16384\n");
  testing::internal::CaptureStdout();
  load_volume_table(path.c_str());
  // The comment line takes no number. The length comes from the length= option and is 0 without
  // one.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "recovery filesystem table\n"
            "=========================\n"
            "  0 /system ext4 /dev/block/by-name/system 0\n"
            "  1 /data ext4 /dev/block/by-name/userdata -16384\n"
            "  2 /tmp ramdisk ramdisk 0\n"
            "\n");
  // A path below a mount point belongs to that volume, but only at a slash: /database is not under
  // /data.
  ASSERT_NE(find_volume("/data/media"), nullptr);
  EXPECT_STREQ(find_volume("/data/media")->mount_point, "/data");
  EXPECT_EQ(find_volume("/database"), nullptr);
}

TEST(VolumeTable, AnUnreadableTableMakesEveryLookupFail) {
  TempDir dir;
  // A good table is loaded first, so the lookups below fail because it was dropped and not because
  // none was ever there.
  LoadTable(dir, "/dev/c /cache ext4 rw wait\n");
  std::string missing = dir / "missing.fstab";
  testing::internal::CaptureStdout();
  load_volume_table(missing.c_str());
  EXPECT_EQ(find_volume("/cache"), nullptr);
  EXPECT_EQ(find_volume("/tmp"), nullptr);
  EXPECT_EQ(mount_volume("/cache"), -1);
  // A ramdisk gives -1 as well. Only the message tells that /tmp is now unknown, since the failed
  // load did not add it.
  EXPECT_EQ(unmount_volume("/tmp"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "failed to read " + missing + "\n"
            "unknown volume for path [/cache]\n"
            "unknown volume for path [/tmp]\n");
}

TEST(VolumeTable, RamdiskNeedsNoMountingAndCannotBeUnmounted) {
  TempDir dir;
  LoadTable(dir, "/dev/c /cache ext4 rw wait\n");
  // A scan of a crafted list that only a rescan would forget.
  WriteFile(dir / "mounts", "x /only-in-the-crafted-list ext4 rw 0 0\n");
  ASSERT_EQ(mounts_scan_file((dir / "mounts").c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mount_volume("/tmp"), 0);
  // Resolves to the /tmp entry, whose ramdisk type ends the call before any scan.
  EXPECT_EQ(mount_volume("/tmp/update/package.zip"), 0);
  EXPECT_EQ(unmount_volume("/tmp"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A scan of /proc/mounts would have dropped this record, so finding it shows that neither call
  // made one.
  EXPECT_NE(mounts_find("/only-in-the-crafted-list"), nullptr) << "/proc/mounts was read";
}

TEST(VolumeTable, UnknownPathsAndUnmountableTypesFail) {
  TempDir dir;
  std::string f2fs_mp = dir / "f2fs", yaffs_mp = dir / "yaffs";
  LoadTable(dir, "/dev/block/by-name/userdata " + f2fs_mp + " f2fs rw wait\n"
                 "nosuchpart " + yaffs_mp + " yaffs2 rw wait\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(mount_volume("/nowhere/x"), -1);
  EXPECT_EQ(unmount_volume("/nowhere"), -1);
  // Not one of the types that can be mounted, so the call ends before the wait and the device
  // probe.
  EXPECT_EQ(mount_volume(f2fs_mp.c_str()), -1);
  // For yaffs2 the source is a flash partition name, looked up in the scanned partition list and
  // not as a path.
  EXPECT_EQ(mount_volume(yaffs_mp.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "unknown volume for path [/nowhere/x]\n"
            "unknown volume for path [/nowhere]\n"
            "unknown fs_type \"f2fs\" for " + f2fs_mp + "\n"
            "failed to find \"nosuchpart\" partition to mount at \"" + yaffs_mp + "\"\n");
  // The mount point is made before the type is looked at.
  struct stat st {};
  ASSERT_EQ(stat(f2fs_mp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// --- real mounts in a private namespace ---

class VolumeMounts : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT_FACILITIES();
    std::string ns = testsupport::EnterPrivateNamespace();
    // An empty string means success; otherwise the text is the reason and is printed.
    ASSERT_EQ(ns, "") << ns;
    image_ = dir_ / "fs.img";
    ASSERT_EQ(testsupport::Run("truncate -s 32M '" + image_ + "' && mke2fs -q -t ext4 -F '" + image_ + "'").status, 0);
    loop_ = std::make_unique<testsupport::LoopDevice>(image_);
    ASSERT_TRUE(loop_->ok());
  }
  void TearDown() override {
    // Covers mounts that a failed test left behind. For a point that is not mounted the call
    // fails, which does no harm. The loop device is released after them, once nothing uses it.
    for (const std::string& mp : mount_points_) umount2(mp.c_str(), MNT_DETACH);
    loop_.reset();
  }
  // Only notes the path for TearDown. The directory is not made here: mount_volume makes it, and a
  // test that mounts by itself has to do so too.
  std::string MountPoint(const std::string& name) {
    mount_points_.push_back(dir_ / name);
    return mount_points_.back();
  }
  TempDir dir_;
  std::string image_;
  std::unique_ptr<testsupport::LoopDevice> loop_;
  std::vector<std::string> mount_points_;
};

TEST_F(VolumeMounts, Ext4VolumeIsMountedOnceAndUnmounted) {
  std::string mp = MountPoint("data");
  // The options ro and noexec are the opposite of what the mount must show, so using them would be
  // noticed.
  LoadTable(dir_, loop_->device() + " " + mp + " ext4 ro,noexec wait\n");
  testing::internal::CaptureStdout();
  // A path inside the volume, which does not exist yet, is enough to mount it.
  ASSERT_EQ(mount_volume((mp + "/media/0").c_str()), 0);
  ASSERT_EQ(MountCount(mp), 1);
  // Finds the new mount only because MountCount has just rescanned. The calls further down scan
  // again and free the text of this record.
  MountRecord* r = mounts_find(mp.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->fs_type, "ext4");
  // Mounted read-write with nodev, noatime, nodiratime; the table's own
  // options (ro, noexec) are not used.
  std::string options = r->options;
  EXPECT_EQ(options.rfind("rw,", 0), 0u) << options;
  for (const char* o : {"nodev", "noatime", "nodiratime"}) EXPECT_NE(options.find(o), std::string::npos) << o;
  EXPECT_EQ(options.find("noexec"), std::string::npos) << options;

  EXPECT_EQ(mount_volume(mp.c_str()), 0);  // already mounted: not mounted again
  EXPECT_EQ(MountCount(mp), 1);
  EXPECT_EQ(unmount_volume(mp.c_str()), 0);
  EXPECT_EQ(MountCount(mp), 0);
  EXPECT_EQ(unmount_volume(mp.c_str()), 0);  // not mounted: nothing to do
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Mounted read-only and unmounted again, a clean file system is only read:
// not one byte of the device changes, its superblock included (a
// read-write mount writes it at once).
TEST_F(VolumeMounts, ReadOnlyMountWritesNothing) {
  std::string mp = MountPoint("system");
  LoadTable(dir_, loop_->device() + " " + mp + " ext4 defaults defaults\n");
  // The file behind the loop device is compared, so a write that reaches the device shows here.
  std::string before = testsupport::ReadFile(image_);
  ASSERT_EQ(mount_volume_read_only(mp.c_str()), 0);
  // The scan inside the mount call ran before the mount, so the new entry needs another one.
  ASSERT_EQ(mounts_scan(), 0);
  MountRecord* r = mounts_find(mp.c_str());
  ASSERT_NE(r, nullptr);
  // A copy, because the unmount below rescans and frees the record's text.
  std::string options = r->options;
  EXPECT_EQ(options.rfind("ro,", 0), 0u) << options;
  for (const char* o : {"nodev", "noatime", "nodiratime"}) EXPECT_NE(options.find(o), std::string::npos) << o;
  EXPECT_EQ(unmount_volume(mp.c_str()), 0);
  ::sync();
  // Compared with == inside EXPECT_TRUE, so that a failure does not print two images of 32 MiB.
  EXPECT_TRUE(testsupport::ReadFile(image_) == before) << "the device changed";

  // The same file system mounted read-write: its superblock is written.
  ASSERT_EQ(mount_volume(mp.c_str()), 0);
  EXPECT_EQ(unmount_volume(mp.c_str()), 0);
  ::sync();
  // Shows that the comparison can see a change at all; without it the check above would prove
  // little.
  EXPECT_FALSE(testsupport::ReadFile(image_) == before);
}

TEST_F(VolumeMounts, ProbeMountsALaterPartitionNumberOrTheWholeCard) {
  // Links stand in for the card's nodes: p1 is missing, p3 leads to the file system.
  std::string mp = MountPoint("card");
  // The probe follows links, so this name counts as existing and leads to the loop device.
  ASSERT_EQ(symlink(loop_->device().c_str(), (dir_ / "mmcblk1p3").c_str()), 0);
  // A dangling link does not count as an existing node.
  ASSERT_EQ(symlink("/nonexistent-device", (dir_ / "mmcblk1p2").c_str()), 0);
  LoadTable(dir_, dir_ / "mmcblk1p1" + " " + mp + " ext4 defaults voldmanaged=sdcard:auto\n");
  EXPECT_EQ(mount_volume(mp.c_str()), 0);
  EXPECT_EQ(MountCount(mp), 1);
  EXPECT_EQ(unmount_volume(mp.c_str()), 0);

  std::string whole_mp = MountPoint("whole");
  ASSERT_EQ(symlink(loop_->device().c_str(), (dir_ / "cardX").c_str()), 0);
  // cardXp1 and the names ending in 2 to 5 are all missing, so the source is cut to cardX, the
  // link made above.
  LoadTable(dir_, dir_ / "cardXp1" + " " + whole_mp + " ext4 defaults defaults\n");
  EXPECT_EQ(mount_volume(whole_mp.c_str()), 0);
  EXPECT_EQ(MountCount(whole_mp), 1);
  EXPECT_EQ(unmount_volume(whole_mp.c_str()), 0);
}

TEST_F(VolumeMounts, MountFailsAfterEightAttempts) {
  std::string mp = MountPoint("missing");
  // No node matches, so the source is cut to "nodev", which is missing too. Each attempt then
  // fails with the same error, and the last one is reported.
  LoadTable(dir_, dir_ / "nodevp1" + " " + mp + " ext4 defaults defaults\n");
  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mount_volume(mp.c_str()), -1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "failed to mount " + mp + " (No such file or directory)\n");
  // One wait before the probe and one after each of the 8 attempts.
  EXPECT_GE(seconds, 8.9);
  // Nine waits of one second make about 9 seconds. The upper limit leaves room for a slow machine.
  EXPECT_LT(seconds, 15.0);
  EXPECT_EQ(MountCount(mp), 0);
}

TEST_F(VolumeMounts, BusyVolumeStaysMountedAndItsRecordKept) {
  std::string mp = MountPoint("busy");
  LoadTable(dir_, loop_->device() + " " + mp + " ext4 defaults defaults\n");
  ASSERT_EQ(mount_volume(mp.c_str()), 0);
  // A file open for writing keeps the file system busy, so the unmount is refused.
  int fd = open((mp + "/held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(unmount_volume(mp.c_str()), -1);
  // No new scan is needed: unmount_volume made one, and it clears a record only after a successful
  // unmount.
  MountRecord* r = mounts_find(mp.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->device, nullptr);
  close(fd);
  // The record is still valid, since no scan has run after the lookup.
  EXPECT_EQ(mounts_unmount(r), 0);
  EXPECT_EQ(r->mount_point, nullptr);  // cleared, but counted until the next scan
  // The cleared record still lies within the counted part of the table, so the lookup has to pass
  // over its null mount point.
  EXPECT_EQ(mounts_find(mp.c_str()), nullptr);
  EXPECT_EQ(MountCount(mp), 0);
}

TEST_F(VolumeMounts, MountsBeyondTheFirst32AreSeen) {
  // 40 mounts ahead of the volume's: a table cut at 32 records would take
  // the volume for unmounted.
  for (int i = 0; i < 40; ++i) {
    std::string m = MountPoint("m" + std::to_string(i));
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    // Mounted directly, without the volume table, so the directory had to be made first.
    ASSERT_EQ(mount("tmpfs", m.c_str(), "tmpfs", 0, nullptr), 0);
  }
  std::string last = dir_ / "m39";
  // The source does not exist. If the mount were overlooked, the call would wait and fail instead
  // of returning 0 at once.
  LoadTable(dir_, "/nonexistent/devp1 " + last + " ext4 defaults defaults\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mount_volume(last.c_str()), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  // Goes by the mount point alone, so the tmpfs is unmounted although the table calls it ext4.
  EXPECT_EQ(unmount_volume(last.c_str()), 0);
  EXPECT_EQ(MountCount(last), 0);
}

TEST_F(VolumeMounts, ReadVolumeTableReadsEtcRecoveryFstab) {
  // read_volume_table takes no path, so the file has to be at this fixed place.
  WriteFile("/etc/recovery.fstab", loop_->device() + " /cache ext4 rw wait\n");
  testing::internal::CaptureStdout();
  read_volume_table();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "recovery filesystem table\n"
            "=========================\n"
            "  0 /cache ext4 " + loop_->device() + " 0\n"
            "  1 /tmp ramdisk ramdisk 0\n"
            "\n");
  ASSERT_NE(find_volume("/cache/recovery/log"), nullptr);
  // With the file gone, the second read fails and must also drop the table loaded by the first.
  unlink("/etc/recovery.fstab");
  testing::internal::CaptureStdout();
  read_volume_table();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to read /etc/recovery.fstab\n");
  EXPECT_EQ(find_volume("/cache"), nullptr);
}

}  // namespace
