#include "image_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "copy_loop.h"
#include "file_io.h"
#include "log.h"
#include "write_back_record.h"

namespace {

constexpr char kImageNameFormat[] = ".bak.%s.img";
constexpr char kTempImageFormat[] = "%s.bak.tmp.img";
constexpr char kTempPieceFormat[] = "%s.bak.tmp.piece.img";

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

namespace {

// Whether `file` is ".bak.<name>.img.<digits>": a later piece of the image.
bool IsLaterPiece(const char* file, const std::string& name) {
  const std::string prefix = ".bak." + name + ".img.";
  if (strncmp(file, prefix.c_str(), prefix.size()) != 0) return false;
  const char* digits = file + prefix.size();
  if (*digits == '\0') return false;
  for (const char* c = digits; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Calls visit(dir_fd, file) for every later piece of `name`'s image in the
// directory, whatever its number. Null, or what could not be done with the
// directory, "open" or "read" (errno set).
template <typename Visit>
const char* ForEachLaterPiece(const char* backup_dir, const std::string& name, Visit visit) {
  DIR* dir = opendir(backup_dir);
  if (!dir) return "open";
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (IsLaterPiece(e->d_name, name)) visit(dirfd(dir), e->d_name);
    errno = 0;
  }
  const int error = errno;
  closedir(dir);
  errno = error;
  return error == 0 ? nullptr : "read";
}

// Removes every later piece of `name`'s image in the directory: a removal
// cut short, or lost in part to a power loss, may have left any of them.
// *removed tells whether one went.
bool RemoveLaterPieces(const char* backup_dir, const std::string& name, bool* removed) {
  bool ok = true;
  const char* failed = ForEachLaterPiece(backup_dir, name, [&](int dir_fd, const char* file) {
    if (unlinkat(dir_fd, file, 0) == 0) {
      *removed = true;
    } else if (errno != ENOENT) {
      LogMessage("delete %s%s failed: %s\n", backup_dir, file, strerror(errno));
      ok = false;
    }
  });
  if (failed) {
    LogMessage("failed to %s %s: %s\n", failed, backup_dir, strerror(errno));
    return false;
  }
  return ok;
}

// How many later pieces of `name`'s image the directory holds. False when
// it cannot be read (errno set).
bool CountLaterPieces(const char* backup_dir, const std::string& name, size_t* count) {
  *count = 0;
  return ForEachLaterPiece(backup_dir, name, [&](int, const char*) { ++*count; }) == nullptr;
}

// Ends the piece being written after the first: synced and named.
bool CommitLaterPiece(ImageWriter* w) {
  char path[kImagePathSize];
  if (!ImagePiecePath(w->dir.c_str(), w->name.c_str(), w->piece, path)) {
    LogMessage("BackupPartition:: the path of piece %u of %s's image does not fit!\n", w->piece, w->name.c_str());
    return false;
  }
  bool ok = CommitImage(w->dir.c_str(), w->current, w->piece_temp.c_str(), path, false);
  close(w->current);
  w->current = -1;
  return ok;
}

// Ends the piece being written and begins the next one.
bool NextPiece(ImageWriter* w) {
  if (w->piece > 0 && !CommitLaterPiece(w)) return false;
  w->current = open(w->piece_temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w->current < 0) {
    LogMessage("BackupPartition:: can't open %s: %s\n", w->piece_temp.c_str(), strerror(errno));
    return false;
  }
  ++w->piece;
  w->in_piece = 0;
  return true;
}

}  // namespace

bool ImagePiecePath(const char* backup_dir, const char* name, unsigned piece, char* out) {
  if (piece == 0) return ImagePath(backup_dir, name, out);
  char first[kImagePathSize];
  return ImagePath(backup_dir, name, first) && FormatPath(out, "%s.%u", first, piece);
}

bool RemoveImage(const char* backup_dir, const char* name) {
  char path[kImagePathSize];
  if (!ImagePath(backup_dir, name, path)) return true;  // no image can have such a name
  bool removed = false;
  if (access(path, F_OK) != 0 && errno == ENOENT) {
    // No name: only pieces can be left.
  } else if (unlink(path) == 0) {
    // The name is gone for good before its pieces start to go.
    if (!sync_directory(backup_dir)) {
      LogMessage("sync %s failed! : %s\n", backup_dir, strerror(errno));
      return false;
    }
  } else if (errno != ENOENT) {
    LogMessage("delete %s failed: %s\n", path, strerror(errno));
    return false;
  }
  if (!RemoveLaterPieces(backup_dir, name, &removed)) return false;
  if (removed && !sync_directory(backup_dir)) {
    LogMessage("sync %s failed! : %s\n", backup_dir, strerror(errno));
    return false;
  }
  return true;
}

bool StartImage(const char* backup_dir, const char* name, ImageWriter* w) {
  *w = ImageWriter{};
  w->dir = backup_dir;
  w->name = name;
  char temp[kImagePathSize];
  char piece_temp[kImagePathSize];
  if (!TempImagePath(backup_dir, temp) || !FormatPath(piece_temp, kTempPieceFormat, backup_dir)) {
    errno = ENAMETOOLONG;
    return false;
  }
  w->temp_path = temp;
  w->piece_temp = piece_temp;
  // Pieces of an image that was never completed must not join this one.
  bool removed = false;
  if (!RemoveLaterPieces(backup_dir, name, &removed)) return false;
  if (removed && !sync_directory(backup_dir)) {
    LogMessage("sync %s failed! : %s\n", backup_dir, strerror(errno));
    return false;
  }
  w->first = open(temp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  w->current = w->first;
  return w->first >= 0;
}

bool WriteImageChunk(ImageWriter* w, const void* buffer, size_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  while (count > 0) {
    size_t n = count;
    if (w->piece_bytes != 0 && w->piece_bytes - w->in_piece < n) n = static_cast<size_t>(w->piece_bytes - w->in_piece);
    if (n == 0) {
      if (!NextPiece(w)) return false;
      continue;
    }
    if (WriteChunk(w->current, bytes, n)) {
      w->in_piece += n;
      bytes += n;
      count -= n;
      continue;
    }
    // Only the first piece finds where files end; a later one that cannot
    // grow to its length is a failure, as is a first piece refused at once.
    if (errno != EFBIG || w->piece_bytes != 0 || w->in_piece == 0) return false;
    // What the file took of this chunk goes; the chunk begins the next piece.
    if (ftruncate(w->current, static_cast<off_t>(w->in_piece)) != 0 ||
        lseek(w->current, static_cast<off_t>(w->in_piece), SEEK_SET) < 0)
      return false;
    w->piece_bytes = w->in_piece;
    LogMessage("BackupPartition:: %s takes no file longer than %llu bytes: the image of %s goes on in pieces\n",
               w->dir.c_str(), static_cast<unsigned long long>(w->piece_bytes), w->name.c_str());
    if (!NextPiece(w)) return false;
  }
  return true;
}

bool FinishImage(ImageWriter* w) {
  char path[kImagePathSize];
  if (!ImagePath(w->dir.c_str(), w->name.c_str(), path)) return false;
  if (w->piece > 0 && !CommitLaterPiece(w)) return false;
  // Named last: from now on every piece is there.
  bool ok = CommitImage(w->dir.c_str(), w->first, w->temp_path.c_str(), path, true);
  close(w->first);
  w->first = -1;
  w->current = -1;
  return ok;
}

void AbandonImage(ImageWriter* w) {
  if (w->current >= 0 && w->current != w->first) close(w->current);
  if (w->first >= 0) close(w->first);
  w->current = w->first = -1;
}

bool OpenImage(const char* backup_dir, const char* name, ImageReader* r, std::string* what) {
  *r = ImageReader{};
  for (unsigned piece = 0;; ++piece) {
    char path[kImagePathSize];
    if (!ImagePiecePath(backup_dir, name, piece, path)) {
      if (piece == 0) {
        *what = "its path does not fit";
        return false;
      }
      break;
    }
    struct stat st {};
    if (stat(path, &st) != 0) {
      if (piece > 0 && errno == ENOENT) break;
      *what = std::string(path) + ": " + strerror(errno);
      return false;
    }
    r->paths.push_back(path);
    r->sizes.push_back(static_cast<uint64_t>(st.st_size));
    if (__builtin_add_overflow(r->total, static_cast<uint64_t>(st.st_size), &r->total)) {
      *what = "its pieces add up to more than 64 bits";
      return false;
    }
  }
  // A piece beyond a missing one: the image lost a piece in between.
  size_t later = 0;
  if (!CountLaterPieces(backup_dir, name, &later)) {
    *what = std::string("the directory cannot be read: ") + strerror(errno);
    return false;
  }
  if (later != r->paths.size() - 1) {
    *what = "piece " + std::to_string(r->paths.size()) + " is missing";
    return false;
  }
  const size_t last = r->sizes.size() - 1;
  for (size_t i = 1; i <= last; ++i) {
    if ((i < last && r->sizes[i] != r->sizes[0]) || (i == last && (r->sizes[i] == 0 || r->sizes[i] > r->sizes[0]))) {
      *what = "its pieces do not fit together (piece " + std::to_string(i) + " holds " + std::to_string(r->sizes[i]) +
              " bytes, the first " + std::to_string(r->sizes[0]) + ")";
      return false;
    }
  }
  r->fd = open(r->paths[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (r->fd < 0) {
    *what = r->paths[0] + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool ReadImageChunk(ImageReader* r, void* buffer, size_t count) {
  char* bytes = static_cast<char*>(buffer);
  while (count > 0) {
    if (r->piece >= r->paths.size() || r->fd < 0) {
      errno = 0;
      return false;
    }
    const uint64_t left = r->sizes[r->piece] - r->in_piece;
    if (left == 0) {
      close(r->fd);
      r->fd = -1;
      r->in_piece = 0;
      if (++r->piece == r->paths.size()) continue;
      r->fd = open(r->paths[r->piece].c_str(), O_RDONLY | O_CLOEXEC);
      if (r->fd < 0) return false;
      continue;
    }
    const size_t n = left < count ? static_cast<size_t>(left) : count;
    if (!ReadChunk(r->fd, bytes, n)) return false;
    r->in_piece += n;
    bytes += n;
    count -= n;
  }
  return true;
}

void CloseImage(ImageReader* r) {
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
}

void RemoveBackupImages(GPTData* pData) {
  if (!pData->backup_dir || !EnsureTrailingSlash(pData->backup_dir)) return;
  bool removed = false;
  for (uint32_t i = 0; pData->configItems && i < pData->partition_num; ++i)
    (void)RemoveImage(pData->backup_dir, pData->configItems[i].partname);  // logs its failure
  // The record of the write-backs goes with the images.
  const std::string record = std::string(pData->backup_dir) + kWriteBackRecordName;
  if (unlink(record.c_str()) == 0) {
    removed = true;
  } else if (errno != ENOENT) {
    LogMessage("delete %s failed: %s\n", record.c_str(), strerror(errno));
  }
  // A deletion that is lost to a power loss only leaves a stale image or
  // record, which the next fresh run removes; the sync keeps the directory
  // tidy.
  if (removed) (void)sync_directory(pData->backup_dir);
}

namespace {

uint64_t FileBytes(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

bool RemoveUnfinishedImages(GPTData* pData) {
  if (!pData->backup_dir || !EnsureTrailingSlash(pData->backup_dir)) return false;
  bool ok = true;
  bool removed = false;
  for (const char* format : {kTempImageFormat, kTempPieceFormat}) {
    char path[kImagePathSize];
    if (!FormatPath(path, format, pData->backup_dir)) continue;  // no image is written there either
    if (unlink(path) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      LogMessage("delete %s failed: %s\n", path, strerror(errno));
      ok = false;
    }
  }
  if (removed && !sync_directory(pData->backup_dir)) {
    LogMessage("sync %s failed! : %s\n", pData->backup_dir, strerror(errno));
    ok = false;
  }
  for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
    char path[kImagePathSize];
    const char* name = pData->configItems[c].partname;
    if (ImagePath(pData->backup_dir, name, path) && access(path, F_OK) != 0 && errno == ENOENT &&
        !RemoveImage(pData->backup_dir, name))
      ok = false;
  }
  return ok;
}

uint64_t LeftoverImageBytes(const GPTData* pData, bool named_too) {
  if (!pData->backup_dir) return 0;
  std::string dir = pData->backup_dir;
  if (dir.empty()) return 0;
  if (dir.back() != '/') dir += '/';
  uint64_t bytes = 0;
  for (const char* format : {kTempImageFormat, kTempPieceFormat}) {
    char path[kImagePathSize];
    if (FormatPath(path, format, dir.c_str())) bytes += FileBytes(path);
  }
  for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
    const char* name = pData->configItems[c].partname;
    char path[kImagePathSize];
    if (!ImagePath(dir.c_str(), name, path)) continue;
    const bool named = access(path, F_OK) == 0;
    if (named && !named_too) continue;
    if (named) bytes += FileBytes(path);
    (void)ForEachLaterPiece(dir.c_str(), name, [&](int dir_fd, const char* file) {
      struct stat st {};
      if (fstatat(dir_fd, file, &st, 0) == 0) bytes += static_cast<uint64_t>(st.st_size);
    });  // a directory that cannot be read counts nothing more
  }
  return bytes;
}
