/*
 * Picks the device's bind: plain UDP without REALITY settings, otherwise one realityBind around
 * it, returned in both members so its path can be switched.
 */
#include "core/tunnel/transport.h"

#include "core/tunnel/reality_bind.h"
#include "wgcore/conn/std_bind.h"

namespace pellux::core {

Result<transportBind> newTransportBind(const nodeConfig& cfg, const TunnelLog&) {
  auto udp = wgcore::conn::NewStdNetBind();
  if (!cfg.TCPReality) return transportBind{udp, nullptr};
  auto rb = std::make_shared<realityBind>(udp);
  return transportBind{rb, rb};
}

}  // namespace pellux::core
