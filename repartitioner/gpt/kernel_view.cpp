/*
 * Compares the partitions the kernel holds for a disk with the loaded GPT and brings the kernel
 * into line without asking it to read the whole table again. The kernel's side comes from sysfs,
 * keyed by partition number, and changes go back as single delete, resize and add requests.
 * Matching compares first and changes nothing if both sides and the by-name links agree. Otherwise
 * it updates the kernel, rebuilds the links and compares again until they agree or the tries run
 * out. Failures of the update steps are not returned to the caller; the later comparisons decide
 * the result.
 */
#include "kernel_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gpt_save.h"
#include "log.h"

namespace {

constexpr uint64_t kSysfsSector = 512;  // sysfs counts start and size in 512-byte units
// Device nodes of new partitions appear shortly after the kernel adds them.
constexpr int kSettleTries = 20;
// In microseconds: 20 tries with 100 ms after each give the nodes about 2 seconds to appear.
constexpr useconds_t kSettlePause = 100000;

struct KernelPartition {
  uint64_t start = 0, size = 0;  // 512-byte units
  dev_t dev = 0;
};

// Goes by the type GUID alone: an entry whose 16 type bytes are all zero is unused, whatever its
// LBAs say.
bool IsUsed(const GPTPart& part) {
  for (uint8_t b : part.partitionTypeGUID) {
    if (b != 0) return true;
  }
  return false;
}

// Leaves *value alone when the file cannot be opened and sets it to 0 when the file holds no
// number, so callers go by the return value.
bool ReadNumber(const std::string& path, uint64_t* value) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  unsigned long long v = 0;
  bool ok = fscanf(f, "%llu", &v) == 1;
  fclose(f);
  *value = v;
  return ok;
}

// Parses the "major:minor" text of a sysfs dev file: "179:5" becomes makedev(179, 5), which can be
// compared with the st_rdev of a node.
bool ReadDev(const std::string& path, dev_t* dev) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  unsigned major_number = 0, minor_number = 0;
  bool ok = fscanf(f, "%u:%u", &major_number, &minor_number) == 2;
  fclose(f);
  *dev = makedev(major_number, minor_number);
  return ok;
}

bool IsBlockDevice(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

// The kernel's partitions of the disk by number. False, with *error saying
// why, when the descriptor is not a block device, when its sysfs directory
// cannot be read, or when a partition there cannot be read whole: a view
// that cannot be read is not one that agrees.
bool ReadKernelPartitions(int fd, std::map<uint32_t, KernelPartition>* out, std::string* error = nullptr) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    if (error) *error = "the disk is not a block device";
    return false;
  }
  char dir[64];
  snprintf(dir, sizeof dir, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  DIR* d = opendir(dir);
  if (!d) {
    if (error) *error = std::string("the kernel's partitions of the disk cannot be read from ") + dir + ": " + strerror(errno);
    return false;
  }
  if (access((std::string(dir) + "/dev").c_str(), R_OK) != 0) {
    // The message is built before closedir, which may change errno.
    if (error) *error = std::string("the kernel's partitions of the disk cannot be read from ") + dir + ": " + strerror(errno);
    closedir(d);
    return false;
  }
  bool ok = true;
  while (const dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    std::string sub = std::string(dir) + "/" + entry->d_name;
    uint64_t number = 0;
    // Only the subdirectories of partitions hold a "partition" file; other entries of the disk's
    // directory, such as queue, are passed over here.
    if (!ReadNumber(sub + "/partition", &number)) continue;
    KernelPartition p;
    if (ReadNumber(sub + "/start", &p.start) && ReadNumber(sub + "/size", &p.size) && ReadDev(sub + "/dev", &p.dev)) {
      (*out)[static_cast<uint32_t>(number)] = p;
    } else {
      // Only the first failure is reported, but the loop goes on, so *out still receives every
      // partition that could be read.
      if (error && ok) *error = "partition " + std::to_string(number) + " of the kernel cannot be read from " + sub;
      ok = false;
    }
  }
  closedir(d);
  return ok;
}

