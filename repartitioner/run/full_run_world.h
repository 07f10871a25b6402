#pragma once

// A device for whole repartitioner runs: an eMMC made of a loop disk with
// the partitions of a phone (raw images filled with random bytes, ext4
// system, cache and userdata holding files), the recovery's fixed paths
// (/etc/recovery.fstab, the by-name links, the tools the update places in
// /tmp and /sbin) and a backup directory on a tmpfs of its own, all inside
// the process's private mount namespace.
//
// The world can be "rebooted" (everything of the disk unmounted, the
// kernel's partitions and the by-name links made anew from the table, as a
// device's boot does), so a run that was stopped anywhere can be followed by
// another one on the same disk; every external program can be made to fail
// at any of its calls. Verification reads the disk image itself, never the
// code under test: the GPT is parsed here, partitions are hashed at the LBAs
// of the table on the disk, file systems are listed from a read-only mount.
//
// One world at a time per process. Nothing outlives it: mounts, loop
// devices, stand-in programs and the mount points it had to create go with
// it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fullrun {

// What a partition of the disk holds when the world is made.
enum class Content {
  kRandom,    // random bytes (bootloaders, images, NV data)
  kSystem,    // ext4 with a system tree
  kCache,     // ext4 with a recovery log and a canary file
  kUserdata,  // ext4 with a few MiB of user files in a directory tree
};

struct PartSpec {
  std::string name;
  uint64_t mib;  // 0: the rest of the disk (the last partition)
  Content content;
};

// The phone's layout: uboot, sml, trustos, prodnv, misc, recovery, boot,
// miscdata, l_runtimenv1, logo, system, cache, userdata.
const std::vector<PartSpec>& DeviceLayout();

struct WorldOptions {
  unsigned sector_size = 512;   // logical sector size of the loop disk (512 or 4096)
  uint64_t disk_mib = 256;
  uint64_t backup_mib = 256;    // size of the backup directory's tmpfs
  std::string data_fs = "ext4";  // type of /data in /etc/recovery.fstab ("ext4" or "f2fs")
};

// One "partition:" line of the layout file.
struct LayoutLine {
  std::string name;
  uint64_t mib;
  int backup_flag;
};
using Layout = std::vector<LayoutLine>;

// The layout that matches the disk, with the device's backup flags (all 1
// but logo and cache).
Layout MatchingLayout();
// `layout` with the size of `name` set to `mib`.
Layout Resized(Layout layout, const std::string& name, uint64_t mib);

// The external programs of a run.
enum class Program {
  kE2fsck,       // /tmp/e2fsck (the real one)
  kResize2fs,    // /tmp/resize2fs (every mode; its calls are counted together)
  kPack,         // /tmp/pack
  kUnpack,       // /tmp/unpack
  kPathWrapper,  // /sbin/path_wrapper
  kMke2fs,       // /sbin/mke2fs, which the ext4 maker of format_volume runs
  kMkfsF2fs,     // /sbin/mkfs.f2fs
};
const char* ProgramName(Program p);

enum class Fault {
  kExit,           // exits with `status` without doing anything
  kMissing,        // the program file is gone from this call on
  kKilled,         // killed by SIGKILL before doing anything
  kExitAfterWork,  // does its work, then exits with `status`
  kKilledAfterWork,
};
const char* FaultName(Fault f);

struct FaultPlan {
  Program program;
  int call = 0;  // 1-based call of the program (counted since Arm), 0 = every call
  Fault fault = Fault::kExit;
  int status = 8;
};

// How the binary ended and what it wrote on standard output and standard
// error (time stamps removed).
struct RunOutcome {
  int status = -1;  // exit status, -1 when it did not exit
  int signal = 0;   // the signal that ended it
  std::string log;
  double seconds = 0;
  bool Logged(const std::string& piece) const { return log.find(piece) != std::string::npos; }
};

struct TableEntry {
  std::string name;
  uint64_t first = 0, last = 0;  // LBAs, inclusive
  uint64_t attributes = 0;
  uint64_t blocks() const { return last + 1 - first; }
};

// The main copy of the GPT as it lies on the disk, parsed here.
struct Table {
  uint64_t first_usable = 0, last_usable = 0;
  std::vector<TableEntry> entries;  // used entries, in array order
  const TableEntry* Find(const std::string& name) const;
  std::vector<std::string> Names() const;
};

class World {
 public:
  // Why whole-run worlds cannot be made on this machine (root, loop
  // devices, the disk tools), or empty.
  static std::string Missing();

