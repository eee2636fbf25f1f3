// The hop loop driven tick by tick on a hand-moved clock against a link
// whose timers the test sets: repairs, moves to the next step, verification
// of a fresh step, probes and the hand-over to backups.
#include "core/hop/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "wgcore/obfs/profile.h"

namespace pellux::core {
namespace {

namespace obfs = wgcore::obfs;
using wgcore::conn::AddrPort;

class ManualClock final : public Clock {
 public:
  SystemTime now() const override { return t_; }
  SteadyTime steadyNow() const override { return SteadyTime{} + (t_ - SystemTime{}); }
  void advance(Duration d) { t_ += std::chrono::duration_cast<SystemTime::duration>(d); }

 private:
  SystemTime t_ = SystemTime{} + std::chrono::hours(24 * 365 * 50);
};

// A node on 203.0.113.1:443 with one hop-pool port (444) and the built-in
// profile: quic_main, quic_v2, stun on 443, then the same on 444.
nodeConfig node(bool dns, size_t backups = 0, bool hopEnabled = true) {
  nodeConfig c;
  c.Endpoint = "203.0.113.1:443";
  c.Obfs = Json{{"key", base64Encode(Bytes(32, 1))}};
  c.HopPool = {"203.0.113.1:444"};
  if (dns) c.DNS = {"10.99.0.1"};
  for (size_t i = 0; i < backups; ++i) c.Backups.emplace_back();
  if (!hopEnabled) {
    Json j = Json::parse(obfs::toJson(obfs::Builtin()).dump());
    j["obfs_profile_version"] = 1;
    j["hop"]["hop_enabled"] = false;
    c.ObfsProfile = j;
  }
  return c;
}

// A link whose node answers as the test says: `receiving` makes data arrive
// every tick, `sending` makes the device send every tick, and
// `handshakeOnSwitch` lets a handshake complete right after every switch.
class FakeLink final : public HopLink {
 public:
  FakeLink(ManualClock& clock, nodeConfig cfg, std::string mode, uint16_t port)
      : clock_(clock), cfg_(std::move(cfg)), mode_(std::move(mode)) {
    ep_ = *AddrPort::Parse("203.0.113.1:" + std::to_string(port));
    state.LastHandshake = clock_.now();
  }
  std::optional<wgcore::device::LinkState> linkState() override { return state; }
  uint64_t rxBytes() const override { return rx; }
  std::string mode() const override { return mode_; }
  AddrPort endpoint() const override { return ep_; }
  const nodeConfig& config() const override { return cfg_; }
  Result<void> switchTo(std::string_view mode, const AddrPort& ep) override {
    mode_ = mode;
    ep_ = ep;
    if (handshakeOnSwitch) state.LastHandshake = clock_.now() + 1ms;
    return {};
  }
  // What the node and the device did during one tick.
  void step() {
    if (receiving) {
      state.LastReceived = clock_.now();
      rx += 1000;
    }
    if (sending) state.LastDataSent = clock_.now();
  }

  wgcore::device::LinkState state;
  uint64_t rx = 0;
  bool receiving = false, sending = false, handshakeOnSwitch = false;

 private:
  ManualClock& clock_;
  nodeConfig cfg_;
  std::string mode_;
  AddrPort ep_;
};

class HopLoopTest : public ::testing::Test {
 protected:
  void start(nodeConfig cfg, std::string firstMode = "quic_main", uint16_t firstPort = 443) {
    loop.reset();
    link = std::make_unique<FakeLink>(clock, std::move(cfg), std::move(firstMode), firstPort);
    HopHooks h;
    h.hopTo = [this](std::string_view reason, std::string_view mode, const AddrPort& ep) {
      hops.push_back(std::string(reason) + " " + std::string(mode) + " " + std::to_string(ep.port));
      if (!allowHop) return false;
      (void)link->switchTo(mode, ep);
      clock.advance(switchTakes);  // logging and status after the switch
      return true;
    };
    h.failover = [this] { ++failovers; };
    h.reportDiag = [this](std::string_view verdict, std::string_view, std::string_view) {
      verdicts.emplace_back(verdict);
    };
    h.through = [this](std::string_view mode, uint16_t port) {
      throughs.push_back(std::string(mode) + " " + std::to_string(port));
    };
    h.probe = [this](const Context&, Duration) {
      ++probes;
      std::atomic<bool>* gate = blockProbes.load();
      while (gate != nullptr && !gate->load()) std::this_thread::sleep_for(1ms);
      return probeAnswers.load();
    };
    h.log = [this](std::string line) { logs.push_back(std::move(line)); };
    loop = std::make_unique<HopLoop>(ctx, *link, h, clock);
  }

  // Ticks every 0.5 s for up to `limit` or until `until` holds; returns
  // whether the loop still runs. Probe results land before the next tick.
  bool run(
      Duration limit, const std::function<bool()>& until = [] { return false; }) {
    for (Duration t{}; t < limit && !until(); t += 500ms) {
      clock.advance(500ms);
      link->step();
      if (!loop->tick()) return false;
      loop->settleProbe();
    }
    return true;
  }

