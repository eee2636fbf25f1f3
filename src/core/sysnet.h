// sysNet: the machine's network configuration as the engine uses it — the
// physical path (default route, host routes to nodes, pinned sockets) and the
// adapter side (adapter, routes, DNS, firewall, router).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/ring.h"
#include "core/store.h"
#include "core/tunnel.h"
#include "platform/network.h"

namespace pellux::core {

// The engine's view of sysNet; substituted in engine tests.
class NetSide {
 public:
  virtual ~NetSide() = default;
  // Finds the physical default route; an error means no usable network.
  virtual Result<void> physical() = 0;
  // Switches the machine into tunnel mode for `tunnel`.
  virtual Result<void> sysUp(Tunnel& tunnel) = 0;
  // Undoes sysUp; safe when nothing is up.
  virtual void sysDown() = 0;
  // Repairs what an earlier crashed run left behind.
  virtual void cleanupStale() = 0;
  virtual void dropEndpointRoute(const std::string& ip) = 0;
  // Points the router at `tunnel`, or detaches it (null).
  virtual void setRouterTunnel(Tunnel* tunnel) = 0;
};

class sysNet final : public NetSide {
 public:
  sysNet(Ring& log, Store& st, std::unique_ptr<platform::Network> os);

  Result<void> physical() override;
  Result<void> sysUp(Tunnel& tunnel) override;
  void sysDown() override;
  void cleanupStale() override;
  void dropEndpointRoute(const std::string& ip) override;
  void setRouterTunnel(Tunnel* tunnel) override;

  uint32_t physIdx() const;
  std::string physGW() const;

 private:
  mutable std::mutex mu_;
  [[maybe_unused]] Ring& log_;  // the adapter side logs its changes
  [[maybe_unused]] Store& st_;  // DNS backup of the adapter side
  std::unique_ptr<platform::Network> os_;
  uint32_t physIdx_ = 0;
  std::string physGW_;
};

}  // namespace pellux::core
