/*
 * Makes a device world (a disk image on a loop device, links by partition name, an fstab, a backup
 * directory and the tools), runs the repartitioner in it and takes it down. Build sets these up in
 * an order where later steps use earlier results, and SaveState writes them down so that Attach
 * can take the world up from another process. Reset returns to the start image, Reboot rereads the
 * disk as a restart would, and Boot with EndBoot frames a session whose writes become the new
 * expected contents. Paths are fixed, so one world exists at a time.
 */
#include "world.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "disk.h"
#include "gpt_reader.h"
#include "host.h"
#include "log_capture.h"
#include "testsupport.h"

namespace devworld {

namespace {

namespace ts = testsupport;
using namespace host;

bool world_alive = false;  // the fixed paths allow one world at a time

// Indexed by the value of Content, so the order must follow that enum. SaveState writes these
// names and LoadState looks them up again.
constexpr const char* kContentNames[] = {"random", "system", "cache", "userdata"};

// The backup's own directory wins, then the one given for the disk image, then the default store.
std::string BackupStore(const WorldOptions& o) {
  return !o.backup_store_dir.empty() ? o.backup_store_dir : !o.store_dir.empty() ? o.store_dir : kStore;
}
bool OnLoop(WorldOptions::Backup b) {
  return b == WorldOptions::Backup::kExt4 || b == WorldOptions::Backup::kFat32 || b == WorldOptions::Backup::kExfat;
}
bool OnFuse(WorldOptions::Backup b) { return b == WorldOptions::Backup::kFat32 || b == WorldOptions::Backup::kExfat; }
std::string BackupFile(const WorldOptions& o) {
  return BackupStore(o) +
         (o.backup == WorldOptions::Backup::kExfat ? "/devworld-backup.exfat" : "/devworld-backup.ext4");
}
// Where the FAT32 stand-in's ext4 is mounted, and the stand-in's process id.
std::string Fat32Backing() { return std::string(kRoot) + "/backup-media"; }
std::string Fat32PidFile() { return std::string(kRoot) + "/backup-media.pid"; }
std::string BackupPlainDir(const WorldOptions& o) { return BackupStore(o) + "/devworld-backup"; }

const char* BackupName(WorldOptions::Backup b) {
  switch (b) {
    case WorldOptions::Backup::kTmpfs: return "tmpfs";
    case WorldOptions::Backup::kExt4: return "ext4";
    case WorldOptions::Backup::kDirectory: return "directory";
    case WorldOptions::Backup::kFat32: return "fat32";
    case WorldOptions::Backup::kExfat: return "exfat";
  }
  return "";
}

// LoadState finds a saved backup kind by trying these against BackupName, so a kind missing here
// would not be restored from the state file.
constexpr WorldOptions::Backup kBackups[] = {WorldOptions::Backup::kTmpfs, WorldOptions::Backup::kExt4,
                                             WorldOptions::Backup::kDirectory, WorldOptions::Backup::kFat32,
                                             WorldOptions::Backup::kExfat};

bool Alive(int pid) {
  // Signal 0 delivers nothing and only tells whether the process can be signalled.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = ts::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may hold a ')' itself, so the last one is taken.
  // The state letter follows it: in "812 (a) b) Z 1" the text after the last ')' is " Z ", a
  // zombie, which counts as ended although its pid still exists.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") != 0;
}

// Waits up to `seconds` for the process `pid` to end; true when it did.
bool AwaitEnd(int pid, int seconds) {
  // Polls 50 times a second, 20 ms apart; 10 seconds make at most 500 rounds.
  for (int i = 0; i < seconds * 50 && Alive(pid); ++i) usleep(20000);
  return !Alive(pid);
}

// The process that holds `path` open (a FUSE daemon its device), or 0.
int HolderOf(const std::string& path) {
  DIR* proc = opendir("/proc");
  int found = 0;
  while (proc && !found) {
    dirent* e = readdir(proc);
    if (!e) break;
    // Entries of /proc that are not processes, such as "meminfo", turn into 0 here and are
    // skipped, as is the calling process itself.
    int pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* d = opendir(fds.c_str());
    while (d && !found) {
      dirent* f = readdir(d);
      if (!f) break;
      char target[4096];
      ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      // readlink does not end its result with a null byte, so the string is built from the length
      // it returned. A descriptor that cannot be read gives -1 and is passed over.
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = pid;
    }
    if (d) closedir(d);
  }
  if (proc) closedir(proc);
  return found;
}

std::string StoreDir(const WorldOptions& o) { return o.store_dir.empty() ? kStore : o.store_dir; }

// The mount point of the phone's file system on `partition`.
const char* MountPointOf(const std::string& partition) {
  if (partition == "system") return "/system";
  if (partition == "cache") return "/cache";
  if (partition == "userdata") return "/data";
  return nullptr;
}

}  // namespace

struct World::Impl {
  bool owned = false;  // this object made the world and takes it down
  bool hold = false;   // it holds the mount points (a session holds them for its worlds)
  std::vector<MountPointHold> mount_points;
};

std::string World::Missing(bool enter) {
  std::string missing = ts::MissingRootFacility();
  if (!missing.empty()) return missing;
  // Stops at the first tool that is not found and names it. An empty result from the whole method
  // means a world can be made here, and Setup has then been run already.
  for (const char* tool : {"sfdisk", "blkid", "e2fsck", "mke2fs", "resize2fs", "dumpe2fs", "mkfs.f2fs", "tar"}) {
    if (ts::Run(std::string("command -v ") + tool).status != 0) return std::string(tool) + " missing";
  }
  return Setup(enter);
}

std::string World::MissingBackup(WorldOptions::Backup backup) {
  // tmpfs, a plain directory and ext4 pass through the checks below untouched and give an empty
  // string; FAT32 and exFAT both need the FUSE device.
  if (OnFuse(backup) && access("/dev/fuse", R_OK | W_OK) != 0)
    return std::string("/dev/fuse: ") + strerror(errno);
  if (backup == WorldOptions::Backup::kFat32 && access(DEVWORLD_FAT32FS, X_OK) != 0)
    return std::string(DEVWORLD_FAT32FS) + " is not built";
  if (backup == WorldOptions::Backup::kExfat) {
    for (const char* tool : {"mkfs.exfat", "fsck.exfat", "mount.exfat-fuse"}) {
      if (ts::Run(std::string("command -v ") + tool).status != 0)
        return std::string(tool) + " missing (Debian's exfatprogs and exfat-fuse)";
    }
  }
  return "";
}

std::string World::backup_file() const { return OnLoop(options_.backup) ? BackupFile(options_) : ""; }

const char* World::ByName() { return kByName; }

World::World(Attached) : impl_(new Impl) {}

World::World(const WorldOptions& options, bool detached) : options_(options), impl_(new Impl) {
  if (world_alive) {
    error_ = "another world is alive in this process";
    return;
  }
  error_ = Setup(!detached);
  if (!error_.empty()) return;
  // Has to come before `owned` is set: the state file belongs to a world someone else made, and
  // the destructor of an owning object would take that world down.
  if (access(kState, F_OK) == 0) {
    error_ = "another world is alive in this namespace";
    return;
  }
  world_alive = impl_->owned = true;
  // A detached world outlives this object, so it must not hold mount points that would have to be
  // released along with it.
  impl_->hold = !detached;
  if (!Build() && error_.empty()) error_ = "the world could not be made (see the failures above)";
  // A detached world that failed is taken down at once, as no destructor will do it. Ownership is
  // then given up either way, so a world that succeeded stays up for Attach. An owned world that
  // failed is left to the destructor.
  if (detached) {
    if (!error_.empty()) TearDown();
    world_alive = impl_->owned = false;
  }
}

// The object returned does not own the world: letting go of it leaves the world standing, and
// Destroy is what ends it.
std::unique_ptr<World> World::Attach(std::string* error) {
  *error = Setup(false);
  if (!error->empty()) return nullptr;
  std::unique_ptr<World> w(new World(Attached{}));
  if (!w->LoadState(error)) return nullptr;
  return w;
}

bool World::Build() {
  if (options_.sector_size != 512 && options_.sector_size != 4096) {
    error_ = "sector size " + std::to_string(options_.sector_size) + ": 512 or 4096";
    return false;
  }
  if (impl_->hold) {
    for (const char* path : kMountPoints) {
      MountPointHold hold;
      if (!AcquireMountPoint(path, &hold)) {
        error_ = std::string("cannot make the mount point ") + path;
        return false;
      }
      // Recorded one by one, so that if a later path fails, TearDown still releases the ones
      // already held.
      impl_->mount_points.push_back(hold);
    }
  }
  std::string store = StoreDir(options_);
  if (!Sh(std::string("rm -rf ") + kRoot + " && mkdir -p " + kFaults + " " + kScratch + " " + kExpect + " " +
          Quote(store)))
    return false;
  disk::Pristine pristine;
  if (!disk::MakePristine(options_, disk::PristineStore(options_), &pristine)) return false;
  // The expected contents come from the pristine disk even when the world starts from another
  // image, so a run that resumes from a half-finished state is still judged by what the phone held
  // at first.
  kept_ = pristine.kept;
  start_image_ = options_.from_image.empty() ? pristine.image : options_.from_image;
  image_ = store + "/devworld-disk.img";
  backup_dir_ = std::string(kRoot) + "/backup";
  layout_file_ = std::string(kRoot) + "/layout.cfg";
  // The world works on a copy, which leaves the start image intact for Reset to copy again;
  // --sparse=always keeps runs of zeros from taking up space.
  if (!Sh("cp --sparse=always " + Quote(start_image_) + " " + Quote(image_)) || !AttachDisk()) return false;
  if (!Sh(std::string("mkdir -p ") + kByName)) return false;
  RebuildLinks();

  std::string data_options = options_.data_fs == "ext4" ? "wait,check,encryptable=footer" : "wait,check";
  ts::WriteFile("/etc/recovery.fstab",
                std::string(kByName) + "/system /system ext4 ro wait\n" + kByName +
                    "/cache /cache ext4 noatime,nosuid,nodev wait,check\n" + kByName + "/userdata /data " +
                    options_.data_fs + " noatime,nosuid,nodev " + data_options + "\n");
  if (!MakeBackupDir()) return false;
  layout_ = MatchingLayout(options_.parts);
  if (!InstallTools()) return false;
  // The state file does not exist yet, so this writes just the layout file. SaveState follows once
  // everything is in place, because the presence of that file tells other processes that there is
  // a world.
  WriteLayout(layout_);
  return SaveState() && SaveKept();
}

bool World::AttachDisk() {
  loop_name_ = AttachLoop(image_, options_.sector_size);
  if (loop_name_.empty()) {
    error_ = "no loop device";
    return false;
  }
  // The loop device may be a different one after each attach, so the path is worked out again here
  // and everything built from it must follow.
  disk_ = std::string(kDevView) + "/" + loop_name_;
  return Sh("partx -a " + disk_);
}

bool World::MakeBackupDir() {
  // The result is not looked at, because the directory is already there when Reset calls this
  // again.
  mkdir(backup_dir_.c_str(), 0755);
  if (options_.backup == WorldOptions::Backup::kTmpfs) {
    std::string size = "size=" + std::to_string(options_.backup_mib) + "m";
    // The tmpfs is held to backup_mib, so a run can meet a full backup directory.
    if (mount("tmpfs", backup_dir_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      error_ = std::string("tmpfs for the backup directory: ") + strerror(errno);
      return false;
    }
    return true;
  }
  if (options_.backup == WorldOptions::Backup::kDirectory) {
    // A plain directory of the caller's file system, seen at the world's place.
    std::string dir = BackupPlainDir(options_);
    return Sh("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir)) &&
           Sh("mount --bind " + Quote(dir) + " " + Quote(backup_dir_));
  }
  // A real file system on a loop device of its own, over a file where the
  // caller wants it (a recording file system sees every write that reaches
  // it).
  std::string why = MissingBackup(options_.backup);
  if (!why.empty()) {
    error_ = std::string("no ") + BackupName(options_.backup) + " backup directory here: " + why;
    return false;
  }
  std::string file = BackupFile(options_);
  // A fresh medium is a file of backup_mib MiB without data. With a given image the size comes
  // from that image and backup_mib plays no part.
  std::string make = options_.from_backup_image.empty()
                         ? "truncate -s " + std::to_string(options_.backup_mib) + "M " + Quote(file)
                         : "cp --sparse=always " + Quote(options_.from_backup_image) + " " + Quote(file);
  if (!Sh("mkdir -p \"$(dirname " + Quote(file) + ")\" && rm -f " + Quote(file) + " && " + make)) return false;
  // The name is stored before anything is mounted, so TearDownBackup can detach the device even if
  // the mount fails. The sectors are 512 bytes here whatever the disk uses.
  backup_loop_ = AttachLoop(file, 512);
  if (backup_loop_.empty()) {
    error_ = "no loop device for the backup directory";
    return false;
  }
  return MountBackupMedia(std::string(kDevView) + "/" + backup_loop_);
}

bool World::MountBackupMedia(const std::string& dev) {
  // A given image is mounted as it stands, or after a file system check, but is not formatted,
  // since its contents are the state to start from.
  bool fresh = options_.from_backup_image.empty();
  if (options_.backup == WorldOptions::Backup::kExfat) {
    // exFAT as a phone's SD card has it, served by exfat-fuse; a state a
    // power cut left is checked first when it does not mount.
    std::string mount = "mount.exfat-fuse " + dev + " " + Quote(backup_dir_);
    bool ok = fresh ? Sh("mkfs.exfat " + dev + " >/dev/null") && Sh(mount)
                    : Sh(mount + " 2>/dev/null || { fsck.exfat -y " + dev + " >/dev/null 2>&1; " + mount + "; }");
    if (!ok) return false;
    // The process id is not reported by the mount command, so it is found by who holds the device
    // open. If nobody is found this is 0, and TearDownBackup then waits for no process.
    backup_daemon_ = HolderOf(dev);
    return true;
  }
  // The ext4: the backup directory itself, or the FAT32 stand-in's backing.
  std::string point = options_.backup == WorldOptions::Backup::kFat32 ? Fat32Backing() : backup_dir_;
  if (!Sh("mkdir -p " + Quote(point))) return false;
  std::string mount = "mount -t ext4 " + dev + " " + Quote(point);
  if (!fresh) {
    // Booted from a state a power cut left: a file system that does not
    // mount (its superblock torn) is checked first, as a phone's boot
    // checks a volume marked "check", and then mounted.
    if (!Sh(mount + " 2>/dev/null || { " + kTools + "/e2fsck -y " + dev + " >/dev/null 2>&1; " + mount + "; }"))
      return false;
  } else if (!Sh(std::string(kTools) + "/mke2fs -q -F -t ext4 " + dev) || !Sh(mount) ||
             !Sh("rm -rf " + Quote(point + "/lost+found"))) {
    return false;
  }
  if (options_.backup != WorldOptions::Backup::kFat32) return true;
  // The stand-in detaches once mounted; it lives as long as its mount.
  unlink(Fat32PidFile().c_str());
  if (!Sh(std::string(DEVWORLD_FAT32FS) + " --max-file-bytes " + std::to_string(options_.fat32_max_file_bytes) +
          " --pid-file " + Quote(Fat32PidFile()) + " " + Quote(point) + " " + Quote(backup_dir_)))
    return false;
  backup_daemon_ = atoi(ts::ReadFile(Fat32PidFile()).c_str());
  return true;
}

// Unmounts the backup directory (and what lies under it), waits for the
// FUSE process that served it, detaches its loop device.
void World::TearDownBackup() {
  // A busy mount refuses the plain unmount and is then detached lazily: it leaves the tree at once
  // and is released when its last user is done.
  if (umount2(backup_dir_.c_str(), 0) != 0) umount2(backup_dir_.c_str(), MNT_DETACH);
  if (backup_daemon_ > 0) {
    // Unmounted, it ends by itself (exfat-fuse once it has written what it
    // holds); one that does not is ended.
    if (!AwaitEnd(backup_daemon_, 10)) {
      Fail("the backup directory's FUSE process " + std::to_string(backup_daemon_) + " outlived its mount");
      kill(backup_daemon_, SIGTERM);
      AwaitEnd(backup_daemon_, 5);
    }
    // Forgotten once handled, so a second call does not wait for or signal an unrelated process
    // that was given the same id.
    backup_daemon_ = 0;
  }
  if (options_.backup == WorldOptions::Backup::kFat32) {
    if (umount2(Fat32Backing().c_str(), 0) != 0) umount2(Fat32Backing().c_str(), MNT_DETACH);
    unlink(Fat32PidFile().c_str());
  }
  if (!backup_loop_.empty()) {
    DetachLoop(backup_loop_);
    // An empty name marks the device as released, so a later call does not detach one that may
    // have been handed to somebody else.
    backup_loop_.clear();
  }
}

bool World::InstallTools() {
  // The wrapper is generated with the disk's path and loop name in it, so it can be written only
  // after AttachDisk. The loop below then copies it and the real tools to the places where they
  // are run.
  if (!WriteExecutable(RealPath(Program::kPathWrapper),
                       PathWrapper(disk_, loop_name_, !options_.links_only, options_.unlinked)))
    return false;
  for (Program p : {Program::kE2fsck, Program::kResize2fs, Program::kPack, Program::kUnpack,
                    Program::kPathWrapper, Program::kMkfsF2fs})
    InstallProgram(p);
  // The linker files are only made executable by the run.
  ts::WriteFile("/tmp/linker", "");
  ts::WriteFile("/tmp/linker64", "");
  chmod("/tmp/linker", 0644);
  chmod("/tmp/linker64", 0644);
  return true;
}

void World::InstallProgram(Program p) const {
  std::string self = ProgramPath(p);
  // Removing the old file first gives the copy a new inode; writing into a program that is still
  // being executed would fail with "text file busy".
  unlink(self.c_str());
  Sh("cp -p " + RealPath(p) + " " + self + " && chmod 0755 " + self);
}

World::~World() {
  // An attached or detached object is not the owner, so its end leaves the world running.
  if (!impl_->owned) return;
  world_alive = false;
  TearDown();
}

void World::Destroy() {
  // Meant for an attached object. An owned world is taken down by the destructor, and doing it
  // here as well would do it twice.
  if (!impl_->owned) TearDown();
}

void World::TearDown() {
  // Also runs on a world that was only partly built, so the steps for the disk, the backup
  // directory and the image first test whether their field was ever set.
  if (!loop_name_.empty()) {
    UnmountDisk();
    DetachLoop(loop_name_);
  }
  // Noted beforehand because TearDownBackup clears backup_loop_, and the file under the device may
  // be removed only after the detach.
  bool on_loop = !backup_loop_.empty();
  if (!backup_dir_.empty()) TearDownBackup();
  if (options_.backup == WorldOptions::Backup::kDirectory) (void)ts::Run("rm -rf " + Quote(BackupPlainDir(options_)));
  if (on_loop) unlink(BackupFile(options_).c_str());
  // What the world put in the overlays and on the private /tmp; the
  // programs of /sbin that it replaced get their real selves back.
  std::vector<Program> armed = Armed();
  for (const char* path : {"/tmp/e2fsck", "/tmp/resize2fs", "/tmp/pack", "/tmp/unpack", "/tmp/linker",
                           "/tmp/linker64", "/tmp/resize2fs.calls", "/sbin/path_wrapper", "/etc/recovery.fstab"})
    unlink(path);
  if (std::find(armed.begin(), armed.end(), Program::kMke2fs) != armed.end()) InstallProgram(Program::kMke2fs);
  unlink("/sbin/mkfs.f2fs");
  Sh(std::string("cp -p ") + kTools + "/mkfs.f2fs.bin /sbin/mkfs.f2fs");
  if (!image_.empty()) unlink(image_.c_str());
  (void)ts::Run("rm -rf /dev/block " + std::string(kRoot));
  // The mount points are given back last, when the mounts on them are gone.
  for (MountPointHold& hold : impl_->mount_points) ReleaseMountPoint(&hold);
  impl_->mount_points.clear();
}

// --- the world's description, for the commands of a session ----------------

bool World::SaveState() const {
  const WorldOptions& o = options_;
  std::string s;
  // One "key value" line per field. An empty value leaves "store " with nothing after the space,
  // which LoadState reads back as empty. A new field needs its counterpart there.
  auto put = [&](const char* key, const std::string& value) { s += std::string(key) + " " + value + "\n"; };
  put("sector", std::to_string(o.sector_size));
  put("disk_mib", std::to_string(o.disk_mib));
  put("dense", std::to_string(o.dense_fill_mib));
  put("main_array_lba", std::to_string(o.main_array_lba));
  put("data_fs", o.data_fs);
  put("backup", BackupName(o.backup));
  put("backup_mib", std::to_string(o.backup_mib));
  put("fat32_max_file_bytes", std::to_string(o.fat32_max_file_bytes));
  put("store", o.store_dir);
  put("backup_store", o.backup_store_dir);
  put("pristine_store", o.pristine_store_dir);
  put("from_image", o.from_image);
  put("from_backup_image", o.from_backup_image);
  put("binary", o.binary);
  put("userdata_fill", std::to_string(o.userdata_fill_mib) + " " + std::to_string(o.userdata_fill_files));
  put("system_files", std::to_string(o.system_files));
  put("fill_seed", std::to_string(o.fill_seed));
  put("links_only", o.links_only ? "1" : "0");
  put("unlinked", o.unlinked);
  put("loop", loop_name_);
  put("backup_loop", backup_loop_);
  put("backup_daemon", std::to_string(backup_daemon_));
  put("start_image", start_image_);
  put("image", image_);
  for (const PartSpec& p : o.parts)
    s += "part " + p.name + " " + std::to_string(p.mib) + " " + kContentNames[static_cast<int>(p.content)] + "\n";
  for (const std::string& p : o.prefix) s += "prefix " + p + "\n";
  for (const LayoutLine& l : layout_)
    s += "layout " + l.name + " " + std::to_string(l.mib) + " " + std::to_string(l.backup_flag) + "\n";
  // Kept in a file of its own because it can span several lines, which the line-based state format
  // cannot hold.
  ts::WriteFile(std::string(kRoot) + "/layout.extra", layout_extra_);
  ts::WriteFile(std::string(kState) + ".tmp", s);
  // The rename replaces the old state in one step, so a reader finds either the previous
  // description or the complete new one.
  return rename((std::string(kState) + ".tmp").c_str(), kState) == 0;
}

bool World::LoadState(std::string* error) {
  if (access(kState, F_OK) != 0) {
    *error = "no world in this session: \"devworld make\" first";
    return false;
  }
  WorldOptions& o = options_;
  // The saved list replaces the default partitions instead of adding to them. layout_ and the
  // prefix are appended to without being cleared, so this is for a newly made object, as in
  // Attach.
  o.parts.clear();
  std::istringstream in(ts::ReadFile(kState));
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    // Splits at the first space only, so a value may contain spaces: "store /tmp/my dir" gives
    // "store" and "/tmp/my dir".
    std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    std::istringstream v(value);
    if (key == "sector") o.sector_size = static_cast<unsigned>(std::stoul(value));
    if (key == "disk_mib") o.disk_mib = std::stoull(value);
    if (key == "dense") o.dense_fill_mib = std::stoull(value);
    if (key == "main_array_lba") o.main_array_lba = static_cast<unsigned>(std::stoul(value));
    if (key == "data_fs") o.data_fs = value;
    for (auto b : kBackups) {
      if (key == "backup" && value == BackupName(b)) o.backup = b;
    }
    if (key == "backup_mib") o.backup_mib = std::stoull(value);
    if (key == "fat32_max_file_bytes") o.fat32_max_file_bytes = std::stoull(value);
    if (key == "store") o.store_dir = value;
    if (key == "backup_store") o.backup_store_dir = value;
    if (key == "pristine_store") o.pristine_store_dir = value;
    if (key == "from_image") o.from_image = value;
    if (key == "from_backup_image") o.from_backup_image = value;
    if (key == "binary") o.binary = value;
    if (key == "userdata_fill") v >> o.userdata_fill_mib >> o.userdata_fill_files;
    if (key == "system_files") o.system_files = std::stoull(value);
    if (key == "fill_seed") o.fill_seed = std::stoull(value);
    if (key == "links_only") o.links_only = value == "1";
    if (key == "unlinked") o.unlinked = value;
    if (key == "loop") loop_name_ = value;
    if (key == "backup_loop") backup_loop_ = value;
    if (key == "backup_daemon") backup_daemon_ = std::stoi(value);
    if (key == "start_image") start_image_ = value;
    if (key == "image") image_ = value;
    if (key == "prefix") o.prefix.push_back(value);
    if (key == "part") {
      PartSpec p{"", 0, Content::kRandom};
      std::string content;
      v >> p.name >> p.mib >> content;
      // The bound is the number of kContentNames. A name that matches none of them leaves the
      // partition as kRandom.
      for (int c = 0; c < 4; ++c) {
        if (content == kContentNames[c]) p.content = static_cast<Content>(c);
      }
      o.parts.push_back(p);
    }
    if (key == "layout") {
      LayoutLine l;
      v >> l.name >> l.mib >> l.backup_flag;
      layout_.push_back(l);
    }
  }
  layout_extra_ = ts::ReadFile(std::string(kRoot) + "/layout.extra");
  // These three follow from the loop name and the fixed root, so they are worked out again and not
  // saved. Build and AttachDisk set them by the same rules.
  disk_ = std::string(kDevView) + "/" + loop_name_;
  backup_dir_ = std::string(kRoot) + "/backup";
  layout_file_ = std::string(kRoot) + "/layout.cfg";
  LoadKept();
  return true;
}

bool World::SaveKept() const { return disk::SaveKept(kept_, kExpect); }
void World::LoadKept() { disk::LoadKept(kExpect, &kept_); }

void World::WriteLayout(const Layout& layout, const std::string& extra) {
  // Keeps the object, the layout file and, once the world is complete, the state file in step, so
  // an attached process sees the layout that was last written.
  layout_ = layout;
  layout_extra_ = extra;
  ts::WriteFile(layout_file_, LayoutText(layout, extra));
  if (access(kState, F_OK) == 0) SaveState();
}

// --- runs ---------------------------------------------------------------------

const char* RepartitionerBinary() { return REPARTITIONER_BIN; }

std::vector<std::string> World::LoopDevices() const {
  std::vector<std::string> loops = {disk_};
  if (!backup_loop_.empty()) loops.push_back(std::string(kDevView) + "/" + backup_loop_);
  return loops;
}

std::string World::binary() const { return options_.binary.empty() ? RepartitionerBinary() : options_.binary; }

RunOutcome World::Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix) const {
  // The order is the caller's prefix, the world's prefix, the binary, its fixed options and last
  // the extra arguments. With prefixes {"timeout", "60"} and {"nice"} the command begins "timeout
  // 60 nice".
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), options_.prefix.begin(), options_.prefix.end());
  argv.push_back(binary());
  for (const std::string& a : {std::string("-b"), backup_dir_, std::string("-c"), layout_file_,
                               std::string("-d"), disk_})
    argv.push_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

