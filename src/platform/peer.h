// Who is on the other end of a local TCP connection: the user that owns the
// peer's socket. Loopback servers use it to share their capacity fairly
// between local users, since every local client has the same address.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace pellux::platform {

// Looks up socket owners through the kernel's socket diagnostics. Not
// thread-safe: one instance per thread that asks.
class PeerOwners {
 public:
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The user id owning the other end of the accepted TCP connection `fd`,
  // when that end lives on this machine (and in this network namespace).
  // Fails when the peer is remote or already gone.
  Result<uint32_t> uidOf(int fd);

 private:
  int nl_ = -1;
  uint32_t seq_ = 0;  // of the last question; older answers are skipped
};

}  // namespace pellux::platform
