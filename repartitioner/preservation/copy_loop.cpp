#include "copy_loop.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file_io.h"
#include "log.h"
#include "run_share.h"

CopyBuffer AllocateCopyBuffer() {
  void* buffer = nullptr;
  int error = posix_memalign(&buffer, kCopyAlignment, kCopyChunk);
  if (error != 0) {
    errno = error;  // posix_memalign reports by its result, not errno
    return CopyBuffer();
  }
  return CopyBuffer(static_cast<char*>(buffer));
}

bool ReadChunk(int fd, void* buffer, size_t count) {
  for (;;) {
    ssize_t n = read(fd, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (static_cast<size_t>(n) != count) {
      errno = 0;
      return false;
    }
    return true;
  }
}

bool WriteChunk(int fd, const void* buffer, size_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  ssize_t n = 0;
  do {
    n = write(fd, bytes, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (static_cast<size_t>(n) == count) return true;
  // Short: the medium is full, failing, or the file can grow no further.
  // One more call for the rest says which; the copy fails all the same.
  const size_t done = static_cast<size_t>(n);
  do {
    n = write(fd, bytes + done, count - done);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) errno = EIO;  // took the rest after all: no cause to give
  return false;
}

void DropDiskCache(int fd) {
  // Fails with ENOTTY on an image file, which has no such second cache.
  (void)ioctl(fd, BLKFLSBUF, 0);
}

namespace {

// The bytes at which tenth `k` (1 to 10) of `total` is reached: total * k
// / 10 rounded down, without the product (which could pass 64 bits).
uint64_t Tenth(uint64_t total, int k) {
  const uint64_t kk = static_cast<uint64_t>(k);
  return total / 10 * kk + total % 10 * kk / 10;
}

double SecondsSince(const timespec& start) {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

CopyProgress StartCopyProgress(const std::string& name, const char* direction, uint64_t total) {
  CopyProgress progress;
  progress.name = name;
  progress.direction = direction;
  progress.total = total;
  progress.tenths_logged = total > kCopyProgressMinBytes ? 0 : 10;
  clock_gettime(CLOCK_MONOTONIC, &progress.start);
  // Every copy is a step of the run, also one too short to log its own lines.
  RunShareBeginStep(TheRunShare(), "copy " + name + " " + direction, total, true);
  return progress;
}

void CountCopied(CopyProgress* progress, uint64_t bytes) {
  progress->done += bytes;
  RunShare* share = TheRunShare();
  RunShareStepProgress(share, progress->done, progress->total);
  if (progress->done >= progress->total) RunShareEndStep(share);
  if (progress->tenths_logged >= 10 || progress->done < Tenth(progress->total, progress->tenths_logged + 1)) return;
  // One line for the chunk, also should it reach two tenths at once (a
  // chunk larger than a tenth, which no copy long enough to log has).
  while (progress->tenths_logged < 10 && progress->done >= Tenth(progress->total, progress->tenths_logged + 1))
    ++progress->tenths_logged;
  const double seconds = SecondsSince(progress->start);
  const double mib_per_s = seconds > 0 ? static_cast<double>(progress->done) / 1048576.0 / seconds : 0.0;
  LogMessage("CopyProgress:: %s %s %llu of %llu bytes, %.1f MiB/s%s\n", progress->name.c_str(), progress->direction,
             Ull(progress->done), Ull(progress->total), mib_per_s, RunShareSuffix(*share).c_str());
}
