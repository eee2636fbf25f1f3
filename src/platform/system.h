// Process-level facilities of the operating system: privileges, the
// executable's path, random bytes, interrupt signals.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"

namespace pellux::platform {

// True when the process may change the network configuration (on Linux:
// effective uid 0 or CAP_NET_ADMIN in the effective set).
bool isElevated();

// Full path of the running executable.
Result<std::string> executablePath();

// The machine's stable identifier as the system keeps it (Linux: the text
// of /etc/machine-id, untrimmed) and the prefix that names its kind in
// hardware ids ("linux:"). A machine whose identifier is not yet set gives
// an empty value.
struct MachineId {
  std::string prefix;
  std::string value;
};
Result<MachineId> machineId();

// Fills `out` from the system's cryptographic random source. Fatal if the
// source fails (there is nothing sensible to continue with).
void randomBytes(std::span<uint8_t> out);

// Raises the process's limit of open descriptors to at least `want` (within
// the hard limit) so that a server's connection limit, not the descriptor
// limit, decides which connections it refuses. Returns the limit in force.
uint64_t raiseOpenFileLimit(uint64_t want);

// Delivers console interrupts and termination requests (Ctrl+C, SIGTERM) to
// a callback on a thread of its own while it exists. Call blockInterrupts()
// first thing in main, before any thread starts, so that no other thread
// takes these signals.
void blockInterrupts();

class InterruptWatcher {
 public:
  enum class Kind { Interrupt, Terminate };
  explicit InterruptWatcher(std::function<void(Kind)> onSignal);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace pellux::platform
