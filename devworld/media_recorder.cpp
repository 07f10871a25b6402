// media-recorder: a pass-through file system that records what reaches the
// media under it.
//
//   media-recorder BACKING MOUNTPOINT LOGDIR
//
// Files under MOUNTPOINT are the files of BACKING. Every write, every range
// zeroed (a discard or a zeroing fallocate), every size change and every
// fsync is appended to LOGDIR/log in the order it arrives, the bytes of the
// writes to LOGDIR/data; LOGDIR/files names the files by number. A loop
// device over a file here sends its writes and its flushes straight through:
// the files are opened for direct I/O (no page cache of this file system
// between the loop device and the log) and requests are served one at a
// time, so the log's order is the order in which they were answered.
//
// Looking up a name "/.mark-LABEL" records a mark with LABEL (and finds
// nothing): `test -e MOUNTPOINT/.mark-run-start`.
//
// The log record is `RecordEntry` below; the script that reads it
// (scripts/lib/crash_states.py) mirrors it.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "fuse_passthrough.h"

namespace {

enum RecordKind : uint32_t {
  kWrite = 1,     // `length` bytes at `offset`, kept at `data_offset` of the data file
  kZero = 2,      // `length` bytes at `offset` now read as zeros
  kTruncate = 3,  // the file's size is now `offset`
  kFsync = 4,     // what was answered before this is on the media
  kMark = 5,      // a mark: `file` is the label's number in the files list
};

struct RecordEntry {
  uint64_t seq;
  uint32_t kind;
  uint32_t file;
  uint64_t offset;
  uint64_t length;
  uint64_t data_offset;
};
static_assert(std::is_trivially_copyable_v<RecordEntry>);
static_assert(sizeof(RecordEntry) == 40);
static_assert(offsetof(RecordEntry, kind) == 8);
static_assert(offsetof(RecordEntry, file) == 12);
static_assert(offsetof(RecordEntry, offset) == 16);
static_assert(offsetof(RecordEntry, length) == 24);
static_assert(offsetof(RecordEntry, data_offset) == 32);

struct Recorder {
  std::string backing;
  FILE* log = nullptr;
  FILE* data = nullptr;
  FILE* files = nullptr;
  uint64_t seq = 0;
  uint64_t data_size = 0;
  std::map<std::string, uint32_t> ids;  // path (relative to the mount) -> number
  bool failed = false;
};

Recorder recorder;

std::string Backing(const char* path) { return recorder.backing + path; }

uint32_t FileId(const std::string& name) {
  auto it = recorder.ids.find(name);
  if (it != recorder.ids.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(recorder.ids.size() + 1);
  recorder.ids[name] = id;
  fprintf(recorder.files, "%u %s\n", id, name.c_str());
  fflush(recorder.files);
  return id;
}

// A file made anew under a name is a new file of the log.
void ForgetName(const std::string& name) { recorder.ids.erase(name); }

void Record(RecordKind kind, const std::string& name, uint64_t offset, uint64_t length, const void* bytes) {
  RecordEntry r{};
  r.seq = ++recorder.seq;
  r.kind = kind;
  r.file = FileId(name);
  r.offset = offset;
  r.length = length;
  if (kind == kWrite) {
    r.data_offset = recorder.data_size;
    if (fwrite(bytes, 1, length, recorder.data) != length) recorder.failed = true;
    recorder.data_size += length;
  }
  if (fwrite(&r, sizeof r, 1, recorder.log) != 1) recorder.failed = true;
  if (kind == kFsync || kind == kMark) {
    // The log up to a flush is whole on the host before the flush is answered.
    if (fflush(recorder.data) != 0 || fflush(recorder.log) != 0) recorder.failed = true;
  }
  if (recorder.failed) {
    fprintf(stderr, "media-recorder: cannot write the log\n");
    abort();
  }
}

using passthrough::Errno;

constexpr char kMarkPrefix[] = "/.mark-";

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (strncmp(path, kMarkPrefix, sizeof kMarkPrefix - 1) == 0) {
    Record(kMark, std::string("mark:") + (path + sizeof kMarkPrefix - 1), 0, 0, nullptr);
    return -ENOENT;
  }
  return passthrough::GetAttr(recorder.backing, path, st, fi);
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  return passthrough::ReadDir(Backing(path), buf, fill);
}

int Open(const char* path, fuse_file_info* fi) {
  if (int r = passthrough::Open(Backing(path), fi); r != 0) return r;
  if (fi->flags & O_TRUNC) Record(kTruncate, path, 0, 0, nullptr);
  fi->direct_io = 1;
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (int r = passthrough::Open(Backing(path), fi, true, mode); r != 0) return r;
  ForgetName(path);
  Record(kTruncate, path, 0, 0, nullptr);
  fi->direct_io = 1;
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return passthrough::Read(buf, size, offset, fi);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
  if (n < 0) return -errno;
  Record(kWrite, path, static_cast<uint64_t>(offset), static_cast<uint64_t>(n), buf);
  return static_cast<int>(n);
}

int Fsync(const char* path, int, fuse_file_info*) {
  Record(kFsync, path, 0, 0, nullptr);
  return 0;
}

int Release(const char*, fuse_file_info* fi) { return passthrough::Release(fi); }

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  int r = fi ? ftruncate(static_cast<int>(fi->fh), size) : truncate(Backing(path).c_str(), size);
  if (r != 0) return -errno;
  Record(kTruncate, path, static_cast<uint64_t>(size), 0, nullptr);
  return 0;
}

int Fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  if (fallocate(static_cast<int>(fi->fh), mode, offset, length) != 0) return -errno;
  if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    Record(kZero, path, static_cast<uint64_t>(offset), static_cast<uint64_t>(length), nullptr);
  return 0;
}

int Unlink(const char* path) {
  if (unlink(Backing(path).c_str()) != 0) return -errno;
  ForgetName(path);
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags) return -EINVAL;
  if (rename(Backing(from).c_str(), Backing(to).c_str()) != 0) return -errno;
  ForgetName(from);
  ForgetName(to);
  return 0;
}

int MkDir(const char* path, mode_t mode) { return Errno(mkdir(Backing(path).c_str(), mode)); }
int RmDir(const char* path) { return Errno(rmdir(Backing(path).c_str())); }
int Chmod(const char* path, mode_t mode, fuse_file_info*) { return Errno(chmod(Backing(path).c_str(), mode)); }
int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return Errno(lchown(Backing(path).c_str(), uid, gid));
}
int Utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  return Errno(utimensat(AT_FDCWD, Backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}
int StatFs(const char* path, struct statvfs* st) { return Errno(statvfs(Backing(path).c_str(), st)); }

off_t Lseek(const char*, off_t offset, int whence, fuse_file_info* fi) {
  off_t r = lseek(static_cast<int>(fi->fh), offset, whence);
  return r < 0 ? -errno : r;
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // Nothing cached on the way: attributes, names and data all come from here.
  cfg->use_ino = 0;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: media-recorder BACKING MOUNTPOINT LOGDIR\n");
    return 2;
  }
  char* backing = realpath(argv[1], nullptr);
  if (!backing) {
    perror(argv[1]);
    return 2;
  }
  recorder.backing = backing;
  free(backing);
  std::string dir = argv[3];
  recorder.log = fopen((dir + "/log").c_str(), "we");
  recorder.data = fopen((dir + "/data").c_str(), "we");
  recorder.files = fopen((dir + "/files").c_str(), "we");
  if (!recorder.log || !recorder.data || !recorder.files) {
    perror(dir.c_str());
    return 2;
  }
  static fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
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
  ops.lseek = Lseek;
  ops.init = Init;
  // Foreground, one request at a time.
  char* args[] = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"),
                  const_cast<char*>("-o"),
                  const_cast<char*>("fsname=media-recorder,default_permissions,allow_other"),
                  nullptr};
  int status = fuse_main(6, args, &ops, nullptr);
  fclose(recorder.log);
  fclose(recorder.data);
  fclose(recorder.files);
  return status;
}
