// The raw copy loops of backup and restore against dd with the same block
// size over the same bytes, and the peak resident memory of runs.
//
// The disk is the sample phone of the device world (devworld/) with boot at
// 16 MiB and a 1 GiB "modem" before system, all of it random bytes, on a
// loop device (512-byte sectors) over an image file in /var/tmp; the backup
// directory is a plain directory beside it. Each
// repetition of a throughput benchmark measures:
//   backup:  BackupPartition of modem into the backup directory (which syncs
//            the image and the directory) beside
//            dd if=DEVICE of=FILE bs=4096 skip=.. count=.. conv=fsync
//            with FILE in the same directory
//   restore: RecoveryAPartition of that image back to the same place (which
//            syncs the system and the disk) beside
//            dd if=IMAGE of=DEVICE bs=4096 seek=.. conv=fsync,notrunc
// Before each measurement everything is synced and the cached pages of the
// device, its image file and both output files are dropped, so that both
// sides read from and write to the disk beneath (one untimed pass over the
// whole disk first, so that no side pays alone for first reads). The sides
// take turns in going first. The reported time is ours; the counters give
// both throughputs, their ratio (ours over dd, higher is better) and the
// CPU seconds of each side. The goal is checked on the ratio over all runs;
// single pairs scatter with the I/O of whatever else the machine does.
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
// even). Needs root and loop devices; without them it says so loudly and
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
#include "gpt_data.h"
#include "restore.h"
#include "host.h"
#include "world.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kSector = 512;
constexpr char kChildFlag[] = "--library-run";
constexpr double kThroughputGoal = 0.95;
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

// One measurement of each side over the same bytes: wall and CPU seconds.
struct Pair {
  double ours_s = 0, dd_s = 0;
  double ours_cpu_s = 0, dd_cpu_s = 0;
  double ratio() const { return dd_s / ours_s; }  // throughput ours / dd
};
std::vector<Pair> g_backup, g_restore;

// Repetitions of each throughput benchmark unless --benchmark_repetitions
// says otherwise; keep it even, so that each side goes first equally often.
constexpr char kDefaultRepetitions[] = "--benchmark_repetitions=6";

// Runs `ours` in this process and `dd`, each on a settled disk; the side
// that goes first alternates with `ours_first`. False when either failed.
template <typename Ours>
bool MeasurePair(const Disk& disk, bool ours_first, Ours ours, const std::vector<std::string>& dd, Pair* pair) {
  for (int side = 0; side < 2; ++side) {
    disk.Settle();
    if ((side == 0) == ours_first) {
      bench::QuietStdout quiet;
      double cpu = bench::ThreadCpuSeconds();
      Clock::time_point t0 = Clock::now();
      bool ok = ours();
      pair->ours_s = Seconds(t0);
      pair->ours_cpu_s = bench::ThreadCpuSeconds() - cpu;
      if (!ok) return false;
    } else {
      struct rusage usage {};
      Clock::time_point t0 = Clock::now();
      int status = bench::Run(dd, &usage);
      pair->dd_s = Seconds(t0);
      pair->dd_cpu_s = bench::CpuSeconds(usage);
      if (status != 0) return false;
    }
  }
  return true;
}

