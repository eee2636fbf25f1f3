#include "core/net/sysnet.h"

#include <cstdint>

#include "base/netaddr.h"

namespace pellux::core {

sysNet::sysNet(Ring& log, Store& st, std::unique_ptr<platform::Network> os)
    : log_(log), st_(st), os_(std::move(os)) {}

// Default-route discovery: among the connected interfaces' default routes,
// the lowest route + interface metric wins; the first listed wins a tie.
// The tunnel adapter is never a candidate.
Result<void> sysNet::physical() {
  auto rows = os_->ipv4Routes();
  if (!rows.ok()) return rows.error();
  const platform::RouteRow* best = nullptr;
  uint32_t bestScore = 0;
  for (const auto& row : *rows) {
    if (row.prefixLen != 0) continue;
    if (row.ifName == kAdapterName) continue;
    auto iface = os_->interfaceRow(row.ifIndex);
    if (!iface.ok() || !iface->connected) continue;
    uint32_t score = row.metric + iface->metric;
    if (best == nullptr || score < bestScore) {
      best = &row;
      bestScore = score;
    }
  }
  if (best == nullptr) return Error("no default route: no network");
  std::lock_guard lock(mu_);
  physIdx_ = best->ifIndex;
  physGW_ = best->gateway;
  return {};
}

Result<void> sysNet::sysUp(Tunnel&) {
  return Error("network setup: the adapter side is not available in this build");
}

// Nothing of the machine's configuration is changed yet, so there is
// nothing to undo or repair.
void sysNet::sysDown() {}
void sysNet::cleanupStale() {}
Result<void> sysNet::endpointRoute(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (epRoute_.count(ip) != 0) return {};
  if (physIdx_ == 0) return Error("no physical interface");
  platform::RouteRow route{physIdx_, "", ip, 32, physGW_, 0};
  (void)os_->deleteRoute(route);  // a leftover with the same key
  if (auto r = os_->addRoute(route); !r.ok()) return Error::wrap("route to node", r.error());
  epRoute_[ip] = {physIdx_, physGW_};
  return {};
}

void sysNet::dropEndpointRoute(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = epRoute_.find(ip);
  if (it == epRoute_.end()) return;
  (void)os_->deleteRoute(platform::RouteRow{it->second.ifIndex, "", ip, 32, it->second.gw, 0});
  epRoute_.erase(it);
}

Result<platform::Socket> sysNet::dialBound(const Context& ctx, std::string_view network,
                                           std::string_view address) {
  uint32_t idx = physIdx();
  return platform::dialIP(ctx, network, address, idx);
}

Result<std::string> sysNet::physResolve(const Context& ctx, const std::string& host) {
  std::vector<std::string> servers;
  st_.Read([&servers](const State& s) {
    for (const auto& [adapter, entries] : s.DNSBackup) {
      for (const auto& e : entries) {
        if (auto v4 = parseIPv4(e)) servers.push_back(*v4);
      }
    }
  });
  for (const auto& r : kFallbackResolvers) servers.push_back(r);

  DialFunc dial = [this](const Context& c, std::string_view network, std::string_view address) {
    return dialBound(c, network, address);
  };
  std::optional<Error> last;
  for (const auto& server : servers) {
    auto [limited, release] = Context::withTimeout(ctx.ptr(), 4s);
    auto addr = lookupIPv4(*limited, dial, server, host);
    release();
    if (addr.ok()) return addr;
    last = addr.error();
    if (ctx.done()) break;
  }
  if (last) return *last;
  return Error("no address for " + host);
}

Result<platform::Socket> sysNet::dialPhysical(const Context& ctx, std::string_view network,
                                              std::string_view address) {
  auto hp = splitHostPort(address);
  if (hp && !isIPLiteral(hp->host)) {
    auto ip = physResolve(ctx, hp->host);
    if (!ip.ok()) return ip.error();
    return dialBound(ctx, network, joinHostPort(*ip, hp->port));
  }
  return dialBound(ctx, network, address);
}
void sysNet::setRouterTunnel(Tunnel*) {}

uint32_t sysNet::physIdx() const {
  std::lock_guard lock(mu_);
  return physIdx_;
}

std::string sysNet::physGW() const {
  std::lock_guard lock(mu_);
  return physGW_;
}

}  // namespace pellux::core
