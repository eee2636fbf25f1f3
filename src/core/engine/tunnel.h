// Tunnel: one live connection to a node (WireGuard device, binds, masking).
// The engine owns the current one; this is the face the engine sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"

namespace pellux::wgcore::vodudeve {
class ChanTUN;
}

namespace pellux::core {

class HopLink;

struct TransferStats {
  uint64_t rx = 0;             // bytes received
  uint64_t tx = 0;             // bytes sent
  SystemTime lastHandshake{};  // last completed handshake; the epoch when none
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Stops the device and its binds; idempotent.
  virtual void Close() = 0;
  virtual TransferStats stats() const = 0;
  // Node address the host route was added for.
  virtual std::string endpointIP() const = 0;
  // Masking mode of the path in use.
  virtual std::string maskingMode() const = 0;
  // Country of the node the tunnel leads to.
  virtual std::string country() const = 0;
  // The node's WireGuard public key, standard base64 as the node
  // configuration gives it ("server_pubkey").
  virtual std::string serverKey() const = 0;
  // DNS servers inside the tunnel.
  virtual std::vector<std::string> dnsServers() const = 0;
  // The queue-backed TUN the tunnel's device runs on, which the router
  // feeds, and the tunnel's own address as the node assigned it.
  virtual std::shared_ptr<wgcore::vodudeve::ChanTUN> chanTUN() = 0;
  virtual std::string address() const = 0;
  // The hop loop's handle on this tunnel; null when the tunnel cannot be
  // supervised (it then runs without a hop loop).
  virtual HopLink* hopLink() { return nullptr; }
};

}  // namespace pellux::core
