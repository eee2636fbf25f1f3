// The firewall rule that keeps the machine off global IPv6 while the tunnel
// is up: the adapter, its routes and the router carry IPv4 only, so every
// outbound packet to a global unicast IPv6 address (2000::/3) is dropped
// instead of leaving past the tunnel.
#pragma once

#include <memory>

#include "base/result.h"

namespace pellux::platform {

// Name the rule is known by (its comment on Linux).
inline constexpr const char* kIPv6RuleName = "Pellux IPv6";

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Adds the rule, replacing one left from earlier as a whole.
  virtual Result<void> blockIPv6() = 0;
  // Removes the rule; no error when there is none.
  virtual Result<void> unblockIPv6() = 0;
};

std::unique_ptr<Firewall> makeFirewall();

}  // namespace pellux::platform
