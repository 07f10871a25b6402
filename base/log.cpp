#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

void LogMessage(const char* fmt, ...) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  printf("%d.%02d.%02d %02d:%02d:%02d  : ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
         local.tm_hour, local.tm_min, local.tm_sec);
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}
