#include "core/net/sysnet.h"

#include <cstdint>
#include <filesystem>

#include "base/netaddr.h"
#include "wgcore/tun/native_tun.h"

namespace pellux::core {

SysParts systemParts(RouterFactory makeRouter) {
  SysParts p;
  p.network = platform::makeNetwork();
  p.resolver = platform::makeResolver();
  p.firewall = platform::makeFirewall();
  p.makeAdapter = [](const std::string& name,
                     int mtu) -> Result<std::unique_ptr<wgcore::tun::Device>> {
    auto dev = wgcore::tun::NativeTun::Create(name, mtu);
    if (!dev.ok()) return dev.error();
    return std::unique_ptr<wgcore::tun::Device>(std::move(*dev));
  };
  p.makeRouter = std::move(makeRouter);
  return p;
}

sysNet::sysNet(Ring& log, Store& st, SysParts parts)
    : log_(log),
      st_(st),
      os_(std::move(parts.network)),
      resolver_(std::move(parts.resolver)),
      firewall_(std::move(parts.firewall)),
      makeAdapter_(std::move(parts.makeAdapter)),
      makeRouter_(std::move(parts.makeRouter)),
      dataDir_(std::filesystem::path(st.path()).parent_path().string()) {}

sysNet::sysNet(Ring& log, Store& st, std::unique_ptr<platform::Network> os)
    : sysNet(log, st, [&os] {
        SysParts p = systemParts(nullptr);
        p.network = std::move(os);
        return p;
      }()) {}

sysNet::~sysNet() {
  bool up = false;
  {
    std::lock_guard lock(mu_);
    up = sys_ != nullptr || router_ != nullptr;
  }
  if (up) sysDown();
}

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
  physIdx_.store(best->ifIndex);
  physGW_ = best->gateway;
  return {};
}

// Bring-up. Every failure up to the routes closes what was made (the
// adapter takes its address and routes with it) and leaves the machine as
// it was; the DNS takeover and the IPv6 block come last and their failures
// are only logged.
Result<RouterSide*> sysNet::sysUp(const std::vector<std::string>& dns, const RouterConfig& cfg) {
  std::lock_guard lock(mu_);
  if (router_) {
    router_->SetConfig(cfg);
    return router_.get();
  }

  auto made = makeAdapter_(kAdapterName, kAdapterMTU);
  if (!made.ok()) return Error::wrap("create adapter", made.error());
  std::unique_ptr<wgcore::tun::Device> adapter = std::move(*made);
  auto* native = dynamic_cast<wgcore::tun::NativeTun*>(adapter.get());
  if (native == nullptr || native->Index() == 0) {
    (void)adapter->Close();
    return Error("not a TUN adapter");
  }
  uint32_t idx = native->Index();
  if (auto r = os_->setIPv4Address(idx, kAdapterAddress, 32); !r.ok()) {
    (void)adapter->Close();
    return Error::wrap("adapter address", r.error());
  }
  if (auto r = os_->adapterSettings(idx); !r.ok()) {
    log_.Add("adapter settings: {}", r.error().text());
  }

  // The adapter has no DNS servers of its own here: the takeover below
  // gives them to the system resolver.
  std::vector<std::string> servers;
  for (const auto& s : dns) {
    if (auto v4 = parseIPv4(s)) servers.push_back(*v4);
  }

  Result<std::unique_ptr<RouterSide>> router = Error("router: none in this build");
  if (makeRouter_) {
    router = makeRouter_(
        *adapter, kAdapterAddress,
        [this](const Context& c, std::string_view network, std::string_view address) {
          return dialPhysical(c, network, address);
        },
        [this](std::string_view line) { log_.AddLine(std::string(line)); });
  }
  if (!router.ok()) {
    (void)adapter->Close();
    return router.error();
  }
  std::unique_ptr<RouterSide> r = std::move(*router);
  r->SetConfig(cfg);
  r->LoadLearned(loadLearned(dataDir_));
  r->Start();

  for (const char* dst : kHalfRoutes) {
    if (auto added = os_->addRoute({idx, kAdapterName, dst, 1, "0.0.0.0", 0}); !added.ok()) {
      r->Close();
      (void)adapter->Close();
      r.reset();
      return Error::wrap(fmt::format("route {}/1", dst), added.error());
    }
  }

  sys_ = std::move(adapter);
  adapterIdx_ = idx;
  router_ = std::move(r);

  if (auto taken = setDNS(servers); !taken.ok()) log_.Add("dns: {}", taken.error().text());
  if (auto blocked = firewall(); !blocked.ok()) log_.Add("firewall: {}", blocked.error().text());
  log_.Add("vodudeve on {}", kAdapterName);
  return router_.get();
}

