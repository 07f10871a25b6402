// The world's options that the full-run tests do not use, each proven by a
// whole repartition that must converge: a disk past 4 GiB with 4096-byte
// sectors and the backup directory on an ext4 of its own over a file in a
// named place; data changed by a boot between runs; a recorded state of the
// disk and the backup directory booted in a new world; the field phone's
// file systems full of files; the backup directory of a phone's SD card
// (the FAT32 stand-in and exFAT) with the limits and the life of each.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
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

// --- the backup directory of a phone's SD card ------------------------------

using Backup = WorldOptions::Backup;

struct Medium {
  Backup kind;
  const char* name;
  const char* fs_type;  // the mount's type as findmnt names it
};
constexpr Medium kMedia[] = {{Backup::kFat32, "fat32", "fuse.fat32"}, {Backup::kExfat, "exfat", "fuseblk"}};

std::string Out(const std::string& command) { return host::Trim(testsupport::Run(command).out); }

// The 512-byte sectors written to the loop device `dev` so far.
uint64_t SectorsWritten(const std::string& dev) {
  std::istringstream in(testsupport::ReadFile("/sys/class/block/" + dev.substr(dev.rfind('/') + 1) + "/stat"));
  uint64_t f[7] = {};
  for (uint64_t& v : f) in >> v;
  return f[6];
}

// The processes of this mount namespace that serve a backup directory.
std::set<int> BackupDaemons() {
  std::set<int> pids;
  char own[256] = {};
  if (readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0) return pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = atoi(e.path().filename().c_str());
    char ns[256] = {};
    if (pid <= 0 || readlink((e.path() / "ns/mnt").c_str(), ns, sizeof ns - 1) <= 0 || strcmp(ns, own) != 0)
      continue;
    std::string cmd = testsupport::ReadFile(e.path() / "cmdline");
    std::string argv0 = cmd.substr(0, cmd.find('\0'));
    argv0 = argv0.substr(argv0.rfind('/') + 1);
    if (argv0 == "devworld-fat32fs" || argv0 == "mount.exfat-fuse") pids.insert(pid);
  }
  return pids;
}

