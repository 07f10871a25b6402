// The world's options that the full-run tests do not use, each proven by a
// whole repartition that must converge: a disk past 4 GiB with 4096-byte
// sectors and the backup directory on an ext4 of its own over a file in a
// named place; data changed by a boot between runs; a recorded state of the
// disk and the backup directory booted in a new world; the field phone's
// file systems full of files.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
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

// What the fill wrote into a mounted tree: its files (the sample phone's
// own left out), their allocated bytes, the sparse ones with their sizes,
// the deepest directory, and every user.* xattr of the tree.
struct Survey {
  uint64_t files = 0, bytes = 0, sparse = 0, depth = 0, tagged = 0;
  std::set<std::string> holes, xattrs;  // "path data-ranges of size", "path name=value"
};

Survey SurveyOf(const std::string& root) {
  static const std::regex filled("(field-|sparse-)[0-9]+\\..*|[fs][0-9]+(\\..*)?");
  Survey s;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string path = it->path().string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) s.depth = std::max<uint64_t>(s.depth, static_cast<uint64_t>(it.depth()) + 1);
    if (!S_ISREG(st.st_mode)) continue;
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
      std::string name = names + at;
      if (name.rfind("user.", 0) != 0) continue;
      char value[256];
      ssize_t v = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
      s.xattrs.insert(path.substr(root.size()) + " " + name + "=" + std::string(value, v > 0 ? v : 0));
      ++s.tagged;
    }
    if (!std::regex_match(it->path().filename().string(), filled)) continue;
    ++s.files;
    uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    s.bytes += allocated;
    if (allocated < static_cast<uint64_t>(st.st_size)) {
      ++s.sparse;
      // Where its data lies (its allocated blocks also count the extent
      // tree's, which a file system's shrink may rearrange).
      std::string map = path.substr(root.size());
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      for (off_t at = 0; fd >= 0 && (at = lseek(fd, at, SEEK_DATA)) >= 0;) {
        off_t end = lseek(fd, at, SEEK_HOLE);
        map += " " + std::to_string(at) + "-" + std::to_string(end);
        at = end;
      }
      if (fd >= 0) close(fd);
      s.holes.insert(map + " of " + std::to_string(st.st_size));
    }
  }
  return s;
}

// The field phone, small: userdata holds the asked data in the asked
// number of files, in a phone's mix (sparse files, user.* xattrs,
// directories several levels deep), system the asked number of files,
// both clean to e2fsck; a relayout that moves them keeps every byte (the
// listings of the world's verification), the holes and the xattrs.
TEST_F(WorldOnDisk, AFieldPhoneHoldsTheAskedDataAndARelayoutKeepsIt) {
  constexpr uint64_t kMib = 64, kFiles = 2000, kSystemFiles = 3000;
  for (unsigned sector : {512u, 4096u}) {
    SCOPED_TRACE("sector " + std::to_string(sector));
    Scenario s = OnDisk(sector);
    s.options.disk_mib = 1024;
    s.options.userdata_fill_mib = kMib;
    s.options.userdata_fill_files = kFiles;
    s.options.system_files = kSystemFiles;
    s.options.backup_mib = 512;
    ASSERT_TRUE(SetPartition(&s.options.parts, "system", 96));
    s.layout = Resized(MatchingLayout(s.options.parts), "uboot", 2);
    s.expected.layout = s.layout;
    ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
    EXPECT_EQ(world_->FsckProblems("userdata"), "");
    EXPECT_EQ(world_->FsckProblems("system"), "");

    std::string mnt = dir_ / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755) == 0 || errno == EEXIST, true);
    auto survey = [&](const std::string& name) {
      Survey s;
      if (testsupport::Run("mount -o ro " + std::string(World::ByName()) + "/" + name + " " + mnt).status != 0) {
        ADD_FAILURE() << "cannot mount " << name;
        return s;
      }
      s = SurveyOf(mnt);
      EXPECT_EQ(umount(mnt.c_str()), 0);
      return s;
    };
    Survey data = survey("userdata");
    EXPECT_EQ(data.files, kFiles);
    EXPECT_GE(data.bytes, kMib << 20);
    EXPECT_LE(data.bytes, (kMib << 20) + kFiles * 4096 + (1 << 20)) << "more allocated than the data in whole blocks";
    EXPECT_GE(data.sparse, 1u) << "no sparse file";
    EXPECT_GE(data.depth, 8u) << "no directories several levels deep";
    EXPECT_GE(data.tagged, kFiles / 16) << "too few files with a user.* xattr";
    EXPECT_EQ(survey("system").files, kSystemFiles);

    RunOutcome r = Run();
    ExpectConverged(r, s.expected);
    world_->Reboot();
    Survey after = survey("userdata");
    EXPECT_EQ(after.holes, data.holes) << "a sparse file lost its holes";
    EXPECT_EQ(after.xattrs, data.xattrs);
    world_.reset();
  }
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