// Tear-down. The DNS is given back while the adapter still exists (a link
// configured through the system resolver is reverted on the live link, and
// no query meant for the tunnel leaves by the physical path meanwhile).
void sysNet::sysDown() {
  std::lock_guard lock(mu_);
  for (const auto& [ip, route] : epRoute_) {
    (void)os_->deleteRoute({route.ifIndex, "", ip, 32, route.gw, 0});
  }
  epRoute_.clear();

  if (router_) {
    if (auto saved = saveLearned(dataDir_, router_->Learned()); !saved.ok()) {
      log_.Add("learned cache: {}", saved.error().text());
    }
    router_->Close();
  }
  restoreDNS();
  if (sys_) {
    deleteHalfRoutes(adapterIdx_);
    (void)sys_->Close();  // ends the router's reads
  }
  router_.reset();
  sys_.reset();
  adapterIdx_ = 0;
  (void)firewall_->unblockIPv6();
}

// Start-up repair: a crashed run's adapter and half-default routes went
// with its process; its DNS takeover, IPv6 block and host routes to nodes
// did not. The host routes are found by the mark every route of ours
// carries, so a route anyone else made stays.
void sysNet::cleanupStale() {
  {
    std::lock_guard lock(mu_);
    restoreDNS();
    removeStaleRoutes();
  }
  (void)firewall_->unblockIPv6();
  bool obsolete =
      st_.Read([](const State& s) { return !s.DirectNets.empty() || !s.SelNets.empty(); });
  if (obsolete) {
    auto cleared = st_.Update([](State& s) {
      s.DirectNets.clear();
      s.DirectGW.clear();
      s.SelNets.clear();
      s.SelVia.clear();
    });
    if (!cleared.ok()) log_.Add("state: {}", cleared.error().text());
  }
}

// An existing backup is reused as it is: it holds what was in force before
// the first takeover, however many runs crashed since.
Result<void> sysNet::setDNS(const std::vector<std::string>& servers) {
  if (servers.empty()) return {};
  auto backup = st_.Read([](const State& s) { return s.DNSBackup; });
  if (backup.empty()) {
    auto fresh = resolver_->backup(adapterIdx_);
    if (!fresh.ok()) return fresh.error();
    PELLUX_TRY(st_.Update([&fresh](State& s) { s.DNSBackup = *fresh; }));
    backup = std::move(*fresh);
  }
  std::string failures;
  for (const auto& [name, saved] : backup) {
    if (auto r = resolver_->apply(name, saved, servers, adapterIdx_); !r.ok()) {
      if (!failures.empty()) failures += "\n";
      failures += name + ": " + r.error().text();
    }
  }
  if (!failures.empty()) return Error(failures);
  return {};
}

// What could not be put back stays in the backup for the next start: for
// the resolver file the backup holds the only copy of its original bytes.
void sysNet::restoreDNS() {
  auto backup = st_.Read([](const State& s) { return s.DNSBackup; });
  if (backup.empty()) return;
  std::map<std::string, std::vector<std::string>> left;
  for (const auto& [name, saved] : backup) {
    if (auto r = resolver_->restore(name, saved, adapterIdx_); !r.ok()) {
      log_.Add("dns restore: {}", r.error().text());
      left[name] = saved;
    }
  }
  (void)st_.Update([&left](State& s) { s.DNSBackup = std::move(left); });
}

Result<void> sysNet::firewall() {
  (void)firewall_->unblockIPv6();
  return firewall_->blockIPv6();
}

void sysNet::removeStaleRoutes() {
  auto rows = os_->ipv4Routes();
  if (!rows.ok()) {
    log_.Add("stale routes: {}", rows.error().text());
    return;
  }
  for (const auto& row : *rows) {
    if (!row.ours) continue;
    auto text = fmt::format("{}/{} via {}", row.destination, row.prefixLen, row.gateway);
    if (auto r = os_->deleteRoute(row); !r.ok()) {
      log_.Add("stale route {}: {}", text, r.error().text());
    } else {
      log_.Add("stale route {} removed", text);
    }
  }
}

void sysNet::deleteHalfRoutes(uint32_t ifIndex) {
  for (const char* dst : kHalfRoutes) {
    (void)os_->deleteRoute({ifIndex, kAdapterName, dst, 1, "0.0.0.0", 0});
  }
}
Result<void> sysNet::endpointRoute(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (epRoute_.count(ip) != 0) return {};
  uint32_t phys = physIdx_.load();
  if (phys == 0) return Error("no physical interface");
  platform::RouteRow route{phys, "", ip, 32, physGW_, 0};
  (void)os_->deleteRoute(route);  // a leftover of ours with the same key
  if (auto r = os_->addRoute(route); !r.ok()) return Error::wrap("route to node", r.error());
  epRoute_[ip] = {phys, physGW_};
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

DialFunc sysNet::physicalDial() {
  return [this](const Context& c, std::string_view network, std::string_view address) {
    return dialPhysical(c, network, address);
  };
}

Result<void> sysNet::saveLearnedNames() {
  std::lock_guard lock(mu_);
  if (!router_) return {};
  return saveLearned(dataDir_, router_->Learned());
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

uint32_t sysNet::physIdx() const {
  return physIdx_.load();
}

std::string sysNet::physGW() const {
  std::lock_guard lock(mu_);
  return physGW_;
}

}  // namespace pellux::core
