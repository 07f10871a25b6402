#pragma once

// The calls a pass-through FUSE file system of the device world answers
// alike whatever it adds on top: each takes the path of the backing file
// or directory (or the backing root and FUSE's path) and answers as FUSE
// wants it (0 or a count, or -errno).
// devworld-fat32fs and media-recorder build on them.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31
#endif

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace passthrough {

// A system call's result as FUSE takes it.
inline int Errno(int result) { return result < 0 ? -errno : result; }

// Lists the backing directory, each entry with its inode number and type.
inline int ReadDir(const std::string& dir, void* buf, fuse_fill_dir_t fill) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -errno;
  while (dirent* e = readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(e->d_type) << 12;
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  closedir(d);
  return 0;
}

// Opens the backing file with the caller's flags, and O_CREAT with `mode`
// when `create`; O_DIRECT is left to the file system above (a backing file
// system may refuse it). The descriptor goes into fi->fh.
inline int Open(const std::string& file, fuse_file_info* fi, bool create = false, mode_t mode = 0) {
  int flags = (fi->flags & ~O_DIRECT) | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = open(file.c_str(), flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

inline int Fd(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

// The attributes of `path` under `root`, or of the open file. With an open
// file FUSE may give no path at all (the file was removed while open).
inline int GetAttr(const std::string& root, const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return Errno(fstat(Fd(fi), st));
  return Errno(lstat((root + path).c_str(), st));
}

inline int Read(char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t n = pread(Fd(fi), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

inline int Release(fuse_file_info* fi) { return Errno(close(Fd(fi))); }

}  // namespace passthrough
