/*
 * Checks the decisions behind hopping between connection steps: which parameters a node's profile
 * gives, which steps are tried in what order, when a link must be left, and when a node counts as
 * dark. Most tests are tables run through one function. Times are passed in as values, so nothing
 * waits on a real clock.
 */
#include "core/hop/plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "wgcore/obfs/profile.h"

namespace pellux::core {
namespace {

namespace obfs = wgcore::obfs;
using wgcore::conn::AddrPort;
using wgcore::device::LinkState;

// Starts from the built-in profile so that whatever the edit leaves alone keeps its built-in
// value. The edit runs last: assigning j["hop"] replaces that whole object, while assigning
// j["hop"]["hop_enabled"] changes one key.
Json overrideProfile(const std::function<void(Json&)>& edit) {
  Json j = Json::parse(obfs::toJson(obfs::Builtin()).dump());
  j["obfs_profile_version"] = 1;
  edit(j);
  return j;
}

nodeConfig node(const std::vector<std::string>& hopPool, bool reality) {
  nodeConfig c;
  c.Endpoint = "203.0.113.1:443";
  c.Obfs = Json{{"key", base64Encode(Bytes(32, 1))}};
  c.HopPool = hopPool;
  // The TCP port 8443 differs from the endpoint's 443 on purpose, so a plan that took the wrong
  // one for the REALITY step would show it.
  if (reality) c.TCPReality = tcpRealityConfig{"pub", "sid", "example.com", 8443};
  return c;
}

// "mode@port" for each step, all on 203.0.113.1 unless the address differs.
std::vector<std::string> names(const std::vector<hopStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    std::string addr = s.ep.addr.String() == "203.0.113.1" ? "" : s.ep.addr.String();
    out.push_back(s.mode + "@" + addr + std::to_string(s.ep.port));
  }
  return out;
}

TEST(HopParams, BuiltInAndOverride) {
  hopParams want;
  want.enabled = true;
  want.first = 3s;
  want.silence = 15s;
  want.failThreshold = 2;
  want.onNoHandshake = true;
  want.stale = 180s;
  want.probeTimeout = 3s;
  want.poll = 500ms;
  want.lookback = 10s;
  want.requireRx = {0, 1};
  want.rxMin = 400;
  want.repairs = 2;
  want.repairDelay = 500ms;
  EXPECT_EQ(hopParamsOf(node({}, false)), want);

  nodeConfig cfg = node({}, false);
  cfg.ObfsProfile = overrideProfile([](Json& j) {
    // Each value here and under "health" differs from the built-in one checked above, so a field
    // that ignored the override would fail. Milliseconds become durations: 6000 gives 6 s.
    j["hop"] = {{"hop_enabled", false},           {"hop_first_handshake_ms", 1500},
                {"hop_silence_timeout_ms", 6000}, {"hop_fail_threshold", 4},
                {"hop_on_nohandshake", false},    {"hop_probe_timeout_ms", 2000}};
    j["health"] = {{"poll_interval_ms", 250},     {"handshake_lookback_ms", 4000},
                   {"handshake_stale_ms", 90000}, {"require_rx_modes", {3}},
                   {"rx_min_bytes", 100},         {"repair_attempts", 1},
                   {"repair_delay_ms", 750}};
  });
  hopParams p = hopParamsOf(cfg);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.first, 1500ms);
  EXPECT_EQ(p.silence, 6s);
  EXPECT_EQ(p.failThreshold, 4u);
  EXPECT_FALSE(p.onNoHandshake);
  EXPECT_EQ(p.stale, 90s);
  EXPECT_EQ(p.probeTimeout, 2s);
  EXPECT_EQ(p.poll, 250ms);
  EXPECT_EQ(p.lookback, 4s);
  EXPECT_EQ(p.requireRx, std::vector<int>{3});
  EXPECT_EQ(p.rxMin, 100);
  EXPECT_EQ(p.repairs, 1);
  EXPECT_EQ(p.repairDelay, 750ms);
}

