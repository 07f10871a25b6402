// The raw copy loops of backup and restore against dd over the same bytes,
// with dd's 1 MiB blocks (what the medium gives to a plain copy) and with
// 4096-byte blocks (the copy loops' old chunk), and the peak resident
// memory of runs.
//
// The disk is the sample phone of the device world (devworld/) with boot at
// 16 MiB and a 1 GiB "modem" before system, all of it random bytes, on a
// loop device (512-byte sectors) over an image file in /var/tmp; the backup
// directory is a plain directory beside it. Each
// repetition of a throughput benchmark measures three sides:
//   backup:  BackupPartition of modem into the backup directory (which syncs
//            the image and the directory) beside, for BS of 1M and 4096,
//            dd if=DEVICE of=FILE bs=BS iflag=skip_bytes,count_bytes
//               skip=.. count=.. conv=fsync
//            with FILE in the same directory
//   restore: RecoveryAPartition of that image back to the same place (which
//            syncs the system and the disk) beside, for BS of 1M and 4096,
//            dd if=IMAGE of=DEVICE bs=BS oflag=seek_bytes seek=..
//               conv=fsync,notrunc
// Before each measurement everything is synced and the cached pages of the
// device, its image file and the output files are dropped, so that every
// side reads from and writes to the disk beneath (one untimed pass over the
// whole disk first, so that no side pays alone for first reads). The sides
// take turns in going first. The reported time is ours; the counters give
// the three throughputs, our ratio to each dd (ours over dd, higher is
// better) and the CPU seconds of each side. The goals (at least 0.9 of dd
// bs=1M, at least 0.95 of dd bs=4096) are checked on the ratios over all
// runs; single runs scatter with the I/O of whatever else the machine does.
//
// Peak memory is the VmHWM of a process, read at its exit while its memory
// still exists (a ptrace exit stop; a reaped process has none left, and the
// rusage of a spawned child also carries its parent's peak): the built
// repartitioner in check mode on the disk, this program re-run as a child
// that backs up and restores one partition through the library, for modem
// (1 GiB) and boot (16 MiB), beside the same child doing nothing, and last
// a whole repartition by the built repartitioner (uboot grown: every
// partition saved and restored, modem among them).
//
// Options: --dir=DIR for the disk image and the backup directory
// (default /var/tmp; a tmpfs takes the disk beneath out of the measurement),
// and Google Benchmark's own (--benchmark_repetitions=N, default 6, keep it
// a multiple of 3). Needs root and loop devices; without them it says so loudly and
// runs nothing. Everything it creates is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup.h"
#include "bench_measure.h"
#include "copy_loop.h"
#include "gpt_data.h"
#include "restore.h"
#include "host.h"
#include "write_back_record.h"
#include "world.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kSector = 512;
constexpr char kChildFlag[] = "--library-run";
// Ours over dd, over all runs: with dd's 1 MiB blocks (the medium's speed
// for a plain copy) and with its 4096-byte blocks.
constexpr double kGoalAgainstDd1M = 0.9;
constexpr double kGoalAgainstDd4096 = 0.95;
constexpr double kMemoryGoalKiB = 8 * 1024;

// A partition of the disk, in sectors.
struct Partition {
  std::string name;
  uint64_t first;
  uint64_t last;
  uint64_t bytes() const { return (last + 1 - first) * kSector; }
};

// ---------------------------------------------------------------------------
// The run record of one partition, as the backup and restore phases see it:
// entry 0 of the table and configuration item 0 describe it.

