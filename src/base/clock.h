// Time types and the clock seam. Deadlines and intervals use the monotonic
// clock; wall-clock time is only for what is shown or stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pellux {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using SystemClock = std::chrono::system_clock;
using SystemTime = SystemClock::time_point;
using Duration = std::chrono::nanoseconds;

using namespace std::chrono_literals;

// Substituted in tests that need to move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // Unix time in whole seconds, read where whole seconds are all that is
  // needed on a per-packet path: the real clock reads the kernel's coarse
  // clock, which costs a fraction of a precise read.
  virtual int64_t unixSecondsCoarse() const;
};

// The process's real clock.
const Clock& realClock();

// Unix time in whole seconds.
int64_t unixSeconds(SystemTime t);

// "2006-01-02 15:04:05" in local time.
std::string localDateTime(SystemTime t);

// "2006/01/02 15:04:05" in local time (standard logger prefix).
std::string localDateTimeSlashes(SystemTime t);

}  // namespace pellux
