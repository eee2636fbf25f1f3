// The router's decisions and flows, between an in-memory adapter and
// ChanTUNs, with a hand-moved clock. Packets go in through the adapter and
// are read by the router's own read loop.
#include "wgcore/vodudeve/router.h"

#include <gtest/gtest.h>

#include <thread>

#include "packets.h"
#include "support/testing.h"
#include "wg_testing.h"
#include "wgcore/tun/memory_tun.h"

namespace pellux::wgcore::vodudeve {
namespace {

using testing::addr;
using testing::be16;
using testing::be32;
using testing::buildPacket;
using testing::checksumsValid;
using testing::PacketSpec;
using wgcore::testing::ManualClock;
using std::chrono_literals::operator""ms;

const uint32_t kSys = addr("172.22.71.1");
const uint32_t kTunA = addr("10.8.0.2");
const uint32_t kTunB = addr("10.8.0.77");

// A direct path that records what it is given and registers an abort for
// each new TCP flow, like a stack that terminates connections.
struct RecordingDirect : directPath {
  struct Shared {
    std::mutex mu;
    std::vector<Bytes> got;
    int aborted = 0;
  };
  RecordingDirect(Router& r, std::shared_ptr<Shared> s, bool aborts)
      : r_(r), s_(std::move(s)), aborts_(aborts) {}
  void inject(const pkt& p) override {
    {
      std::lock_guard lock(s_->mu);
      s_->got.emplace_back(p.b.begin(), p.b.end());
    }
    if (aborts_ && p.tcp() && p.has(kTCPSyn)) {
      auto s = s_;
      r_.registerAbort(flowKey::of(p), [s] { ++s->aborted; });  // mu_ may be held: no lock
    }
  }
  void close() override {}
  Router& r_;
  std::shared_ptr<Shared> s_;
  bool aborts_;
};

class RouterTest : public ::testing::Test {
 protected:
  void start(bool directAborts = false, size_t maxFlows = Router::kMaxFlows, bool run = true) {
    RouterOptions o;
    o.clock = &clock;
    o.maxFlows = maxFlows;
    if (!unreachable) {
      o.direct = [this, directAborts](Router& r, int mtu) -> Result<std::unique_ptr<directPath>> {
        EXPECT_EQ(mtu, 1280);
        return std::unique_ptr<directPath>(new RecordingDirect(r, direct, directAborts));
      };
    }
    auto r = Router::New(
        sys, kSys, nullptr,
        [this](std::string_view l) {
          std::lock_guard lock(logMu);
          logs.emplace_back(l);
        },
        std::move(o));
    ASSERT_TRUE(r.ok()) << r.error().text();
    router = std::move(*r);
    if (run) router->Start();
  }
  void TearDown() override {
    if (router) router->Close();
    (void)sys.Close();
    router.reset();
  }

