// Router: the split-tunnelling router between the adapter, to which the
// machine sends all its IPv4 traffic, and the WireGuard device of the
// current tunnel. It reads every packet the applications send, keeps a table
// of flows, decides per flow between the tunnel and the direct path (the
// rules), hands tunnel packets to the tunnel's ChanTUN with the tunnel's own
// address as source, and writes what comes back from the tunnel to the
// adapter with the adapter's address as destination. New rules
// (generations) and a new tunnel with another address (epochs) re-decide the
// flows; a flow whose path changes is cut so that the application notices at
// once: a TCP reset, or ICMP port unreachable for UDP.
//
// Threads: the read loop (adapter -> fromApp) and the collector, both
// started by Start; the tunnel device's receive tasks (ChanTUN::Write ->
// fromTunnel); the direct and payment paths; the engine's calls. Lock order:
// `mu_` (flow table) before the learned cache's lock; `wmu_` (adapter writes)
// and the locks of the published rules and tunnel side are leaves. Rules and
// tunnel side are immutable values, replaced as a whole.
//
// Lifetime: the owner calls Close, then closes the adapter (which ends the
// read loop), then destroys the router, which joins its threads.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "wgcore/tun/tun.h"
#include "wgcore/vodudeve/chan_tun.h"
#include "wgcore/vodudeve/flow_table.h"
#include "wgcore/vodudeve/learned.h"
#include "wgcore/vodudeve/packet.h"
#include "wgcore/vodudeve/paths.h"
#include "wgcore/vodudeve/physical.h"
#include "wgcore/vodudeve/rules.h"

namespace pellux::wgcore::vodudeve {

// The attached tunnel. Immutable once published.
struct tunnelSide {
  std::shared_ptr<ChanTUN> dev;
  uint32_t addr = 0;  // the tunnel's own address, host order
  uint64_t epoch = 0;
};

// Counters of what the router did, for tests, benchmarks and diagnostics.
struct RouterStats {
  std::atomic<uint64_t> fromApp{0};       // packets read from the adapter and handled
  std::atomic<uint64_t> unparsed{0};      // of those, dropped as not IPv4 TCP/UDP
  std::atomic<uint64_t> toTunnel{0};      // handed to a ChanTUN (queue full included)
  std::atomic<uint64_t> toDirect{0};      // injected into the direct path
  std::atomic<uint64_t> noTunnel{0};      // tunnel packets dropped without a tunnel
  std::atomic<uint64_t> fromTunnel{0};    // tunnel packets written to the adapter
  std::atomic<uint64_t> resets{0};        // TCP resets written to the adapter
  std::atomic<uint64_t> unreachables{0};  // ICMP port unreachable written
  std::atomic<uint64_t> tableFull{0};     // new flows refused for want of room
};

class Router;

// An immutable value published for readers on other threads. Loads copy the
// reference under a small lock (the router loads once per batch, not per
// packet).
template <class T>
class published {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void store(std::shared_ptr<const T> v) { exchange(std::move(v)); }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    std::swap(v, v_);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> v_;
};

struct RouterOptions {
  const Clock* clock = &realClock();
  size_t maxFlows = 131072;  // Router::kMaxFlows
  // Builds the direct path (given the router and the adapter's MTU); the
  // default answers direct flows as unreachable.
  std::function<Result<std::unique_ptr<directPath>>(Router&, int mtu)> direct;
  // Builds the payment DNS path (given the router); the default takes
  // nothing.
  std::function<std::unique_ptr<paymentPath>(Router&)> payment;
};

class Router final : public TunnelReceiver {
 public:
  // One log line, already formatted ("vodudeve: ...").
  using Logf = std::function<void(std::string_view)>;

  // Room of the flow table. A flood of new flows (a scan, a misbehaving
  // application) must not exhaust memory: beyond this many flows, idle
  // flows are collected early and, if that frees nothing, new flows are
  // refused (TCP with a reset, UDP dropped) until the collector makes room.
  // A busy desktop holds a few thousand flows; 131072 leaves room for
  // torrent-like loads at about 10 MB of table.
  static constexpr size_t kMaxFlows = 131072;
  static constexpr int64_t kUDPIdle = 120;    // seconds of silence before a UDP flow goes
  static constexpr int64_t kOtherIdle = 300;  // the same for TCP
  static constexpr int64_t kDeadRetry = 10;   // seconds a dead non-QUIC UDP flow is refused
  static constexpr Duration kCollectEvery = 30s;
  static constexpr int kHeadroom = 16;  // bytes before each packet in adapter I/O
  static constexpr size_t kReadBuffer = 65535 + kHeadroom;