RunOutcome World::Check(const std::vector<std::string>& prefix) const {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), options_.prefix.begin(), options_.prefix.end());
  // No backup directory is passed; "-k 1" makes this the check run, whose exit status
  // ConvergenceProblems reads.
  for (const std::string& a : {binary(), std::string("-k"), std::string("1"), std::string("-c"), layout_file_,
                               std::string("-d"), disk_})
    argv.push_back(a);
  return RunCommand(argv);
}

RunOutcome World::RunWithBackupDir(const std::string& dir) const {
  std::vector<std::string> argv = options_.prefix;
  for (const std::string& a : {binary(), std::string("-b"), dir, std::string("-c"), layout_file_,
                               std::string("-d"), disk_})
    argv.push_back(a);
  return RunCommand(argv);
}

RunOutcome RunCommand(const std::vector<std::string>& argv) {
  RunOutcome outcome;
  int pipefd[2];
  // A terminal is tried first and a pipe is the fallback. O_CLOEXEC closes the pipe's own
  // descriptors at exec, while the copies made by dup2 stay open as the child's output.
  if (!OpenConsole(&pipefd[0], &pipefd[1]) && pipe2(pipefd, O_CLOEXEC) != 0) return outcome;
  fflush(stdout);
  fflush(stderr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; 127 is what a shell reports for a command it cannot find.
    // _exit keeps the child from running the parent's exit handlers.
    _exit(127);
  }
  // As long as this process held the writing end too, the read loop below would not see the end of
  // the output.
  close(pipefd[1]);
  std::string raw;
  char buf[8192];
  ssize_t n;
  // A terminal reports EIO once the last writer is gone, a pipe its end.
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after the output is drained, as a child that fills the pipe would block and not
  // exit. The wait is repeated when a signal interrupts it and is skipped when fork failed.
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // An exit sets the status and a kill sets the signal; the other field keeps its default, which
  // is how callers tell the two apart.
  if (pid > 0 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (pid > 0 && WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.log = log_capture::Unstamped(raw);
  return outcome;
}

// --- restarts and boots -------------------------------------------------------

void World::UnmountDisk() const {
  // The device numbers of the disk and of its partitions as the kernel has them.
  std::vector<std::string> devs;
  std::string sys = "/sys/class/block/" + loop_name_;
  // The file holds "major:minor", for example "7:3", the same form as the third field of
  // mountinfo, so the two can be compared as text.
  devs.push_back(Trim(ts::ReadFile(sys + "/dev")));
  std::string parts = ts::Run("ls " + sys + " | grep '^" + loop_name_ + "p'").out;
  std::istringstream in(parts);
  for (std::string p; std::getline(in, p);) devs.push_back(Trim(ts::ReadFile(sys + "/" + p + "/dev")));
  // Mounts in reverse order, so that nested ones go first.
  for (int round = 0; round < 3; ++round) {
    // The list is read again in each round, because a mount point can carry several mounts and an
    // unmount can fail to take effect. It ends early once nothing is left, and after three rounds
    // in any case.
    std::vector<std::string> targets;
    std::istringstream mi(ts::ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(mi, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point;
      f >> id >> parent >> dev >> root >> point;
      // A mount counts when its device is the disk or one of its partitions, or when it sits on
      // the scratch directory or a fixed mount point, whatever device is behind it.
      bool ours = std::find(devs.begin(), devs.end(), dev) != devs.end() || point == kScratch;
      for (const char* mp : kMountPoints) ours = ours || point == mp;
      if (ours) targets.push_back(point);
    }
    if (targets.empty()) return;
    std::reverse(targets.begin(), targets.end());
    for (const std::string& t : targets) {
      if (umount2(t.c_str(), 0) != 0) umount2(t.c_str(), MNT_DETACH);
    }
  }
}

void World::RebuildLinks() const {
  (void)ts::Run(std::string("rm -rf ") + kByName + " && mkdir -p " + kByName);
  std::string list;
  // Reads number and name from the table on the disk: "7 boot" becomes a link named boot to the
  // disk's path with "p7" added.
  Sh("partx -g -o NR,NAME " + disk_, &list);
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string nr, name;
    // An unnamed partition gets no link, nor does the one the device's
    // link program names otherwise.
    if (!(fields >> nr >> name) || name == options_.unlinked) continue;
    std::string target = disk_ + "p" + nr, link = std::string(kByName) + "/" + name;
    if (symlink(target.c_str(), link.c_str()) != 0) Fail("link " + link + ": " + strerror(errno));
  }
}

void World::Reboot() {
  UnmountDisk();
  ::sync();
  // The partitions are dropped, cached blocks are flushed, and the table is read anew, so what
  // follows sees what reached the disk. The ";" lets this go on when there were no partitions to
  // drop.
  Sh("partx -d " + disk_ + " 2>/dev/null; blockdev --flushbufs " + disk_ + " && partx -a " + disk_);
  // Numbers and names may have changed with the new table, so the links are made again from it.
  RebuildLinks();
}

bool World::Reset() {
  UnmountDisk();
  // The device has to be off the image before the file is overwritten with the start image. Mounts
  // go first, since they would keep the device busy.
  DetachLoop(loop_name_);
  if (!Sh("cp --sparse=always " + Quote(start_image_) + " " + Quote(image_)) || !AttachDisk()) return false;
  RebuildLinks();
  for (Program p : Armed()) InstallProgram(p);
  (void)ts::Run(std::string("rm -f ") + kFaults + "/* /tmp/resize2fs.calls");
  // The link program names the loop device, which may be another one now.
  if (!WriteExecutable(RealPath(Program::kPathWrapper),
                       PathWrapper(disk_, loop_name_, !options_.links_only, options_.unlinked)))
    return false;
  InstallProgram(Program::kPathWrapper);
  // tmpfs and a plain directory stay mounted and are just emptied; -mindepth 1 spares the mount
  // point itself.
  if (OnLoop(options_.backup)) {
    // Its file system made again (or copied again from the given image).
    TearDownBackup();
    if (!MakeBackupDir()) return false;
  } else if (!Sh("find " + Quote(backup_dir_) + " -mindepth 1 -delete")) {
    return false;
  }
  disk::Pristine pristine;
  if (!disk::MakePristine(options_, disk::PristineStore(options_), &pristine)) return false;
  // EndBoot may have replaced the expected contents, so the pristine ones are taken again to match
  // the restored disk. The layout is not touched: the one last written stays in force.
  kept_ = pristine.kept;
  return SaveState() && SaveKept();
}

bool World::Mount(const std::string& name, const std::string& mount_point) const {
  return ts::Run("mount -t ext4 " + std::string(kByName) + "/" + name + " " + mount_point).status == 0;
}

bool World::Boot() {
  Reboot();
  bool ok = Sh(std::string("mount -t ext4 -o ro ") + kByName + "/system /system") &&
            Sh(std::string("mount -t ext4 ") + kByName + "/cache /cache");
  // A userdata that is not ext4 is left unmounted, and the boot still counts as successful.
  if (ok && FsType("userdata") == "ext4") ok = Sh(std::string("mount -t ext4 ") + kByName + "/userdata /data");
  return ok;
}

bool World::WriteFileThere(const std::string& partition, const std::string& path, const std::string& content) {
  const char* point = MountPointOf(partition);
  // The path must be relative and free of "..", which keeps the file below the mount point; the
  // test is on the bare text, so "a..b" is refused too. The partition has to be mounted, as Boot
  // does it.
  if (!point || path.empty() || path[0] == '/' || path.find("..") != std::string::npos) {
    Fail("no file system of the phone holds " + partition + ":" + path);
    return false;
  }
  std::string full = std::string(point) + "/" + path;
  if (!Sh("mkdir -p \"$(dirname " + Quote(full) + ")\"")) return false;
  ts::WriteFile(full, content);
  // Reading the file back is how a failed write is noticed.
  return ts::ReadFile(full) == content;
}

bool World::WriteBytes(const std::string& name, uint64_t offset, const std::string& bytes) {
  std::string node = PartitionNode(name);
  int fd = node.empty() ? -1 : open(node.c_str(), O_WRONLY | O_CLOEXEC);
  // A short write counts as a failure. The fsync pushes the bytes out to the device before the
  // method reports success.
  bool ok = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(bytes.size()) &&
            fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok) Fail("cannot write " + std::to_string(bytes.size()) + " bytes into " + name);
  return ok;
}

bool World::EndBoot() {
  // The hashes below read the image file directly and not through the mounts, so what the boot
  // wrote has to be flushed out of the file systems first.
  UnmountDisk();
  ::sync();
  Table t = ReadTable();
  for (auto& [name, hash] : kept_.hashes) {
    const TableEntry* e = t.Find(name);
    if (!e) continue;
    // Covers at most the length recorded before: with 6 MiB on record and a partition grown to 8,
    // the first 6 are hashed, the same range ConvergenceProblems compares.
    uint64_t bytes = std::min<uint64_t>(kept_.bytes[name], e->blocks() * options_.sector_size);
    // The start is a sector number; block 2048 with 512-byte sectors is byte 1048576 of the image.
    hash = disk::HashBytes(image_, e->first * options_.sector_size, bytes);
  }
  for (auto& [name, files] : kept_.files) {
    // cache keeps its earlier record, and a file system other than ext4 is not listed again.
    if (name != "cache" && FsType(name) == "ext4") files = Files(name);
  }
  return SaveKept();
}

}  // namespace devworld