  // Puts a packet on the adapter and waits until the router has handled it.
  void send(const Bytes& p) {
    uint64_t want = router->stats().fromApp.load() + 1;
    sys.Inject(p);
    for (int i = 0; i < 5000 && router->stats().fromApp.load() < want; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(router->stats().fromApp.load(), want) << "the router did not read the packet";
  }
  void send(const PacketSpec& s) { send(buildPacket(s)); }
  // What the router wrote back to the applications (nothing waits: writes
  // are done when send returns).
  std::optional<Bytes> toApp() { return sys.WaitWritten(0ms); }
  std::optional<Bytes> toApp(std::chrono::milliseconds wait) { return sys.WaitWritten(wait); }
  static std::optional<Bytes> queued(ChanTUN& ct) {
    if (ct.queued() == 0) return std::nullopt;
    std::vector<uint8_t> b(70000);
    std::span<uint8_t> bufs[1] = {b};
    int sizes[1] = {0};
    if (!ct.Read(bufs, sizes, 0).ok()) return std::nullopt;
    b.resize(static_cast<size_t>(sizes[0]));
    return b;
  }
  size_t directCount() {
    std::lock_guard lock(direct->mu);
    return direct->got.size();
  }
  size_t logCount(std::string_view part) {
    std::lock_guard lock(logMu);
    return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::shared_ptr<ChanTUN> attach(uint32_t tunAddr) {
    auto ct = std::make_shared<ChanTUN>();
    router->SetTunnel(ct, tunAddr);
    return ct;
  }

  ManualClock clock;
  tun::MemoryTun sys{"Pellux", 1280, 8};
  std::shared_ptr<RecordingDirect::Shared> direct = std::make_shared<RecordingDirect::Shared>();
  bool unreachable = false;
  std::unique_ptr<Router> router;
  std::mutex logMu;
  std::vector<std::string> logs;
};

PacketSpec tcp(uint16_t sport, uint8_t flags = kTCPSyn, std::string dst = "198.51.100.10",
               uint16_t dport = 443) {
  PacketSpec s;
  s.sport = sport;
  s.flags = flags;
  s.dst = std::move(dst);
  s.dport = dport;
  s.ack = flags & kTCPAck ? 777 : 0;
  return s;
}

PacketSpec udp(uint16_t sport, std::vector<uint8_t> payload = {1, 2, 3},
               std::string dst = "198.51.100.20", uint16_t dport = 3478) {
  PacketSpec s;
  s.proto = kProtoUDP;
  s.sport = sport;
  s.dst = std::move(dst);
  s.dport = dport;
  s.payload = std::move(payload);
  return s;
}

Config dnsConfig(int mode, bool strict = false) {
  Config c;
  c.Mode = mode;
  c.DNS = {*conn::Addr::Parse("10.8.0.1")};
  c.StrictDNS = strict;
  c.RUNets = {"203.0.113.0/24"};
  return c;
}

TEST_F(RouterTest, TunnelPacketsLeaveWithTheTunnelAddressAndOthersAreDropped) {
  start();
  auto ct = attach(kTunA);
  PacketSpec s = tcp(40000);
  s.payload = {'x', 'y', 'z'};
  send(s);
  auto got = queued(*ct);
  ASSERT_TRUE(got);
  EXPECT_EQ(be32(&(*got)[12]), kTunA);
  EXPECT_TRUE(checksumsValid(*got));
  Bytes want = buildPacket(s);
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    bool changes = (i >= 10 && i < 16) || i == 36 || i == 37;  // checksums and source
    if (!changes) {
      EXPECT_EQ((*got)[i], want[i]) << "byte " << i;
    }
  }

  // Not IPv4 TCP/UDP: dropped without an answer, no flow.
  PacketSpec ping = udp(1);
  ping.proto = kProtoICMP;
  send(ping);
  Bytes v6(60, 0);
  v6[0] = 0x60;
  send(v6);
  PacketSpec frag = udp(2);
  frag.fragment = 0x2000;
  send(frag);
  EXPECT_FALSE(queued(*ct));
  EXPECT_FALSE(toApp());
  EXPECT_EQ(router->stats().unparsed.load(), 3u);
  EXPECT_EQ(router->Flows(), std::make_pair(size_t{1}, size_t{0}));
}

TEST_F(RouterTest, WithoutATunnelOnlyDNSToTheTunnelServersGoesDirect) {
  start();
  router->SetConfig(dnsConfig(1));
  send(udp(5353, {0, 1}, "10.8.0.1", 53));    // DNS to the tunnel's server: direct
  send(udp(5354, {0, 1}, "192.0.2.53", 53));  // another server: dropped
  send(tcp(40001, kTCPSyn, "10.8.0.1", 53));  // TCP DNS: dropped
  EXPECT_EQ(directCount(), 1u);
  EXPECT_EQ(router->stats().noTunnel.load(), 2u);
  router->SetConfig(dnsConfig(1, true));  // strict: nothing around the tunnel
  send(udp(5355, {0, 1}, "10.8.0.1", 53));
  EXPECT_EQ(directCount(), 1u);
  EXPECT_FALSE(toApp());
}

TEST_F(RouterTest, AResetEndsAKnownFlowAndIsDroppedForAnUnknownOne) {
  start();
  auto ct = attach(kTunA);
  send(tcp(40000, kTCPRst | kTCPAck));
  EXPECT_FALSE(queued(*ct));
  EXPECT_EQ(router->Flows().first, 0u);
  send(tcp(40000));
  EXPECT_TRUE(queued(*ct));
  EXPECT_EQ(router->Flows().first, 1u);
  send(tcp(40000, kTCPRst | kTCPAck));
  EXPECT_TRUE(queued(*ct)) << "forwarded";
  EXPECT_EQ(router->Flows().first, 0u) << "and the flow is gone";
}

TEST_F(RouterTest, NewRulesCutFlowsWhosePathChanges) {
  start(/*directAborts=*/true);
  auto ct = attach(kTunA);
  router->SetConfig(dnsConfig(0));
  send(tcp(40000));                          // tunnel
  send(tcp(40001, kTCPSyn, "203.0.113.5"));  // RU network: direct, with an abort
  send(udp(5000, {1}, "203.0.113.6"));       // direct UDP, no abort
  EXPECT_EQ(router->Flows(), std::make_pair(size_t{1}, size_t{2}));
  ASSERT_TRUE(queued(*ct));

  // Everything through the tunnel: the direct TCP connection is aborted at
  // once; the others wait for their next packet.
  router->SetConfig(dnsConfig(1));
  EXPECT_EQ(direct->aborted, 1);
  EXPECT_EQ(logCount("vodudeve: rules updated (mode 1), 1 direct connections reset"), 1u);
  EXPECT_EQ(router->Flows(), std::make_pair(size_t{1}, size_t{1}));

  // Back to mode 0 with the tunnel flow's destination now listed direct:
  // its next segment is answered with a reset and dropped.
  Config c = dnsConfig(0);
  c.RUNets.push_back("198.51.100.0/24");
  router->SetConfig(c);
  send(tcp(40000, kTCPAck | 0x08));
  auto rst = toApp();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->size(), 40u);
  EXPECT_EQ((*rst)[33], kTCPRst);
  EXPECT_EQ(be32(&(*rst)[24]), 777u) << "sequence = the segment's ACK";
  EXPECT_EQ(be32(&(*rst)[16]), kSys);
  EXPECT_FALSE(queued(*ct));
  EXPECT_EQ(router->Flows().first, 0u);
  // The retry is a new flow, decided by the new rules.
  size_t before = directCount();
  send(tcp(40000));
  EXPECT_EQ(directCount(), before + 1);
}

TEST_F(RouterTest, OneBatchMixingTunnelDirectAndDroppedPacketsKeepsTheirOrderAndPaths) {
  // Queued before the read loop starts, so that one read takes them all: the
  // read loop holds the flow table's lock across tunnel packets and must
  // release it for the others (the direct path registers an abort, which
  // takes the lock).
  start(/*directAborts=*/true, Router::kMaxFlows, /*run=*/false);
  auto ct = attach(kTunA);
  router->SetConfig(dnsConfig(0));
  std::vector<PacketSpec> batch = {
      tcp(40000),                                      // tunnel
      tcp(40001, kTCPSyn, "203.0.113.5"),              // direct, registers an abort
      tcp(40000, kTCPAck),                             // tunnel, same flow
      tcp(40002, kTCPRst | kTCPAck),                   // unknown flow's reset: dropped
      udp(5000, {1}, "203.0.113.6"),                   // direct UDP
      tcp(40003, kTCPAck | 0x08, "198.51.100.10", 80)  // tunnel
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].seq = static_cast<uint32_t>(i + 1);  // names the TCP ones below
    sys.Inject(buildPacket(batch[i]));
  }
  router->Start();
  for (int i = 0; i < 5000 && router->stats().fromApp.load() < batch.size(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(router->stats().fromApp.load(), batch.size());
  std::vector<uint32_t> seqs;
  while (auto p = queued(*ct)) {
    EXPECT_EQ(be32(&(*p)[12]), kTunA);
    EXPECT_TRUE(checksumsValid(*p));
    seqs.push_back(be32(&(*p)[24]));
  }
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 3, 6}));
  EXPECT_EQ(directCount(), 2u);
  EXPECT_EQ(router->Flows(), std::make_pair(size_t{2}, size_t{2}));
  router->SetConfig(dnsConfig(1));
  EXPECT_EQ(direct->aborted, 1) << "the abort registered during the batch";
}

