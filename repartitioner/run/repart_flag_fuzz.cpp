// Any bytes as the content of the progress flag file: the first-line
// interpretation keeps its bounds (what it logs is a prefix of the first
// line, at most 62 characters, without a line feed or NUL byte; the flag
// is exactly the substring test), and a read of a flag file holding the
// bytes gives the same answer.

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "repart_flag.h"

namespace {

char g_dir[] = "/dev/shm/repart_flag_fuzz.XXXXXX";
std::string g_file;

void RemoveDirectory() {
  unlink(g_file.c_str());
  rmdir(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A memory file system when there is one: the file is rewritten for every input.
  if (!mkdtemp(g_dir)) {
    strcpy(g_dir, "/tmp/repart_flag_fuzz.XXXXXX");
    if (!mkdtemp(g_dir)) abort();
  }
  g_file = std::string(g_dir) + "/.repart_flag_file";
  atexit(RemoveDirectory);
  // Also when an input crashes the target.
  __sanitizer_set_death_callback(RemoveDirectory);
  // The read logs every step; the log is not what is under test.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  RepartFlagLine line{"", -1};
  bool readable = ParseRepartFlagLine(head, &line);
  if (readable != (size > 0)) abort();
  if (readable) {
    const std::string& text = line.text;
    if (text.size() > 62 || head.substr(0, text.size()) != text) abort();
    if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos) abort();
    if (line.flag != (text.find("repart_flag=1") != std::string::npos ? 1 : 0)) abort();
  }

  FILE* f = fopen(g_file.c_str(), "we");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();
  int32_t flag = -1;
  int result = GetRepartFlagFromBackdir(g_dir, REPART_FLAG_READ, &flag);
  if (result != (readable ? 1 : 0)) abort();
  if (readable && flag != line.flag) abort();
  return 0;
}
