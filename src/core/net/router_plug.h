// The split-tunnelling router as sysNet's RouterSide: the factory the core
// passes to sysNet, which makes a Router on the adapter with the physical
// dialer as its way around the tunnel.
#pragma once

#include "core/net/router_side.h"

namespace pellux::core {

// Makes the router on the adapter.
RouterFactory vodudeveRouter();

}  // namespace pellux::core
