// Physical: how the router's direct path and payment resolver reach the
// network around the tunnel. The core's network layer implements it with
// sockets pinned to the physical interface.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/owned_fd.h"
#include "base/result.h"

namespace pellux::wgcore::vodudeve {

class Physical {
 public:
  virtual ~Physical() = default;
  // A connected socket to `address` (an IP literal with port, "1.2.3.4:443")
  // over `network` ("tcp4", "udp4"), leaving through the physical interface
  // whatever the routing table prefers. Bounded by `ctx`. The caller owns
  // the socket.
  virtual Result<OwnedFd> DialContext(const Context& ctx, std::string_view network,
                                      std::string_view address) = 0;
};

}  // namespace pellux::wgcore::vodudeve
