// A disk image of any bytes through everything a run does before it writes:
// LoadPartitions, the soundness check of what it loads, change detection
// and the plan (in words and in JSON). The input stands in for the device as
// an image file, whose block size is where its GPT header stands (512 or
// 4096 bytes). Nothing may crash, touch memory outside its arrays, or write
// to the disk: the image is a memory file, held against the input after
// each run (its size, and its bytes read back), and a change aborts.
// The seed corpus
// (corpus/rp_gpt_load_fuzzer, by scripts/make-seed-corpora) holds tables made
// by sgdisk, sfdisk and parted at both block sizes, damaged copies of them,
// and one table of each kind the soundness check refuses.

#include <fcntl.h>
#include <sys/mman.h>  // memfd_create
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "change_detection.h"
#include "gpt_load.h"
#include "gpt_soundness.h"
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
// each input, and the path the run opens it by.
int image = -1;
std::string image_path;
std::vector<uint8_t> readback;

// Makes the memory file hold exactly the input; false when it cannot.
bool Fill(const uint8_t* data, size_t size) {
  if (ftruncate(image, 0) != 0) return false;
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(image, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether the memory file still holds exactly the input.
bool Unchanged(const uint8_t* data, size_t size) {
  struct stat st {};
  if (fstat(image, &st) != 0 || st.st_size != static_cast<off_t>(size)) return false;
  readback.resize(size);
  for (size_t done = 0; done < size;) {
    ssize_t n = pread(image, readback.data() + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return size == 0 || memcmp(readback.data(), data, size) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The run logs every step; the fuzzer's own reports go to standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  image = memfd_create("gpt-image", MFD_CLOEXEC);
  if (image < 0) abort();
  image_path = "/proc/self/fd/" + std::to_string(image);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
    DisplayGPTData(&d);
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
