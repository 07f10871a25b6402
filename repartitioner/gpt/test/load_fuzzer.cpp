// LoadPartitions over arbitrary disk images: the input is written to a file
// that stands in for the device (an image file: 512-byte blocks). Loading
// must neither crash, nor touch memory outside its arrays, nor write to the
// disk: the image is hashed before and after, and a change aborts.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "crc32.h"
#include "gpt_load.h"

namespace {

std::string image_path;

void RemoveImage() { unlink(image_path.c_str()); }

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

// A consistent table on a small disk: `blocks` blocks of 512 bytes, both
// headers and both arrays of `entries` entries where the loader looks.
std::string SeedImage(uint64_t blocks, uint32_t entries) {
  std::string image(blocks * 512, '\0');
  std::string array(entries * sizeof(GPTPart), '\0');
  for (uint32_t i = 0; i < entries && i < 3; ++i) {
    GPTPart p{};
    p.partitionTypeGUID[0] = static_cast<uint8_t>(i + 1);
    p.firstLBA = 34 + i;
    p.lastLBA = 34 + i;
    p.name[0] = static_cast<uint16_t>('a' + i);
    memcpy(&array[i * sizeof p], &p, sizeof p);
  }
  GPTHeader h{};
  h.signature = GPT_SIGNATURE;
  h.revision = GPT_REVISION;
  h.headerSize = HEADER_SIZE;
  h.currentLBA = 1;
  h.backupLBA = blocks - 1;
  h.firstUsableLBA = 34;
  h.lastUsableLBA = blocks - 34;
  h.partitionEntriesLBA = 2;
  h.numParts = entries;
  h.sizeOfPartitionEntries = sizeof(GPTPart);
  h.partitionEntriesCRC = ComputeCRC32(array.data(), static_cast<uint32_t>(array.size()));
  GPTHeader b = h;
  b.currentLBA = blocks - 1;
  b.backupLBA = 1;
  b.partitionEntriesLBA = blocks - 33;
  for (GPTHeader* x : {&h, &b}) {
    x->headerCRC = 0;
    x->headerCRC = ComputeCRC32(x, HEADER_SIZE);
    memcpy(&image[x->currentLBA * 512], x, sizeof *x);
    memcpy(&image[x->partitionEntriesLBA * 512], array.data(), array.size());
  }
  return image;
}

// Without a corpus the fuzzer would take long to grow inputs to the size
// of a disk with a table: an empty corpus directory gets two seed images.
void SeedCorpus(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::string dir = argv[i];
    std::string probe = "test -d '" + dir + "' && [ -z \"$(ls -A '" + dir + "')\" ]";
    if (system(probe.c_str()) != 0) continue;
    const std::pair<const char*, std::string> seeds[] = {{"/seed-4-entries", SeedImage(72, 4)},
                                                         {"/seed-128-entries", SeedImage(100, 128)}};
    for (const auto& [name, image] : seeds) {
      FILE* f = fopen((dir + name).c_str(), "wb");
      if (f == nullptr) continue;
      fwrite(image.data(), 1, image.size(), f);
      fclose(f);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  SeedCorpus(*argc, *argv);
  // The load logs every step; the fuzzer's own reports go to standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  char templ[] = "/tmp/gpt-load-fuzz.XXXXXX";
  int fd = mkstemp(templ);
  if (fd < 0) abort();
  close(fd);
  image_path = templ;
  atexit(RemoveImage);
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

  if (LoadPartitions(&d, image_path.c_str()) == 1) DisplayGPTData(&d);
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