  bool logged(const std::string& line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  ManualClock clock;
  ContextPtr ctx = Context::background();
  std::unique_ptr<FakeLink> link;
  std::unique_ptr<HopLoop> loop;
  std::vector<std::string> hops, verdicts, throughs, logs;
  std::atomic<bool> probeAnswers{false};
  std::atomic<int> probes{0};
  std::atomic<std::atomic<bool>*> blockProbes{nullptr};  // set: probes wait for it
  int failovers = 0;
  bool allowHop = true;
  Duration switchTakes{};
};

TEST_F(HopLoopTest, PlanStartsAtTheTunnelsStep) {
  start(node(true), "stun", 444);
  ASSERT_EQ(loop->plan().size(), 6u);
  EXPECT_EQ(loop->plan()[loop->currentIndex()].mode, "stun");
  EXPECT_EQ(loop->plan()[loop->currentIndex()].ep.port, 444);
  EXPECT_TRUE(loop->verifying());
}

TEST_F(HopLoopTest, ConnectStepPassesOnDataOrOnAnsweredProbe) {
  // Real data: through at once, stored, without a probe or a "through" line.
  start(node(true));
  link->receiving = true;
  EXPECT_TRUE(run(500ms));
  EXPECT_FALSE(loop->verifying());
  EXPECT_EQ(throughs, std::vector<std::string>{"quic_main 443"});
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(logs.empty());

  // No data, but the node's DNS answers through the tunnel.
  throughs.clear();
  probeAnswers = true;
  start(node(true));
  EXPECT_TRUE(run(1500ms, [&] { return !loop->verifying(); }));
  EXPECT_EQ(throughs, std::vector<std::string>{"quic_main 443"});
  EXPECT_EQ(probes, 1);
}

TEST_F(HopLoopTest, HandshakeWithoutDataLeavesTheStepAfterLookbackWithoutRepair) {
  start(node(true));
  EXPECT_TRUE(run(9500ms));
  EXPECT_TRUE(hops.empty());
  EXPECT_TRUE(run(1s, [&] { return !hops.empty(); }));
  EXPECT_EQ(hops, std::vector<std::string>{"no_data quic_v2 443"});
  EXPECT_TRUE(logged("link: handshake but no data on quic_main 443"));
  EXPECT_EQ(verdicts, std::vector<std::string>{"hop_no_data"});
  EXPECT_EQ(probes, 1);  // one probe per step under verification
  EXPECT_TRUE(throughs.empty());
}

TEST_F(HopLoopTest, NodeWithoutDnsNeverProbesAndPassesOnlyOnData) {
  start(node(false));
  link->sending = true;
  EXPECT_TRUE(run(11s, [&] { return !hops.empty(); }));
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(hops, std::vector<std::string>{"no_data quic_v2 443"});
}

TEST_F(HopLoopTest, AProbeOfAStepLeftSinceIsIgnoredAndHoldsBackTheNextOne) {
  std::atomic<bool> release{false};
  start(node(true));
  link->handshakeOnSwitch = true;
  // The probe of the connect step answers only when the test lets it,
  // after the loop has moved on.
  auto tickOnce = [&] {
    clock.advance(500ms);
    link->step();
    return loop->tick();
  };
  probeAnswers = true;
  blockProbes = &release;
  ASSERT_TRUE(tickOnce());  // handshake seen: the probe starts and hangs
  for (int i = 0; i < 2000 && probes == 0; ++i) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 20 && hops.empty(); ++i) ASSERT_TRUE(tickOnce());
  ASSERT_EQ(hops, std::vector<std::string>{"no_data quic_v2 443"});
  ASSERT_TRUE(tickOnce());  // the new step's handshake
  ASSERT_TRUE(tickOnce());
  std::this_thread::sleep_for(20ms);  // time for a second probe task, were one started
  EXPECT_EQ(probes, 1) << "no second probe while the first is out";
  release = true;
  loop->settleProbe();
  // The stale success is ignored; the new step's own probe starts.
  ASSERT_TRUE(tickOnce());
  EXPECT_TRUE(loop->verifying());
  EXPECT_TRUE(throughs.empty());
  loop->settleProbe();
  ASSERT_TRUE(tickOnce());
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(throughs, std::vector<std::string>{"quic_v2 443"});
}

TEST_F(HopLoopTest, SilentLinkIsRepairedTwiceThenTheNextStepIsTaken) {
  // stun needs no data: a repair that handshakes gets through at once. The
  // tunnel's own step leads the plan, so quic_main on 443 comes next.
  start(node(false), "stun", 443);
  link->receiving = true;
  link->handshakeOnSwitch = true;
  ASSERT_TRUE(run(1s));
  link->receiving = false;
  link->sending = true;
  EXPECT_TRUE(run(14500ms));
  EXPECT_TRUE(hops.empty()) << "silence is 15 s";
  EXPECT_TRUE(run(60s, [&] { return hops.size() == 3; }));
  EXPECT_EQ(hops, (std::vector<std::string>{"silence_repair stun 443", "silence_repair stun 443",
                                            "silence quic_main 443"}));
  EXPECT_TRUE(logged("link: silence on stun 443 failure_cause=passive_silence"));
  EXPECT_EQ(verdicts, (std::vector<std::string>{"hop_silence", "hop_silence", "hop_silence"}));
  EXPECT_EQ(loop->repairsDone(), 0);
}

// A near node answers the switch's handshake before hopTo has returned: the
// handshake still counts for the new step.
TEST_F(HopLoopTest, AHandshakeDuringTheSwitchCountsForTheNewStep) {
  start(node(false), "stun", 443);
  link->receiving = true;
  link->handshakeOnSwitch = true;
  switchTakes = 50ms;
  ASSERT_TRUE(run(1s));
  link->receiving = false;
  link->sending = true;
  EXPECT_TRUE(run(20s, [&] { return !hops.empty() && !loop->verifying(); }));
  EXPECT_EQ(hops, std::vector<std::string>{"silence_repair stun 443"});
  EXPECT_EQ(throughs, (std::vector<std::string>{"stun 443", "stun 443"}));
}

TEST_F(HopLoopTest, TwoFailedProbesMakeAHealthyLookingLinkSilent) {
  start(node(true));
  link->receiving = true;
  ASSERT_TRUE(run(500ms));
  link->receiving = false;
  link->sending = true;
  EXPECT_TRUE(run(14s, [&] { return !hops.empty(); }));
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(hops, std::vector<std::string>{"silence_repair quic_main 443"});
  EXPECT_TRUE(logged("link: silence on quic_main 443 failure_cause=active_probe_failure"));
}

TEST_F(HopLoopTest, AnAnsweredProbeKeepsASendOnlyLinkUp) {
  start(node(true));
  link->receiving = true;
  ASSERT_TRUE(run(500ms));
  link->receiving = false;
  link->sending = true;
  probeAnswers = true;
  EXPECT_TRUE(run(14s));
  EXPECT_GE(probes, 1);
  EXPECT_TRUE(hops.empty());
}

TEST_F(HopLoopTest, StepsWithoutHandshakeWalkThePlanThenFailover) {
  struct Case {
    size_t backups;
    size_t hopsBefore;
    std::string line;
  };
  for (const Case& c : {Case{0, 5, "hop: no step of the node gets through"},
                        Case{1, 1, "hop: node silent after 2 steps, backups next"}}) {
    SCOPED_TRACE(c.backups);
    hops.clear();
    logs.clear();
    failovers = 0;
    start(node(false, c.backups), "stun", 443);
    link->receiving = true;
    ASSERT_TRUE(run(1s));
    link->receiving = false;
    link->sending = true;
    // Repairs never handshake: each is followed by a move to the next step.
    EXPECT_FALSE(run(120s));
    EXPECT_EQ(failovers, 1);
    EXPECT_TRUE(logged(c.line));
    size_t moves = 0;
    for (const auto& h : hops) moves += h.rfind("no_handshake_after_hop ", 0) == 0;
    EXPECT_EQ(moves, c.hopsBefore);
    EXPECT_EQ(hops.front(), "silence_repair stun 443");
  }
}

TEST_F(HopLoopTest, DisabledHoppingHandsOverAtTheFirstFailure) {
  start(node(false, 0, /*hopEnabled=*/false), "stun", 443);
  EXPECT_EQ(loop->plan().size(), 1u);
  link->receiving = true;
  ASSERT_TRUE(run(1s));
  link->receiving = false;
  link->state.HandshakeAttempts = 2;
  EXPECT_FALSE(run(1s));
  EXPECT_EQ(failovers, 1);
  EXPECT_TRUE(hops.empty());
  EXPECT_TRUE(logged("link: handshake_failed on stun 443 failure_cause=handshake_failure"));
}

TEST_F(HopLoopTest, ARefusedHopEndsTheLoop) {
  start(node(false), "stun", 443);
  link->receiving = true;
  ASSERT_TRUE(run(1s));
  allowHop = false;
  link->state.HandshakeAttempts = 2;
  EXPECT_FALSE(run(1s));
  EXPECT_EQ(hops, std::vector<std::string>{"handshake_failed_repair stun 443"});
  EXPECT_EQ(failovers, 0);
}

TEST_F(HopLoopTest, ACancelledContextEndsTheLoop) {
  auto [c, cancel] = Context::withCancel(Context::background());
  ctx = c;
  start(node(true));
  cancel();
  EXPECT_FALSE(loop->tick());
  loop->run();  // returns at once
}

}  // namespace
}  // namespace pellux::core
