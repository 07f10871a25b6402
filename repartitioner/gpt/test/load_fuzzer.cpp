// A disk image of any bytes through everything a run does before it writes:
// LoadPartitions, the soundness check of what it loads, change detection
// and the plan (in words and in JSON). The input stands in for the device as
// an image file, whose block size is where its GPT header stands (512 or
// 4096 bytes). Nothing may crash, touch memory outside its arrays, or write
// to the disk: the image is a memory file, held against the input after
// each run (its size, and its bytes through a mapping), and a change aborts.
// The seed corpus
// (corpus/rp_gpt_load_fuzzer, by scripts/make-seed-corpora) holds tables made
// by sgdisk, sfdisk and parted at both block sizes, damaged copies of them,
// and one table of each kind the soundness check refuses.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The input as a memory file, reached through /proc as a path; -1 when it
// cannot be made.
int ImageOf(const uint8_t* data, size_t size) {
  int fd = memfd_create("gpt-image", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

// Whether the memory file still holds exactly the input.
bool Unchanged(int fd, const uint8_t* data, size_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(size)) return false;
  if (size == 0) return true;
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  bool same = memcmp(map, data, size) == 0;
  munmap(map, size);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The run logs every step; the fuzzer's own reports go to standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int image = ImageOf(data, size);
  if (image < 0) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(image);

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

  if (LoadPartitions(&d, path.c_str()) == 1) {
    DisplayGPTData(&d);
    if (TableUnsoundness(&d).empty()) {
      int32_t change_pos = CheckPartitionChange(&d);
      Plan plan = MakePlan(&d, change_pos, path.c_str(), nullptr, 0);
      if (PlanText(plan).empty() || PlanJson(plan).empty()) abort();
    }
  }
  if (d.fd > 2) close(d.fd);
  if (!Unchanged(image, data, size)) {
    fprintf(stderr, "the run changed the disk image\n");
    abort();
  }
  close(image);
  free(d.partitions);
  free(d.configItems);
  free(d.earlyRestoreParts);
  return 0;
}