  // Reads the adapter's MTU (its error is returned), publishes the empty
  // rule set (everything to the tunnel) and builds the direct path. `sys`
  // and `phys` (may be null) must outlive the router.
  static Result<std::unique_ptr<Router>> New(tun::Device& sys, uint32_t sysAddr, Physical* phys,
                                             Logf logf, RouterOptions opts = {});
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Starts the read loop and the collector (once).
  void Start();
  // Ends the collector, the direct and payment paths and the tunnel's
  // access to the router; the read loop ends when the owner closes the
  // adapter. Idempotent.
  void Close();
  // Raised when the read loop has ended.
  const Signal& done() const { return done_; }

  // Installs rules compiled from `cfg` under the next generation; flows
  // whose decision changes are cut (direct ones at once, the others at their
  // next packet).
  void SetConfig(const Config& cfg);
  // Attaches a tunnel's ChanTUN with the tunnel's own address (host order),
  // or detaches with null. A tunnel with another address than the current
  // one, or attached after none, starts a new epoch: tunnel flows are cut at
  // their next packet. A replaced ChanTUN no longer reaches the router when
  // this returns.
  void SetTunnel(std::shared_ptr<ChanTUN> dev, uint32_t addr);

  std::vector<LearnedRecord> Learned() const { return learn_.snapshot(); }
  void LoadLearned(const std::vector<LearnedRecord>& records) { learn_.load(records); }
  // (tunnel flows, other flows).
  std::pair<size_t, size_t> Flows() const;
  const RouterStats& stats() const { return stats_; }
  Physical* phys() const { return phys_; }
  const ContextPtr& ctx() const { return ctx_; }

  // Used by the direct path, DNS learning and payment handling.
  void registerAbort(const flowKey& key, Abort abort);
  void forget(const flowKey& key);
  // Writes one packet to the adapter (copied; errors are ignored).
  void writeSys(ByteView packet);
  // Writes packets to the adapter in one call, so that the adapter may join
  // consecutive segments of a flow. Each buffer holds kHeadroom bytes the
  // adapter may use, then the packet. Errors are ignored.
  void writeSys(std::span<const std::span<uint8_t>> packets);
  void learnDNS(ByteView message);
  void routeFromApp(pkt& p);
  // One packet from the applications, as the read loop hands it over.
  void fromApp(std::span<uint8_t> packet);

  // TunnelReceiver.
  void fromTunnel(const ChanTUN* dev, std::span<const std::span<uint8_t>> bufs,
                  int offset) override;

  // One collector pass now (the collector runs it every 30 s).
  void collect();

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (logf_) logf_(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  Router(tun::Device& sys, uint32_t sysAddr, Physical* phys, Logf logf, RouterOptions opts);
  void readSys();
  void gc();
  // Packets for the tunnel that the read loop queues together at the end of
  // a batch; they point into its read buffers.
  using tunnelBatch = std::vector<std::span<const uint8_t>>;
  // With `batch`, a packet for the tunnel is added to it instead of queued
  // at once. `lock` (on mu_) may come in held or not; a packet that needs
  // nothing beyond the table and the batch leaves it held for the next one,
  // any other releases it before its slower work (answers, the direct and
  // payment paths, the server-name check).
  void fromApp(std::span<uint8_t> packet, bool sumsComputed, const rules& R, const tunnelSide* T,
               tunnelBatch* batch, std::unique_lock<std::mutex>& lock);
  void routeFromApp(pkt& p, const rules& R, const tunnelSide* T, tunnelBatch* batch,
                    std::unique_lock<std::mutex>& lock);
  // Cuts a TCP flow: its abort, else a reset to the application.
  void reset(const pkt& p, Abort* abort);
  void writeICMP(const pkt& p);
  void collectLocked(int64_t now);
  // Room for one more flow (mu_ held): early collection, then refusal.
  bool roomLocked(int64_t now);

  tun::Device& sys_;
  const uint32_t sysAddr_;
  Physical* const phys_;  // not owned; may be null
  Logf logf_;
  const Clock& clock_;
  const size_t maxFlows_;

  published<rules> rules_;
  std::atomic<uint64_t> gen_{0};
  learned learn_;

  mutable std::mutex mu_;
  flowTable flows_;
  int64_t earlyCollectAt_ = 0;  // Unix seconds of the last collection for room
  int64_t fullLoggedAt_ = 0;    // Unix seconds of the last "table full" line

  published<tunnelSide> tunnel_;
  std::atomic<const ChanTUN*> currentDev_{nullptr};  // tunnel_'s device, compared only
  uint64_t epoch_ = 0;                               // under setMu_
  std::mutex setMu_;                                 // serialises SetConfig and SetTunnel

  std::unique_ptr<directPath> direct_;
  std::unique_ptr<paymentPath> payment_;

  std::mutex wmu_;
  std::unique_ptr<uint8_t[]> wbuf_;  // writeSys' buffer, under wmu_

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<int> inBatch_{0};  // the read loop is handling a batch
  Signal done_;
  TaskGroup tasks_;
  std::once_flag started_, closed_;
  RouterStats stats_;
};

}  // namespace pellux::wgcore::vodudeve
