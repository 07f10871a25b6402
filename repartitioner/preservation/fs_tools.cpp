#include "fs_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "process.h"
#include "volumes.h"

namespace {

constexpr char kE2fsck[] = "/tmp/e2fsck";
constexpr char kResize2fs[] = "/tmp/resize2fs";
constexpr int kUnmountAttempts = 5;

// The ext4 volume behind `path`, or null after logging why it is none:
// *result is what the caller returns then.
FstabEntry* Ext4VolumeOrResult(const char* path, int* result) {
  FstabEntry* v = find_volume(path);
  if (!v) {
    LogMessage("unknown volume for path [%s]\n", path);
    *result = -1;
    return nullptr;
  }
  if (strcmp(v->fs_type, "ext4") != 0) {
    LogMessage("file system is %s, but not ext4\n", v->fs_type);
    *result = 0;
    return nullptr;
  }
  return v;
}

int ReportMinSize(const FstabEntry* v, uint64_t* size) {
  int fds[2];
  if (pipe(fds) != 0) {
    perror("Resize2FS: pipe");
    return -1;
  }
  // The tool writes its answer to the descriptor it is given; the child
  // inherits the write end under the same number.
  char fd_text[10];
  snprintf(fd_text, sizeof fd_text, "%d", fds[1]);
  const char* argv[] = {kResize2fs, "-c", fd_text, "-e", "-f", "-M", v->mount_source, nullptr};
  if (run_program(argv) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  // The child has ended, so with the parent's write end closed the read
  // sees the tool's line and then the end of the pipe, never blocks.
  close(fds[1]);
  FILE* answer = fdopen(fds[0], "r");
  if (!answer) {
    perror("Resize2FS: fdopen");
    close(fds[0]);
    return -1;
  }
  char line[1024] = "";
  bool got = fgets(line, sizeof line, answer) != nullptr;
  LogMessage("min_size = %s\n", line);
  fclose(answer);
  if (!size) {
    LogMessage("Resize2FS: min_size = NULL\n");
    return -1;
  }
  // A tool that wrote no number must not become a size of 0 blocks.
  if (!got || !ParseMinSizeAnswer(line, size)) {
    LogMessage("Resize2FS: no min_size in the answer\n");
    return -1;
  }
  return 0;
}

}  // namespace

bool E2fsckSucceeded(int status) { return status == 0 || status == 1; }

bool ParseMinSizeAnswer(const char* line, uint64_t* blocks) {
  const char* p = line;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *blocks = value;
  return true;
}

int RepairFS(const char* path) {
  int result = 0;
  FstabEntry* v = Ext4VolumeOrResult(path, &result);
  if (!v) return result;
  // The update's e2fsck is linked against these loaders, unpacked without
  // the x bit; a failure shows when e2fsck cannot start.
  (void)chmod("/tmp/linker", 0755);
  (void)chmod("/tmp/linker64", 0755);
  const char* argv[] = {kE2fsck, "-fy", v->mount_source, nullptr};
  int status = run_program(argv);
  return E2fsckSucceeded(status) ? 0 : status;
}

int Resize2FS(const char* path, int mode, uint64_t* size) {
  int result = 0;
  FstabEntry* v = Ext4VolumeOrResult(path, &result);
  if (!v) return result;
  switch (mode) {
    case kResizeToSize: {
      if (!size) {
        LogMessage("Resize2FS: partsize = NULL\n");
        return -1;
      }
      char blocks[64];
      snprintf(blocks, sizeof blocks, "%llu", static_cast<unsigned long long>(*size >> 12));
      LogMessage("Resize2FS convert partsize : %s 4K blcoks\n", blocks);
      const char* argv[] = {kResize2fs, "-e", "-f", v->mount_source, blocks, nullptr};
      return run_program(argv);
    }
    case kResizeToFill: {
      const char* argv[] = {kResize2fs, "-e", "-f", v->mount_source, nullptr};
      return run_program(argv);
    }
    case kResizeReportMin:
      return ReportMinSize(v, size);
    default:
      return -1;
  }
}

void UmountFS(const char* path) {
  if (mount_volume(path) != 0) return;
  for (int attempt = 0; attempt < kUnmountAttempts; ++attempt) {
    if (unmount_volume(path) == 0) {
      LogMessage("unmount %s success!\n", path);
      return;
    }
    LogMessage("CheckFS: umount(%s) failed!: %s\n", path, strerror(errno));
    sleep(1);
  }
}

int CheckFSBeforeGrow(const char* path) {
  FstabEntry* v = find_volume(path);
  if (!v) {
    LogMessage("unknown volume for path [%s]\n", path);
    return kCheckFSFailed;
  }
  if (strcmp(v->fs_type, "ext4") != 0) return kCheckFSOk;
  // The volume must be unmounted for e2fsck; mounting it first replays the
  // journal of a file system that was not cleanly unmounted.
  UmountFS(path);
  if (RepairFS(path) != 0) {
    LogMessage("CheckFS: RepairFS %s failed!\n", path);
    return kCheckFSFailed;
  }
  return kCheckFSOk;
}

int GrowFS(const char* path) {
  FstabEntry* v = find_volume(path);
  if (!v) {
    LogMessage("unknown volume for path [%s]\n", path);
    return kCheckFSFailed;
  }
  if (strcmp(v->fs_type, "ext4") != 0) return kCheckFSOk;
  if (Resize2FS(path, kResizeToFill, nullptr) != 0) {
    LogMessage("CheckFS: Resize2FS %s failed!\n", path);
    return kCheckFSFailed;
  }
  return kCheckFSOk;
}

int CheckFS(const char* path) {
  if (CheckFSBeforeGrow(path) != kCheckFSOk) return kCheckFSFailed;
  return GrowFS(path);
}
