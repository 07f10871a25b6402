// Fuzzes the recovery fstab reader over a file holding the input.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fstab.h"
#include "klog.h"
#include "property.h"

namespace {

int g_file = -1;
std::string g_path;

// The slot suffix always comes from the property: with misc read, the input
// would name a device to open, and opening some devices has effects.
const char* SlotSuffix(const char*) { return "_a"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = memfd_create("fstab", MFD_CLOEXEC);
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  klog_redirect(open("/dev/null", O_WRONLY | O_CLOEXEC));
  property_set_source(SlotSuffix);
  // The "secureboot=" lines go to standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_file, 0) != 0) return 0;
  if (pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  Fstab* t = fstab_read(g_path.c_str());
  if (!t) return 0;
  for (int i = 0; i < t->entry_count; ++i) {
    if (fstab_find_entry(t, t->entries[i].mount_point) == nullptr) __builtin_trap();
  }
  if (fstab_add_entry(t, "/tmp", "ramdisk", "ramdisk") != 0) __builtin_trap();
  if (fstab_find_entry(t, "/tmp/x") == nullptr) __builtin_trap();
  fstab_free(t);
  return 0;
}
