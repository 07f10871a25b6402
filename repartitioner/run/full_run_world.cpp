/*
 * Builds a throwaway device around a loop-attached disk image, runs the repartitioner binary on it
 * and reads back what the run left. A finished disk is made per sector size and disk size and kept
 * for the process; a world copies it, attaches the copy, then sets up links, fstab, a tmpfs for
 * backups and the helper programs. Table reads and hashes go to the image file after a sync, while
 * file system checks go through the kernel's partition nodes. After a run has changed the table,
 * Reboot has to come before those checks. Fixed paths are shared, so worlds cannot overlap.
 */
#include "full_run_world.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "full_run_gpt_reader.h"
#include "full_run_host.h"
#include "log_capture.h"
#include "testsupport.h"

namespace fullrun {

namespace {

namespace ts = testsupport;
using namespace host;

// --- the disk -------------------------------------------------------------

// The staged trees of the ext4 file systems, made once per process.
std::string StageTree(Content content) {
  // An entry is added only after every step has succeeded, so a failed tree is built again at the
  // next request.
  static std::map<Content, std::string> made;
  auto it = made.find(content);
  if (it != made.end()) return it->second;
  std::string dir = std::string(kTools) + "/stage-" + std::to_string(static_cast<int>(content));
  // Only builds the shell command; nothing runs until the loop at the end. A size of 300 becomes
  // head -c 307200.
  auto rnd = [&](const std::string& path, int kib) {
    return "mkdir -p \"$(dirname " + dir + "/" + path + ")\" && head -c " + std::to_string(kib * 1024) +
           " /dev/urandom > " + dir + "/" + path;
  };
  std::vector<std::string> steps = {"rm -rf " + dir, "mkdir -p " + dir};
  switch (content) {
    case Content::kSystem:
      steps.insert(steps.end(), {
          rnd("app/Browser/Browser.apk", 1536), rnd("app/Camera/Camera.apk", 800),
          rnd("bin/toybox", 300), "ln -s toybox " + dir + "/bin/ls",
          rnd("lib/libc.so", 600), rnd("lib64/libc.so", 700), rnd("fonts/Roboto-Regular.ttf", 200),
          "mkdir -p " + dir + "/etc && echo '127.0.0.1 localhost' > " + dir + "/etc/hosts",
          "printf 'ro.build.id=TEST\\nro.product.device=phone\\n' > " + dir + "/build.prop",
          ": > " + dir + "/etc/empty", "chmod 0600 " + dir + "/build.prop", "mkdir -p " + dir + "/vendor"});
      break;
    case Content::kCache:
      steps.insert(steps.end(), {"mkdir -p " + dir + "/recovery && echo 'last run' > " + dir + "/recovery/last_log",
                                 rnd("canary", 512)});
      break;
    case Content::kUserdata:
      steps.insert(steps.end(), {
          rnd("media/0/DCIM/Camera/IMG_0001.jpg", 1200), rnd("media/0/DCIM/Camera/IMG_0002.jpg", 900),
          rnd("media/0/Music/song.mp3", 1500), rnd("data/com.example.app/databases/app.db", 300),
          "mkdir -p " + dir + "/data/com.example.app/shared_prefs && echo '<map/>' > " + dir +
              "/data/com.example.app/shared_prefs/prefs.xml",
          "ln -s /system/lib " + dir + "/data/com.example.app/lib",
          "mkdir -p " + dir + "/misc/wifi && echo 'network={ssid=\"home\"}' > " + dir + "/misc/wifi/wpa_supplicant.conf",
          "chmod 0660 " + dir + "/misc/wifi/wpa_supplicant.conf", "mkdir -p " + dir + "/media/0/Download",
          rnd("a/b/c/d/e/f/deep.bin", 64), "printf x > " + dir + "/a/one-byte", ": > " + dir + "/a/b/empty"});
      break;
    // No steps are added, so this would give an empty tree. MakePristine fills such partitions
    // with dd and does not ask for one.
    case Content::kRandom:
      break;
  }
  // Stops at the first failing step. The empty string returned then is what MakePristine tests
  // for.
  for (const std::string& s : steps) {
    if (!Sh(s)) return "";
  }
  return made[content] = dir;
}

// A disk made once per process for each sector size and disk size, copied
// for every world: the layout's table made by sgdisk, then the contents.
struct Pristine {
  // Path of the finished image file, which Build copies and does not attach itself.
  std::string image;
  std::map<std::string, std::string> files;  // listings of the ext4 partitions
};

// Returns a pointer into the static map, whose nodes do not move, so it stays valid for the rest
// of the process. On failure it returns null and stores nothing, so the next world tries again.
const Pristine* MakePristine(unsigned sector, uint64_t disk_mib) {
  static std::map<std::pair<unsigned, uint64_t>, Pristine> made;
  auto key = std::make_pair(sector, disk_mib);
  auto it = made.find(key);
  if (it != made.end()) return &it->second;
  Pristine p;
  p.image = std::string(kTools) + "/pristine-" + std::to_string(sector) + "-" + std::to_string(disk_mib) + ".img";
  if (!Sh("rm -f " + p.image + " && truncate -s " + std::to_string(disk_mib) + "M " + p.image)) return nullptr;
  std::string loop = AttachLoop(p.image, sector);
  if (loop.empty()) {
    ADD_FAILURE() << "no loop device for " << p.image;
    return nullptr;
  }
  std::string dev = std::string(kDevView) + "/" + loop;
  std::string sgdisk = "sgdisk -o";
  int n = 1;
  for (const PartSpec& s : DeviceLayout()) {
    // A start of 0 leaves the choice to sgdisk, and an end of 0 means the end of the free space,
    // so a size of 0 belongs on the last partition. The options come out as -n1:0:+1M -c1:uboot
    // for the first and -n13:0:0 -c13:userdata for the last.
    std::string end = s.mib ? "+" + std::to_string(s.mib) + "M" : "0";
    sgdisk += " -n" + std::to_string(n) + ":0:" + end + " -c" + std::to_string(n) + ":" + s.name;
    ++n;
  }
  // sgdisk writes the table; partx then makes the kernel add the partition nodes that the loop
  // below writes to.
  bool ok = Sh(sgdisk + " " + dev + " >/dev/null") && Sh("partx -a " + dev);
  n = 1;
  for (const PartSpec& s : DeviceLayout()) {
    std::string node = dev + "p" + std::to_string(n++);
    // Leaves the loop instead of returning, so that the loop device is still detached below.
    if (!ok) break;
    if (s.content == Content::kRandom) {
      ok = Sh("dd if=/dev/urandom of=" + node + " bs=1M count=" + std::to_string(s.mib) + " status=none");
    } else {
      std::string tree = StageTree(s.content);
      // No size is passed, so the file system fills its partition, and -d copies the staged tree
      // in without a mount.
      ok = !tree.empty() && Sh(std::string(kTools) + "/mke2fs -q -F -t ext4 -b 4096 -E lazy_itable_init=1,lazy_journal_init=1 -d " + tree + " " + node);
      // Taken from the staged tree, not from the disk; OriginalFiles later hands it out for
      // comparison with Files.
      p.files[s.name] = ListTree(tree);
    }
  }
  ::sync();
  DetachLoop(loop);
  if (!ok) return nullptr;
  return &(made[key] = p);
}

}  // namespace

// The order here fixes the partition numbers, from 1 for uboot to 13 for userdata. The fixed sizes
// add up to 86 MiB and userdata takes the rest, so disk_mib must leave room beyond that for
// userdata and the table.
const std::vector<PartSpec>& DeviceLayout() {
  static const std::vector<PartSpec> layout = {
      {"uboot", 1, Content::kRandom},   {"sml", 1, Content::kRandom},
      {"trustos", 2, Content::kRandom}, {"prodnv", 2, Content::kRandom},
      {"misc", 1, Content::kRandom},    {"recovery", 6, Content::kRandom},
      {"boot", 6, Content::kRandom},    {"miscdata", 1, Content::kRandom},
      {"l_runtimenv1", 1, Content::kRandom}, {"logo", 1, Content::kRandom},
      {"system", 40, Content::kSystem}, {"cache", 24, Content::kCache},
      {"userdata", 0, Content::kUserdata},
  };
  return layout;
}

// Repeats the sizes of DeviceLayout, including the 0 of userdata, with backup flag 0 for logo and
// cache and 1 for the others.
Layout MatchingLayout() {
  Layout l;
  for (const PartSpec& s : DeviceLayout()) l.push_back({s.name, s.mib, s.name == "logo" || s.name == "cache" ? 0 : 1});
  return l;
}

// Works on its own copy, so calls can be nested without changing the caller's layout. An unknown
// name changes nothing.
Layout Resized(Layout layout, const std::string& name, uint64_t mib) {
  for (LayoutLine& line : layout) {
    if (line.name == name) line.mib = mib;
  }
  return layout;
}

// Besides naming the program, the text is the stem of its .plan, .calls and .log files under
// kFaults, so Arm, Repair, Calls and CallLog depend on it.
const char* ProgramName(Program p) {
  switch (p) {
    case Program::kE2fsck: return "e2fsck";
    case Program::kResize2fs: return "resize2fs";
    case Program::kPack: return "pack";
    case Program::kUnpack: return "unpack";
    case Program::kPathWrapper: return "path_wrapper";
    case Program::kMke2fs: return "mke2fs";
    case Program::kMkfsF2fs: return "mkfs.f2fs";
  }
  return "";
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kExit: return "Exits";
    case Fault::kMissing: return "Missing";
    case Fault::kKilled: return "Killed";
    case Fault::kExitAfterWork: return "ExitsAfterWork";
    case Fault::kKilledAfterWork: return "KilledAfterWork";
  }
  return "";
}

