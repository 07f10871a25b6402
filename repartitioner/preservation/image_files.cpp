#include "image_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_io.h"
#include "log.h"
#include "write_back_record.h"

namespace {

constexpr char kImageNameFormat[] = ".bak.%s.img";
constexpr char kTempImageFormat[] = "%s.bak.tmp.img";

// snprintf into a path buffer; false (and an empty buffer) when cut.
template <typename... Args>
bool FormatPath(char* out, const char* format, Args... args) {
  int n = snprintf(out, kImagePathSize, format, args...);
  if (n < 0 || static_cast<size_t>(n) >= kImagePathSize) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

bool EnsureTrailingSlash(char* backup_dir) {
  size_t length = strnlen(backup_dir, kImagePathSize);
  if (length == 0 || length >= kImagePathSize) return false;
  if (backup_dir[length - 1] == '/') return true;
  if (length + 1 >= kImagePathSize) return false;
  backup_dir[length] = '/';
  backup_dir[length + 1] = '\0';
  return true;
}

bool ImageFileName(const char* name, char* out) { return FormatPath(out, kImageNameFormat, name); }

bool ImagePath(const char* backup_dir, const char* name, char* out) {
  char file[kImagePathSize];
  return ImageFileName(name, file) && FormatPath(out, "%s%s", backup_dir, file);
}

bool TempImagePath(const char* backup_dir, char* out) { return FormatPath(out, kTempImageFormat, backup_dir); }

bool CommitImage(const char* backup_dir, int temp_fd, const char* temp_path, const char* final_path,
                 bool report_rename_error) {
  // Until its data is on the medium the image must not carry its name: a
  // resumed run takes every named image as complete and writes it back.
  int fd = temp_fd >= 0 ? temp_fd : open(temp_path, O_RDONLY | O_CLOEXEC);
  bool synced = fd >= 0 && fsync(fd) == 0;
  int error = errno;
  if (temp_fd < 0 && fd >= 0) close(fd);
  if (!synced) {
    LogMessage("sync %s failed! : %s\n", temp_path, strerror(error));
    return false;
  }
  if (rename(temp_path, final_path) != 0) {
    error = errno;
    LogMessage("rename %s to %s failed! : %s\n", temp_path, final_path, strerror(error));
    if (report_rename_error) {
      errno = error;
      perror("rename:");
    }
    return false;
  }
  // The rename itself is durable only once the directory is synced.
  if (!sync_directory(backup_dir)) {
    LogMessage("sync %s failed! : %s\n", backup_dir, strerror(errno));
    return false;
  }
  return true;
}

void RemoveBackupImages(GPTData* pData) {
  if (!pData->backup_dir || !EnsureTrailingSlash(pData->backup_dir)) return;
  bool removed = false;
  for (uint32_t i = 0; pData->configItems && i < pData->partition_num; ++i) {
    char path[kImagePathSize];
    if (!ImagePath(pData->backup_dir, pData->configItems[i].partname, path)) continue;
    if (unlink(path) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      LogMessage("delete %s failed: %s", path, strerror(errno));
    }
  }
  // The record of the write-backs goes with the images.
  const std::string record = std::string(pData->backup_dir) + kWriteBackRecordName;
  if (unlink(record.c_str()) == 0) {
    removed = true;
  } else if (errno != ENOENT) {
    LogMessage("delete %s failed: %s", record.c_str(), strerror(errno));
  }
  // A deletion that is lost to a power loss only leaves a stale image or
  // record, which the next fresh run removes; the sync keeps the directory
  // tidy.
  if (removed) (void)sync_directory(pData->backup_dir);
}