TEST_F(RouterTest, ASecondTunnelWithTheSameAddressCarriesTheFlowsOn) {
  start();
  auto a = attach(kTunA);
  send(tcp(40000));
  send(udp(5000));
  ASSERT_TRUE(queued(*a) && queued(*a));
  auto b = attach(kTunA);
  send(tcp(40000, kTCPAck));
  send(udp(5000));
  EXPECT_TRUE(queued(*b) && queued(*b));
  EXPECT_FALSE(toApp());
  EXPECT_FALSE(queued(*a));
}

TEST_F(RouterTest, ATunnelWithAnotherAddressCutsTCPAndRefusesUDPUntilItIsNew) {
  start();
  auto a = attach(kTunA);
  std::vector<uint8_t> shortHdr = {0x40, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> longHdr = {0xc3, 0, 0, 0, 1, 8, 1, 2, 3};
  std::vector<uint8_t> versionNeg = {0xc3, 0, 0, 0, 0, 8, 1, 2, 3};
  send(tcp(40000));
  send(udp(5000, shortHdr, "198.51.100.30", 443));  // QUIC
  send(udp(5001, {9, 9}));                          // other UDP
  while (queued(*a)) {
  }
  auto b = attach(kTunB);

  send(tcp(40000, kTCPAck));
  auto rst = toApp();
  ASSERT_TRUE(rst);
  EXPECT_EQ((*rst)[33], kTCPRst);

  // QUIC: refused with one ICMP per second while short headers keep coming,
  // even after 10 seconds; a long header (a new connection) goes through.
  auto refused = [&](const PacketSpec& s) {
    send(s);
    return !queued(*b).has_value();
  };
  PacketSpec quic = udp(5000, shortHdr, "198.51.100.30", 443);
  EXPECT_TRUE(refused(quic));
  auto icmp = toApp();
  ASSERT_TRUE(icmp);
  EXPECT_EQ(icmp->size(), 56u);
  EXPECT_EQ((*icmp)[20], 3);
  EXPECT_EQ((*icmp)[21], 3);
  EXPECT_TRUE(checksumsValid(*icmp));
  EXPECT_TRUE(refused(quic));
  EXPECT_FALSE(toApp()) << "at most one ICMP per flow per second";
  clock.Advance(1s);
  EXPECT_TRUE(refused(quic));
  EXPECT_TRUE(toApp());
  clock.Advance(15s);
  EXPECT_TRUE(refused(quic));
  EXPECT_TRUE(refused(udp(5000, versionNeg, "198.51.100.30", 443)));
  EXPECT_FALSE(refused(udp(5000, longHdr, "198.51.100.30", 443)));
  EXPECT_FALSE(refused(quic)) << "alive again";

  // Other UDP: refused for 10 seconds, then let through on the new path.
  EXPECT_TRUE(refused(udp(5001, {9, 9})));
  clock.Advance(9s);
  EXPECT_TRUE(refused(udp(5001, {9, 9})));
  clock.Advance(1s);
  EXPECT_FALSE(refused(udp(5001, {9, 9})));
  while (toApp()) {
  }

  // Detached and attached again, even with the same address: a new epoch.
  router->SetTunnel(nullptr, 0);
  auto c = attach(kTunB);
  send(udp(5001, {9, 9}));
  EXPECT_FALSE(queued(*c));
  EXPECT_TRUE(toApp());
}

TEST_F(RouterTest, PacketsFromTheTunnelReachTheAdapterOnlyFromTheCurrentOne) {
  start();
  auto a = attach(kTunA);
  Config c;
  c.Mode = 2;
  c.Sites = {"video.example"};
  router->SetConfig(c);
  // A DNS answer from the tunnel: learned (under the chain member the rules
  // want), then written to the adapter addressed to it.
  // www.other.example CNAME x.video.example, A 198.51.100.99.
  Bytes answer = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0};
  for (std::string_view l : {"www", "other", "example"}) {
    answer.push_back(static_cast<uint8_t>(l.size()));
    answer.insert(answer.end(), l.begin(), l.end());
  }
  answer.insert(answer.end(), {0, 0, 1, 0, 1});  // 12..34
  answer.insert(answer.end(),
                {0xc0, 12,  0, 5,   0,   1,   0,   0,   0,    60, 0, 10,
                 1,    'x', 5, 'v', 'i', 'd', 'e', 'o', 0xc0, 22});  // CNAME at 35, target at 47
  answer.insert(answer.end(), {0xc0, 47, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 99});
  PacketSpec s = udp(53, answer, "10.8.0.2", 5353);
  s.src = "10.8.0.1";
  Bytes pkt = buildPacket(s);
  Bytes framed(16, 0);
  framed.insert(framed.end(), pkt.begin(), pkt.end());
  std::span<uint8_t> bufs[1] = {framed};
  ASSERT_EQ(*a->Write(bufs, 16), 1);
  auto got = toApp();
  ASSERT_TRUE(got);
  EXPECT_EQ(be32(&(*got)[16]), kSys);
  EXPECT_TRUE(checksumsValid(*got));
  auto learned = router->Learned();
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].Addr, "198.51.100.99");
  EXPECT_EQ(learned[0].Name, "x.video.example");

  auto b = attach(kTunB);
  framed.assign(16, 0);
  framed.insert(framed.end(), pkt.begin(), pkt.end());
  ASSERT_EQ(*a->Write(bufs, 16), 1) << "reported written";
  EXPECT_FALSE(toApp()) << "but a replaced tunnel never reaches the adapter";
}

