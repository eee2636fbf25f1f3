// sysNet: the machine's network configuration as the engine uses it — the
// physical path (default route, host routes to nodes, pinned sockets) and the
// adapter side (adapter, routes, DNS, firewall, router).
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/host/ring.h"
#include "core/host/store.h"
#include "core/net/dns_stub.h"
#include "core/net/router_side.h"
#include "platform/firewall.h"
#include "platform/network.h"
#include "platform/resolver.h"
#include "platform/socket.h"
#include "wgcore/tun/tun.h"

namespace pellux::core {

// The tunnel adapter: name (never taken for the physical interface), MTU,
// its only IPv4 address (/32), and the two half-default routes on it that
// send all IPv4 traffic of the machine there.
inline constexpr const char* kAdapterName = "Pellux";
inline constexpr int kAdapterMTU = 1280;
inline constexpr const char* kAdapterAddress = "172.22.71.1";
inline constexpr std::array<const char*, 2> kHalfRoutes = {"0.0.0.0", "128.0.0.0"};

// The engine's view of sysNet; substituted in engine tests.
class NetSide {
 public:
  virtual ~NetSide() = default;
  // Finds the physical default route; an error means no usable network.
  virtual Result<void> physical() = 0;
  // Switches the machine into tunnel mode: the adapter, the router on it
  // (given `cfg`), the routes, the DNS takeover for the IPv4 servers among
  // `dns`, the IPv6 block. When already up, only gives `cfg` to the router.
  // The router stays valid until sysDown.
  virtual Result<RouterSide*> sysUp(const std::vector<std::string>& dns,
                                    const RouterConfig& cfg) = 0;
  // Undoes sysUp and drops the host routes to nodes; safe when nothing is up.
  virtual void sysDown() = 0;
  // Repairs what an earlier crashed run left behind.
  virtual void cleanupStale() = 0;
  // Host route to a node address through the physical gateway, and its removal.
  virtual Result<void> endpointRoute(const std::string& ip) = 0;
  virtual void dropEndpointRoute(const std::string& ip) = 0;
  // Dials over the physical path, around the tunnel (the direct checks of
  // the health verdicts). The default reaches nothing.
  virtual DialFunc physicalDial() {
    return [](const Context&, std::string_view, std::string_view) -> Result<platform::Socket> {
      return Error("no physical path");
    };
  }
  // Saves the running router's learned names; nothing while no router runs.
  virtual Result<void> saveLearnedNames() { return {}; }
};

// Creates the TUN adapter `name` with `mtu`.
using AdapterFactory =
    std::function<Result<std::unique_ptr<wgcore::tun::Device>>(const std::string& name, int mtu)>;

// The machine-facing parts sysNet drives.
struct SysParts {
  std::unique_ptr<platform::Network> network;
  std::unique_ptr<platform::Resolver> resolver;
  std::unique_ptr<platform::Firewall> firewall;
  AdapterFactory makeAdapter;
  RouterFactory makeRouter;  // none: sysUp fails where the router is made
};

// This machine's own parts (rtnetlink, the resolver configuration,
// nftables, the kernel's TUN device) with `makeRouter` for the router.
SysParts systemParts(RouterFactory makeRouter);

class sysNet final : public NetSide {
 public:
  sysNet(Ring& log, Store& st, SysParts parts);
  // This machine's parts over `os`, without a router.
  sysNet(Ring& log, Store& st, std::unique_ptr<platform::Network> os);
  // Takes the machine out of tunnel mode if it is still in it.
  ~sysNet() override;
  sysNet(const sysNet&) = delete;
  sysNet& operator=(const sysNet&) = delete;

  Result<void> physical() override;
  Result<RouterSide*> sysUp(const std::vector<std::string>& dns, const RouterConfig& cfg) override;
  void sysDown() override;
  void cleanupStale() override;
  void dropEndpointRoute(const std::string& ip) override;
  DialFunc physicalDial() override;
  Result<void> saveLearnedNames() override;

  // Recorded so that it is deleted exactly as it was created.
  Result<void> endpointRoute(const std::string& ip) override;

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

  // The DNS takeover for `servers` and its undo, as recorded in dns_backup;
  // mu_ held.
  Result<void> setDNS(const std::vector<std::string>& servers);
  void restoreDNS();
  // Replaces the IPv6 block.
  Result<void> firewall();
  void deleteHalfRoutes(uint32_t ifIndex);
  // Deletes every route of ours left in the table by an earlier run; mu_
  // held.
  void removeStaleRoutes();

  // Held by sysUp and sysDown for their whole run, otherwise only around
  // field access and the host-route changes.
  mutable std::mutex mu_;
  Ring& log_;
  Store& st_;
  std::unique_ptr<platform::Network> os_;
  std::unique_ptr<platform::Resolver> resolver_;
  std::unique_ptr<platform::Firewall> firewall_;
  AdapterFactory makeAdapter_;
  RouterFactory makeRouter_;
  std::string dataDir_;  // where learned.json lives: beside state.json
  // Written under mu_, read without it: dials never wait for sysUp or
  // sysDown, which may be waiting for the router's dialling tasks.
  std::atomic<uint32_t> physIdx_{0};
  std::string physGW_;
  std::map<std::string, EpRoute> epRoute_;
  // While up: the adapter, its interface index, the router on it. The router
  // is destroyed before the adapter it reads.
  std::unique_ptr<wgcore::tun::Device> sys_;
  uint32_t adapterIdx_ = 0;
  std::unique_ptr<RouterSide> router_;
};

// Resolvers asked after the backed-up adapter servers, in this order.
inline const std::vector<std::string> kFallbackResolvers = {"77.88.8.8", "1.1.1.1"};

}  // namespace pellux::core
