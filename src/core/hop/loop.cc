/*
 * Paces tick() by the steady clock and wakes it early when a probe result arrives. A tick first
 * takes in the link timers and the probe result, then either checks a freshly taken step or judges
 * a settled one. Trouble on a settled or unproven step goes to hop(), which repairs the step,
 * advances through plan_ or calls failover; a false return ends the loop. Only result_ and
 * arrived_ pass between the probe task and the loop, under resultMu_. generation_ ties a probe to
 * its step.
 */
#include "core/hop/loop.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/tunnel/derive.h"
#include "wgcore/obfs/profile.h"

namespace pellux::core {

namespace {

using wgcore::conn::AddrPort;

constexpr Duration kDefaultPoll = 500ms;
// A probe starts only while the link sent data this recently.
constexpr Duration kProbeSentWithin = 3s;
// Consecutive failed probes that make a healthy-looking link "silent".
constexpr int kProbeFailuresForSilence = 2;

bool isSet(SystemTime t) {
  return t != SystemTime{};
}

// The number of a masking mode name; the transports count as mode 0.
int modeNumber(std::string_view mode) {
  for (int m = 0; m < wgcore::obfs::kModeCount; ++m) {
    if (mode == wgcore::obfs::ModeName(m)) return m;
  }
  return 0;
}

}  // namespace

HopLoop::HopLoop(ContextPtr ctx, HopLink& link, HopHooks hooks, const Clock& clock)
    : ctx_(std::move(ctx)), link_(link), hooks_(std::move(hooks)), clock_(clock) {
  const nodeConfig& cfg = link_.config();
  params_ = hopParamsOf(cfg);
  const std::string mode = link_.mode();
  const AddrPort ep = link_.endpoint();
  if (params_.enabled) {
    plan_ = connectionSteps(mode, ep.port, /*wssWanted=*/false, cfg);
  } else {
    // With hopping off the plan holds just the current step; it is still watched, but trouble then
    // leads straight to failover.
    plan_ = {hopStep{mode, ep}};
  }
  // hop() advances from index_, so it must point at the step in use; it stays 0 when no step
  // matches.
  for (size_t i = 0; i < plan_.size(); ++i) {
    if (plan_[i].mode == mode && plan_[i].ep == ep) index_ = i;
  }
  canProbe_ = !cfg.DNS.empty();
  backups_ = cfg.Backups.size();
  const SystemTime now = clock_.now();
  stepStart_ = now;
  lastProof_ = now;
  // hsAt is set at once, so the connect counts as having its handshake and only the data check
  // remains. rx0 starts at the present count, so earlier bytes prove nothing.
  verify_ = verify{now, now, link_.rxBytes(), false, "connect", needData(mode)};
}

HopLoop::~HopLoop() {
  probes_.join();
}

// A name modeNumber() does not know is judged as mode 0, so listing 0 in requireRx demands data
// from those names too.
bool HopLoop::needData(std::string_view mode) const {
  const int n = modeNumber(mode);
  return std::find(params_.requireRx.begin(), params_.requireRx.end(), n) !=
         params_.requireRx.end();
}

void HopLoop::log(std::string line) const {
  if (hooks_.log) hooks_.log(std::move(line));
}

void HopLoop::run() {
  const Duration poll = params_.poll < 1ns ? kDefaultPoll : params_.poll;
  SteadyTime next = SteadyClock::now() + poll;
  for (;;) {
    SignalPtr arrived;
    {
      std::lock_guard lock(resultMu_);
      arrived = arrived_;
    }
    const bool early = arrived->waitUntil(next, ctx_.get());
    if (ctx_->done()) break;
    // An early wake-up leaves the regular tick time alone. The signal is replaced before tick()
    // takes the result, so a probe started by that tick fires a fresh signal and its wake-up is
    // not lost.
    if (early) {
      std::lock_guard lock(resultMu_);
      if (arrived_ == arrived) arrived_ = std::make_shared<Signal>();
    } else {
      next += poll;
      // A late wake-up does not queue ticks behind it.
      if (SteadyTime now = SteadyClock::now(); next < now) next = now + poll;
    }
    const uint64_t generation = generation_;
    if (!tick()) break;
    // A hop took a new step whose timers (first handshake, data) start now.
    if (generation_ != generation) next = SteadyClock::now() + poll;
  }
  probes_.join();
}

void HopLoop::settleProbe() {
  probes_.join();
}

void HopLoop::resetSeries() {
  probeFailures_ = 0;
  seriesInterrupted_ = false;
}

void HopLoop::startProbe(SystemTime now) {
  if (!canProbe_ || probeInFlight_) return;
  probeInFlight_ = true;
  const uint64_t gen = generation_;
  const Duration timeout = params_.probeTimeout;
  probes_.spawn([this, gen, now, timeout] {
    probeResult r;
    r.gen = gen;
    r.startedAt = now;
    // Runs without the lock: a probe may take its whole timeout, and run() needs resultMu_ on
    // every round.
    r.ok = hooks_.probe(*ctx_, timeout);
    r.finishedAt = clock_.now();
    // Storing and firing under one lock keeps run() from swapping arrived_ in between.
    std::lock_guard lock(resultMu_);
    result_ = r;
    arrived_->fire();
  });
}

bool HopLoop::takeProbeResult() {
  std::optional<probeResult> r;
  {
    std::lock_guard lock(resultMu_);
    r.swap(result_);
  }
  if (!r) return false;
  // Cleared even for an outdated probe, or no later probe could start. An outdated result counts
  // neither as proof nor as failure.
  probeInFlight_ = false;
  lastProbeEnd_ = r->finishedAt;
  if (r->gen != generation_) return false;  // a probe of a step left since
  if (r->ok) {
    lastProof_ = clock_.now();
    resetSeries();
    return true;
  }
  // Plain probes: every failure counts (fast probing is never on here).
  ++probeFailures_;
  return false;
}

void HopLoop::scheduleProbe(SystemTime now, const wgcore::device::LinkState& link) {
  if (probeInFlight_) return;
  const SystemTime ref = link.LastDataSent;
  const Duration gap = params_.silence / 2;
  // With silence at 20 s, probing starts once more than 10 s pass without a handshake or an
  // answered probe. A failure leaves lastProof_ alone, so the next probe can start in the same
  // tick and two failures come back to back.
  if (isSet(ref) && now - ref < kProbeSentWithin && now - lastProof_ > gap) startProbe(now);
}

bool HopLoop::tick() {
  if (ctx_->done()) return false;
  auto state = link_.linkState();
  if (!state) return true;
  const wgcore::device::LinkState& link = *state;
  const SystemTime now = clock_.now();

  lastReceived_ = link.LastReceived;
  if (link.LastHandshake > lastProof_) {
    lastProof_ = link.LastHandshake;
    resetSeries();
  }
  const bool probeOK = takeProbeResult();

  if (verify_) {
    verify& v = *verify_;
    const std::string mode = link_.mode();
    const AddrPort ep = link_.endpoint();
    if (isSet(v.hsAt)) {
      const uint64_t rx = link_.rxBytes();
      // With rx0 at 1000 and rxMin at 100, a count of 1099 is short and 1100 is enough.
      const bool short_ = rx < v.rx0 || static_cast<int64_t>(rx - v.rx0) < params_.rxMin;
      if (v.needData && short_ && !probeOK) {
        // One probe per verification. While a probe of the previous step is still running, this
        // waits; the tick that discards its result can start the new one.
        if (!probeInFlight_ && !v.probed && canProbe_) {
          v.probed = true;
          startProbe(now);
        }
        if (now - v.hsAt >= params_.lookback) {
          log(fmt::format("link: handshake but no data on {} {}", mode, ep.port));
          return hop("no_data");
        }
        return true;
      }
      if (v.reason != "connect")
        log(fmt::format("hop: through on {} {} ({})", mode, ep.port, v.reason));
      if (hooks_.through) hooks_.through(mode, ep.port);
      verify_.reset();
      // A working step opens the whole plan again. repairsDone_ stays, so a repaired step that
      // soon fails again does not get a fresh allowance.
      stepsTried_ = 0;
      return true;
    }
    if (link.LastHandshake > v.since) {
      v.hsAt = now;
      return true;
    }
    if (now - v.since >= params_.first) return hop("no_handshake_after_hop");
    return true;
  }

  std::string reason = hopReason(now, link, params_, stepStart_);
  std::string cause;
  if (reason == "silence") {
    cause = "passive_silence";
  } else if (!reason.empty()) {
    cause = "handshake_failure";
  } else if (!seriesInterrupted_ && probeFailures_ >= kProbeFailuresForSilence) {
    reason = "silence";
    cause = "active_probe_failure";
  }
  if (!reason.empty()) {
    const AddrPort ep = link_.endpoint();
    log(fmt::format("link: {} on {} {} failure_cause={}", reason, link_.mode(), ep.port, cause));
    if (!params_.enabled) {
      if (hooks_.failover) hooks_.failover();
      return false;
    }
    return hop(reason);
  }
  scheduleProbe(now, link);
  // With silence at 30 s, a step must last more than 60 s before its repairs are forgiven.
  if (now - stepStart_ > 2 * params_.silence) repairsDone_ = 0;
  return true;
}

bool HopLoop::hop(const std::string& reason) {
  SystemTime now = clock_.now();
  const std::string mode = link_.mode();
  const AddrPort ep = link_.endpoint();
  if (hooks_.reportDiag) hooks_.reportDiag("hop_" + reason, mode, ep.addr.String());
  // From here a probe still running belongs to the step being left, and takeProbeResult() drops
  // its result.
  ++generation_;
  resetSeries();
  // Set only by the first failure of a series, so nodeDark() can ask whether anything arrived
  // since the trouble began, across repairs and hops.
  if (stepsTried_ == 0 && repairsDone_ == 0) troubleStart_ = now;

  SystemTime taken{};
  uint64_t rx0 = 0;
  // A step that failed its own verification is not repaired again. With repairs at 1, silence
  // brings one repair; if that gets no handshake, the next step follows.
  const bool repair = repairsDone_ < params_.repairs && reason != "no_handshake_after_hop" &&
                      reason != "no_data" && mode != kModeWSS;
  if (!repair) {
    repairsDone_ = 0;
    for (;;) {
      ++stepsTried_;
      // The current step counts as used: a plan of 3 allows two moves and the third call fails
      // over, and a plan of 1 fails over at once.
      if (static_cast<size_t>(stepsTried_) >= plan_.size()) {
        log("hop: no step of the node gets through");
        if (hooks_.failover) hooks_.failover();
        return false;
      }
      if (nodeDark(stepsTried_, lastReceived_, troubleStart_, backups_)) {
        log(fmt::format("hop: node silent after {} steps, backups next", stepsTried_));
        if (hooks_.failover) hooks_.failover();
        return false;
      }
      index_ = (index_ + 1) % plan_.size();
      // A WSS step needs the WSS dial hook, which this build never installs.
      if (plan_[index_].mode != kModeWSS) break;
    }
    const hopStep& next = plan_[index_];
    // Time and byte count are read before the switch, so a handshake or data arriving while hopTo
    // runs still counts for the new step.
    taken = clock_.now();
    rx0 = link_.rxBytes();
    if (!hooks_.hopTo(reason, next.mode, next.ep)) return false;
  } else {
    ++repairsDone_;
    // A cancelled context still lets the repair ask hopTo, which refuses.
    (void)sleepFor(*ctx_, params_.repairDelay);
    taken = clock_.now();
    rx0 = link_.rxBytes();
    if (!hooks_.hopTo(reason + "_repair", mode, ep)) return false;
  }

  // The step is verified from the moment it was asked for: the switch
  // sends its handshake at once, and on a near node the answer can be in
  // before hopTo has returned (logging, status).
  now = clock_.now();
  verify_ = verify{taken, {}, rx0, false, reason, needData(link_.mode())};
  stepStart_ = now;
  lastProof_ = now;
  return true;
}

// Blocks the calling task until the loop ends and its last probe has finished.
void hopLoop(const ContextPtr& ctx, HopLink& link, const HopHooks& hooks) {
  HopLoop(ctx, link, hooks).run();
}

}  // namespace pellux::core
