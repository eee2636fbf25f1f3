// The steps of a connect that other subsystems provide: fetching the signed
// node configuration and bringing a tunnel up on one of its candidates. The
// engine drives them; tests substitute them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "core/brain/node_config.h"
#include "core/engine/tunnel.h"

namespace pellux::core {

// An X25519 key (WireGuard private, public or preshared key).
using WgKey = std::array<uint8_t, 32>;

// What a configuration fetch hands to bring-up.
struct FetchedConfig {
  WgKey privateKey{};                 // the WireGuard key pair's private half
  std::optional<WgKey> presharedKey;  // none: the tunnel runs without one
  nodeConfig config;
};

// What a bring-up needs of the engine that runs it.
struct BringUpHooks {
  // Sets the status's hop reason ("connect": a later step of the plan was
  // needed; "backup": a backup node is in use).
  std::function<void(std::string_view reason)> hopReason;
  // A server key never landed on (a server change leaves that server); empty: none.
  std::string exclude;
  // The endpoint address the engine's current tunnel still uses: its host
  // route stays when a candidate on the same address fails.
  std::string keepRoute;
};

class ConnectSteps {
 public:
  // Told whether the backend answered (the status's api_ok).
  using ReachFunc = std::function<void(bool reached)>;

  virtual ~ConnectSteps() = default;
  // Fetches and verifies the node configuration; `ctx` ends after 40 s or
  // when the user turns the VPN off. `fresh` asks for another server (a
  // server change) with a new key pair.
  virtual Result<FetchedConfig> fetchConfig(const ContextPtr& ctx, bool fresh,
                                            const ReachFunc& reached) = 0;
  // Brings a tunnel up on the first candidate that completes a handshake.
  // `ctx` ends when the user turns the VPN off (the walk then stops with
  // "cancelled"); errors are coded as the user should see them.
  virtual Result<std::unique_ptr<Tunnel>> bringUpCandidates(const ContextPtr& ctx,
                                                            const FetchedConfig& config,
                                                            const BringUpHooks& hooks) = 0;

  // A tunnel on a backup of `old`'s node: the first backup entry, in order,
  // whose endpoint parses, whose host route can be added and on which a
  // bring-up with `old`'s keys succeeds. `index` receives its 1-based number.
  // Host routes of failed backups are dropped unless `old` uses the same
  // address. Errors: "server_unreachable" when none came up, "cancelled".
  virtual Result<std::unique_ptr<Tunnel>> bringUpBackups(const ContextPtr& ctx, Tunnel& old,
                                                         const BringUpHooks& hooks, size_t& index) {
    (void)ctx, (void)old, (void)hooks, (void)index;
    return Error("no backups in this bring-up");
  }
  // Tells the backend ("diag") what happened, on a task of its own.
  virtual void reportDiag(std::string_view verdict, std::string_view mode, std::string_view node) {
    (void)verdict, (void)mode, (void)node;
  }
};

}  // namespace pellux::core