TEST_F(RouterTest, AClientHelloNamingATunnelSiteMovesTheConnection) {
  start();
  auto ct = attach(kTunA);
  Config c;
  c.Mode = 2;
  c.Sites = {"www.Site.Example"};
  router->SetConfig(c);
  send(tcp(40000));  // name unknown: by address, not a service network: direct
  EXPECT_EQ(directCount(), 1u);
  PacketSpec hello = tcp(40000, kTCPAck | 0x08);
  std::string fixture =
      pellux::testing::readFileOr(std::string(PELLUX_FIXTURES_DIR) + "/vodudeve/clienthello.hex");
  auto bytes = hexDecode(fixture.substr(0, fixture.find('\n')));
  ASSERT_TRUE(bytes);
  hello.payload = *bytes;  // names www.example.com: not a tunnel site
  send(hello);
  EXPECT_EQ(directCount(), 2u);

  c.Sites = {"example.com"};
  router->SetConfig(c);
  send(tcp(40001, kTCPSyn, "198.51.100.11"));  // another address, name unknown
  hello.sport = 40001;
  hello.dst = "198.51.100.11";
  send(hello);
  auto rst = toApp();
  ASSERT_TRUE(rst) << "reset after the ClientHello";
  EXPECT_EQ(be16(&(*rst)[22]), 40001);
  EXPECT_EQ(directCount(), 3u) << "the ClientHello itself was not forwarded";
  send(tcp(40002, kTCPSyn, "198.51.100.11"));  // the retry: the name is known now
  EXPECT_TRUE(queued(*ct));
}

