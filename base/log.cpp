#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "text.h"

namespace {

FILE* log_stream = nullptr;  // standard output unless set
bool log_enabled = true;

// The length of the well-formed UTF-8 sequence at p (of n bytes), or 0.
size_t Utf8Length(const unsigned char* p, size_t n) {
  size_t len = p[0] >= 0xF0 && p[0] <= 0xF4   ? 4
               : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
               : p[0] >= 0xC2 && p[0] <= 0xDF ? 2
                                              : 0;
  if (len == 0 || len > n) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  // No overlong forms, surrogates or code points past U+10FFFF.
  if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] >= 0xA0) || (p[0] == 0xF0 && p[1] < 0x90) ||
      (p[0] == 0xF4 && p[1] >= 0x90))
    return 0;
  return len;
}

// What reaches the terminal: text as it is, line ends and tabs kept, every
// other control byte and every byte outside well-formed UTF-8 as \xNN. A
// partition name or a file read from the disk cannot drive the terminal.
// The text goes out in runs between the bytes that are escaped.
void WritePrintable(FILE* out, const char* text, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    size_t len = c >= 0x80 ? Utf8Length(p + i, n - i) : 0;
    if (len > 0) {
      i += len;
      continue;
    }
    fwrite(text + run, 1, i - run, out);
    fprintf(out, "\\x%02x", c);
    run = ++i;
  }
  fwrite(text + run, 1, n - run, out);
}

}  // namespace

void LogLineByLine() {
  // The buffers come from the library, sized for the file (one page at
  // least); a failure leaves the stream as it was.
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);
  (void)setvbuf(stderr, nullptr, _IOLBF, 0);
}

void SetLogStream(FILE* stream) { log_stream = stream; }
void SetLogEnabled(bool enabled) { log_enabled = enabled; }

void LogMessage(const char* fmt, ...) {
  if (!log_enabled) return;
  FILE* out = log_stream ? log_stream : stdout;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  fprintf(out, "%d.%02d.%02d %02d:%02d:%02d  : ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour, local.tm_min, local.tm_sec);
  FormatBuffer buffer;
  va_list args;
  va_start(args, fmt);
  const std::string_view text = VFormat(buffer, fmt, args);
  va_end(args);
  WritePrintable(out, text.data(), text.size());
}
