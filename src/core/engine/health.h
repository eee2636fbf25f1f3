// The health checks of a running tunnel and the verdicts behind a failed
// one: whether names still resolve through the tunnel (the node's DNS
// servers answer), and, when they do not, what the network lets through
// directly over the physical path.
//
//   effectiveHealth  the stored settings, each value checked, over the defaults
//   tunnelAlive      one of the tunnel targets resolves through one of the
//                    tunnel's DNS servers (the watch's check)
//   probeTunnel      the hop loop's probe: every DNS server asked at once,
//                    true at the first answer
//   reachable        any HTTP answer to a HEAD of one of the URLs
//   directVerdict    "no_internet", "whitelist" or "server_unreachable"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "core/host/state.h"
#include "core/net/dns_stub.h"

namespace pellux::core {

inline constexpr const char* kVerdictNoInternet = "no_internet";
inline constexpr const char* kVerdictWhitelist = "whitelist";
inline constexpr const char* kVerdictServerUnreachable = "server_unreachable";

// The watch never waits longer than this between checks, whatever the
// stored interval.
inline constexpr Duration kWatchIntervalCap = std::chrono::seconds(60);
// A probe timeout below 1 ns means this.
inline constexpr Duration kDefaultProbeTimeout = std::chrono::seconds(3);
// Resolved by probes when no tunnel target has a host.
inline constexpr const char* kProbeFallbackHost = "www.google.com";

// The URLs probed when the backend gave none (deployment data:
// Deployment::HealthTunnelTargets and HealthRUTargets).
struct healthTargets {
  std::vector<std::string> tunnel;  // international: resolved through the tunnel, probed directly
  std::vector<std::string> ru;      // Russian sites, probed directly
};
const healthTargets& builtinHealthTargets();

struct healthSettings {
  Duration interval = std::chrono::seconds(60);        // stored 15..3600 s
  Duration timeout = std::chrono::milliseconds(6000);  // stored 1000..30000 ms
  std::vector<std::string> tunnelTargets;
  std::vector<std::string> ruTargets;
  std::map<std::string, std::string> verdicts;  // verdict -> user text
};

// The defaults, each replaced by the stored value when that value is
// accepted: target lists keep their http/https entries with a host (at most
// 10; none left keeps the default), verdict texts of 1 to 200 characters
// override or add.
healthSettings effectiveHealth(const std::optional<Health>& stored,
                               const healthTargets& defaults = builtinHealthTargets());

// The user text of `verdict` (the verdict itself when none is known).
std::string verdictText(const healthSettings& h, const std::string& verdict);

// The host of an http or https URL; empty when it is not one or has none.
std::string targetHost(const std::string& url);

// For each DNS server in order, for each tunnel target in order: the
// target's host looked up over UDP to the server's port 53 through `dial`,
// each within the probe limit. True at the first answer with an address;
// false without servers.
bool tunnelAlive(const Context& ctx, const DialFunc& dial, const std::vector<std::string>& dns,
                 const healthSettings& h);

// Looks the first tunnel target's host (or kProbeFallbackHost) up through
// every server at once, within `timeout` (kDefaultProbeTimeout when below
// 1 ns). True without servers, and at the first server that answers.
bool probeTunnel(const Context& ctx, const DialFunc& dial, const std::vector<std::string>& servers,
                 Duration timeout, const healthSettings& h);

// HEAD to each URL in order, connections made by `dial`, each request
// within `limit`; true at the first HTTP answer of any status.
bool reachable(const Context& ctx, const DialFunc& dial, const std::vector<std::string>& urls,
               Duration limit);

// Russian targets (R) and tunnel targets (W) probed directly within the
// probe limit: neither gives "no_internet", only R gives "whitelist",
// otherwise "server_unreachable".
std::string directVerdict(const Context& ctx, const DialFunc& dial, const healthSettings& h);

}  // namespace pellux::core
