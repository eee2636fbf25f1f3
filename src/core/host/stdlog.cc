/*
 * Writes timestamped lines to one process-wide descriptor, which is standard error until a file
 * replaces it; one mutex covers both writing and swapping, so a descriptor is not closed in the
 * middle of a line.
 */
#include "core/host/stdlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/clock.h"

namespace pellux::core {
namespace {
std::mutex g_mu;
int g_fd = STDERR_FILENO;
}  // namespace

bool stdLogToFile(const std::string& path) {
  // Never through a link planted under its name; owner-only whatever it was.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(g_mu);
  // Only a log file from an earlier call is closed, never standard error.
  if (g_fd != STDERR_FILENO) ::close(g_fd);
  g_fd = fd;
  return true;
}

void stdLogLine(const std::string& message) {
  std::string line = localDateTimeSlashes(SystemClock::now()) + " " + message + "\n";
  std::lock_guard lock(g_mu);
  size_t done = 0;
  // write may take only part of the line, so the loop goes on from the first unwritten byte.
  while (done < line.size()) {
    ssize_t n = ::write(g_fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace pellux::core