// The pointer leads into entries, so it must not outlive the table or a change to it. With
// duplicate names the first one wins, and an absent name gives null.
const TableEntry* Table::Find(const std::string& name) const {
  for (const TableEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<std::string> Table::Names() const {
  std::vector<std::string> names;
  for (const TableEntry& e : entries) names.push_back(e.name);
  return names;
}

// A plain substring match, not a pattern. An empty piece matches every line.
std::vector<std::string> LinesWith(const std::string& log, const std::string& piece) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(piece) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

namespace {
bool world_alive = false;  // the fixed paths allow one world at a time
}  // namespace

struct World::Impl {
  bool alive = false;  // this is the world of the process
  // Filled as each mount point is acquired, so after a partial Build the destructor releases just
  // those that were obtained.
  std::vector<MountPointHold> mount_points;
  bool backup_mounted = false;
};

// Returns the first thing lacking, or an empty string when a world can be made. Setup comes last
// and its error text is passed on in the same way.
std::string World::Missing() {
  std::string missing = ts::MissingRootFacility();
  if (!missing.empty()) return missing;
  for (const char* tool : {"sfdisk", "blkid", "e2fsck", "mke2fs", "resize2fs", "dumpe2fs", "mkfs.f2fs", "tar"}) {
    if (ts::Run(std::string("command -v ") + tool).status != 0) return std::string(tool) + " missing";
  }
  return Setup();
}

// Failures end up in error_ instead of being thrown. A world refused because another is alive
// keeps impl_->alive false, so its destructor leaves the other world's files and mounts alone.
World::World(const WorldOptions& options) : options_(options), impl_(new Impl) {
  if (world_alive) {
    error_ = "another world is alive in this process";
    return;
  }
  error_ = Setup();
  if (!error_.empty()) return;
  // Set before Build, so that a world that fails halfway is still cleaned up by the destructor.
  world_alive = impl_->alive = true;
  if (!Build() && error_.empty()) error_ = "the world could not be made (see the failures above)";
}

// Stops at the first failure. Where no specific error_ is set, the constructor supplies a general
// one. The order matters: the disk must be attached before the links and tools, which use disk_
// and loop_name_.
bool World::Build() {
  for (const char* path : kMountPoints) {
    MountPointHold hold;
    if (!AcquireMountPoint(path, &hold)) {
      error_ = std::string("cannot make the mount point ") + path;
      return false;
    }
    impl_->mount_points.push_back(hold);
  }
  if (!Sh(std::string("rm -rf ") + kRoot + " && mkdir -p " + kFaults + " " + kScratch)) return false;
  const Pristine* pristine = MakePristine(options_.sector_size, options_.disk_mib);
  if (!pristine) return false;
  original_files_ = pristine->files;
  image_ = std::string(kRoot) + "/disk.img";
  // Runs of zeros become holes, so a copy takes up little more space than its real contents.
  if (!Sh("cp --sparse=always " + pristine->image + " " + image_)) return false;
  loop_name_ = AttachLoop(image_, options_.sector_size);
  if (loop_name_.empty()) {
    error_ = "no loop device";
    return false;
  }
  disk_ = std::string(kDevView) + "/" + loop_name_;
  if (!Sh("partx -a " + disk_) || !Sh(std::string("mkdir -p ") + kByName)) return false;
  RebuildLinks();

  // The fstab line for /data follows data_fs, but the pristine disk has ext4 on userdata whatever
  // that option says.
  std::string data_options = options_.data_fs == "ext4" ? "wait,check,encryptable=footer" : "wait,check";
  // Devices are named through the kByName links, so the text stays right when partitions move,
  // once RebuildLinks has renewed the links.
  ts::WriteFile("/etc/recovery.fstab",
                std::string(kByName) + "/system /system ext4 ro wait\n" + kByName +
                    "/cache /cache ext4 noatime,nosuid,nodev wait,check\n" + kByName + "/userdata /data " +
                    options_.data_fs + " noatime,nosuid,nodev " + data_options + "\n");

  backup_dir_ = std::string(kRoot) + "/backup";
  mkdir(backup_dir_.c_str(), 0755);
  std::string size = "size=" + std::to_string(options_.backup_mib) + "m";
  // The size option caps the directory, so writes beyond backup_mib fail with no space left;
  // ResizeBackup can move the limit later.
  if (mount("tmpfs", backup_dir_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    error_ = std::string("tmpfs for the backup directory: ") + strerror(errno);
    return false;
  }
  impl_->backup_mounted = true;
  layout_file_ = std::string(kRoot) + "/layout.cfg";
  WriteLayout(MatchingLayout());
  return InstallTools();
}

bool World::InstallTools() {
  // Written to its RealPath first because InstallProgram copies from there. Its content depends on
  // disk_ and loop_name_, so it is made anew for the world.
  if (!WriteExecutable(RealPath(Program::kPathWrapper), PathWrapper(disk_, loop_name_))) return false;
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
  // Removing the old file first makes cp create a new one. Copying over it could fail while the
  // program is running, or write through a link.
  unlink(self.c_str());
  Sh("cp -p " + RealPath(p) + " " + self + " && chmod 0755 " + self);
}

// Also runs after a partial Build, hence the tests. Mounts go before the loop device, the backup
// tmpfs before kRoot is deleted around it, and the mount points last.
World::~World() {
  if (!impl_->alive) return;
  world_alive = false;
  if (!loop_name_.empty()) {
    UnmountDisk();
    DetachLoop(loop_name_);
  }
  // A lazy unmount works even if some process still holds a file open there.
  if (impl_->backup_mounted) umount2(backup_dir_.c_str(), MNT_DETACH);
  {
    // What the world put in the overlays and on the private /tmp; the
    // programs of /sbin that it replaced get their real selves back.
    for (const char* path : {"/tmp/e2fsck", "/tmp/resize2fs", "/tmp/pack", "/tmp/unpack", "/tmp/linker",
                             "/tmp/linker64", "/tmp/resize2fs.calls", "/sbin/path_wrapper", "/etc/recovery.fstab"})
      unlink(path);
    // InstallTools does not replace mke2fs, so it needs restoring only if Arm put a gate in its
    // place. mkfs.f2fs is replaced there and is restored without a test.
    if (std::find(armed_.begin(), armed_.end(), Program::kMke2fs) != armed_.end()) InstallProgram(Program::kMke2fs);
    unlink("/sbin/mkfs.f2fs");
    Sh(std::string("cp -p ") + kTools + "/mkfs.f2fs.bin /sbin/mkfs.f2fs");
    (void)ts::Run("rm -rf /dev/block " + std::string(kRoot));
  }
  for (MountPointHold& hold : impl_->mount_points) ReleaseMountPoint(&hold);
}

// A line reads name, MiB, backup flag, such as "partition: logo 1 0". The extra text is appended
// as it stands, so it has to bring its own newlines; it can hold lines that a Layout cannot
// express.
void World::WriteLayout(const Layout& layout, const std::string& extra) {
  std::string text = "config_version 1\n";
  for (const LayoutLine& l : layout)
    text += "partition: " + l.name + " " + std::to_string(l.mib) + " " + std::to_string(l.backup_flag) + "\n";
  ts::WriteFile(layout_file_, text + extra);
}

const char* RepartitionerBinary() { return REPARTITIONER_BIN; }

// The prefix goes in front of the binary, so it can name a command that starts it. The args follow
// the fixed -b, -c and -d options.
RunOutcome World::Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix) const {
  std::vector<std::string> argv = prefix;
  argv.push_back(RepartitionerBinary());
  for (const std::string& a : {std::string("-b"), backup_dir_, std::string("-c"), layout_file_,
                               std::string("-d"), disk_})
    argv.push_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

RunOutcome World::Check() const {
  return RunCommand({RepartitionerBinary(), "-k", "1", "-c", layout_file_, "-d", disk_});
}

RunOutcome World::RunWithBackupDir(const std::string& dir) const {
  return RunCommand({RepartitionerBinary(), "-b", dir, "-c", layout_file_, "-d", disk_});
}

// Runs argv and collects stdout and stderr as one stream, in the order written. If neither a
// console nor a pipe can be opened, the default outcome is returned.
RunOutcome RunCommand(const std::vector<std::string>& argv) {
  RunOutcome outcome;
  int pipefd[2];
  if (!OpenConsole(&pipefd[0], &pipefd[1]) && pipe2(pipefd, O_CLOEXEC) != 0) return outcome;
  fflush(stdout);
  fflush(stderr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The copies on 1 and 2 do not inherit close-on-exec, so they survive execvp.
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp failed; 127 is the shell's status for a command not found. _exit
    // keeps the child from running the parent's exit handlers.
    _exit(127);
  }
  // While the parent held this end open, the read loop below would never see the end of the
  // output.
  close(pipefd[1]);
  std::string raw;
  char buf[8192];
  ssize_t n;
  // A terminal reports EIO once the last writer is gone, a pipe its end.
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    // A negative count gets here only for EINTR, which just means reading again.
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  // Waits after the output has been drained, so a child with much to print cannot block on a full
  // buffer. A failed fork skips this.
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Either the status or the signal is set; the other keeps its default.
  if (pid > 0 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (pid > 0 && WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.log = log_capture::Unstamped(raw);
  return outcome;
}

// Finds mounts by device number, so those the run made at unexpected paths are caught too. It must
// run while the loop device is attached, since the numbers come from its sysfs directory.
void World::UnmountDisk() const {
  // The device numbers of the disk and of its partitions as the kernel has them.
  std::vector<std::string> devs;
  std::string sys = "/sys/class/block/" + loop_name_;
  devs.push_back(Trim(ts::ReadFile(sys + "/dev")));
  std::string parts = ts::Run("ls " + sys + " | grep '^" + loop_name_ + "p'").out;
  std::istringstream in(parts);
  for (std::string p; std::getline(in, p);) devs.push_back(Trim(ts::ReadFile(sys + "/" + p + "/dev")));
  // Mounts in reverse order, so that nested ones go first.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> targets;
    std::istringstream mi(ts::ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(mi, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point;
      // In mountinfo the third field is major:minor, the same form as the sysfs dev file, and the
      // fifth is the mount point.
      f >> id >> parent >> dev >> root >> point;
      bool ours = std::find(devs.begin(), devs.end(), dev) != devs.end() || point == kScratch;
      for (const char* mp : kMountPoints) ours = ours || point == mp;
      if (ours) targets.push_back(point);
    }
    if (targets.empty()) return;
    std::reverse(targets.begin(), targets.end());
    for (const std::string& t : targets) {
      // A busy mount refuses the plain unmount and is then detached lazily.
      if (umount2(t.c_str(), 0) != 0) umount2(t.c_str(), MNT_DETACH);
    }
  }
}

// Names come from the table on the disk, not from DeviceLayout, so renamed or added partitions get
// links. A row "11 system" links kByName/system to disk_ followed by p11. Names must not contain
// spaces, because the rows are split on whitespace.
void World::RebuildLinks() const {
  (void)ts::Run(std::string("rm -rf ") + kByName + " && mkdir -p " + kByName);
  std::string list;
  Sh("partx -g -o NR,NAME " + disk_, &list);
  std::istringstream in(list);
  std::string nr, name;
  while (in >> nr >> name) {
    std::string target = disk_ + "p" + nr, link = std::string(kByName) + "/" + name;
    if (symlink(target.c_str(), link.c_str()) != 0) ADD_FAILURE() << "link " << link << ": " << strerror(errno);
  }
}

// Stands in for a restart: mounts go first because partx cannot drop a partition in use, then the
// kernel's partitions are removed, buffers flushed and the table read again. The semicolon lets
// the sequence go on if partx -d fails.
void World::Reboot() {
  UnmountDisk();
  ::sync();
  Sh("partx -d " + disk_ + " 2>/dev/null; blockdev --flushbufs " + disk_ + " && partx -a " + disk_);
  RebuildLinks();
}

bool World::Mount(const std::string& name, const std::string& mount_point) const {
  return ts::Run("mount -t ext4 " + std::string(kByName) + "/" + name + " " + mount_point).status == 0;
}

// --- reading the disk -------------------------------------------------------

Table World::ReadTable() const {
  ::sync();
  Table t;
  // Sector 1 is where the primary GPT header lies; the backup copy is looked at in TableProblems.
  gptread::Copy main = gptread::ReadCopy(image_, options_.sector_size, 1);
  t.first_usable = main.header.first_usable;
  t.last_usable = main.header.last_usable;
  for (const gptread::Entry& e : main.entries) {
    if (!e.used()) continue;
    t.entries.push_back({e.name, e.first, e.last, e.attributes});
  }
  return t;
}

// Joins the findings of three independent checks; an empty string means none of them objected.
std::string World::TableProblems() const {
  ::sync();
  std::string problems = gptread::CheckBothCopies(image_, options_.sector_size);
  (void)ts::Run("blockdev --flushbufs " + disk_);
  ts::CommandResult v = ts::Run("sgdisk -v " + disk_);
  // The text is tested as well as the status, so a report of problems counts even when sgdisk
  // exits with 0.
  if (v.status != 0 || v.out.find("No problems found") == std::string::npos) problems += "sgdisk -v:\n" + v.out;
  ts::CommandResult s = ts::Run("sfdisk --verify " + disk_);
  if (s.status != 0) problems += "sfdisk --verify:\n" + s.out;
  return problems;
}

// Zero bytes means the whole partition. Any other count is not cut to the partition's size, so the
// caller keeps it within. An absent name gives an empty string.
std::string World::HashPartition(const std::string& name, uint64_t bytes) const {
  Table t = ReadTable();
  const TableEntry* e = t.Find(name);
  if (!e) return "";
  uint64_t size = e->blocks() * options_.sector_size;
  return HashBytes(image_, e->first * options_.sector_size, bytes ? bytes : size);
}

// Covers what lies outside the usable range: the sectors before first_usable and those after
// last_usable. With 512-byte sectors and first_usable 34, the head is 17408 bytes.
std::string World::HashTableRegions() const {
  Table t = ReadTable();
  uint64_t ss = options_.sector_size;
  uint64_t end = options_.disk_mib << 20, tail = (t.last_usable + 1) * ss;
  return HashBytes(image_, 0, t.first_usable * ss) + HashBytes(image_, tail, end - tail);
}

std::string World::HashImage() const {
  ::sync();
  return HashBytes(image_, 0, options_.disk_mib << 20);
}

// An empty set selects all partitions. Requested names that are not in the table are left out of
// the result.
std::map<std::string, std::string> World::PartitionHashes(const std::set<std::string>& names) const {
  std::map<std::string, std::string> hashes;
  for (const TableEntry& e : ReadTable().entries) {
    if (names.empty() || names.count(e.name))
      hashes[e.name] = HashBytes(image_, e.first * options_.sector_size, e.blocks() * options_.sector_size);
  }
  return hashes;
}

// The kernel's node of partition `name`, checked against the table on the disk.
std::string World::PartitionNode(const std::string& name) const {
  Table t = ReadTable();
  for (size_t i = 0; i < t.entries.size(); ++i) {
    if (t.entries[i].name != name) continue;
    // Index i stands for partition i + 1, which holds as long as the used table slots have no
    // gaps.
    std::string part = loop_name_ + "p" + std::to_string(i + 1);
    std::string sys = "/sys/class/block/" + loop_name_ + "/" + part;
    // With 4096-byte sectors this is 8, so a partition starting at sector 256 shows a sysfs start
    // of 2048.
    uint64_t per = options_.sector_size / 512;  // sysfs counts 512-byte sectors
    std::string start = Trim(ts::ReadFile(sys + "/start")), size = Trim(ts::ReadFile(sys + "/size"));
    // After a run the kernel may still have the old partition bounds, and its node would then show
    // the wrong part of the disk.
    if (start != std::to_string(t.entries[i].first * per) || size != std::to_string(t.entries[i].blocks() * per)) {
      ADD_FAILURE() << "the kernel's " << part << " (start " << start << ", size " << size
                    << ") is not partition " << name << " of the table: reboot the world first";
      return "";
    }
    return disk_ + "p" + std::to_string(i + 1);
  }
  ADD_FAILURE() << "no partition " << name << " in the table";
  return "";
}

// Mounts on kScratch for the listing and unmounts again, so the result can be compared with
// OriginalFiles. A failure gives an empty string.
std::string World::Files(const std::string& name) {
  std::string node = PartitionNode(name);
  if (node.empty()) return "";
  if (!Sh("mount -o ro " + node + " " + kScratch)) return "";
  std::string listing = ListTree(kScratch);
  if (umount2(kScratch, 0) != 0) ADD_FAILURE() << "umount " << kScratch << ": " << strerror(errno);
  return listing;
}

// The -p option probes the device itself and bypasses blkid's cache, which could still hold the
// type from before a run.
std::string World::FsType(const std::string& name) const {
  std::string node = PartitionNode(name);
  return node.empty() ? "" : Trim(ts::Run("blkid -p -o value -s TYPE " + node).out);
}

// Here -f checks even a file system marked clean and -n answers no to every repair, so the check
// changes nothing.
std::string World::FsckProblems(const std::string& name) const {
  std::string node = PartitionNode(name);
  if (node.empty()) return "no partition node";
  ts::CommandResult r = ts::Run("e2fsck -fn " + node);
  return r.status == 0 ? "" : r.out;
}

// The count is in file system blocks: a 40 MiB partition with 4096-byte blocks has 10240. The 13
// skipped characters are the newline and "Block count:". Zero means that no count was found.
uint64_t World::Ext4Blocks(const std::string& name) const {
  std::string node = PartitionNode(name);
  std::string out = node.empty() ? "" : ts::Run("dumpe2fs -h " + node + " 2>/dev/null").out;
  size_t at = out.find("\nBlock count:");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 13));
}

const std::string& World::OriginalFiles(const std::string& name) const {
  // Static, so that the reference returned for an unknown name stays valid.
  static const std::string none;
  auto it = original_files_.find(name);
  return it == original_files_.end() ? none : it->second;
}

// --- the backup directory ---------------------------------------------------

std::vector<std::string> World::BackupEntries() const {
  std::vector<std::string> names;
  std::istringstream in(ts::Run("ls -A " + backup_dir_).out);
  for (std::string n; std::getline(in, n);) names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> World::Images() const {
  std::vector<std::string> images;
  for (const std::string& n : BackupEntries()) {
    // The prefix and suffix take 9 characters, so a longer name has something between them:
    // .bak.system.img counts, .bak..img does not. .bak.tmp.img is left out by name.
    if (n.rfind(".bak.", 0) == 0 && n.size() > 9 && n.compare(n.size() - 4, 4, ".img") == 0 && n != ".bak.tmp.img")
      images.push_back(n);
  }
  return images;
}

std::string World::FlagFile() const {
  // The marker keeps a missing file apart from an empty one.
  if (access(flag_file().c_str(), F_OK) != 0) return "<absent>";
  return ts::ReadFile(flag_file());
}

void World::SetFlagFile(const std::string& content) const { ts::WriteFile(flag_file(), content); }

// Remounts with a new limit and keeps the contents. The kernel refuses a limit below what is
// already in use, which gives false.
bool World::ResizeBackup(uint64_t mib) const {
  std::string size = "size=" + std::to_string(mib) + "m";
  return mount(nullptr, backup_dir_.c_str(), nullptr, MS_REMOUNT, size.c_str()) == 0;
}

// --- faults -------------------------------------------------------------------

void World::Arm(const FaultPlan& plan) {
  // The old counter and log are removed, so counting starts afresh for this plan.
  std::string base = std::string(kFaults) + "/" + ProgramName(plan.program);
  unlink((base + ".calls").c_str());
  unlink((base + ".log").c_str());
  const char* how = "exit";
  switch (plan.fault) {
    case Fault::kExit: how = "exit"; break;
    case Fault::kMissing: how = "missing"; break;
    case Fault::kKilled: how = "kill"; break;
    case Fault::kExitAfterWork: how = "exit-after"; break;
    case Fault::kKilledAfterWork: how = "kill-after"; break;
  }
  // The line holds call, fault and status, such as "2 exit 8" for a fault with status 8 at the
  // second call.
  ts::WriteFile(base + ".plan", std::to_string(plan.call) + " " + how + " " + std::to_string(plan.status) + "\n");
  std::string self = ProgramPath(plan.program);
  // A program missing from its first call is simply deleted. For a later call it has to exist
  // until then, so the gate is installed with the plan.
  if (plan.fault == Fault::kMissing && plan.call <= 1) {
    unlink(self.c_str());
  } else {
    WriteExecutable(self, Gate(plan.program));
  }
  // Kept free of duplicates; Repair goes through the list and the destructor looks in it for
  // mke2fs.
  if (std::find(armed_.begin(), armed_.end(), plan.program) == armed_.end()) armed_.push_back(plan.program);
}

// Replaces the plans with one that names no fault and writes the gates again, which also brings
// back a deleted program. Counters, logs and armed_ stay as they are.
void World::Repair() {
  for (Program p : armed_) {
    ts::WriteFile(std::string(kFaults) + "/" + ProgramName(p) + ".plan", "-1 none 0\n");
    WriteExecutable(ProgramPath(p), Gate(p));
  }
}

// Empty text counts as no calls; other text has to start with a number, or stoi throws.
int World::Calls(Program program) const {
  std::string text = ts::ReadFile(std::string(kFaults) + "/" + ProgramName(program) + ".calls");
  return text.empty() ? 0 : std::stoi(text);
}

std::string World::CallLog(Program program) const {
  return ts::ReadFile(std::string(kFaults) + "/" + ProgramName(program) + ".log");
}

}  // namespace fullrun
