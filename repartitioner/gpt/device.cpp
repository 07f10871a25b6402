#include "device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Bytes moved for a request of `count` bytes: whole blocks, at least one.
uint64_t TransferSize(uint32_t count, int32_t bs) {
  uint64_t block = static_cast<uint64_t>(bs);
  uint64_t blocks = 1;
  if (block < count) blocks = (count + block - 1) / block;
  return blocks * block;
}

// One read or write call moves the whole transfer. A call that moves less
// (no room left on the medium, a failing device) is not continued: the
// transfer has failed, and the rest is never written somewhere it was not
// meant to go. Only a call interrupted before it moved anything is repeated.
template <typename Call>
uint64_t TransferAll(Call call, uint64_t size) {
  for (;;) {
    ssize_t n = call(0, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  }
}

uint32_t g_image_block_size = 512;

}  // namespace

void SetImageBlockSize(uint32_t size) { g_image_block_size = size; }
uint32_t ImageBlockSize() { return g_image_block_size; }

uint32_t DetectImageBlockSize(int fd) {
  static const char kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
  auto signature_at = [fd](off_t offset) {
    char buf[8];
    return offset >= 0 && pread(fd, buf, sizeof buf, offset) == static_cast<ssize_t>(sizeof buf) &&
           memcmp(buf, kSignature, sizeof buf) == 0;
  };
  for (uint32_t size : {512u, 4096u})
    if (signature_at(size)) return size;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    for (uint32_t size : {512u, 4096u})
      if (st.st_size >= 2 * static_cast<off_t>(size) && st.st_size % size == 0 && signature_at(st.st_size - size))
        return size;
  }
  return 512;
}

int OpenReadOnly(GPTData* pData, const char* path) {
  LogMessage("OpenReadOnly enter!\n");
  pData->fd = open(path, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (pData->fd < 0) {
    LogMessage("can't open %s, %s\n", path, strerror(errno));
    return 0;
  }
  // A directory opens for reading (not for writing): it is refused as the
  // read-write open refuses it.
  struct stat st {};
  if (fstat(pData->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    LogMessage("can't open %s, %s\n", path, strerror(EISDIR));
    close(pData->fd);
    pData->fd = -1;
    return 0;
  }
  return 1;
}

int OpenForRead(GPTData* pData, const char* path) {
  LogMessage("OpenForRead enter!\n");
  pData->fd = open(path, O_RDWR | O_LARGEFILE);
  if (pData->fd < 0) {
    LogMessage("can't open %s, %s\n", path, strerror(errno));
    return 0;
  }
  return 1;
}

int32_t GetBlockSize(int fd) {
  int size = 0;
  if (ioctl(fd, BLKSSZGET, &size) != 0) {
    LogMessage("GetBlockSize error! errno = %s\n", strerror(errno));
    return static_cast<int32_t>(g_image_block_size);
  }
  return size;
}

int64_t GetDiskSize(int fd) {
  LogMessage("GetDiskSize enter!\n");
  uint64_t bytes = 0;
  int err = ioctl(fd, BLKGETSIZE64, &bytes);
  if (err != 0) LogMessage("GetDiskSize error\n");
  LogMessage("b = %lld\n", static_cast<long long>(bytes));
  int64_t sectors = static_cast<int64_t>(bytes) / GetBlockSize(fd);
  if (err != 0 || sectors == 0) {
    LogMessage("GetDiskSize all failed!\n");
    struct stat st {};
    if (fstat(fd, &st) == 0) {
      if ((st.st_size & 0x1FF) != 0)
        LogMessage("Warning: File size is not a multiple of 512 bytes! Misbehavior is likely!\n");
      sectors = st.st_size / static_cast<off_t>(g_image_block_size);
    }
  }
  LogMessage("sectors = %lld\n", static_cast<long long>(sectors));
  return sectors;
}

int32_t Read(void* buffer, uint32_t count, int fd) {
  LogMessage("Read enter!\n");
  int32_t bs = GetBlockSize(fd);
  if (static_cast<uint32_t>(bs) >= count) LogMessage("Read :: numBlocks = 1\n");
  uint64_t size = TransferSize(count, bs);
  if (count > INT32_MAX) return -1;  // the count could not be reported back
  auto* bounce = static_cast<uint8_t*>(malloc(size));
  if (bounce == nullptr) {
    LogMessage("Unable to allocate memory in Read()!\n");
    return 0;
  }
  uint64_t done = TransferAll(
      [&](uint64_t off, uint64_t left) { return read(fd, bounce + off, left); }, size);
  if (done == size && count > 0) memcpy(buffer, bounce, count);
  free(bounce);
  return done == size ? static_cast<int32_t>(count) : -1;
}

int32_t Write(const void* buffer, uint32_t count, int fd) {
  int32_t bs = GetBlockSize(fd);
  uint64_t size = TransferSize(count, bs);
  if (count > INT32_MAX) return -1;  // the count could not be reported back
  auto* bounce = static_cast<uint8_t*>(calloc(size, 1));
  if (bounce == nullptr) {
    LogMessage("Unable to allocate memory in Write()!\n");
    return -1;
  }
  if (count > 0) memcpy(bounce, buffer, count);
  uint64_t done = TransferAll(
      [&](uint64_t off, uint64_t left) {
        ssize_t n = write(fd, bounce + off, left);
        if (n < 0 && errno != EINTR) perror("write error:");
        return n;
      },
      size);
  free(bounce);
  return done == size ? static_cast<int32_t>(count) : -1;
}

int DiskSync(int fd) {
  LogMessage("DiskSync enter!\n");
  sync();
  usleep(500000);
  // The table writes were checked one by one; a flush failure here would
  // show in the re-read and in the next run's check of both copies.
  (void)fsync(fd);
  int result = 1;
  if (ioctl(fd, BLKRRPART) != 0) {
    LogMessage(
        "Warning: The kernel is still using the old partition table. The new table will be used "
        "at the next reboot.\n");
    result = 0;
  }
  sync();
  usleep(500000);
  (void)fsync(fd);
  return result;
}

void Close(int fd) {
  LogMessage("Close enter!\n");
  if (close(fd) != 0) LogMessage("Close device error : %s\n", strerror(errno));
}

bool SeekToLBA(int fd, uint64_t lba, uint32_t blockSize) {
  uint64_t offset = 0;
  if (__builtin_mul_overflow(lba, static_cast<uint64_t>(blockSize), &offset) ||
      offset > static_cast<uint64_t>(INT64_MAX))
    return false;
  return lseek64(fd, static_cast<off64_t>(offset), SEEK_SET) == static_cast<off64_t>(offset);
}
