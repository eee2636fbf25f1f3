/*
 * Keeps the process-wide handshake timeout in one relaxed atomic, clamped on writing, and derives
 * the retry limit from it.
 */
#include "wgcore/device/constants.h"

#include <atomic>

namespace pellux::wgcore::device {
namespace {

std::atomic<int64_t> rekeyTimeoutNs{std::chrono::nanoseconds(5s).count()};

}  // namespace

Duration RekeyTimeout() {
  return Duration(rekeyTimeoutNs.load(std::memory_order_relaxed));
}

void SetRekeyTimeout(Duration d) {
  if (d < 1s) d = 1s;
  if (d > 10s) d = 10s;
  rekeyTimeoutNs.store(d.count(), std::memory_order_relaxed);
}

uint32_t MaxHandshakeRetries() {
  // At 5 s this is 90 / 5 = 18.
  return static_cast<uint32_t>(RekeyAttemptTime / RekeyTimeout());
}

}  // namespace pellux::wgcore::device