void Report(benchmark::State& state, const Pair& pair, uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / kMiB;
  state.SetIterationTime(pair.ours_s);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ours_MiB/s"] = mib / pair.ours_s;
  state.counters["dd_MiB/s"] = mib / pair.dd_s;
  state.counters["ours/dd"] = pair.ratio();
  state.counters["ours_cpu_s"] = pair.ours_cpu_s;
  state.counters["dd_cpu_s"] = pair.dd_cpu_s;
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
  const std::vector<std::string> dd = {"/bin/dd", "if=" + disk.device(), "of=" + disk.DdPath(), "bs=4096",
                                       "skip=" + std::to_string(disk.modem().first * kSector / 4096),
                                       "count=" + std::to_string(bytes / 4096), "conv=fsync"};
  auto ours = [&] { return BackupPartition(&record.gpt, 0, static_cast<int64_t>(bytes)) == BACKUP_PARTITION_OK; };
  for (auto _ : state) {
    // Fresh output files on both sides: no old file's blocks to free on the way.
    unlink(disk.ImagePath(disk.modem()).c_str());
    unlink(disk.DdPath().c_str());
    Pair pair;
    if (!MeasurePair(disk, g_backup.size() % 2 == 0, ours, dd, &pair)) {
      state.SkipWithError("BackupPartition or dd failed");
      return;
    }
    if (g_backup.empty() && !bench::SameBytes(disk.ImagePath(disk.modem()), 0, disk.DdPath(), 0, bytes)) {
      state.SkipWithError("the image differs from dd's copy of the same bytes");
      return;
    }
    g_backup.push_back(pair);
    Report(state, pair, bytes);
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
  const std::vector<std::string> dd = {"/bin/dd", "if=" + image, "of=" + disk.device(), "bs=4096",
                                       "seek=" + std::to_string(disk.modem().first * kSector / 4096),
                                       "conv=fsync,notrunc"};
  auto ours = [&] { return RecoveryAPartition(&record.gpt, 0) == RECOVERY_PARTITION_OK; };
  for (auto _ : state) {
    Pair pair;
    if (!MeasurePair(disk, g_restore.size() % 2 == 0, ours, dd, &pair)) {
      state.SkipWithError("RecoveryAPartition or dd failed");
      return;
    }
    if (g_restore.empty() && !bench::SameBytes(disk.device(), disk.modem().first * kSector, image, 0, bytes)) {
      state.SkipWithError("the partition differs from its image after the restore");
      return;
    }
    g_restore.push_back(pair);
    Report(state, pair, bytes);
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
  // The images and dd's copy of the throughput runs go: the children make their own.
  for (const std::string& path : {disk.ImagePath(disk.modem()), disk.ImagePath(disk.boot()), disk.DdPath()})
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

bool PrintThroughput(const char* direction, const std::vector<Pair>& pairs, uint64_t bytes) {
  if (pairs.empty()) {
    printf("  %-8s no runs\n", direction);
    return false;
  }
  const double mib = static_cast<double>(bytes) / kMiB;
  std::vector<double> ratios;
  Pair total;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    printf("  %-8s run %zu  %10.1f  %10.1f  %8.3f   %9.2f  %9.2f\n", direction, i + 1, mib / p.ours_s, mib / p.dd_s,
           p.ratio(), p.ours_cpu_s, p.dd_cpu_s);
    ratios.push_back(p.ratio());
    total.ours_s += p.ours_s;
    total.dd_s += p.dd_s;
    total.ours_cpu_s += p.ours_cpu_s;
    total.dd_cpu_s += p.dd_cpu_s;
  }
  const double n = static_cast<double>(pairs.size());
  printf("  %-8s all    %10.1f  %10.1f  %8.3f   %9.2f  %9.2f\n", direction, mib * n / total.ours_s,
         mib * n / total.dd_s, total.ratio(), total.ours_cpu_s / n, total.dd_cpu_s / n);
  // All bytes copied by each side over all their time: the measure the goal
  // is checked against. Single pairs scatter with the machine's other I/O.
  const bool met = total.ratio() >= kThroughputGoal;
  printf("  %-8s ours/dd over all runs %.3f (single runs %.3f to %.3f, median %.3f): %s\n", direction,
         total.ratio(), *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
         Median(ratios), met ? "meets >= 0.95" : "BELOW GOAL 0.95");
  return met;
}

void PrintSummary(const Disk& disk, const std::vector<MemoryRow>& memory) {
  printf("\n=== copy_bench summary: 1 GiB partition on %s (512-byte sectors) over a file in %s,"
         " 4096-byte chunks ===\n",
         disk.device().c_str(), disk.dir().c_str());
  printf("  Throughput, page cache dropped before each measurement (MiB/s; ours/dd > 1: ours faster),\n"
         "  and CPU seconds per copy (ours: this thread; dd: the dd process):\n");
  printf("  %-8s %-5s  %10s  %10s  %8s   %9s  %9s\n", "copy", "", "ours", "dd 4096", "ours/dd", "ours cpu", "dd cpu");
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
