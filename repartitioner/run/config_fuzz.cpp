// Arbitrary file contents through the configuration parser: no crash, no
// read or write past a buffer, and what is accepted keeps the limits the
// later phases rely on.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"

namespace {
int g_fd = -1;
std::string g_path;  // the open file through /proc, so that nothing is left behind
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A memory file system when there is one: rewriting a file on ext4 for
  // every input waits for the disk.
  char shm[] = "/dev/shm/config_fuzz.XXXXXX";
  char tmp[] = "/tmp/config_fuzz.XXXXXX";
  char* path = shm;
  g_fd = mkstemp(shm);
  if (g_fd < 0) g_fd = mkstemp(path = tmp);
  if (g_fd < 0) abort();
  unlink(path);
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  // The parser logs every line; the log is not what is under test.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_fd, 0) != 0) abort();
  if (size && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) abort();

  GPTData gpt;
  memset(&gpt, 0, sizeof gpt);
  int result = ParseConfigFile(&gpt, g_path.c_str());
  if (result == 1) {
    if (gpt.partition_num == 0 || !gpt.configItems) abort();
    for (uint32_t i = 0; i < gpt.partition_num; ++i) {
      const char* name = gpt.configItems[i].partname;
      size_t length = strnlen(name, sizeof gpt.configItems[i].partname);
      if (length > kMaxPartNameLength || length == 0) abort();
      if (strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")) abort();
      if (gpt.configItems[i].restore_flag != 0 || gpt.configItems[i].config_index != 0) abort();
    }
  } else if (result != 0) {
    abort();
  }
  DisplayConfigFile(&gpt);
  free(gpt.configItems);
  return 0;
}
