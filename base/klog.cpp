#include "klog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int g_kmsg_fd = -1;        // /dev/kmsg, opened once and kept to the end of the run
int g_redirect_fd = -1;    // test seam

int KlogFd() {
  if (g_redirect_fd >= 0) return g_redirect_fd;
  if (g_kmsg_fd < 0) g_kmsg_fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  return g_kmsg_fd;
}

}  // namespace

void klog_write(int level, const char* fmt, ...) {
  if (level > kKlogDefaultLevel) return;
  char line[kKlogMaxLine + 1];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (n < 0) return;
  size_t len = strnlen(line, sizeof line);
  int fd = KlogFd();
  if (fd < 0) return;
  ssize_t written;
  do {
    written = write(fd, line, len);
  } while (written < 0 && errno == EINTR);
  // A lost kernel-log line changes nothing the program decides.
  (void)written;
}

void klog_redirect(int fd) { g_redirect_fd = fd; }
