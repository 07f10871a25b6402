// devworld-fat32fs: the backup directory of a phone's FAT32 SD card, over a
// directory of this machine (the kernel here has no vfat).
//
//   devworld-fat32fs [--max-file-bytes N] [--pid-file FILE] [-f] BACKING MOUNTPOINT
//
// Files under MOUNTPOINT are the files of BACKING, with FAT32's limits
// where a backup meets them:
//   - no file grows past N bytes (4294967295, FAT32's 4 GiB - 1, unless
//     given): a write that starts at or past N fails with EFBIG, one that
//     crosses N writes up to it and returns the short count, a truncate or
//     an fallocate past N fails with EFBIG;
//   - no file has holes: the bytes a write past the end or an extending
//     truncate skips are written as zeros to the backing file.
// fsync and fsyncdir reach the backing file and directory; rename is the
// backing directory's rename(2); statfs is the backing file system's.
// Ownership and modes are not kept (FAT has none): chmod and chown succeed
// and change nothing.
//
// Without -f it detaches once mounted: the command returns when the mount
// is there (status 0) or failed (1); the serving process's id is written
// to FILE first. It serves one request at a time and ends when unmounted.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuse_passthrough.h"

namespace {

using passthrough::Errno;
using passthrough::Fd;

constexpr uint64_t kFat32MaxFileBytes = 4294967295;  // 4 GiB - 1

std::string backing;
uint64_t max_file_bytes = kFat32MaxFileBytes;

std::string Backing(const char* path) { return backing + path; }

// Writes zeros over [from, to) of `fd`: the bytes a FAT file system
// allocates for a file that grows past its end.
int ZeroFill(int fd, uint64_t from, uint64_t to) {
  static const std::vector<char> zeros(1 << 20, 0);
  while (from < to) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - from));
    ssize_t w = pwrite(fd, zeros.data(), n, static_cast<off_t>(from));
    if (w < 0) return -errno;
    if (w == 0) return -ENOSPC;
    from += static_cast<uint64_t>(w);
  }
  return 0;
}

// Fills the gap between the end of `fd` and `offset` with zeros.
int FillUpTo(int fd, uint64_t offset) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -errno;
  if (offset <= static_cast<uint64_t>(st.st_size)) return 0;
  return ZeroFill(fd, static_cast<uint64_t>(st.st_size), offset);
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  return passthrough::GetAttr(backing, path, st, fi);
}

int Access(const char* path, int mask) { return Errno(access(Backing(path).c_str(), mask)); }

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  return passthrough::ReadDir(Backing(path), buf, fill);
}

int Open(const char* path, fuse_file_info* fi) { return passthrough::Open(Backing(path), fi); }

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  return passthrough::Open(Backing(path), fi, true, mode);
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return passthrough::Read(buf, size, offset, fi);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  uint64_t at = static_cast<uint64_t>(offset);
  if (size == 0) return 0;
  if (at >= max_file_bytes) return -EFBIG;
  size_t n = static_cast<size_t>(std::min<uint64_t>(size, max_file_bytes - at));
  int filled = FillUpTo(Fd(fi), at);
  if (filled < 0) return filled;
  ssize_t w = pwrite(Fd(fi), buf, n, offset);
  return w < 0 ? -errno : static_cast<int>(w);
}

int Flush(const char*, fuse_file_info*) { return 0; }

int Fsync(const char*, int datasync, fuse_file_info* fi) {
  return Errno(datasync ? fdatasync(Fd(fi)) : fsync(Fd(fi)));
}

int FsyncDir(const char* path, int, fuse_file_info*) {
  int fd = open(Backing(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int r = fsync(fd) == 0 ? 0 : -errno;
  close(fd);
  return r;
}

int Release(const char*, fuse_file_info* fi) { return passthrough::Release(fi); }

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (static_cast<uint64_t>(size) > max_file_bytes) return -EFBIG;
  int fd = fi ? Fd(fi) : open(Backing(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  int r = fstat(fd, &st) == 0 ? 0 : -errno;
  if (r == 0 && size < st.st_size) r = Errno(ftruncate(fd, size));
  if (r == 0 && size > st.st_size) r = ZeroFill(fd, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(size));
  if (!fi) close(fd);
  return r;
}

int Fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  // FAT allocates, with or without growing the file; it punches no holes.
  if (mode & ~FALLOC_FL_KEEP_SIZE) return -EOPNOTSUPP;
  if (offset < 0 || length <= 0) return -EINVAL;
  if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > max_file_bytes) return -EFBIG;
  if (!(mode & FALLOC_FL_KEEP_SIZE)) {
    int filled = FillUpTo(Fd(fi), static_cast<uint64_t>(offset));
    if (filled < 0) return filled;
  }
  return Errno(fallocate(Fd(fi), mode, offset, length));
}

int Unlink(const char* path) { return Errno(unlink(Backing(path).c_str())); }

int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  return Errno(renameat2(AT_FDCWD, Backing(from).c_str(), AT_FDCWD, Backing(to).c_str(), flags));
}

