#include "core/sysnet.h"

#include <cstdint>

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
    if (row.ifName == "Pellux") continue;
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
void sysNet::dropEndpointRoute(const std::string&) {}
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
