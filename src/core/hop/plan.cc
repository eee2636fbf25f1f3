/*
 * Turns a node configuration into the hop loop's limits and its ordered list of steps, and judges
 * link timers against those limits. endpoints() feeds hopSteps(), which connectionSteps() may
 * extend; hopReason() and nodeDark() decide purely from their arguments, so the caller keeps all
 * state between ticks.
 */
#include "core/hop/plan.h"

#include <algorithm>

#include "core/tunnel/derive.h"

namespace pellux::core {

using wgcore::conn::Addr;
using wgcore::conn::AddrPort;

namespace {

Duration ms(int v) {
  return std::chrono::milliseconds(v);
}

bool isSet(SystemTime t) {
  return t != SystemTime{};
}

}  // namespace

hopParams hopParamsOf(const nodeConfig& cfg) {
  const wgcore::obfs::FullProfile profile = effectiveProfile(cfg).Profile;
  const auto& hop = profile.Hop;
  const auto& health = profile.Health;
  hopParams p;
  p.enabled = hop.HopEnabled;
  p.first = ms(hop.HopFirstHandshakeMS);
  p.silence = ms(hop.HopSilenceTimeoutMS);
  // A negative threshold becomes 0; converted directly, -1 would turn into 4294967295.
  p.failThreshold = static_cast<uint32_t>(std::max(hop.HopFailThreshold, 0));
  p.onNoHandshake = hop.HopOnNoHandshake;
  p.stale = ms(health.HandshakeStaleMS);
  p.probeTimeout = ms(hop.HopProbeTimeoutMS);
  p.poll = ms(health.PollIntervalMS);
  p.lookback = ms(health.HandshakeLookbackMS);
  p.requireRx = health.RequireRxModes;
  p.rxMin = health.RxMinBytes;
  p.repairs = health.RepairAttempts;
  p.repairDelay = ms(health.RepairDelayMS);
  return p;
}

std::vector<AddrPort> endpoints(const nodeConfig& cfg) {
  std::vector<AddrPort> out;
  auto primary = AddrPort::Parse(cfg.Endpoint);
  // Without a readable primary endpoint the list is empty, and so is every plan built from it.
  if (!primary) return out;
  out.push_back(*primary);
  if (!effectiveProfile(cfg).Profile.Hop.HopEnabled) return out;
  for (const auto& text : cfg.HopPool) {
    auto ep = AddrPort::Parse(text);
    // Pool entries may vary only the port: unreadable ones, other addresses and duplicates are
    // dropped.
    if (!ep || ep->addr != primary->addr) continue;
    if (std::find(out.begin(), out.end(), *ep) == out.end()) out.push_back(*ep);
  }
  return out;
}

std::vector<hopStep> hopSteps(const nodeConfig& cfg, std::string_view preferredMode,
                              uint16_t preferredPort) {
  std::vector<hopStep> steps;
  const std::vector<AddrPort> eps = endpoints(cfg);
  const std::vector<std::string> names = modes(cfg);
  // All modes are tried on one endpoint before the next: endpoints A, B with modes x, y give xA,
  // yA, xB, yB.
  for (const auto& ep : eps) {
    for (const auto& name : names) steps.push_back({name, ep});
  }
  if (cfg.TCPReality && !eps.empty()) {
    std::vector<Addr> seen;
    for (const auto& ep : eps) {
      if (std::find(seen.begin(), seen.end(), ep.addr) != seen.end()) continue;
      seen.push_back(ep.addr);
      // One step per address, placed after the others and using the primary endpoint's port rather
      // than a pool port.
      steps.push_back({std::string(kModeRealityTCP), AddrPort{ep.addr, eps.front().port}});
    }
  }
  // The preferred step moves to the front; a match already in front does
  // not count, so a later one on another endpoint still moves ahead of it.
  for (size_t i = 1; i < steps.size(); ++i) {
    if (steps[i].mode == preferredMode &&
        (preferredPort == 0 || steps[i].ep.port == preferredPort)) {
      // The other steps keep their order: moving the third of a, b, c, d gives c, a, b, d.
      std::rotate(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(i),
                  steps.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  return steps;
}

std::vector<hopStep> connectionSteps(std::string_view preferredMode, uint16_t preferredPort,
                                     bool wssWanted, const nodeConfig& cfg, bool haveDialWSS) {
  std::vector<hopStep> steps = hopSteps(cfg, preferredMode, preferredPort);
  if (wssWanted && haveDialWSS && !cfg.WSSEndpoint.empty() && !steps.empty()) {
    steps.push_back({std::string(kModeWSS), steps.front().ep});
  }
  return steps;
}

std::string hopReason(SystemTime now, const wgcore::device::LinkState& link, const hopParams& p,
                      SystemTime stepStart) {
  // The checks run in order and the first match wins. HopLoop::tick() compares the result with
  // "silence", so that text must stay the same in both places.
  if (link.HandshakeAttempts >= p.failThreshold) return "handshake_failed";
  // Silence needs unanswered data; an idle link does not count. Measuring from stepStart at the
  // earliest gives a new step its full time: with a 10 s limit, a step begun 4 s ago is not silent
  // even if the last packet came 60 s ago.
  if (isSet(link.LastDataSent) && link.LastDataSent > link.LastReceived &&
      now - std::max(link.LastReceived, stepStart) > p.silence) {
    return "silence";
  }
  // An old handshake alone is no fault on an idle link; at least one new attempt must be pending.
  if (p.onNoHandshake && isSet(link.LastHandshake) && now - link.LastHandshake > p.stale &&
      link.HandshakeAttempts >= 1) {
    return "stale_handshake";
  }
  return "";
}

bool nodeDark(int stepsTried, SystemTime lastReceived, SystemTime troubleStart, size_t backups) {
  // hop() counts the move it is about to make, so 2 means the first step and one other have
  // failed. A single packet since troubleStart keeps the node in play, and without backups the
  // walk goes on through the plan.
  return backups >= 1 && stepsTried >= 2 && isSet(troubleStart) && !(lastReceived > troubleStart);
}

}  // namespace pellux::core