int MkDir(const char* path, mode_t mode) { return Errno(mkdir(Backing(path).c_str(), mode)); }
int RmDir(const char* path) { return Errno(rmdir(Backing(path).c_str())); }
int Chmod(const char* path, mode_t, fuse_file_info* fi) {
  return fi || access(Backing(path).c_str(), F_OK) == 0 ? 0 : -errno;
}
int Chown(const char* path, uid_t, gid_t, fuse_file_info* fi) {
  return fi || access(Backing(path).c_str(), F_OK) == 0 ? 0 : -errno;
}
int Utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (fi) return Errno(futimens(Fd(fi), tv));
  return Errno(utimensat(AT_FDCWD, Backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}
int StatFs(const char*, struct statvfs* st) { return Errno(statvfs(backing.c_str(), st)); }

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // The page cache stays on, as a FAT32 mount has it; sizes and names are
  // always asked anew, so that a short write is seen at once.
  cfg->use_ino = 0;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 0;
  cfg->kernel_cache = 0;
  // A file replaced or removed while open goes at once, as on FAT: its
  // readers keep the backing file open, no ".fuse_hidden" file stands in.
  cfg->hard_remove = 1;
  return nullptr;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.access = Access;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.fsync = Fsync;
  ops.fsyncdir = FsyncDir;
  ops.release = Release;
  ops.truncate = Truncate;
  ops.fallocate = Fallocate;
  ops.unlink = Unlink;
  ops.rename = Rename;
  ops.mkdir = MkDir;
  ops.rmdir = RmDir;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.utimens = Utimens;
  ops.statfs = StatFs;
  ops.init = Init;
  return ops;
}

int Usage() {
  fprintf(stderr, "usage: devworld-fat32fs [--max-file-bytes N] [--pid-file FILE] [-f] BACKING MOUNTPOINT\n");
  return 2;
}

bool Number(const char* text, uint64_t* value) {
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || *end || text[0] == '-') return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pid_file;
  bool foreground = false;
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-file-bytes" && i + 1 < argc) {
      if (!Number(argv[++i], &max_file_bytes) || max_file_bytes == 0) return Usage();
    } else if (a == "--pid-file" && i + 1 < argc) {
      pid_file = argv[++i];
    } else if (a == "-f") {
      foreground = true;
    } else if (!a.empty() && a[0] != '-') {
      places.push_back(a);
    } else {
      return Usage();
    }
  }
  if (places.size() != 2) return Usage();
  char* real = realpath(places[0].c_str(), nullptr);
  if (!real) {
    perror(places[0].c_str());
    return 1;
  }
  backing = real;
  free(real);

  // Detached: the child mounts and serves; the parent returns once the
  // child says whether the mount is there.
  int ready[2] = {-1, -1};
  if (!foreground) {
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      close(ready[1]);
      char status = 1;
      if (read(ready[0], &status, 1) != 1) status = 1;
      if (status != 0) waitpid(child, nullptr, 0);
      return status;
    }
    close(ready[0]);
    setsid();
  }
  auto report = [&](char status) {
    if (ready[1] < 0) return;
    if (write(ready[1], &status, 1) != 1) {
    }
    close(ready[1]);
    ready[1] = -1;
  };

  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, argv[0]);
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, "fsname=devworld-fat32fs,subtype=fat32,allow_other,default_permissions");
  static const fuse_operations ops = Operations();
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!fs || fuse_mount(fs, places[1].c_str()) != 0) {
    report(1);
    return 1;
  }
  if (!pid_file.empty()) {
    std::string tmp = pid_file + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    bool ok = f && fprintf(f, "%d\n", getpid()) > 0;
    if (f && fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), pid_file.c_str()) != 0) {
      perror(pid_file.c_str());
      fuse_unmount(fs);
      report(1);
      return 1;
    }
  }
  if (!foreground) {
    // Nothing of the caller's stays open: a caller that reads this
    // program's output until its end must not wait for the mount's end.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
    }
    if (chdir("/") != 0) {
    }
  }
  fuse_set_signal_handlers(fuse_get_session(fs));
  report(0);
  int status = fuse_loop(fs);
  fuse_remove_signal_handlers(fuse_get_session(fs));
  fuse_unmount(fs);
  fuse_destroy(fs);
  fuse_opt_free_args(&args);
  return status == 0 ? 0 : 1;
}
