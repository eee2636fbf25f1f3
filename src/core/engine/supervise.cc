// Link supervision of the current tunnel: the hop loop and the health watch
// that run beside it, the failover to backups a dark node asks for, and the
// recovery that reconnects with growing pauses when all else failed.
#include <fmt/format.h>

#include "core/engine/engine.h"
#include "core/engine/health.h"
#include "core/hop/loop.h"
#include "platform/socket.h"

namespace pellux::core {

namespace {

constexpr Duration kVerdictLimit = 30s;
constexpr Duration kLearnedSavePeriod = 300s;
constexpr Duration kOffPoll = 200ms;
// Recovery pauses: 5 s more after every failed attempt, at most 60 s.
constexpr Duration kRecoverStep = 5s;
constexpr Duration kRecoverPauseCap = 60s;
// How long a recovery lets a waiting server change go first, and how often
// it looks whether the change got the engine.
constexpr Duration kChangeFirstLimit = 1s;
constexpr Duration kChangeFirstPoll = 20ms;

// Sockets to addresses inside the tunnel: the machine's routes lead them
// onto the adapter, so they travel through the router and the tunnel.
DialFunc throughTunnel() {
  return [](const Context& ctx, std::string_view network, std::string_view address) {
    return platform::dialIP(ctx, network, address, 0);
  };
}

}  // namespace

Duration recoverPause(int attempt) {
  return std::min<Duration>(kRecoverStep * (attempt + 1), kRecoverPauseCap);
}

void Engine::supervise(const ContextPtr& ctx, const std::shared_ptr<Tunnel>& tun) {
  tasks_.spawn([this, ctx, tun] { watch(ctx, tun); });
  if (tun->hopLink() == nullptr) return;
  tasks_.spawn([this, ctx, tun] {
    HopHooks hooks;
    hooks.hopTo = [this, ctx, tun](std::string_view reason, std::string_view mode,
                                   const wgcore::conn::AddrPort& ep) {
      return hopTo(*ctx, tun, reason, mode, ep);
    };
    hooks.failover = [this, tun] { tasks_.spawn([this, tun] { failover(tun); }); };
    hooks.reportDiag = [this](std::string_view verdict, std::string_view mode,
                              std::string_view node) { steps_->reportDiag(verdict, mode, node); };
    hooks.through = [this, ctx, tun](std::string_view mode, uint16_t port) {
      // Only for the current tunnel: a loop that has just been replaced must
      // not overwrite the step its successor stored and shows.
      std::lock_guard lock(mu_);
      if (ctx->done() || tun_ != tun) return;
      auto saved = st_.Update([&](State& s) {
        s.ObfsMode = mode;
        s.ObfsPort = port;
      });
      if (!saved.ok()) log_.Add("state: {}", saved.error().text());
      setLocked([mode](core::Status& s) { s.Masking = mode; });
    };
    std::vector<std::string> dns = tun->dnsServers();
    hooks.probe = [this, dns](const Context& c, Duration timeout) {
      healthSettings h = st_.Read([](const State& s) { return effectiveHealth(s.Health); });
      return probeTunnel(c, throughTunnel(), dns, timeout, h);
    };
    hooks.log = [this](std::string line) { log_.AddLine(std::move(line)); };
    hopLoop(ctx, *tun->hopLink(), hooks);
  });
}

bool Engine::hopTo(const Context& ctx, const std::shared_ptr<Tunnel>& tun, std::string_view reason,
                   std::string_view mode, const wgcore::conn::AddrPort& ep) {
  Result<void> moved = Error("not moved");
  {
    std::lock_guard op(opMu_);
    if (ctx.done() || tun_ != tun) return false;
    moved = tun->hopLink()->switchTo(mode, ep);
  }
  if (!moved.ok()) {
    log_.Add("hop to {} {}: {}", mode, ep.port, moved.error().text());
    tasks_.spawn([this, tun] { recover(tun); });
    return false;
  }
  log_.Add("hop: {} -> {} {}", reason, mode, ep.port);
  set([&](core::Status& s) {
    s.Masking = mode;
    s.HopLastReason = reason;
  });
  return true;
}

void Engine::failover(const std::shared_ptr<Tunnel>& tun) {
  {
    std::unique_lock op(opMu_);
    if (tun_ != tun || !st_.Read([](const State& s) { return s.WantOn; })) return;
    steps_->reportDiag("node_unreachable", "", tun->endpointIP());
    Result<std::unique_ptr<Tunnel>> next = Error("no backup");
    size_t index = 0;
    // The user asking for another server meanwhile leaves this node anyway:
    // the walk over its backups ends and the server change goes first.
    if (ContextPtr walk = yieldingStep()) {
      UntilOff off(walk, st_);
      BringUpHooks hooks;
      hooks.hopReason = [this](std::string_view reason) {
        set([reason](core::Status& s) { s.HopLastReason = reason; });
      };
      hooks.keepRoute = tun->endpointIP();
      next = steps_->bringUpBackups(off.ctx(), *tun, hooks, index);
      if (!next.ok() && walk->done() && !life_->done()) {
        log_.Add("hop: failover ends, a server change goes first");
      }
    } else {
      log_.Add("hop: failover ends, a server change goes first");
    }
    endYieldingStep();
    if (next.ok()) {
      std::shared_ptr<Tunnel> fresh = std::move(*next);
      swapTunnel(fresh);
      log_.Add("hop: on backup node {}", index);
      std::string mode = fresh->maskingMode();
      std::string country = fresh->country();
      set([&](core::Status& s) {
        s.Country = country;
        s.Masking = mode;
        s.HopLastReason = "backup";
      });
      op.unlock();
      steps_->reportDiag("hop_backup", mode, fresh->endpointIP());
      return;
    }
  }
  recover(tun);
}

void Engine::watch(const ContextPtr& ctx, const std::shared_ptr<Tunnel>& tun) {
  for (;;) {
    const SteadyTime from = SteadyClock::now();
    healthSettings h;
    for (;;) {
      SignalPtr changed;
      {
        std::lock_guard lock(mu_);
        changed = healthSignal_;
      }
      h = st_.Read([](const State& s) { return effectiveHealth(s.Health); });
      // New settings while waiting: the wait is measured again from its
      // start with the new interval.
      if (!changed->waitUntil(from + std::min(h.interval, kWatchIntervalCap), ctx.get())) break;
    }
    if (ctx->done()) return;
    refreshLists(ctx);
    if (!tunnelAlive(*ctx, throughTunnel(), tun->dnsServers(), h)) break;
    steps_->reportDiag("ok", tun->maskingMode(), tun->endpointIP());
    saveLearnedEvery(kLearnedSavePeriod);
  }
  if (ctx->done()) return;
  log_.Add("health: names no longer resolve through the tunnel");
  tasks_.spawn([this, tun] { recover(tun); });
}

void Engine::recover(const std::shared_ptr<Tunnel>& failed) {
  letWaitingChangeFirst();
  std::unique_lock op(opMu_);
  auto wantOn = [this] { return st_.Read([](const State& s) { return s.WantOn; }); };
  if (!wantOn() || !tun_ || tun_ != failed || life_->done()) return;
  const uint64_t generation = ++recoveryGen_;
  dropTunnel();
  healthSettings h = st_.Read([](const State& s) { return effectiveHealth(s.Health); });
  std::string verdict;
  {
    auto [limited, release] = Context::withTimeout(life_, kVerdictLimit);
    verdict = directVerdict(*limited, net_->physicalDial(), h);
    release();
  }
  log_.Add("self-check: {}", verdict);
  const std::string text = verdictText(h, verdict);
  fail(verdict, text);
  for (int attempt = 0;; ++attempt) {
    if (!wantOn() || life_->done()) return;
    if (attemptUnlessChangeWaits()) break;
    // The attempt showed its own error; the user keeps seeing why the
    // tunnel is gone until a connect works.
    if (wantOn()) fail(verdict, text);
    log_.Add("recovery: attempt {} failed, next in {}s", attempt + 1,
             std::chrono::duration_cast<std::chrono::seconds>(recoverPause(attempt)).count());
    // The pause leaves the engine free, so that the user's disconnect,
    // connect, settings and server change are served at once rather than
    // after a minute.
    SignalPtr retry;
    {
      std::lock_guard lock(mu_);
      retry = retrySignal_;
    }
    op.unlock();
    sleepUnlessOff(recoverPause(attempt), retry.get());
    op.lock();
    // A disconnect or another recovery ended this one; a connect that
    // worked made it needless.
    if (recoveryGen_ != generation || tun_) return;
    if (retry->fired()) log_.Add("recovery: server change asked for, next attempt now");
  }
  if (tun_) steps_->reportDiag(verdict, tun_->maskingMode(), tun_->endpointIP());
}

ContextPtr Engine::yieldingStep() {
  auto [step, stop] = Context::withCancel(life_);
  {
    std::lock_guard lock(mu_);
    if (changesWaiting_ == 0) {
      stopAttempt_ = stop;
      return step;
    }
  }
  stop();
  return nullptr;
}

void Engine::endYieldingStep() {
  CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stopAttempt_);
    stopAttempt_ = nullptr;
  }
  if (stop) stop();
}