bool Ended(int pid) {
  for (int i = 0; i < 250; ++i) {
    std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

class BackupMediaWorld : public FullRun {
 protected:
  void MakeMediaWorld(const Medium& m, const std::string& from_backup_image = "") {
    std::string missing = World::MissingBackup(m.kind);
    if (!missing.empty()) GTEST_SKIP() << "SKIPPED (no " << m.name << " backup directory here): " << missing;
    Scenario s = UbootGrows();
    s.options.store_dir = dir_.path();
    s.options.backup = m.kind;
    s.options.backup_mib = 64;
    s.options.fat32_max_file_bytes = max_file_bytes_;
    s.options.from_backup_image = from_backup_image;
    MakeWorld(s);
  }

  // The world goes; nothing of its backup directory stays: no mount from
  // its loop device, no FUSE mount, the loop device detached, the serving
  // process ended.
  void ExpectGoneWithoutTrace() {
    std::string loop = world_->LoopDevices().at(1), file = world_->backup_file(), dir = world_->backup_dir();
    std::set<int> daemons = BackupDaemons();
    EXPECT_EQ(daemons.size(), 1u) << "the backup directory's FUSE process";
    world_.reset();
    EXPECT_EQ(Out("findmnt -rn -S " + loop), "") << "still mounted from " << loop;
    EXPECT_EQ(Out("findmnt -rn --mountpoint " + dir), "") << "still mounted";
    EXPECT_EQ(Out("losetup -a | grep -F " + host::Quote(file)), "") << "still attached";
    for (int pid : daemons) EXPECT_TRUE(Ended(pid)) << "process " << pid << " outlived its world";
  }

  uint64_t max_file_bytes_ = 4294967295;
  testsupport::TempDir dir_;
};

std::string Chunk(char c, size_t n = 1 << 20) { return std::string(n, c); }

void WriteWhole(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  for (size_t at = 0; at < content.size(); at += 1 << 20) {
    size_t n = std::min<size_t>(1 << 20, content.size() - at);
    ASSERT_EQ(write(fd, content.data() + at, n), static_cast<ssize_t>(n)) << strerror(errno);
  }
  EXPECT_EQ(fsync(fd), 0) << strerror(errno);
  EXPECT_EQ(close(fd), 0);
}

// On either medium the backup phase's steps work and last: images written
// in MiB pieces and synced reach the medium's device, a rename replaces the
// target while a reader keeps the old file, the directory is synced; after
// a reboot the files are there; a copy of the medium's file is a state a
// new world boots with the same files; the world goes without a trace.
TEST_F(BackupMediaWorld, FilesAreWrittenSyncedRenamedAndOutliveAReboot) {
  for (const Medium& m : kMedia) {
    SCOPED_TRACE(m.name);
    ASSERT_NO_FATAL_FAILURE(MakeMediaWorld(m));
    if (IsSkipped()) return;
    const std::string dir = world_->backup_dir();
    EXPECT_EQ(Out("findmnt -no FSTYPE " + dir), m.fs_type);
    if (m.kind == Backup::kExfat) {
      EXPECT_EQ(Out("blkid -o value -s TYPE " + world_->LoopDevices().at(1)), "exfat");
    }

    const std::string old_image = Chunk('o', 100), image = Chunk('a') + Chunk('b') + Chunk('c', 12345);
    ASSERT_NO_FATAL_FAILURE(WriteWhole(dir + "/.bak.boot.img", old_image));
    // The stand-in passes a rename through: a reader of the replaced file
    // keeps it, as on Linux's vfat. (exfat-fuse keeps such a file under a
    // hidden name until it is closed: no reader there.)
    int reader = m.kind == Backup::kFat32 ? open((dir + "/.bak.boot.img").c_str(), O_RDONLY | O_CLOEXEC) : -2;
    ASSERT_NE(reader, -1);
    uint64_t before = SectorsWritten(world_->LoopDevices().at(1));
    ASSERT_NO_FATAL_FAILURE(WriteWhole(dir + "/.bak.tmp.img", image));
    EXPECT_GE(SectorsWritten(world_->LoopDevices().at(1)) - before, image.size() / 512)
        << "fsync did not bring the image to the medium";
    ASSERT_EQ(rename((dir + "/.bak.tmp.img").c_str(), (dir + "/.bak.boot.img").c_str()), 0) << strerror(errno);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    EXPECT_EQ(fsync(d), 0) << "fsync of the directory: " << strerror(errno);
    close(d);
    EXPECT_EQ(world_->BackupEntries(), std::vector<std::string>{".bak.boot.img"});
    EXPECT_EQ(testsupport::ReadFile(dir + "/.bak.boot.img"), image);
    if (reader >= 0) {
      char head[100];
      EXPECT_EQ(pread(reader, head, sizeof head, 0), 100);
      EXPECT_EQ(std::string(head, 100), old_image) << "the rename rewrote the target in place";
      close(reader);
    }

    world_->Reboot();
    EXPECT_EQ(Out("findmnt -no FSTYPE " + dir), m.fs_type) << "the backup directory did not outlive the reboot";
    EXPECT_EQ(testsupport::ReadFile(dir + "/.bak.boot.img"), image);

    ::sync();
    const std::string state = dir_ / (std::string("state-") + m.name + ".img");
    ASSERT_EQ(testsupport::Run("cp --sparse=always " + world_->backup_file() + " " + state).status, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectGoneWithoutTrace());

    ASSERT_NO_FATAL_FAILURE(MakeMediaWorld(m, state));
    EXPECT_EQ(Out("findmnt -no FSTYPE " + world_->backup_dir()), m.fs_type);
    EXPECT_EQ(testsupport::ReadFile(world_->backup_dir() + "/.bak.boot.img"), image);
    ASSERT_NO_FATAL_FAILURE(ExpectGoneWithoutTrace());
  }
}

// The stand-in, scaled down to a 16 MiB - 1 maximum: FAT32's limits as the
// kernel's vfat applies them.
TEST_F(BackupMediaWorld, TheFat32StandInHasFat32sLimits) {
  constexpr uint64_t kMax = (16 << 20) - 1;
  max_file_bytes_ = kMax;
  ASSERT_NO_FATAL_FAILURE(MakeMediaWorld(kMedia[0]));
  if (IsSkipped()) return;
  const std::string dir = world_->backup_dir();

  // MiB writes, as the backups are written: the last one that fits is
  // short, the next one fails, the file ends at the maximum.
  const std::string big = dir + "/big";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string mib = Chunk('x');
  std::vector<ssize_t> written;
  for (int i = 0; i < 17; ++i) {
    ssize_t n = write(fd, mib.data(), mib.size());
    written.push_back(n < 0 ? -errno : n);
    if (n <= 0) break;
  }
  std::vector<ssize_t> want(15, 1 << 20);
  want.push_back((1 << 20) - 1);
  want.push_back(-EFBIG);
  EXPECT_EQ(written, want);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kMax);
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  EXPECT_EQ(testsupport::ReadFile(big), std::string(kMax, 'x'));

  // Writes, truncates and allocations at and across the maximum.
  fd = open((dir + "/edge").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    std::function<long()> call;
    long result;
  };
  const Case cases[] = {
      {"a write at the maximum", [&] { return pwrite(fd, "y", 1, kMax); }, -EFBIG},
      {"a write past the maximum", [&] { return pwrite(fd, "y", 1, kMax + 4096); }, -EFBIG},
      {"a write across the maximum", [&] { return pwrite(fd, mib.data(), 4096, kMax - 10); }, 10},
      {"a truncate past the maximum", [&] { return long{ftruncate(fd, kMax + 1)}; }, -EFBIG},
      {"a truncate to the maximum", [&] { return long{ftruncate(fd, kMax)}; }, 0},
      {"an allocation past the maximum", [&] { return long{fallocate(fd, 0, kMax - 1, 2)}; }, -EFBIG},
      {"a hole punched", [&] { return long{fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096)}; },
       -EOPNOTSUPP},
      {"a truncate of the path past the maximum", [&] { return long{truncate((dir + "/edge").c_str(), kMax + 1)}; },
       -EFBIG},
  };
  for (const Case& c : cases) {
    errno = 0;
    long r = c.call();
    EXPECT_EQ(r < 0 ? -errno : r, c.result) << c.what;
  }
  close(fd);

  // No holes: a write past the end and an extending truncate leave zeros
  // that take their room.
  for (bool by_truncate : {false, true}) {
    SCOPED_TRACE(by_truncate ? "truncate" : "write past the end");
    const std::string path = dir + "/gap";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "head", 4), 4);
    if (by_truncate) {
      ASSERT_EQ(ftruncate(fd, 5 << 20), 0) << strerror(errno);
    } else {
      ASSERT_EQ(pwrite(fd, "tail", 4, (5 << 20) - 4), 4) << strerror(errno);
    }
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5 << 20);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size)) << "a hole";
    std::string content = testsupport::ReadFile(path);
    EXPECT_EQ(content.substr(0, 4), "head");
    EXPECT_EQ(content.find_first_not_of('\0', 4), by_truncate ? std::string::npos : (5u << 20) - 4);
  }

  // The free space is the backing ext4's, and shrinks as files grow.
  const std::string backing = Out("findmnt -rno TARGET -S " + world_->LoopDevices().at(1));
  ASSERT_NE(backing, "");
  auto free_bytes = [](const std::string& at) {
    struct statvfs v {};
    EXPECT_EQ(statvfs(at.c_str(), &v), 0) << at;
    return std::make_pair(uint64_t{v.f_blocks} * v.f_frsize, uint64_t{v.f_bavail} * v.f_frsize);
  };
  auto before = free_bytes(dir);
  EXPECT_EQ(before, free_bytes(backing));
  ASSERT_NO_FATAL_FAILURE(WriteWhole(dir + "/more", Chunk('m', 4 << 20)));
  auto after = free_bytes(dir);
  EXPECT_EQ(after, free_bytes(backing));
  EXPECT_GE(before.second - after.second, uint64_t{4} << 20);
  ASSERT_NO_FATAL_FAILURE(ExpectGoneWithoutTrace());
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
