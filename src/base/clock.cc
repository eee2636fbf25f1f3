/*
 * Supplies the process-wide clock behind the Clock interface and turns wall-clock times into whole
 * Unix seconds or local-time text. Both text forms share one strftime helper and differ in the
 * format they pass.
 */
#include "base/clock.h"

#include <ctime>

namespace pellux {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime now() const override { return SystemClock::now(); }
  SteadyTime steadyNow() const override { return SteadyClock::now(); }
  int64_t unixSecondsCoarse() const override {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return unixSeconds(now());
    return static_cast<int64_t>(ts.tv_sec);
  }
};

std::string formatLocal(SystemTime t, const char* format) {
  std::time_t secs = SystemClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Both formats yield 19 characters plus the terminator for a four-digit year; strftime returns 0
  // if the text does not fit, which gives an empty string.
  char buf[32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

}  // namespace

int64_t Clock::unixSecondsCoarse() const {
  return unixSeconds(now());
}

const Clock& realClock() {
  static const RealClock clock;
  return clock;
}

int64_t unixSeconds(SystemTime t) {
  // duration_cast truncates toward zero: 1.9 s gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string localDateTime(SystemTime t) {
  return formatLocal(t, "%Y-%m-%d %H:%M:%S");
}

std::string localDateTimeSlashes(SystemTime t) {
  return formatLocal(t, "%Y/%m/%d %H:%M:%S");
}

}  // namespace pellux
