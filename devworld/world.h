#pragma once

// A device for whole repartitioner runs: an eMMC made of a loop disk with
// the partitions of the sample phone (raw images filled with random bytes,
// ext4 system, cache and userdata holding files), the recovery's fixed
// paths (/etc/recovery.fstab, the by-name links, the tools the update
// places in /tmp and /sbin) and a backup directory on a file system of its
// own, all inside a private mount namespace.
//
// The world can be "rebooted" (everything of the disk unmounted, the
// kernel's partitions and the by-name links made anew from the table, as a
// device's boot does) and "booted" (the phone's file systems mounted as
// Android mounts them, so that data can change before the next run); every
// external program can be made to fail at any of its calls. Verification
// reads the disk image itself, never the code under test: the GPT is parsed
// here, partitions are hashed at the LBAs of the table on the disk, file
// systems are listed from a read-only mount.
//
// One world at a time per mount namespace. A world made by a test or a
// benchmark goes with its object; one made by "devworld make" lives in its
// session until "devworld destroy" or the session's end. Nothing outlives
// it: mounts, loop devices, the FUSE process serving its backup directory,
// stand-in programs and the mount points it had to create go with it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "phone.h"

namespace devworld {

struct WorldOptions {
  unsigned sector_size = 512;     // logical sector size of the loop disk (512 or 4096)
  uint64_t disk_mib = 256;        // sparse; userdata takes what the others leave
  std::vector<PartSpec> parts = SamplePhone();
  unsigned main_array_lba = 0;    // where the main entry array starts; 0: LBA 2, as usual
  // Raw partitions up to this size are random throughout; a larger one
  // holds a random MiB at every 32 MiB and in its last MiB, and zeros
  // (holes of the sparse image) between.
  uint64_t dense_fill_mib = 64;
  std::string data_fs = "ext4";   // type of /data in /etc/recovery.fstab ("ext4" or "f2fs")
  // The backup directory: a tmpfs of its own, an ext4 on a loop device of
  // its own over a file in backup_store_dir, a plain directory there, or
  // one of a phone's SD card: FAT32 (devworld-fat32fs over an ext4 on such
  // a loop device: no file past `fat32_max_file_bytes`, no holes) or exFAT
  // (mkfs.exfat on such a loop device, mounted by exfat-fuse).
  enum class Backup { kTmpfs, kExt4, kDirectory, kFat32, kExfat } backup = Backup::kTmpfs;
  uint64_t backup_mib = 256;      // size of the backup directory's file system
  uint64_t fat32_max_file_bytes = 4294967295;  // FAT32's 4 GiB - 1
  std::string store_dir;          // the disk image and its made state; empty: a place on the private /tmp
  std::string backup_store_dir;   // the ext4 backup's file or the plain directory; empty: store_dir
  // Where the made sample disk and its kept data are taken from (worlds
  // that share it share their contents); empty: store_dir, else the build's.
  std::string pristine_store_dir;
  std::string from_image;         // a disk image (of a world of these options) to boot instead of a fresh disk
  std::string from_backup_image;  // the same for the backup directory's file system (backup_file())
                                  // (mounted; checked with e2fsck -y or fsck.exfat -y first if it
                                  // does not mount)
  // The link program (/sbin/path_wrapper): one that brings the kernel's
  // partitions up to date before it links, or one that only links the
  // table's names to the partitions the kernel has, as a device's does.
  bool links_only = false;
  // A partition the link program leaves without a link (a device's names
  // it otherwise); empty: none.
  std::string unlinked;
  std::string binary;             // the program the runs start; empty: the built repartitioner
  // The field phone (devworld/field.h): userdata holding
  // `userdata_fill_mib` MiB of data in `userdata_fill_files` files, system
  // `system_files` small files, both beside the sample phone's own files,
  // their contents following from `fill_seed`. 0: the sample phone's alone.
  uint64_t userdata_fill_mib = 0;
  uint64_t userdata_fill_files = 0;
  uint64_t system_files = 0;
  uint64_t fill_seed = 1;
  std::vector<std::string> prefix;  // placed before the binary on every run (an emulator)
};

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
bool ProgramByName(const std::string& name, Program* p);

enum class Fault {
  kExit,           // exits with `status` without doing anything
  kMissing,        // the program file is gone from this call on
  kKilled,         // killed by SIGKILL before doing anything
  kExitAfterWork,  // does its work, then exits with `status`
  kKilledAfterWork,
  kKillsCaller,    // kills the program that started it (SIGKILL), then exits
};
const char* FaultName(Fault f);
bool FaultByName(const std::string& name, Fault* f);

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
  std::string type_guid, unique_guid;  // 16 raw bytes each
  uint64_t blocks() const { return last + 1 - first; }
};

// The main copy of the GPT as it lies on the disk, parsed here.
struct Table {
  uint64_t first_usable = 0, last_usable = 0;
  std::string disk_guid;  // 16 raw bytes
  std::vector<TableEntry> entries;  // used entries, in array order
  const TableEntry* Find(const std::string& name) const;
  std::vector<std::string> Names() const;
  // One line for the disk and one per entry, every field: two tables print
  // alike exactly when they are alike.
  std::string Print() const;
};

