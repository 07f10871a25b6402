// LoadPartitions, and the soundness check of what it loads, over arbitrary
// disk images: the input is written to a file that stands in for the device
// (an image file: 512-byte blocks). Neither may crash, touch memory outside
// its arrays, or write to the disk: the image is hashed before and after, and a change aborts. The
// seed corpus (corpus/rp_gpt_load_fuzzer, by scripts/make-seed-corpora)
// holds real tables made by sgdisk and sfdisk and damaged copies of them.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpt_load.h"
#include "gpt_soundness.h"

namespace {

// The image file, already unlinked, reached through /proc so that nothing
// is left behind however the fuzzer ends.
std::string image_path;

bool ReadImage(std::string* content) {
  int fd = open(image_path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  content->clear();
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) content->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

uint64_t Hash(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h ^ bytes.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The load logs every step; the fuzzer's own reports go to standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  char templ[] = "/tmp/gpt-load-fuzz.XXXXXX";
  int fd = mkstemp(templ);
  if (fd < 0) abort();
  unlink(templ);
  image_path = "/proc/self/fd/" + std::to_string(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(image_path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
  std::string before;
  if (!ReadImage(&before)) abort();

  GPTData d;
  memset(&d, 0, sizeof d);
  InitializeGPTData(&d);
  d.partition_num = 2;
  d.configItems = static_cast<PartConfigItem*>(calloc(2, sizeof(PartConfigItem)));
  strcpy(d.configItems[0].partname, "system");
  d.configItems[0].part_size = 8ull << 20;
  strcpy(d.configItems[1].partname, "userdata");
  d.configItems[1].part_size = 100ull << 20;

  if (LoadPartitions(&d, image_path.c_str()) == 1) {
    DisplayGPTData(&d);
    (void)TableUnsoundness(&d);
  }
  if (d.fd > 2) close(d.fd);

  std::string after;
  if (!ReadImage(&after) || Hash(after) != Hash(before) || after != before) {
    fprintf(stderr, "LoadPartitions changed the disk image\n");
    abort();
  }
  free(d.partitions);
  free(d.configItems);
  free(d.earlyRestoreParts);
  return 0;
}
