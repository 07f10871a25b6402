#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

FILE* log_stream = nullptr;  // standard output unless set

}  // namespace

void SetLogStream(FILE* stream) { log_stream = stream; }

void LogMessage(const char* fmt, ...) {
  FILE* out = log_stream ? log_stream : stdout;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  fprintf(out, "%d.%02d.%02d %02d:%02d:%02d  : ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour, local.tm_min, local.tm_sec);
  va_list args;
  va_start(args, fmt);
  vfprintf(out, fmt, args);
  va_end(args);
}
