#include "repart_flag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_io.h"
#include "log.h"

namespace {

constexpr char kFlagFileName[] = ".repart_flag_file";
constexpr size_t kPathBufferSize = 256;
// The directory, the "/" and the file name must fit in 255 characters.
constexpr size_t kMaxBackupDirLength = kPathBufferSize - 1 - 1 - (sizeof kFlagFileName - 1);
constexpr size_t kLineBufferSize = 64;

// Writes the line with one call. A call that writes less than the whole
// line means the medium is full or failing: the line is not continued (a
// continued line is no better than a cut one), the write has failed.
bool WriteLine(int fd, const char* text, size_t length) {
  WriteResult result = write_in_one_call(fd, text, length);
  if (result == WriteResult::kShort) errno = EIO;  // reported as an I/O error
  return result == WriteResult::kWhole;
}

// Replaces the flag file with `text`. The line goes to a temporary file in
// the same directory, which is synced and then renamed over the flag file:
// power can fail at any moment of a repartition, and the flag file must
// then hold the old line or the new one, never nothing (an empty file
// would stop every later run).
int WriteFlagFile(const char* backup_dir, const char* path, const char* text) {
  std::string temp = std::string(path) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    LogMessage("can't open or create file %s: %s!\n", path, strerror(errno));
    return 0;
  }
  bool ok = WriteLine(fd, text, strlen(text)) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path) == 0;
  int error = errno;
  if (!ok) {
    (void)unlink(temp.c_str());  // the flag file itself is untouched; a leftover is overwritten next time
    LogMessage("GetRepartFlagFromBackdir: can't write file %s: %s!\n", path, strerror(error));
    return 0;
  }
  // The rename is durable only once the directory is synced.
  if (!sync_directory(backup_dir)) {
    LogMessage("GetRepartFlagFromBackdir: can't sync directory %s: %s!\n", backup_dir, strerror(errno));
    return 0;
  }
  return 1;
}

int ReadFlagFile(const char* path, int32_t* repart_flag) {
  FILE* file = fopen(path, "re");
  if (!file) {
    int error = errno;
    LogMessage("can't open file %s: [%d] %s!\n", path, error, strerror(error));
    if (error == ENOENT) {
      // No file: this device never started a repartition.
      *repart_flag = 0;
      return 1;
    }
    return 0;
  }
  // The part of the first line that counts lies within these bytes.
  char head[kLineBufferSize - 1];
  size_t got = fread(head, 1, sizeof head, file);
  bool readError = ferror(file) != 0;
  fclose(file);
  RepartFlagLine line;
  if (readError || !ParseRepartFlagLine(std::string_view(head, got), &line)) return 0;
  LogMessage("fgets buffer = %s\n", line.text.c_str());
  *repart_flag = line.flag;
  return 1;
}

}  // namespace

bool ParseRepartFlagLine(std::string_view head, RepartFlagLine* line) {
  if (head.empty()) return false;
  std::string_view text = head.substr(0, kLineBufferSize - 1);
  size_t feed = text.find('\n');
  if (feed != std::string_view::npos) text = text.substr(0, feed + 1);
  // The line is handled as a C string: it ends at a NUL byte.
  text = text.substr(0, text.find('\0'));
  // The last character is taken to be the line feed.
  if (!text.empty()) text.remove_suffix(1);
  line->text.assign(text);
  line->flag = text.find("repart_flag=1") != std::string_view::npos ? 1 : 0;
  return true;
}

int GetRepartFlagFromBackdir(const char* backup_dir, unsigned mode, int32_t* repart_flag) {
  if (!repart_flag) {
    LogMessage("GetRepartFlagFromBackdir : repart_flag = NULL\n");
    return 0;
  }
  // Without a directory there is no place for the flag; an empty one would
  // put the file in "/".
  if (!backup_dir || backup_dir[0] == '\0') {
    LogMessage("GetRepartFlagFromBackdir: no backup directory!\n");
    return 0;
  }
  if (strlen(backup_dir) > kMaxBackupDirLength) {
    LogMessage("GetRepartFlagFromBackdir: backup directory %s longer than %zu characters!\n", backup_dir,
               kMaxBackupDirLength);
    return 0;
  }
  char path[kPathBufferSize];
  snprintf(path, sizeof path, "%s/%s", backup_dir, kFlagFileName);
  LogMessage("GetRepartFlagFromBackdir: repart_flag_file = %s\n", path);
  LogMessage("mode=%d\n", static_cast<int>(mode));

  switch (mode) {
    case REPART_FLAG_CLEAR:
    case REPART_FLAG_SET: {
      char text[kLineBufferSize];
      snprintf(text, sizeof text, "repart_flag=%d\n", static_cast<int>(mode));
      LogMessage("fputs %s\n", text);
      return WriteFlagFile(backup_dir, path, text);
    }
    case REPART_FLAG_READ:
      return ReadFlagFile(path, repart_flag);
    default:
      return 0;
  }
}