bool Engine::attemptUnlessChangeWaits() {
  ContextPtr attempt = yieldingStep();
  if (!attempt) {
    log_.Add("recovery: a server change goes first");
    return false;
  }
  const bool up = connectLocked(attempt);
  endYieldingStep();
  return up;
}

void Engine::letWaitingChangeFirst() {
  const SteadyTime until = SteadyClock::now() + kChangeFirstLimit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (changesWaiting_ == 0) return;
    }
    if (SteadyClock::now() >= until || life_->waitFor(kChangeFirstPoll)) return;
  }
}

bool Engine::sleepUnlessOff(Duration d, const Signal* wake) {
  const SteadyTime until = SteadyClock::now() + d;
  for (;;) {
    if (!st_.Read([](const State& s) { return s.WantOn; })) return false;
    SteadyTime now = SteadyClock::now();
    if (now >= until) return true;
    const SteadyTime next = std::min<SteadyTime>(now + kOffPoll, until);
    if (wake != nullptr) {
      if (wake->waitUntil(next, life_.get())) return true;
      if (life_->done()) return false;
    } else if (life_->waitUntil(next)) {
      return false;
    }
  }
}

void Engine::saveLearnedEvery(Duration period) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = clock_.steadyNow();
    if (learnedSaved_ == SteadyTime{} || now - learnedSaved_ >= period) {
      learnedSaved_ = now;
      due = true;
    }
  }
  if (!due) return;
  if (auto saved = net_->saveLearnedNames(); !saved.ok()) {
    log_.Add("learned cache: {}", saved.error().text());
  }
}

}  // namespace pellux::core