// The kept data of the world as a finished run must show it: what the
// sample disk held when it was made, updated by what a "boot" changed.
struct KeptData {
  std::map<std::string, std::string> hashes;   // sha256 of each partition's first `bytes`
  std::map<std::string, uint64_t> bytes;       // its size when the world was made
  std::map<std::string, std::string> files;    // listings of the ext4 partitions
  std::string table_regions;                   // sha256 of the GPT regions
};

class World {
 public:
  // Why worlds cannot be made on this machine (root, loop devices, the disk
  // tools), or empty. With `enter`, a process outside a prepared namespace
  // moves into a private one of its own.
  static std::string Missing(bool enter = true);
  // Why a backup directory of kind `backup` cannot be made here (FUSE, the
  // exFAT tools), or empty.
  static std::string MissingBackup(WorldOptions::Backup backup);

  // Makes a world. `detached`: it stays when the object goes (a command of
  // a session made it); otherwise the object tears it down.
  explicit World(const WorldOptions& options = {}, bool detached = false);
  // The world of this namespace, made earlier by another process of the
  // session; null with `error` set when there is none.
  static std::unique_ptr<World> Attach(std::string* error);
  ~World();
  // Takes down an attached world (the end of a session, "devworld destroy").
  void Destroy();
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
  std::string binary() const;
  // The file holding the backup directory's file system when it lies on a
  // loop device of its own (ext4, the FAT32 stand-in's ext4, exFAT), else
  // empty. A copy taken after a sync (and Reboot, so that nothing of the
  // disk is mounted) is a state for `from_backup_image`.
  std::string backup_file() const;
  // The loop devices of the world: the disk's, and the backup directory's
  // when it lies on one of its own.
  std::vector<std::string> LoopDevices() const;
  // Where the by-name links live.
  static const char* ByName();

  // Writes the layout file (see LayoutText) and keeps it as the layout the
  // next runs are judged by.
  void WriteLayout(const Layout& layout, const std::string& extra = "");
  const Layout& layout() const { return layout_; }
  const std::string& layout_extra() const { return layout_extra_; }

  // Runs the binary (behind the world's prefix) with -b, -c and -d of this
  // world followed by `args`, each element of `prefix` placed before all
  // (for a tracer).
  RunOutcome Run(const std::vector<std::string>& args = {},
                 const std::vector<std::string>& prefix = {}) const;
  // The check run: -k 1 -c -d.
  RunOutcome Check(const std::vector<std::string>& prefix = {}) const;
  // The same with another backup directory.
  RunOutcome RunWithBackupDir(const std::string& dir) const;

  // What the device's restart does: everything mounted from the disk is
  // unmounted, the kernel forgets the partitions and reads them from the
  // table on the disk, and the by-name links are made anew.
  void Reboot();
  // The disk back to what it was when the world was made (or the image it
  // booted), the backup directory emptied, every program working and its
  // calls uncounted, the kept data as made.
  bool Reset();

  // --- a normal boot of the phone between runs -----------------------------
  // Reboot, then mount what Android mounts: /system read-only, /cache and
  // /data (when it holds ext4) read-write.
  bool Boot();
  // Writes `content` to the file `path` (relative) of the mounted file
  // system of `partition` ("system", "cache" or "userdata").
  bool WriteFileThere(const std::string& partition, const std::string& path, const std::string& content);
  // Writes `bytes` into the raw partition `name` at `offset`.
  bool WriteBytes(const std::string& name, uint64_t offset, const std::string& bytes);
  // Unmounts what Boot mounted and takes what the phone now holds as the
  // kept data that the next runs must carry.
  bool EndBoot();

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
  // The 512-byte sectors written to the disk's loop device since it was
  // made (the kernel's count, after a sync); -1 when it cannot be read.
  // Two equal counts around a run: the run wrote nothing to the disk.
  int64_t DiskSectorsWritten() const;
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
  // The kept data a finished run must show.
  const KeptData& kept() const { return kept_; }
  // The files (contents) of the ext4 file system `name` as kept.
  const std::string& OriginalFiles(const std::string& name) const;

  // --- the backup directory ------------------------------------------------
  // Names in the backup directory, sorted.
  std::vector<std::string> BackupEntries() const;
  // The image file names (".bak.<name>.img" and the later pieces of an
  // image kept in pieces, ".bak.<name>.img.<n>"; not the temporary ones),
  // sorted.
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
  struct Attached {};
  explicit World(Attached);
  bool Build();
  bool MakeBackupDir();
  bool MountBackupMedia(const std::string& dev);
  void TearDownBackup();
  bool AttachDisk();
  bool InstallTools();
  void InstallProgram(Program p) const;
  void RebuildLinks() const;
  void TearDown();
  bool SaveState() const;
  bool LoadState(std::string* error);
  bool SaveKept() const;
  void LoadKept();
  std::vector<Program> Armed() const;
  std::string PartitionNode(const std::string& name) const;

  WorldOptions options_;
  std::string error_;
  std::string disk_, image_, backup_dir_, layout_file_;
  std::string loop_name_;         // "loopN"
  std::string backup_loop_;       // "loopN" of a backup directory on a loop device
  int backup_daemon_ = 0;         // the FUSE process serving the backup directory, or 0
  std::string start_image_;       // what Reset copies back
  Layout layout_;
  std::string layout_extra_;
  KeptData kept_;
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

}  // namespace devworld