class PartitionRecord {
 public:
  PartitionRecord(int fd, const std::string& backup_dir, const Partition& part) {
    memset(&gpt, 0, sizeof gpt);
    {
      bench::QuietStdout quiet;
      ok_ = InitializeGPTData(&gpt) == 1;
    }
    gpt.fd = fd;
    gpt.blockSize = kSector;
    gpt.partitionCount = 1;
    gpt.partitions = static_cast<GPTPart*>(calloc(1, sizeof(GPTPart)));
    gpt.partition_num = 1;
    gpt.configItems = static_cast<PartConfigItem*>(calloc(1, sizeof(PartConfigItem)));
    gpt.backup_dir = static_cast<char*>(calloc(256, 1));
    gpt.block_based = 1;
    ok_ = ok_ && gpt.partitions && gpt.configItems && gpt.backup_dir && backup_dir.size() < 240;
    if (!ok_) return;
    gpt.partitions[0].firstLBA = part.first;
    gpt.partitions[0].lastLBA = part.last;
    SetGptPartName(&gpt.partitions[0], part.name.c_str());
    strncpy(gpt.configItems[0].partname, part.name.c_str(), sizeof gpt.configItems[0].partname - 1);
    gpt.configItems[0].part_size = part.last + 1 - part.first;
    strncpy(gpt.backup_dir, backup_dir.c_str(), 255);
  }
  ~PartitionRecord() {
    free(gpt.partitions);
    free(gpt.configItems);
    free(gpt.earlyRestoreParts);
    free(gpt.backup_dir);
  }
  PartitionRecord(const PartitionRecord&) = delete;
  PartitionRecord& operator=(const PartitionRecord&) = delete;
  bool ok() const { return ok_; }

  GPTData gpt;

 private:
  bool ok_ = false;
};