TEST(HopSteps, Plans) {
  const Json noHop = overrideProfile([](Json& j) { j["hop"]["hop_enabled"] = false; });
  struct Case {
    const char* name;
    nodeConfig cfg;
    std::string mode;
    uint16_t port;
    std::vector<std::string> want;
  };
  nodeConfig bad = node({"203.0.113.1:8443"}, true);
  // Without a port the endpoint does not parse, and the plan is empty even though the pool entry
  // and REALITY are both usable.
  bad.Endpoint = "203.0.113.1";
  nodeConfig disabled = node({"203.0.113.1:8443"}, true);
  disabled.ObfsProfile = noHop;
  // All modes are tried on one port before the next port, and REALITY comes once, at the end.
  const std::vector<std::string> full = {"quic_main@443",  "quic_v2@443",  "stun@443",
                                         "quic_main@8443", "quic_v2@8443", "stun@8443",
                                         "reality_tcp@443"};
  // Port 0 matches any port. The preferred step moves to the front and the others keep their
  // order. With quic_main and port 0 the plan already starts with a match, quic_main@443, so the
  // later quic_main@8443 is moved ahead of it; naming port 443 leaves the plan as it is. An
  // unknown mode also changes nothing.
  const std::vector<Case> cases = {
      {"unparsable endpoint: no plan", bad, "", 0, {}},
      {"endpoint-major, REALITY last", node({"203.0.113.1:8443"}, true), "", 0, full},
      {"hopping off: primary only",
       disabled,
       "",
       0,
       {"quic_main@443", "quic_v2@443", "stun@443", "reality_tcp@443"}},
      {"other addresses, junk and repeats skipped",
       node(
           {"198.51.100.7:8443", "junk", "203.0.113.1:443", "203.0.113.1:8443", "203.0.113.1:8443"},
           false),
       "",
       0,
       {"quic_main@443", "quic_v2@443", "stun@443", "quic_main@8443", "quic_v2@8443", "stun@8443"}},
      {"preferred quic_v2, any port",
       node({"203.0.113.1:8443"}, true),
       "quic_v2",
       0,
       {"quic_v2@443", "quic_main@443", "stun@443", "quic_main@8443", "quic_v2@8443", "stun@8443",
        "reality_tcp@443"}},
      {"preferred quic_main, any port: the later match moves ahead",
       node({"203.0.113.1:8443"}, true),
       "quic_main",
       0,
       {"quic_main@8443", "quic_main@443", "quic_v2@443", "stun@443", "quic_v2@8443", "stun@8443",
        "reality_tcp@443"}},
      {"preferred quic_main on the first port: stays", node({"203.0.113.1:8443"}, true),
       "quic_main", 443, full},
      {"preferred stun on the second port",
       node({"203.0.113.1:8443"}, true),
       "stun",
       8443,
       {"stun@8443", "quic_main@443", "quic_v2@443", "stun@443", "quic_main@8443", "quic_v2@8443",
        "reality_tcp@443"}},
      {"preferred REALITY",
       node({"203.0.113.1:8443"}, true),
       "reality_tcp",
       443,
       {"reality_tcp@443", "quic_main@443", "quic_v2@443", "stun@443", "quic_main@8443",
        "quic_v2@8443", "stun@8443"}},
      {"preferred step not in the plan", node({"203.0.113.1:8443"}, true), "legacy", 0, full},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(hopSteps(c.cfg, c.mode, c.port)), c.want) << c.name;
  }
  // The REALITY step carries the WireGuard port, not the TCP port.
  auto steps = hopSteps(node({}, true), "", 0);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().ep, *AddrPort::Parse("203.0.113.1:443"));
  // IPv6 endpoints.
  nodeConfig v6 = node({"[2001:db8::1]:8443"}, false);
  v6.Endpoint = "[2001:db8::1]:443";
  // Two endpoints with three modes each give six steps, so the bracketed pool address was parsed
  // and recognised as the node's own.
  EXPECT_EQ(names(hopSteps(v6, "", 0)).size(), 6u);
  EXPECT_TRUE(endpoints(node({}, false)).size() == 1);
}

