// A disk image of any bytes through everything a run does before it writes:
// LoadPartitions, the soundness check of what it loads, change detection
// and the plan (in words and in JSON); and every loaded name through the
// escaping that shows names in the log and the plan. The input stands in
// for the device as an image file, whose block size is where its GPT header
// stands (512 or 4096 bytes). Nothing may crash, touch memory outside its
// arrays, or write to the disk: the image is a memory file, held against the
// input after each run (its size and its bytes), and a change aborts.
// The log is made for the first input and every 64th after it: formatting
// every line of every run took a quarter (with the sanitizers) to a half
// (without) of the time spent, and its code is the same for every input.
// An input run on its own is run with its log.
// The seed corpus
// (corpus/rp_gpt_load_fuzzer, by scripts/make-seed-corpora) holds tables made
// by sgdisk, sfdisk and parted at both block sizes, damaged copies of them,
// and one table of each kind the soundness check refuses.

#include <fcntl.h>
#include <sys/mman.h>  // memfd_create, mmap
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "change_detection.h"
#include "gpt_load.h"
#include "gpt_soundness.h"
#include "log.h"
#include "plan.h"

namespace {

// A configuration of the partitions of the seeds (one block each, in bytes
// as the layout file gives them): uboot and misc as they are, system
// larger (a change from entry 3 on), cache not kept, userdata the rest.
struct Item {
  const char* name;
  uint64_t bytes;
  int backup;
};
constexpr Item kItems[] = {
    {"uboot", 512, 1}, {"misc", 512, 1}, {"system", 8192, 1}, {"cache", 4096, 0}, {"userdata", 0, 1},
};
constexpr uint32_t kItemCount = sizeof kItems / sizeof kItems[0];

// The memory file that stands in for the disk, made once and refilled for
// each input, the path the run opens it by, and a shared mapping of it
// through which the input is put in and held against what the file holds
// afterwards (no copy through the kernel either way).
int image = -1;
std::string image_path;
uint8_t* mapped = nullptr;
constexpr size_t kMappedBytes = size_t{256} << 20;  // far above any input libFuzzer makes here

// Makes the memory file hold exactly the input; false when it cannot.
bool Fill(const uint8_t* data, size_t size) {
  if (size > kMappedBytes || ftruncate(image, static_cast<off_t>(size)) != 0) return false;
  if (size > 0) memcpy(mapped, data, size);
  return true;
}

// Whether the memory file still holds exactly the input.
bool Unchanged(const uint8_t* data, size_t size) {
  struct stat st {};
  if (fstat(image, &st) != 0 || st.st_size != static_cast<off_t>(size)) return false;
  return size == 0 || memcmp(mapped, data, size) == 0;
}

// Whether `shown` is `name` as the escaping shows it: printable ASCII only,
// and every other byte (and the backslash) written as \xNN, read back whole.
bool ShownExactly(const std::string& name, const std::string& shown) {
  std::string back;
  for (size_t i = 0; i < shown.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c >= 0x7F) return false;
    if (c != '\\') {
      back += static_cast<char>(c);
      continue;
    }
    if (shown.size() - i < 4 || shown[i + 1] != 'x' || !isxdigit(static_cast<unsigned char>(shown[i + 2])) ||
        !isxdigit(static_cast<unsigned char>(shown[i + 3])))
      return false;
    const unsigned value = static_cast<unsigned>(std::stoul(shown.substr(i + 2, 2), nullptr, 16));
    back += static_cast<char>(value);
    i += 3;
  }
  return back == name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The run logs every step; the fuzzer's own reports go to standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  image = memfd_create("gpt-image", MFD_CLOEXEC);
  if (image < 0) abort();
  image_path = "/proc/self/fd/" + std::to_string(image);
  void* at = mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, image, 0);
  if (at == MAP_FAILED) abort();
  mapped = static_cast<uint8_t*>(at);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t runs = 0;
  SetLogEnabled(runs++ % 64 == 0);
  if (!Fill(data, size)) abort();
  const char* path = image_path.c_str();

  GPTData d;
  memset(&d, 0, sizeof d);
  InitializeGPTData(&d);
  d.partition_num = kItemCount;
  d.configItems = static_cast<PartConfigItem*>(calloc(kItemCount, sizeof(PartConfigItem)));
  for (uint32_t i = 0; i < kItemCount; ++i) {
    strcpy(d.configItems[i].partname, kItems[i].name);
    d.configItems[i].part_size = kItems[i].bytes;
    d.configItems[i].backup_flag = kItems[i].backup;
  }

  if (LoadPartitions(&d, path) == 1) {
    // The log's listing of the entries is these names and two numbers; the
    // names are what a hostile table controls.
    for (uint32_t i = 0; i < d.partitionCount; ++i) {
      const std::string name = GptPartName(d.partitions[i]);
      if (!ShownExactly(name, PrintableName(name))) {
        fprintf(stderr, "name %u is not shown as it is\n", i);
        abort();
      }
    }
    if (TableUnsoundness(&d).empty()) {
      int32_t change_pos = CheckPartitionChange(&d);
      Plan plan = MakePlan(&d, change_pos, path, nullptr, 0);
      if (PlanText(plan).empty() || PlanJson(plan).empty()) abort();
    }
  }
  if (d.fd > 2) close(d.fd);
  if (!Unchanged(data, size)) {
    fprintf(stderr, "the run changed the disk image\n");
    abort();
  }
  free(d.partitions);
  free(d.configItems);
  free(d.earlyRestoreParts);
  return 0;
}
