// Bring-up: finding a path that completes a WireGuard handshake through
// whatever the local network lets through. The candidates are the node and
// its alternate endpoints and backups; on each, the hop plan's steps
// (masking mode and endpoint, last the REALITY path) are tried on one
// tunnel that is switched from step to step. The first step that handshakes
// wins and is stored, so that the next bring-up starts there.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/task_group.h"
#include "core/brain/brain.h"
#include "core/engine/connect_steps.h"
#include "core/host/ring.h"
#include "core/host/secrets.h"
#include "core/host/store.h"
#include "core/net/sysnet.h"
#include "core/tunnel/tunnel.h"

namespace pellux::core {

// The connect steps of the core: the configuration fetched from the
// backend, tunnels brought up for real.
class liveSteps final : public ConnectSteps {
 public:
  liveSteps(Brain& brain, Store& st, Secrets& sec, Ring& log, NetSide& net);
  // Cancels the diagnostic reports still under way and waits for them.
  ~liveSteps() override;
  liveSteps(const liveSteps&) = delete;
  liveSteps& operator=(const liveSteps&) = delete;

  Result<FetchedConfig> fetchConfig(const ContextPtr& ctx, bool fresh,
                                    const ReachFunc& reached) override;
  Result<std::unique_ptr<Tunnel>> bringUpCandidates(const ContextPtr& ctx,
                                                    const FetchedConfig& config,
                                                    const BringUpHooks& hooks) override;
  Result<std::unique_ptr<Tunnel>> bringUpBackups(const ContextPtr& ctx, Tunnel& old,
                                                 const BringUpHooks& hooks, size_t& index) override;

  // One candidate: the steps of its plan on one tunnel. Errors: "cancelled"
  // when the user turned the VPN off; "tunnel_failed" when the plan is
  // empty or a tunnel cannot be made or switched; "server_unreachable" when
  // no step handshook.
  Result<std::unique_ptr<tunnel::Tunnel>> bringUp(const ContextPtr& ctx, const WgKey& priv,
                                                  const std::optional<WgKey>& psk,
                                                  const nodeConfig& cfg, const BringUpHooks& hooks);

  // Tells the backend ("diag") what happened: a verdict, the masking mode
  // tried or in use (may be empty) and the node's address (left out when
  // it is not an IP address). Runs on a task of its own, at most 15 s; the
  // answer and any error are ignored.
  void reportDiag(std::string_view verdict, std::string_view mode, std::string_view node) override;

 private:
  bool wantOn() const;

  Brain& brain_;
  Store& st_;
  Secrets& sec_;
  Ring& log_;
  NetSide& net_;
  ContextPtr life_;  // ends at destruction: reports under way stop
  CancelFunc endLife_;
  TaskGroup reports_;
};

// The smallest handshake wait of a step.
inline constexpr Duration kMinHandshakeWait = 3s;

}  // namespace pellux::core