  explicit World(const WorldOptions& options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Empty when the world was made, else why not.
  const std::string& error() const { return error_; }

  const WorldOptions& options() const { return options_; }
  unsigned sector_size() const { return options_.sector_size; }
  const std::string& disk() const { return disk_; }             // the loop device (-d)
  const std::string& image() const { return image_; }           // its backing file
  const std::string& backup_dir() const { return backup_dir_; }  // -b
  const std::string& layout_file() const { return layout_file_; }  // -c
  std::string flag_file() const { return backup_dir_ + "/.repart_flag_file"; }

  // Writes the layout file: "config_version 1", the partitions, then
  // `extra` lines such as "block_based: 1\n".
  void WriteLayout(const Layout& layout, const std::string& extra = "");

  // Runs the binary with -b, -c and -d of this world followed by `args`,
  // each element of `prefix` placed before the binary (for a tracer).
  RunOutcome Run(const std::vector<std::string>& args = {},
                 const std::vector<std::string>& prefix = {}) const;
  // The check run: -k 1 -c -d.
  RunOutcome Check() const;
  // The same with another backup directory.
  RunOutcome RunWithBackupDir(const std::string& dir) const;

  // What the device's restart does: everything mounted from the disk is
  // unmounted, the kernel forgets the partitions and reads them from the
  // table on the disk, and the by-name links are made anew.
  void Reboot();

  // --- the disk as it is ---------------------------------------------------
  Table ReadTable() const;
  // Problems of the table on the disk: both copies parsed and their CRCs
  // checked here, and what `sgdisk -v` and `sfdisk --verify` complain of.
  // Empty when all is well.
  std::string TableProblems() const;
  // sha256 of the first `bytes` bytes (0: all) of the partition `name` at
  // the LBAs of the current table; empty when there is no such partition.
  std::string HashPartition(const std::string& name, uint64_t bytes = 0) const;
  // sha256 of the GPT regions: the blocks before the first usable LBA and
  // after the last one.
  std::string HashTableRegions() const;
  // sha256 of the whole disk.
  std::string HashImage() const;
  // sha256 of the partitions `names` (empty: all) of the table, by name.
  std::map<std::string, std::string> PartitionHashes(const std::set<std::string>& names = {}) const;
  // Every entry of the file system on partition `name` (mounted read-only
  // through the kernel's partition node: call Reboot first after a run),
  // one line each: type, mode, path, and the sha256 of a file or the target
  // of a link. lost+found is left out. Empty with a failure when it cannot
  // be mounted.
  std::string Files(const std::string& name);
  // Type of the file system on partition `name` as blkid probes it.
  std::string FsType(const std::string& name) const;
  // Output of `e2fsck -fn` on partition `name` when it finds a fault, else empty.
  std::string FsckProblems(const std::string& name) const;
  // Size of the ext4 file system on partition `name` in 4 KiB blocks.
  uint64_t Ext4Blocks(const std::string& name) const;
  // The files (contents) of the ext4 file systems when the world was made.
  const std::string& OriginalFiles(const std::string& name) const;

  // --- the backup directory ------------------------------------------------
  // Names in the backup directory, sorted.
  std::vector<std::string> BackupEntries() const;
  // The image file names (".bak.<name>.img", not the temporary one), sorted.
  std::vector<std::string> Images() const;
  // Content of the flag file, "<absent>" when there is none.
  std::string FlagFile() const;
  void SetFlagFile(const std::string& content) const;
  // Gives the backup directory's tmpfs a new size.
  bool ResizeBackup(uint64_t mib) const;

  // --- the external programs ----------------------------------------------
  // From now on `plan.program` goes through a gate that counts its calls
  // (from 1) and applies the fault at the planned call.
  void Arm(const FaultPlan& plan);
  // Counts the calls of `program` without failing any.
  void Watch(Program program) { Arm({program, -1, Fault::kExit, 0}); }
  // Every program back to its working self; the call counts stay.
  void Repair();
  int Calls(Program program) const;
  // The argument lists of the calls of an armed or watched program, one per
  // line ("N: args").
  std::string CallLog(Program program) const;

  // Mounts the partition named `name` (through its by-name link) on
  // `mount_point`, as the device might have it mounted. True on success.
  bool Mount(const std::string& name, const std::string& mount_point) const;

  // Unmounts everything that is mounted from the disk.
  void UnmountDisk() const;

 private:
  struct Impl;
  bool Build();
  bool InstallTools();
  void InstallProgram(Program p) const;
  void RebuildLinks() const;
  std::string PartitionNode(const std::string& name) const;

  WorldOptions options_;
  std::string error_;
  std::string disk_, image_, backup_dir_, layout_file_;
  std::string loop_name_;  // "loopN"
  std::map<std::string, std::string> original_files_;
  std::vector<Program> armed_;
  std::unique_ptr<Impl> impl_;
};

// The built repartitioner.
const char* RepartitionerBinary();

// Starts argv (no shell; argv[0] is looked up in PATH) with standard output
// and standard error on one terminal, as on the device's console, waits for
// it, and returns the log with the time stamps removed.
RunOutcome RunCommand(const std::vector<std::string>& argv);

// Lines of `log` that contain `piece`, in order.
std::vector<std::string> LinesWith(const std::string& log, const std::string& piece);

}  // namespace fullrun
