// Server change and the tunnel swap: the new tunnel comes up on its own host
// route while the current one keeps carrying traffic, and the router moves
// over only once the new one has completed a handshake.
#include "core/engine/engine.h"

namespace pellux::core {

namespace {

constexpr Duration kChangeFetchLimit = 40s;

int64_t msSince(const Clock& clock, SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start).count();
}

}  // namespace

Result<void> Engine::ChangeServer() {
  const SteadyTime start = clock_.steadyNow();
  log_.Add("change_server: request received, waiting for tunnel lock");
  auto finish = [&](Result<void> r) {
    if (!tun_) {
      // A recovery in its pause tries again at once (on the new server when
      // one was stored).
      std::lock_guard lock(mu_);
      fireLocked(retrySignal_);
    }
    if (r.ok()) {
      log_.Add("change_server: complete elapsed_ms={}", msSince(clock_, start));
    } else {
      const Error* coded = r.error().coded();
      log_.Add("change_server: failed code={} elapsed_ms={}",
               coded != nullptr ? coded->code() : "internal", msSince(clock_, start));
    }
    return r;
  };

  {
    // A recovery attempt under way would keep the user waiting for a whole
    // bring-up on the old configuration: it ends, and recovery lets this
    // change go first.
    std::lock_guard lock(mu_);
    ++changesWaiting_;
    if (stopAttempt_) {
      log_.Add("change_server: ending the recovery attempt under way");
      stopAttempt_();
    }
  }
  std::lock_guard op(opMu_);
  {
    std::lock_guard lock(mu_);
    --changesWaiting_;
  }
  log_.Add("change_server: requesting configuration lock_wait_ms={}", msSince(clock_, start));
  // Not tied to the wish to be connected: a change while disconnected
  // stores the new configuration for the next connect.
  Result<FetchedConfig> config = [&] {
    auto [limited, release] = Context::withTimeout(life_, kChangeFetchLimit);
    auto r = steps_->fetchConfig(limited, /*fresh=*/true, [this](bool reached) {
      set([reached](core::Status& s) { s.APIOK = reached; });
    });
    release();
    return r;
  }();
  if (!config.ok()) {
    if (config.error().coded() != nullptr) return finish(*config.error().coded());
    return finish(codedError(Failure::InternalServerChange, config.error()));
  }
  if (!tun_) {
    log_.Add("change_server: configuration saved for next connection");
    return finish({});
  }
  log_.Add("change_server: configuration received, connecting to new server elapsed_ms={}",
           msSince(clock_, start));
  Result<std::unique_ptr<Tunnel>> brought = [&] {
    UntilOff off(life_, st_);
    BringUpHooks hooks;
    hooks.hopReason = [this](std::string_view reason) {
      set([reason](core::Status& s) { s.HopLastReason = reason; });
    };
    // The current tunnel keeps its host route while the new one comes up,
    // and its server is no candidate: the user asked to leave it.
    hooks.keepRoute = tun_->endpointIP();
    hooks.exclude = tun_->serverKey();
    return steps_->bringUpCandidates(off.ctx(), *config, hooks);
  }();
  if (!brought.ok()) {
    const Error* coded = brought.error().coded();
    if (coded != nullptr && coded->code() == "server_unreachable") {
      return finish(codedError(Failure::NewNodeNoAnswer));
    }
    return finish(codedError(Failure::NewTunnelFailed, brought.error()));
  }
  std::shared_ptr<Tunnel> next = std::move(*brought);
  log_.Add("change_server: new tunnel ready, starting swap elapsed_ms={}", msSince(clock_, start));
  swapTunnel(next);
  log_.Add("change_server: updating connection status");
  int64_t now = unixSeconds(clock_.now());
  std::string masking = next->maskingMode();
  set([&](core::Status& s) {
    s.ConnectedAt = now;
    s.Country = config->config.Country;
    s.Masking = masking;
  });
  log_.Add("server changed");
  return finish({});
}

void Engine::swapTunnel(std::shared_ptr<Tunnel> next) {
  log_.Add("tunnel swap: routing traffic to new tunnel");
  if (router_ != nullptr) router_->SetTunnel(next->chanTUN(), next->address());
  std::shared_ptr<Tunnel> old = tun_;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    tun_ = next;
  }
  auto [supervision, stop] = Context::withCancel(life_);
  cancel_ = stop;
  supervise(supervision, next);
  if (old) {
    log_.Add("tunnel swap: closing previous tunnel");
    const SteadyTime closing = clock_.steadyNow();
    old->Close();
    log_.Add("tunnel swap: previous tunnel closed elapsed_ms={}", msSince(clock_, closing));
    if (old->endpointIP() != next->endpointIP()) {
      log_.Add("tunnel swap: removing previous endpoint route");
      net_->dropEndpointRoute(old->endpointIP());
    }
  }
  log_.Add("tunnel swap: complete");
}

}  // namespace pellux::core
