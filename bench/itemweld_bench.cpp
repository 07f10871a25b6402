// The checksum and the item walk over a 1 MiB image, the merge of 100
// items into it, and a whole run of the program set against writing and
// syncing its output with dd.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "nv_builder.h"
#include "nv_image.h"
#include "nv_merge.h"

namespace itemweld {
namespace {

struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

constexpr size_t kImageSize = 1 << 20;

// A 1 MiB image of items with 60-byte payloads (about 16000 items): the
// walk to the last one is the longest a lookup gets.
std::vector<uint8_t> Image(uint32_t timestamp, uint8_t value) {
  std::vector<NVItem> items;
  for (uint16_t id = 1; (items.size() + 1) * 64 + 8 < kImageSize; ++id) items.push_back({id, Fill(60, value)});
  return BuildNVData(timestamp, items, kImageSize);
}

void BM_CalcChecksum(benchmark::State& state) {
  std::vector<uint8_t> image = Image(1, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(__calcChecksum(image.data(), image.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_CalcChecksum);

void BM_FindLastItem(benchmark::State& state) {
  std::vector<uint8_t> image = Image(1, 0x5A);
  uint16_t last = static_cast<uint16_t>((kImageSize - 8) / 64 - 1);
  NullBuf null_buf;
  std::ostream out(&null_buf);
  for (auto _ : state) {
    uint16_t size = 0;
    uint32_t offset = 0;
    benchmark::DoNotOptimize(___findItem(last, image.data(), static_cast<uint32_t>(image.size()), &size, &offset, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_FindLastItem);

// 100 items spread over the image, each looked up in the old and the new data.
void BM_Merge100Items(benchmark::State& state) {
  std::vector<uint8_t> old_image = Image(1, 0xA5);
  std::vector<uint8_t> new_image = Image(2, 0x00);
  WorkingCopy old;
  old.present = true;
  old.length = static_cast<uint32_t>(old_image.size());
  old.data.reset(new uint8_t[old.length]);
  memcpy(old.data.get(), old_image.data(), old.length);
  NewData fresh;
  fresh.size = static_cast<uint32_t>(new_image.size());
  fresh.buf.reset(new uint8_t[fresh.size + 4]);
  CfgList list;
  for (uint32_t i = 0; i < kMaxCfgItems; ++i) {
    list.items[list.count].id = 1 + i * 160;
    list.items[list.count++].name[0] = '\0';
  }
  NullBuf null_buf;
  std::ostream out(&null_buf);
  for (auto _ : state) {
    memcpy(fresh.buf.get(), new_image.data(), fresh.size);
    benchmark::DoNotOptimize(MergeItems(list, old, fresh, out));
  }
}
BENCHMARK(BM_Merge100Items);

// Runs a program with its output thrown away; returns its exit status, or -1.
int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The files of a whole run in a fresh directory, removed afterwards.
class RunFiles {
 public:
  RunFiles() {
    char templ[] = "/var/tmp/itemweld_bench.XXXXXX";
    if (mkdtemp(templ)) dir_ = templ;
  }
  ~RunFiles() {
    if (dir_.empty()) return;
    for (const char* name : kNames) unlink(Path(name).c_str());
    rmdir(dir_.c_str());
  }
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  bool ok() const { return !dir_.empty(); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

 private:
  static constexpr const char* kNames[] = {"items.cfg", "ori.bin", "bak.bin", "new.bin", "out.bin", "dd.bin"};
  std::string dir_;
};

// A 1 MiB image of about 4500 items of 228 bytes with 100 listed items
// spread over it. Each iteration runs itemweld as the updater does (both
// copies valid, fixnv_size 0: nothing to repair, the output written and
// synced), then writes and syncs a copy of the output with dd twice: as
// "dd conv=fsync" (512-byte blocks) and with one 1 MiB block, the way
// itemweld writes it. The iteration time is the itemweld run; "dd_us" and
// "dd_1m_us" are the dd runs, "ratio" and "ratio_1m" itemweld over each.
void BM_WholeRunAgainstDd(benchmark::State& state) {
  RunFiles files;
  if (!files.ok()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::vector<NVItem> old_items, new_items;
  for (uint16_t id = 1; (old_items.size() + 1) * 232 + 8 < kImageSize; ++id) {
    old_items.push_back({id, Fill(228, static_cast<uint8_t>(id))});
    new_items.push_back({id, Fill(228, 0)});
  }
  std::vector<uint8_t> old_image = BuildStoredImage(BuildNVData(0x41, old_items, kImageSize));
  std::string cfg;
  for (uint32_t i = 0; i < kMaxCfgItems; ++i) {
    char line[32];
    snprintf(line, sizeof(line), "item%u 0x%x\n", i, 1 + i * 45);
    cfg += line;
  }
  if (!WriteBytes(files.Path("items.cfg"), std::vector<uint8_t>(cfg.begin(), cfg.end())) ||
      !WriteBytes(files.Path("ori.bin"), old_image) || !WriteBytes(files.Path("bak.bin"), old_image) ||
      !WriteBytes(files.Path("new.bin"), BuildNVData(0x01, new_items, kImageSize))) {
    state.SkipWithError("cannot write the input files");
    return;
  }
  const std::vector<std::string> itemweld = {ITEMWELD_BINARY, files.Path("items.cfg"), files.Path("ori.bin"),
                                             files.Path("bak.bin"), files.Path("new.bin"), files.Path("out.bin"),
                                             "0"};
  const std::vector<std::string> dd = {"/bin/dd", "if=" + files.Path("out.bin"), "of=" + files.Path("dd.bin"),
                                       "conv=fsync"};
  std::vector<std::string> dd_1m = dd;
  dd_1m.push_back("bs=1M");
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  double run_total = 0, dd_total = 0, dd_1m_total = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    int status = Spawn(itemweld);
    Clock::time_point t1 = Clock::now();
    int dd_status = Spawn(dd);
    Clock::time_point t2 = Clock::now();
    int dd_1m_status = Spawn(dd_1m);
    Clock::time_point t3 = Clock::now();
    if (status != 0 || dd_status != 0 || dd_1m_status != 0) {
      state.SkipWithError("itemweld or dd failed");
      return;
    }
    state.SetIterationTime(seconds(t0, t1));
    run_total += seconds(t0, t1);
    dd_total += seconds(t1, t2);
    dd_1m_total += seconds(t2, t3);
  }
  state.counters["dd_us"] = benchmark::Counter(dd_total * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["dd_1m_us"] = benchmark::Counter(dd_1m_total * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = dd_total > 0 ? run_total / dd_total : 0;
  state.counters["ratio_1m"] = dd_1m_total > 0 ? run_total / dd_1m_total : 0;
}
BENCHMARK(BM_WholeRunAgainstDd)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

}  // namespace
}  // namespace itemweld
