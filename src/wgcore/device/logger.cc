/*
 * Builds the logging functions for a level: 0 leaves both empty, 1 sets only error, 2 sets both.
 */
#include "wgcore/device/logger.h"

#include <cstdio>
#include <mutex>

#include "base/clock.h"

namespace pellux::wgcore::device {
namespace {

Logger::Func Writer(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view msg) {
    // One mutex serves every function made here, so debug and error lines never interleave.
    // Flushing each line keeps output current when stdout is buffered.
    static std::mutex mu;
    std::string line = prefix + localDateTimeSlashes(SystemClock::now()) + " ";
    line.append(msg);
    line.push_back('\n');
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace

Logger NewLogger(int level, std::string prepend) {
  Logger l;
  if (level >= LogLevelVerbose) l.verbose = Writer("DEBUG: " + prepend);
  if (level >= LogLevelError) l.error = Writer("ERROR: " + prepend);
  return l;
}

}  // namespace pellux::wgcore::device