TEST_F(RouterTest, TheCollectorForgetsIdleFlowsAfterTwoOrFiveMinutes) {
  start();
  auto ct = attach(kTunA);
  send(tcp(40000));
  send(udp(5000));
  clock.Advance(120s);
  router->collect();
  EXPECT_EQ(router->Flows().first, 2u) << "exactly 120 s of silence stays";
  clock.Advance(1s);
  router->collect();
  EXPECT_EQ(router->Flows().first, 1u);
  clock.Advance(179s);
  router->collect();
  EXPECT_EQ(router->Flows().first, 1u) << "exactly 300 s stays";
  clock.Advance(1s);
  router->collect();
  EXPECT_EQ(router->Flows().first, 0u);
}

TEST_F(RouterTest, AFloodOfNewFlowsIsBoundedAndRefused) {
  start(false, 64);
  auto ct = attach(kTunA);
  for (uint16_t i = 0; i < 200; ++i) send(tcp(static_cast<uint16_t>(10000 + i)));
  EXPECT_EQ(router->Flows().first, 64u);
  EXPECT_EQ(router->stats().tableFull.load(), 136u);
  EXPECT_EQ(router->stats().resets.load(), 136u) << "each refused SYN is reset";
  EXPECT_EQ(logCount("vodudeve: flow table full (64 flows); new flows are refused"), 1u);
  clock.Advance(301s);  // all idle: the next new flow makes room at once
  send(tcp(20000));
  EXPECT_EQ(router->Flows().first, 1u);
}

TEST_F(RouterTest, DirectFlowsAreRefusedUntilTheDirectPathExists) {
  unreachable = true;
  start();
  router->SetConfig(dnsConfig(0));
  send(tcp(40000, kTCPSyn, "203.0.113.5", 80));
  auto rst = toApp();
  ASSERT_TRUE(rst);
  EXPECT_EQ((*rst)[33], kTCPRst | kTCPAck);
  send(udp(5000, {1}, "203.0.113.5", 123));
  auto icmp = toApp();
  ASSERT_TRUE(icmp);
  EXPECT_EQ((*icmp)[9], kProtoICMP);
  EXPECT_EQ(router->Flows(), std::make_pair(size_t{0}, size_t{0})) << "forgotten at once";
  EXPECT_EQ(logCount("vodudeve: direct path not built yet"), 1u);
}

TEST(RouterNew, FailsWhenTheAdapterOrTheDirectPathFails) {
  tun::MemoryTun sys("Pellux", 1280);
  sys.SetMTU(1280, /*fail=*/true);
  EXPECT_FALSE(Router::New(sys, kSys, nullptr, nullptr).ok());
  sys.SetMTU(1280);
  RouterOptions o;
  o.direct = [](Router&, int) -> Result<std::unique_ptr<directPath>> { return Error("no stack"); };
  auto r = Router::New(sys, kSys, nullptr, nullptr, std::move(o));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no stack");
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
