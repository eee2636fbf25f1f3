// The hop loop: supervision of one live tunnel. On a short tick it reads the
// device's link state and decides whether the current step of the hop plan
// still carries traffic; when it does not, it repairs the step (same mode and
// endpoint: a new local port and a new masking session), moves on to the next
// step, or hands the node over to its backups. A freshly taken step is under
// verification until it shows a handshake and, for the data-requiring modes,
// real data or an answered DNS probe through the tunnel.
//
// The loop owns its probe tasks; everything that touches the engine (moving
// the tunnel, failover, reports, status) goes through HopHooks, so that a
// hop never races a disconnect or a server change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "core/brain/node_config.h"
#include "core/hop/plan.h"
#include "wgcore/conn/addr.h"
#include "wgcore/device/packet_wrapper.h"

namespace pellux::core {

// What the hop loop reads and changes of the tunnel it supervises.
class HopLink {
 public:
  virtual ~HopLink() = default;
  // The peer's link timers; none without a peer.
  virtual std::optional<wgcore::device::LinkState> linkState() = 0;
  // Bytes received from the node since the tunnel started.
  virtual uint64_t rxBytes() const = 0;
  virtual std::string mode() const = 0;
  virtual wgcore::conn::AddrPort endpoint() const = 0;
  virtual const nodeConfig& config() const = 0;
  // Moves the tunnel to step (mode, ep): a new masking session and local
  // port, then a handshake at once. Called under the engine's operation lock.
  virtual Result<void> switchTo(std::string_view mode, const wgcore::conn::AddrPort& ep) = 0;
};

// The engine's side of the loop. Every member is set by the engine.
struct HopHooks {
  // Moves the tunnel to (mode, ep) under the engine's operation lock, only
  // while the loop's context is live and the tunnel is still the engine's
  // current one; logs the hop and shows it in the status. False: the loop
  // ends (refused, or the switch failed and recovery took over).
  std::function<bool(std::string_view reason, std::string_view mode,
                     const wgcore::conn::AddrPort& ep)>
      hopTo;
  // Starts the engine's failover to the node's backups on a task of its own.
  std::function<void()> failover;
  // Reports to the backend on a task of its own: verdict, mode, node address.
  std::function<void(std::string_view verdict, std::string_view mode, std::string_view node)>
      reportDiag;
  // A step got through: stores its mode and port for the next bring-up and
  // shows the mode in the status.
  std::function<void(std::string_view mode, uint16_t port)> through;
  // Asks the node's DNS servers, through the tunnel, to resolve a name
  // within `timeout`; true when one answered.
  std::function<bool(const Context& ctx, Duration timeout)> probe;
  std::function<void(std::string line)> log;
};

// The one probe result a probe task hands to the loop.
struct probeResult {
  uint64_t gen = 0;  // probe generation when the probe started
  bool ok = false;
  bool fast = false;
  bool timedOut = false;
  SystemTime startedAt{};
  SystemTime finishedAt{};
};

class HopLoop {
 public:
  // `ctx` is the tunnel's supervision context; `link` outlives the loop.
  HopLoop(ContextPtr ctx, HopLink& link, HopHooks hooks, const Clock& clock = realClock());
  // Waits for a probe still running.
  ~HopLoop();
  HopLoop(const HopLoop&) = delete;
  HopLoop& operator=(const HopLoop&) = delete;

  // Ticks every `poll` until the context ends or the loop hands over; a
  // probe result ticks at once, and after a hop the ticks count from it, so
  // that the new step's timers are read when they run out, not up to a
  // poll later.
  void run();
  // One tick at the clock's now; false when the loop ends.
  bool tick();
  // Waits until the probe task under way, if any, has delivered its result.
  void settleProbe();

  // Read-outs of the loop's position.
  size_t currentIndex() const { return index_; }
  const std::vector<hopStep>& plan() const { return plan_; }
  bool verifying() const { return verify_.has_value(); }
  int repairsDone() const { return repairsDone_; }
  int stepsTried() const { return stepsTried_; }

 private:
  struct verify {
    SystemTime since{};
    SystemTime hsAt{};  // zero until a handshake after `since`
    uint64_t rx0 = 0;
    bool probed = false;
    std::string reason;
    bool needData = false;
  };

  bool needData(std::string_view mode) const;
  void log(std::string line) const;
  // Probes (plain only: fast probing needs a WSS step in the plan).
  void startProbe(SystemTime now);
  // True for a successful probe of the current generation.
  bool takeProbeResult();
  void scheduleProbe(SystemTime now, const wgcore::device::LinkState& link);
  void resetSeries();
  // The hop decision; false when the loop ends.
  bool hop(const std::string& reason);

  ContextPtr ctx_;
  HopLink& link_;  // not owned
  HopHooks hooks_;
  const Clock& clock_;

  hopParams params_;
  std::vector<hopStep> plan_;
  size_t index_ = 0;
  bool canProbe_ = false;
  size_t backups_ = 0;
  SystemTime stepStart_{};
  int stepsTried_ = 0;
  int repairsDone_ = 0;
  SystemTime troubleStart_{};
  SystemTime lastReceived_{};
  std::optional<verify> verify_;
  SystemTime lastProof_{};
  int probeFailures_ = 0;
  bool seriesInterrupted_ = false;
  bool probeInFlight_ = false;
  uint64_t generation_ = 0;

  // The one-slot queue between the probe task and the loop; `arrived_`
  // wakes run() for a tick as soon as a result is in.
  std::mutex resultMu_;
  std::optional<probeResult> result_;
  SignalPtr arrived_ = std::make_shared<Signal>();
  SystemTime lastProbeEnd_{};
  TaskGroup probes_;
};

// The loop of `link` on `ctx` with the engine's `hooks`.
void hopLoop(const ContextPtr& ctx, HopLink& link, const HopHooks& hooks);

}  // namespace pellux::core