TEST(ConnectionSteps, WSSStepOnlyWithDialerEndpointAndPlan) {
  nodeConfig cfg = node({}, false);
  cfg.WSSEndpoint = "wss.example:443";
  EXPECT_EQ(connectionSteps("", 0, true, cfg).size(), 3u);  // no dialer on this platform
  EXPECT_EQ(connectionSteps("", 0, false, cfg, true).size(), 3u);
  // Both flags and a WSSEndpoint are needed for the fourth step; the calls around this one drop
  // one condition at a time and get the three plain steps.
  auto steps = connectionSteps("stun", 0, true, cfg, true);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps.back(), (hopStep{"wss", steps.front().ep}));
  cfg.WSSEndpoint.clear();
  EXPECT_EQ(connectionSteps("", 0, true, cfg, true).size(), 3u);
  cfg.WSSEndpoint = "wss.example:443";
  cfg.Endpoint = "bad";
  // The WSS step is added only to an existing plan: with an unparsable endpoint there are no steps
  // at all, even though its other conditions hold.
  EXPECT_TRUE(connectionSteps("", 0, true, cfg, true).empty());
}

TEST(HopReason, FirstMatchWins) {
  // Far from the clock's zero, so that an empty {} time, meaning "never", cannot be mistaken for
  // at(0s).
  const SystemTime t0 = SystemTime{} + std::chrono::hours(24 * 365 * 50);
  hopParams p = hopParamsOf(node({}, false));  // threshold 2, silence 15 s, stale 180 s
  auto at = [&](Duration d) { return t0 + std::chrono::duration_cast<SystemTime::duration>(d); };
  struct Case {
    const char* name;
    LinkState link;
    Duration now;        // after t0
    Duration stepStart;  // after t0
    bool onNoHandshake;
    std::string want;
  };
  // Link fields are last handshake, last receive, last data sent and pending attempts. In the
  // silence case, at 17 s the receive (1 s) and the send (2 s) are both at least 15 s old. A step
  // begun at 5 s has run only 12 s, so it is spared. A handshake 200 s old exceeds the 180 s
  // limit, but counts only with an attempt pending and the check on. A link that never had a
  // handshake is not stale.
  const std::vector<Case> cases = {
      {"attempts at the threshold", {at(0s), at(0s), {}, 2}, 1s, 0s, true, "handshake_failed"},
      {"one attempt", {at(0s), at(0s), {}, 1}, 1s, 0s, true, ""},
      {"sent after the last receive, silent too long",
       {at(0s), at(1s), at(2s), 0},
       17s,
       0s,
       true,
       "silence"},
      {"silent, but the step is young", {at(0s), at(1s), at(2s), 0}, 17s, 5s, true, ""},
      {"data received after the last send", {at(0s), at(3s), at(2s), 0}, 100s, 0s, true, ""},
      {"never sent data", {at(0s), at(1s), {}, 0}, 100s, 0s, true, ""},
      {"stale handshake with an attempt pending",
       {at(0s), at(200s), {}, 1},
       200s,
       0s,
       true,
       "stale_handshake"},
      {"stale handshake, no attempt pending", {at(0s), at(200s), {}, 0}, 200s, 0s, true, ""},
      {"stale handshake, check switched off", {at(0s), at(200s), {}, 1}, 200s, 0s, false, ""},
      {"never a handshake", {{}, {}, {}, 1}, 500s, 0s, true, ""},
  };
  for (const auto& c : cases) {
    // p is shared by all cases, so the flag must be set again for each one.
    p.onNoHandshake = c.onNoHandshake;
    EXPECT_EQ(hopReason(at(c.now), c.link, p, at(c.stepStart)), c.want) << c.name;
  }
}

TEST(NodeDark, NeedsBackupsTwoStepsAndSilenceSinceTheTroubleBegan) {
  const SystemTime trouble = SystemTime{} + 1000s;
  struct Case {
    int steps;
    SystemTime lastReceived;
    SystemTime troubleStart;
    size_t backups;
    bool want;
  };
  // The first three rows are dark: at least two steps tried, a backup at hand, and nothing
  // received after the trouble began. A receive at the very moment of trouble still counts as
  // silence, while one a second later does not. Each later row breaks one condition, the last by
  // leaving the start of the trouble unset.
  const std::vector<Case> cases = {
      {2, trouble - 1s, trouble, 1, true},
      {2, trouble, trouble, 1, true},
      {5, {}, trouble, 3, true},
      {2, trouble + 1s, trouble, 1, false},
      {1, trouble - 1s, trouble, 1, false},
      {2, trouble - 1s, trouble, 0, false},
      {2, trouble - 1s, SystemTime{}, 1, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(nodeDark(c.steps, c.lastReceived, c.troubleStart, c.backups), c.want) << "case " << i;
  }
}

}  // namespace
}  // namespace pellux::core
