// The hop plan: the ordered steps (masking mode or transport on one node
// endpoint) that bring-up and the hop loop move a tunnel through, the timers
// and thresholds that govern a step, and the small decisions of the hop
// loop: why a running link counts as failed, and whether a node has gone
// dark as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/brain/node_config.h"
#include "wgcore/conn/addr.h"
#include "wgcore/device/packet_wrapper.h"

namespace pellux::core {

struct hopStep {
  std::string mode;           // masking mode name, "reality_tcp" or "wss"
  wgcore::conn::AddrPort ep;  // node address and port of the WireGuard datagrams
  bool operator==(const hopStep&) const = default;
};

// Taken from the node's effective masking profile (milliseconds there).
struct hopParams {
  bool enabled = true;         // hop: hop_enabled
  Duration first{};            // hop: hop_first_handshake_ms
  Duration silence{};          // hop: hop_silence_timeout_ms
  uint32_t failThreshold = 0;  // hop: hop_fail_threshold
  bool onNoHandshake = true;   // hop: hop_on_nohandshake
  Duration stale{};            // health: handshake_stale_ms
  Duration probeTimeout{};     // hop: hop_probe_timeout_ms
  Duration poll{};             // health: poll_interval_ms
  Duration lookback{};         // health: handshake_lookback_ms
  std::vector<int> requireRx;  // health: require_rx_modes (mode numbers)
  int64_t rxMin = 0;           // health: rx_min_bytes
  int repairs = 0;             // health: repair_attempts
  Duration repairDelay{};      // health: repair_delay_ms
  bool operator==(const hopParams&) const = default;
};

// The hop parameters of `cfg` (`hopParams` of a node configuration).
hopParams hopParamsOf(const nodeConfig& cfg);

// The node's endpoints: its Endpoint, then (while hopping is enabled) every
// hop-pool entry on the same address with another port, in order and
// without repeats. Empty when Endpoint does not parse.
std::vector<wgcore::conn::AddrPort> endpoints(const nodeConfig& cfg);

// Every mode of `modes` on every endpoint (endpoint-major), then the REALITY
// step when the node has REALITY settings; the first later step matching
// `preferredMode` and `preferredPort` (0: any port) moves to the front.
std::vector<hopStep> hopSteps(const nodeConfig& cfg, std::string_view preferredMode,
                              uint16_t preferredPort);

// hopSteps plus, when WSS is wanted, a WSS dialer exists, the node has a WSS
// endpoint and the plan is not empty, a "wss" step on the first step's
// endpoint. Callers pass haveDialWSS() (wss_bind.h); this platform installs
// no dialer.
std::vector<hopStep> connectionSteps(std::string_view preferredMode, uint16_t preferredPort,
                                     bool wssWanted, const nodeConfig& cfg,
                                     bool haveDialWSS = false);

// Why a running link counts as failed ("handshake_failed", "silence",
// "stale_handshake"), or empty while it looks healthy. `stepStart` is when
// the current step began.
std::string hopReason(SystemTime now, const wgcore::device::LinkState& link, const hopParams& p,
                      SystemTime stepStart);

// Whether the node as a whole has gone dark: it has a backup, at least two
// steps were tried, and nothing arrived since the trouble began.
bool nodeDark(int stepsTried, SystemTime lastReceived, SystemTime troubleStart, size_t backups);

}  // namespace pellux::core