// The child run whose memory is measured: "--library-run" alone does
// nothing (the cost of this program itself); with DEVICE DIR NAME FIRST
// LAST it backs up that partition and restores it to the same place.
int LibraryRun(int argc, char** argv) {
  if (argc == 2) return 0;
  if (argc != 7) return 2;
  int fd = open(argv[2], O_RDWR | O_CLOEXEC);
  if (fd < 0) return 3;
  Partition part = {argv[4], strtoull(argv[5], nullptr, 10), strtoull(argv[6], nullptr, 10)};
  PartitionRecord record(fd, argv[3], part);
  if (!record.ok()) return 4;
  if (BackupPartition(&record.gpt, 0, static_cast<int64_t>(part.bytes())) != BACKUP_PARTITION_OK) return 5;
  if (RecoveryAPartition(&record.gpt, 0) != RECOVERY_PARTITION_OK) return 6;
  fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// The disk: the device world's phone with the partitions measured.

// What a signal that ends the run early must still undo, kept in fixed
// buffers for the handler: the loop devices of the world.
struct LeftOver {
  char devices[2][64];
};
LeftOver g_left_over = {};

void RemoveLeftOverAndDie(int sig) {
  for (const char* device : g_left_over.devices) {
    if (device[0] == '\0') continue;
    const char* const argv[] = {"/usr/sbin/losetup", "-d", device, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    int status = 0;
    if (pid > 0) (void)waitpid(pid, &status, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

class Disk {
 public:
  explicit Disk(const std::string& parent) {
    std::string templ = parent + "/copy_bench.XXXXXX";
    if (!mkdtemp(templ.data())) {
      error_ = "mkdtemp in " + parent + " failed";
      return;
    }
    dir_ = templ;
    devworld::WorldOptions o;
    o.sector_size = kSector;
    o.disk_mib = 1400;
    devworld::SetPartition(&o.parts, "boot", 16);
    devworld::SetPartition(&o.parts, "modem", 1024);
    o.dense_fill_mib = 1024;  // random throughout: no holes for either side to skip
    o.store_dir = dir_;
    o.backup = devworld::WorldOptions::Backup::kDirectory;  // beside the disk image, on the same file system
    fprintf(stderr, "copy_bench: making the disk (%llu MiB, 1 GiB of it random bytes) ...\n",
            static_cast<unsigned long long>(o.disk_mib));
    world_ = std::make_unique<devworld::World>(o);
    if (!world_->error().empty()) {
      error_ = world_->error();
      return;
    }
    for (size_t k = 0; k < 2 && k < world_->LoopDevices().size(); ++k)
      snprintf(g_left_over.devices[k], sizeof g_left_over.devices[k], "%s", world_->LoopDevices()[k].c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, RemoveLeftOverAndDie);
    devworld::Table t = world_->ReadTable();
    for (Partition* p : {&boot_, &modem_}) {
      const devworld::TableEntry* e = t.Find(p->name);
      if (!e) {
        error_ = "no partition " + p->name + " on the disk";
        return;
      }
      p->first = e->first;
      p->last = e->last;
    }
    fd_ = open(device().c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = "cannot open " + device();
      return;
    }
    // One untimed pass over the whole disk, so that the first measurement
    // does not pay alone for the first reads of the freshly written file.
    if (!bench::SameBytes(device(), 0, world_->image(), 0, o.disk_mib * kMiB))
      error_ = device() + " does not read back as " + world_->image();
    Settle();
  }

  ~Disk() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    if (fd_ >= 0) close(fd_);
    world_.reset();
    if (!dir_.empty() && bench::Run({"/bin/rm", "-rf", dir_}) != 0)
      fprintf(stderr, "copy_bench: WARNING: could not remove %s\n", dir_.c_str());
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  const std::string& device() const { return world_->disk(); }
  const std::string& backup_dir() const { return world_->backup_dir(); }
  devworld::World& world() const { return *world_; }
  int fd() const { return fd_; }
  const Partition& boot() const { return boot_; }
  const Partition& modem() const { return modem_; }
  std::string ImagePath(const Partition& p) const { return backup_dir() + "/.bak." + p.name + ".img"; }
  std::string DdPath() const { return backup_dir() + "/dd.img"; }
  std::string RecordPath() const { return backup_dir() + "/" + kWriteBackRecordName; }

  // Everything written so far on the medium and nothing of the disk, its
  // image file or the output files left in the page cache.
  void Settle() const {
    (void)fsync(fd_);
    (void)ioctl(fd_, BLKFLSBUF, 0);
    (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    for (const std::string& path : {world_->image(), ImagePath(modem_), ImagePath(boot_), DdPath()}) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      (void)fsync(fd);
      (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
    sync();
  }

 private:
  std::string dir_, error_;
  std::unique_ptr<devworld::World> world_;
  Partition boot_{"boot", 0, 0}, modem_{"modem", 0, 0};
  int fd_ = -1;
};

Disk* g_disk = nullptr;

// ---------------------------------------------------------------------------
// Throughput.

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// One side's wall and CPU seconds for one copy.
struct Side {
  double s = 0, cpu_s = 0;
};

// One measurement of each side over the same bytes.
struct Trio {
  Side ours, dd_1m, dd_4096;
  double ratio_1m() const { return dd_1m.s / ours.s; }      // throughput ours / dd bs=1M
  double ratio_4096() const { return dd_4096.s / ours.s; }  // throughput ours / dd bs=4096
};
std::vector<Trio> g_backup, g_restore;

// Repetitions of each throughput benchmark unless --benchmark_repetitions
// says otherwise; keep it a multiple of 3, so that each side goes first
// equally often.
constexpr char kDefaultRepetitions[] = "--benchmark_repetitions=6";

// dd over the same bytes as ours with blocks of `bs` ("1M", "4096"): from
// the disk at byte `offset` into `file` (a backup), or from `file` onto
// the disk at byte `offset` (a restore). Offsets and counts in bytes, so
// that the block size changes nothing but the size of the calls.
std::vector<std::string> Dd(const std::string& bs, const std::string& device, uint64_t offset, const std::string& file,
                            uint64_t bytes, bool restore) {
  if (restore)
    return {"/bin/dd", "if=" + file, "of=" + device, "bs=" + bs, "oflag=seek_bytes",
            "seek=" + std::to_string(offset), "conv=fsync,notrunc"};
  return {"/bin/dd", "if=" + device, "of=" + file, "bs=" + bs, "iflag=skip_bytes,count_bytes",
          "skip=" + std::to_string(offset), "count=" + std::to_string(bytes), "conv=fsync"};
}

// Runs `ours` in this process and both dd commands, each on a settled disk;
// the side that goes first turns with `turn`. `before_each` runs untimed
// before every side (fresh output files). False when any side failed.
template <typename Ours, typename Before>
bool MeasureTrio(const Disk& disk, size_t turn, Ours ours, Before before_each, const std::vector<std::string>& dd_1m,
                 const std::vector<std::string>& dd_4096, Trio* trio) {
  for (size_t k = 0; k < 3; ++k) {
    const size_t side = (turn + k) % 3;
    before_each();
    disk.Settle();
    if (side == 0) {
      bench::QuietStdout quiet;
      double cpu = bench::ThreadCpuSeconds();
      Clock::time_point t0 = Clock::now();
      bool ok = ours();
      trio->ours = Side{Seconds(t0), bench::ThreadCpuSeconds() - cpu};
      if (!ok) return false;
    } else {
      struct rusage usage {};
      Clock::time_point t0 = Clock::now();
      int status = bench::Run(side == 1 ? dd_1m : dd_4096, &usage);
      Side& dd = side == 1 ? trio->dd_1m : trio->dd_4096;
      dd = Side{Seconds(t0), bench::CpuSeconds(usage)};
      if (status != 0) return false;
    }
  }
  return true;
}

void Report(benchmark::State& state, const Trio& trio, uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / kMiB;
  state.SetIterationTime(trio.ours.s);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ours_MiB/s"] = mib / trio.ours.s;
  state.counters["dd1M_MiB/s"] = mib / trio.dd_1m.s;
  state.counters["dd4096_MiB/s"] = mib / trio.dd_4096.s;
  state.counters["ours/dd1M"] = trio.ratio_1m();
  state.counters["ours/dd4096"] = trio.ratio_4096();
  state.counters["ours_cpu_s"] = trio.ours.cpu_s;
}

// modem (1 GiB) from the disk into a fresh image, beside dd into a fresh file.
void BM_Backup1GiB(benchmark::State& state) {
  const Disk& disk = *g_disk;
  PartitionRecord record(disk.fd(), disk.backup_dir(), disk.modem());
  if (!record.ok()) {
    state.SkipWithError("cannot build the run record");
    return;
  }
  const uint64_t bytes = disk.modem().bytes();
  const uint64_t offset = disk.modem().first * kSector;
  const std::vector<std::string> dd_1m = Dd("1M", disk.device(), offset, disk.DdPath(), bytes, false);
  const std::vector<std::string> dd_4096 = Dd("4096", disk.device(), offset, disk.DdPath(), bytes, false);
  auto ours = [&] { return BackupPartition(&record.gpt, 0, static_cast<int64_t>(bytes)) == BACKUP_PARTITION_OK; };
  // Fresh output files for every side: no old file's blocks to free on the
  // way. The image of the side before stays for the comparison below.
  auto fresh = [&] { unlink(disk.DdPath().c_str()); };
  for (auto _ : state) {
    unlink(disk.ImagePath(disk.modem()).c_str());
    Trio trio;
    if (!MeasureTrio(disk, g_backup.size(), ours, fresh, dd_1m, dd_4096, &trio)) {
      state.SkipWithError("BackupPartition or dd failed");
      return;
    }
    // The image against the partition itself (what dd copied is the same
    // bytes of the same device).
    if (g_backup.empty() && !bench::SameBytes(disk.ImagePath(disk.modem()), 0, disk.device(), offset, bytes)) {
      state.SkipWithError("the image differs from the partition");
      return;
    }
    if (g_backup.empty() && !bench::SameBytes(disk.ImagePath(disk.modem()), 0, disk.DdPath(), 0, bytes)) {
      state.SkipWithError("the image differs from dd's copy of the same bytes");
      return;
    }
    g_backup.push_back(trio);
    Report(state, trio, bytes);
  }
}
BENCHMARK(BM_Backup1GiB)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The image of modem back to its place, beside dd of the same image there.
void BM_Restore1GiB(benchmark::State& state) {
  const Disk& disk = *g_disk;
  PartitionRecord record(disk.fd(), disk.backup_dir(), disk.modem());
  if (!record.ok()) {
    state.SkipWithError("cannot build the run record");
    return;
  }
  const uint64_t bytes = disk.modem().bytes();
  const std::string image = disk.ImagePath(disk.modem());
  if (access(image.c_str(), F_OK) != 0) {
    bench::QuietStdout quiet;
    if (BackupPartition(&record.gpt, 0, static_cast<int64_t>(bytes)) != BACKUP_PARTITION_OK) {
      state.SkipWithError("BackupPartition failed");
      return;
    }
  }
  const uint64_t offset = disk.modem().first * kSector;
  const std::vector<std::string> dd_1m = Dd("1M", disk.device(), offset, image, bytes, true);
  const std::vector<std::string> dd_4096 = Dd("4096", disk.device(), offset, image, bytes, true);
  auto ours = [&] { return RecoveryAPartition(&record.gpt, 0) == RECOVERY_PARTITION_OK; };
  // The record of write-backs would make every restore after the first a
  // check of the partition instead of a copy.
  auto fresh = [&] { unlink(disk.RecordPath().c_str()); };
  for (auto _ : state) {
    Trio trio;
    if (!MeasureTrio(disk, g_restore.size(), ours, fresh, dd_1m, dd_4096, &trio)) {
      state.SkipWithError("RecoveryAPartition or dd failed");
      return;
    }
    if (g_restore.empty() && !bench::SameBytes(disk.device(), offset, image, 0, bytes)) {
      state.SkipWithError("the partition differs from its image after the restore");
      return;
    }
    g_restore.push_back(trio);
    Report(state, trio, bytes);
  }
}
BENCHMARK(BM_Restore1GiB)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Peak memory and the summary.

struct MemoryRow {
  std::string what;
  bench::Measured m;
  int expected_status;
};

std::vector<MemoryRow> MeasureMemory(const Disk& disk) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  auto library_run = [&](const Partition& p) {
    return std::vector<std::string>{self, kChildFlag, disk.device(), disk.backup_dir(), p.name,
                                    std::to_string(p.first), std::to_string(p.last)};
  };
  // The images, dd's copy and the record of write-backs of the throughput
  // runs go: the children make their own (a record left would make their
  // restore a check of the partition instead of a copy).
  for (const std::string& path :
       {disk.ImagePath(disk.modem()), disk.ImagePath(disk.boot()), disk.DdPath(), disk.RecordPath()})
    unlink(path.c_str());
  std::vector<MemoryRow> rows;
  rows.push_back({"repartitioner -k 1 (check run) on the disk",
                  bench::RunMeasured({disk.world().binary(), "-c", disk.world().layout_file(), "-d", disk.device(), "-k", "1"}),
                  1});
  rows.push_back({"this program's child, idle (its own cost)", bench::RunMeasured({self, kChildFlag}), 0});
  disk.Settle();
  rows.push_back({"library backup+restore, boot  16 MiB", bench::RunMeasured(library_run(disk.boot())), 0});
  disk.Settle();
  rows.push_back({"library backup+restore, modem  1 GiB", bench::RunMeasured(library_run(disk.modem())), 0});
  // Last, as it re-lays the disk: uboot grows, every partition after it is
  // saved and restored.
  disk.world().WriteLayout(devworld::Resized(devworld::MatchingLayout(disk.world().options().parts), "uboot", 2));
  disk.Settle();
  rows.push_back({"repartitioner, a whole run (uboot grown)",
                  bench::RunMeasured({disk.world().binary(), "-b", disk.backup_dir(), "-c", disk.world().layout_file(),
                                      "-d", disk.device()}),
                  4});
  return rows;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The ratio over all runs against one dd and whether it meets its goal.
bool PrintGoal(const char* direction, const char* against, double total_ratio, std::vector<double> ratios,
               double goal) {
  const bool met = total_ratio >= goal;
  printf("  %-8s ours/%-9s over all runs %.3f (single runs %.3f to %.3f, median %.3f): %s %.2f\n", direction,
         against, total_ratio, *std::min_element(ratios.begin(), ratios.end()),
         *std::max_element(ratios.begin(), ratios.end()), Median(ratios), met ? "meets >=" : "BELOW GOAL", goal);
  return met;
}

bool PrintThroughput(const char* direction, const std::vector<Trio>& trios, uint64_t bytes) {
  if (trios.empty()) {
    printf("  %-8s no runs\n", direction);
    return false;
  }
  const double mib = static_cast<double>(bytes) / kMiB;
  std::vector<double> ratios_1m, ratios_4096;
  Trio total;
  auto row = [&](const char* what, const Trio& t, double n) {
    printf("  %-8s %-6s %8.1f  %8.1f  %8.1f  %8.3f  %8.3f   %6.2f  %6.2f  %6.2f\n", direction, what,
           mib * n / t.ours.s, mib * n / t.dd_1m.s, mib * n / t.dd_4096.s, t.ratio_1m(), t.ratio_4096(),
           t.ours.cpu_s / n, t.dd_1m.cpu_s / n, t.dd_4096.cpu_s / n);
  };
  for (size_t i = 0; i < trios.size(); ++i) {
    const Trio& t = trios[i];
    row(("run " + std::to_string(i + 1)).c_str(), t, 1);
    ratios_1m.push_back(t.ratio_1m());
    ratios_4096.push_back(t.ratio_4096());
    auto add = [](Side& sum, const Side& one) {
      sum.s += one.s;
      sum.cpu_s += one.cpu_s;
    };
    add(total.ours, t.ours);
    add(total.dd_1m, t.dd_1m);
    add(total.dd_4096, t.dd_4096);
  }
  row("all", total, static_cast<double>(trios.size()));
  // All bytes copied by each side over all its time: the measure the goals
  // are checked against. Single runs scatter with the machine's other I/O.
  bool met = PrintGoal(direction, "dd bs=1M", total.ratio_1m(), ratios_1m, kGoalAgainstDd1M);
  met = PrintGoal(direction, "dd bs=4096", total.ratio_4096(), ratios_4096, kGoalAgainstDd4096) && met;
  return met;
}

void PrintSummary(const Disk& disk, const std::vector<MemoryRow>& memory) {
  printf("\n=== copy_bench summary: 1 GiB partition on %s (512-byte sectors) over a file in %s,"
         " copy chunks of %zu bytes ===\n",
         disk.device().c_str(), disk.dir().c_str(), kCopyChunk);
  printf("  Throughput, page cache dropped before each measurement (MiB/s; ours/dd > 1: ours faster),\n"
         "  and CPU seconds per copy (ours: this thread; dd: the dd process):\n");
  printf("  %-8s %-6s %8s  %8s  %8s  %8s  %8s   %6s  %6s  %6s\n", "copy", "", "ours", "dd 1M", "dd 4096",
         "/dd 1M", "/dd 4096", "cpu", "cpu 1M", "cpu 4k");
  bool ok = PrintThroughput("backup", g_backup, disk.modem().bytes());
  ok = PrintThroughput("restore", g_restore, disk.modem().bytes()) && ok;
  printf("  Peak resident memory (VmHWM at exit; goal: a whole run under 8 MiB):\n");
  if (memory.empty()) {
    printf("  not measured: /proc/self/exe unreadable\n");
    ok = false;
  }
  for (const MemoryRow& row : memory) {
    bool good = row.m.status == row.expected_status && row.m.hwm_kib > 0;
    printf("  %-44s %8.2f MiB  %s\n", row.what.c_str(), static_cast<double>(row.m.hwm_kib) / 1024,
           !good ? ("FAILED (exit status " + std::to_string(row.m.status) + ")").c_str()
           : row.m.hwm_kib < kMemoryGoalKiB ? "under 8 MiB"
                                            : "OVER 8 MiB");
    ok = ok && good && row.m.hwm_kib < kMemoryGoalKiB;
  }
  printf("=== %s ===\n", ok ? "all goals met" : "SOME GOAL NOT MET (see above)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], kChildFlag) == 0) return LibraryRun(argc, argv);
  std::vector<char*> args(argv, argv + argc);
  if (std::none_of(args.begin(), args.end(),
                   [](const char* a) { return strncmp(a, "--benchmark_repetitions=", 24) == 0; }))
    args.insert(args.begin() + 1, const_cast<char*>(kDefaultRepetitions));
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // --dir=DIR puts the disk image and the output files elsewhere, such as
  // on a tmpfs, where the copies are measured without the noise of the
  // disk beneath.
  std::string parent = "/var/tmp";
  if (argc >= 2 && strncmp(argv[1], "--dir=", 6) == 0) {
    parent = argv[1] + 6;
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string missing = devworld::World::Missing();
  if (!missing.empty()) {
    fprintf(stderr,
            "\n*** copy_bench SKIPPED: %s. It needs root and loop devices to build its disk; "
            "nothing was measured. ***\n\n",
            missing.c_str());
    return 0;
  }
  {
    Disk disk(parent);
    if (!disk.error().empty()) {
      fprintf(stderr, "copy_bench: cannot build the disk: %s\n", disk.error().c_str());
      return 1;
    }
    g_disk = &disk;
    benchmark::RunSpecifiedBenchmarks();
    std::vector<MemoryRow> memory = MeasureMemory(disk);
    PrintSummary(disk, memory);
    fflush(stdout);
    g_disk = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
