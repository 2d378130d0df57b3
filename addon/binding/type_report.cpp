#include "type_report.h"

#include <cstddef>
#include <cstring>
#include <iostream>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tessavo {
namespace {

// Writes one line of the type report to standard output in one write, so
// reports from several threads never mix within a line. Standard output may
// be a non-blocking pipe (Node makes it one once a worker thread starts): a
// full pipe is waited for, not dropped. A closed or failed standard output
// loses the line, and the call goes on.
void writeText(const char* text, std::size_t n) {
#ifdef _WIN32
  std::cout.clear();
  std::cout.write(text, static_cast<std::streamsize>(n));
  std::cout.flush();
#else
  while (n > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, text, n);
    if (written > 0) {
      text += written;
      n -= static_cast<std::size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) return;
    } else if (!(written < 0 && errno == EINTR)) {
      return;
    }
  }
#endif
}

}  // namespace

void writeReportLine(const char* label, bool value) {
  char text[32];
  const std::size_t n = std::strlen(label);
  std::memcpy(text, label, n);
  text[n] = value ? '1' : '0';
  text[n + 1] = '\n';
  writeText(text, n + 2);
}

}  // namespace tessavo
