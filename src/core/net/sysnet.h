// sysNet: the machine's network configuration as the engine uses it — the
// physical path (default route, host routes to nodes, pinned sockets) and the
// adapter side (adapter, routes, DNS, firewall, router).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/net/dns_stub.h"
#include "core/host/ring.h"
#include "core/host/store.h"
#include "core/engine/tunnel.h"
#include "platform/network.h"
#include "platform/socket.h"

namespace pellux::core {

// Name of the tunnel adapter; never taken for the physical interface.
inline constexpr const char* kAdapterName = "Pellux";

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

  // Host route to a node address through the physical gateway; recorded so
  // that it is deleted exactly as it was created.
  Result<void> endpointRoute(const std::string& ip);

  // A connection pinned to the physical interface (unpinned before the
  // first successful physical()). `address` is an IP literal with port.
  Result<platform::Socket> dialBound(const Context& ctx, std::string_view network,
                                     std::string_view address);
  // Resolves a host name over the physical path, then dials it pinned.
  Result<platform::Socket> dialPhysical(const Context& ctx, std::string_view network,
                                        std::string_view address);
  // IPv4 address of `host` from the backed-up adapter DNS servers, then the
  // public resolvers, each for at most 4 s, queried over the physical
  // interface.
  Result<std::string> physResolve(const Context& ctx, const std::string& host);

  uint32_t physIdx() const;
  std::string physGW() const;

 private:
  struct EpRoute {
    uint32_t ifIndex;  // interface the route was created on
    std::string gw;    // next hop it was created with
  };

  mutable std::mutex mu_;
  [[maybe_unused]] Ring& log_;  // the adapter side logs its changes
  Store& st_;
  std::unique_ptr<platform::Network> os_;
  uint32_t physIdx_ = 0;
  std::string physGW_;
  std::map<std::string, EpRoute> epRoute_;
};

// Resolvers asked after the backed-up adapter servers, in this order.
inline const std::vector<std::string> kFallbackResolvers = {"77.88.8.8", "1.1.1.1"};

}  // namespace pellux::core
