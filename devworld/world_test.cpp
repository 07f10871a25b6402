// The world's options that the full-run tests do not use, each proven by a
// whole repartition that must converge: a disk past 4 GiB with 4096-byte
// sectors and the backup directory on an ext4 of its own over a file in a
// named place; data changed by a boot between runs; a recorded state of the
// disk and the backup directory booted in a new world.

#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "testsupport.h"

namespace {

using namespace devworld;

constexpr long kExt4Magic = 0xEF53;

// A world whose disk image and backup file live in a directory on the
// machine's disk (not in memory), removed after the world.
class WorldOnDisk : public FullRun {
 protected:
  void TearDown() override { world_.reset(); }

  Scenario OnDisk(unsigned sector) {
    Scenario s = UbootGrows({.sector = sector});
    s.options.store_dir = dir_.path();
    s.options.backup = WorldOptions::Backup::kExt4;
    return s;
  }

  testsupport::TempDir dir_;
};

TEST_F(WorldOnDisk, PartitionsPastFourGiBAndAnExt4BackupDirectory) {
  Scenario s = OnDisk(4096);
  s.options.disk_mib = 8192;
  // A large partition that is not kept (logo): system, cache and userdata
  // and the table's backup copy lie past 4 GiB.
  ASSERT_TRUE(SetPartition(&s.options.parts, "logo", 4200));
  s.layout = Resized(MatchingLayout(s.options.parts), "uboot", 2);
  s.expected.layout = s.layout;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  Table t = world_->ReadTable();
  ASSERT_NE(t.Find("system"), nullptr);
  EXPECT_GT(t.Find("system")->first * 4096, uint64_t{4} << 30);
  struct statfs fs {};
  ASSERT_EQ(statfs(world_->backup_dir().c_str(), &fs), 0);
  EXPECT_EQ(fs.f_type, kExt4Magic);
  EXPECT_EQ(access((dir_.path() + "/devworld-backup.ext4").c_str(), F_OK), 0);
  RunOutcome r = Run();
  ExpectConverged(r, s.expected);
}

TEST_F(FullRun, DataChangedByABootIsCarriedOver) {
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  std::string misc = world_->kept().hashes.at("misc");
  std::string files = world_->OriginalFiles("userdata");
  ASSERT_TRUE(world_->Boot());
  ASSERT_TRUE(world_->WriteFileThere("userdata", "media/0/Download/new.txt", "written by the phone\n"));
  ASSERT_TRUE(world_->WriteBytes("misc", 4096, std::string("\x01\x02\x03\x04", 4)));
  ASSERT_TRUE(world_->EndBoot());
  // What the boot changed is now what the run must keep.
  EXPECT_NE(world_->kept().hashes.at("misc"), misc);
  EXPECT_NE(world_->OriginalFiles("userdata"), files);
  EXPECT_NE(world_->OriginalFiles("userdata").find("./media/0/Download/new.txt"), std::string::npos);
  RunOutcome r = Run();
  ExpectConverged(r, s.expected);
}

TEST_F(WorldOnDisk, BootsARecordedStateOfDiskAndBackupDirectory) {
  Scenario s = OnDisk(512);
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm({Program::kUnpack, 1, Fault::kExit, 1});
  RunOutcome r = Run();
  ASSERT_EQ(r.status, 0) << r.log;
  ASSERT_EQ(world_->FlagFile(), "repart_flag=1\n");
  world_->UnmountDisk();
  ::sync();
  std::string disk = dir_ / "state-disk.img", backup = dir_ / "state-backup.img";
  ASSERT_EQ(testsupport::Run("cp --sparse=always " + world_->image() + " " + disk + " && cp --sparse=always " +
                             dir_.path() + "/devworld-backup.ext4 " + backup).status, 0);
  world_.reset();

  s.options.from_image = disk;
  s.options.from_backup_image = backup;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  EXPECT_EQ(world_->Images(), s.images);
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("change_pos=-1\n")) << again.log;
  ExpectConverged(again, s.expected);
}

}  // namespace

// The mount points at the root are shared by the worlds of every process:
// a world must never remove one that other worlds use. Two races, on a
// mount point of the test's own.
class MountPointHolds : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT_FACILITIES();
    std::string ns = testsupport::EnterPrivateNamespace();
    if (!ns.empty()) GTEST_SKIP() << "SKIPPED (needs a private mount namespace): " << ns;
    // Beside the machine's own directories, as the root's are.
    point_ = "/var/tmp/mount-point-hold-" + std::to_string(getpid());
  }
  void TearDown() override { (void)testsupport::Run("umount -q " + point_ + " 2>/dev/null; rm -rf " + point_); }
  bool Exists() const { return access(point_.c_str(), F_OK) == 0; }

  std::string point_;
};

// A hold that outlived its directory (removed and made again by other
// worlds meanwhile) must not remove the new one, which others hold.
TEST_F(MountPointHolds, AStaleHoldLeavesTheNewDirectory) {
  host::MountPointHold stale, current;
  ASSERT_TRUE(host::AcquireMountPoint(point_, &stale));
  ASSERT_EQ(testsupport::Run("rm -rf " + point_).status, 0);
  ASSERT_TRUE(host::AcquireMountPoint(point_, &current));
  host::ReleaseMountPoint(&stale);
  EXPECT_TRUE(Exists()) << "a stale hold removed the directory another world holds";
  host::ReleaseMountPoint(&current);
  EXPECT_FALSE(Exists()) << "the last world removes the directory it made";
}

// A file system left mounted over the directory in this namespace: the
// hold is taken on the directory beneath, which then keeps other worlds
// from removing it.
TEST_F(MountPointHolds, AHoldIsOnTheDirectoryNotOnAFileSystemOverIt) {
  host::MountPointHold first, second;
  ASSERT_TRUE(host::AcquireMountPoint(point_, &first));
  ASSERT_EQ(testsupport::Run("mount -t tmpfs leftover " + point_).status, 0);
  ASSERT_TRUE(host::AcquireMountPoint(point_, &second));
  EXPECT_EQ(testsupport::Run("findmnt -n " + point_).out, "") << "the leftover mount is still there";
  host::ReleaseMountPoint(&first);
  EXPECT_TRUE(Exists()) << "removed while another world holds it";
  host::ReleaseMountPoint(&second);
  EXPECT_FALSE(Exists());
}