// Converts disk blocks to sysfs units: with 4096-byte blocks the factor is 8, so 100 blocks become
// 800 units. The block size must be a multiple of 512, as the division drops any remainder.
uint64_t Units(uint64_t blocks, uint32_t blockSize) { return blocks * (blockSize / kSysfsSector); }

// start and length are in bytes here, not in blocks or sysfs units. Returns 0 on success, or -1
// with errno set.
int Blkpg(int fd, int op, uint32_t number, uint64_t start, uint64_t length) {
  struct blkpg_partition part {};
  part.pno = static_cast<int>(number);
  part.start = static_cast<long long>(start);
  part.length = static_cast<long long>(length);
  struct blkpg_ioctl_arg arg {};
  arg.op = op;
  arg.datalen = sizeof part;
  arg.data = &part;
  return ioctl(fd, BLKPG, &arg);
}

// A null list means that every partition is needed.
bool Needed(const std::vector<std::string>* needed, const std::string& name) {
  if (!needed) return true;
  for (const std::string& n : *needed)
    if (n == name) return true;
  return false;
}

}  // namespace

// Returns the first difference found, or an empty string when there is none. Wrong links of
// partitions that are unnamed or not needed do not count as a difference; they are appended to
// warnings, which may be null.
std::string KernelViewDifference(const GPTData* pData, const char* byNameDir, const std::vector<std::string>* needed,
                                 std::vector<std::string>* warnings) {
  // An image file has no kernel view: nothing is reached through a node.
  if (!IsBlockDevice(pData->fd)) return "";
  std::map<uint32_t, KernelPartition> kernel;
  std::string error;
  if (!ReadKernelPartitions(pData->fd, &kernel, &error)) return error;
  const uint32_t bs = pData->blockSize;
  char line[512];
  for (uint32_t i = 0; i < pData->partitionCount; ++i) {
    const GPTPart& part = pData->partitions[i];
    if (!IsUsed(part)) continue;
    std::string name = GptPartName(part);
    // lastLBA is inclusive, hence the + 1: blocks 100 to 199 of 4096 bytes give start 800 and size
    // 800.
    uint64_t start = Units(part.firstLBA, bs), size = Units(part.lastLBA + 1 - part.firstLBA, bs);
    auto k = kernel.find(i + 1);
    if (k == kernel.end()) {
      snprintf(line, sizeof line, "partition %u (%s) is not known to the kernel", i + 1, name.c_str());
      return line;
    }
    if (k->second.start != start || k->second.size != size) {
      snprintf(line, sizeof line,
               "partition %u (%s): the kernel has start %llu size %llu, the table start %llu size %llu (512-byte units)",
               i + 1, name.c_str(), static_cast<unsigned long long>(k->second.start),
               static_cast<unsigned long long>(k->second.size), static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(size));
      return line;
    }
    struct stat st {};
    std::string link = std::string(byNameDir) + "/" + name;
    // stat follows the link, so comparing device numbers also catches a link that leads to the
    // node of another partition.
    if (name.empty() || stat(link.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != k->second.dev) {
      snprintf(line, sizeof line, "partition %u (%s): the link %s does not lead to its node", i + 1, name.c_str(),
               link.c_str());
      // Only a partition the run reaches through its link stops the run.
      if (!name.empty() && Needed(needed, name)) return line;
      if (warnings) warnings->push_back(line);
    }
  }
  // The other direction: partitions the kernel still has but the table does not. Testing for 0
  // first keeps number - 1 from wrapping around.
  for (const auto& [number, p] : kernel) {
    if (number == 0 || number > pData->partitionCount || !IsUsed(pData->partitions[number - 1])) {
      snprintf(line, sizeof line, "partition %u of the kernel is not in the table", number);
      return line;
    }
  }
  return "";
}

// Goes on after a failed request, so one busy partition does not hold up the others; returns false
// if any request failed or the first read did.
bool UpdateKernelPartitions(const GPTData* pData) {
  std::map<uint32_t, KernelPartition> kernel;
  if (!ReadKernelPartitions(pData->fd, &kernel)) return false;
  const uint32_t bs = pData->blockSize;
  bool ok = true;
  auto request = [&](int op, const char* what, uint32_t number, uint64_t start, uint64_t length) {
    if (Blkpg(pData->fd, op, number, start, length) == 0) return;
    LogMessage("MatchKernelPartitions:: %s partition %u failed: %s\n", what, number, strerror(errno));
    ok = false;
  };
  // Looks up a kernel partition number, which counts from 1, and gives null when the table has no
  // used entry for it.
  auto entry = [&](uint32_t number) -> const GPTPart* {
    if (number == 0 || number > pData->partitionCount || !IsUsed(pData->partitions[number - 1])) return nullptr;
    return &pData->partitions[number - 1];
  };
  // First every partition that goes or moves, so that none of the old ones
  // overlaps a partition that is resized or added after it.
  for (const auto& [number, p] : kernel) {
    const GPTPart* part = entry(number);
    // A resize request cannot change the start, so a moved partition is deleted here and added
    // again at its new place below.
    if (!part || p.start != Units(part->firstLBA, bs)) request(BLKPG_DEL_PARTITION, "deleting", number, 0, 0);
  }
  for (const auto& [number, p] : kernel) {
    const GPTPart* part = entry(number);
    // The map still shows the state before the deletions, so the same test skips the partitions
    // deleted above.
    if (!part || p.start != Units(part->firstLBA, bs)) continue;
    uint64_t size = Units(part->lastLBA + 1 - part->firstLBA, bs);
    if (p.size != size)
      request(BLKPG_RESIZE_PARTITION, "resizing", number, p.start * kSysfsSector, size * kSysfsSector);
  }
  // Read again so that a partition whose deletion failed still counts as present and is not added
  // a second time.
  kernel.clear();
  // What cannot be read here shows in the comparison that follows.
  (void)ReadKernelPartitions(pData->fd, &kernel);
  for (uint32_t number = 1; number <= pData->partitionCount; ++number) {
    const GPTPart* part = entry(number);
    if (!part || kernel.count(number)) continue;
    // The add request takes bytes: with 4096-byte blocks, LBA 100 becomes 409600.
    request(BLKPG_ADD_PARTITION, "adding", number, part->firstLBA * bs, (part->lastLBA + 1 - part->firstLBA) * bs);
  }
  return ok;
}

int MatchKernelPartitions(GPTData* pData, const std::vector<std::string>& needed) {
  return MatchKernelPartitionsAt(pData, kPathWrapper, kByNameDir, &needed);
}

// Returns 1 when the kernel agrees with the table and every needed link leads to its node, else 0.
int MatchKernelPartitionsAt(GPTData* pData, const char* wrapper, const char* byNameDir,
                            const std::vector<std::string>* needed) {
  LogMessage("MatchKernelPartitions:: entry!\n");
  std::vector<std::string> warnings;
  std::string difference = KernelViewDifference(pData, byNameDir, needed, &warnings);
  // Warnings alone also lead to an update, since rebuilding the links may clear them.
  if (difference.empty() && warnings.empty()) return 1;
  if (difference.empty()) difference = warnings.front();
  LogMessage("MatchKernelPartitions:: %s: updating the kernel's partitions\n", difference.c_str());
  (void)UpdateKernelPartitions(pData);  // what it could not do shows in the comparison below
  (void)RebuildByNameLinksAt(wrapper, byNameDir);  // its failure shows as links that do not lead to the nodes
  for (int attempt = 0; attempt < kSettleTries; ++attempt) {
    warnings.clear();
    difference = KernelViewDifference(pData, byNameDir, needed, &warnings);
    if (difference.empty() && warnings.empty()) return 1;
    // Wrong links that nothing needs are waited for like the rest, but on the last try they are
    // only logged and the match succeeds.
    if (difference.empty() && attempt + 1 == kSettleTries) {
      // Links of partitions that nothing reaches through a node.
      for (const std::string& w : warnings) LogMessage("MatchKernelPartitions:: warning: %s\n", w.c_str());
      return 1;
    }
    usleep(kSettlePause);
  }
  LogMessage("MatchKernelPartitions:: %s: nothing is written through the partition nodes before a restart!\n",
             difference.c_str());
  return 0;
}
