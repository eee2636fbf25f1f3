// The device's packet-wrapper hook and link read-outs: what reaches the bind
// and what is counted when a wrapper adds bytes, refuses a message or returns
// oversized results; the masking wrapper in every mode between two devices;
// the link state and immediate re-handshakes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "wg_testing.h"
#include "wgcore/obfs/profile.h"
#include "wgcore/obfs/wrapper.h"

namespace pellux::wgcore::testing {
namespace {

using namespace device;

// Records what leaves each bind; `drop` decides which datagrams never arrive.
struct Tap {
  struct Seen {
    conn::AddrPort src, dst;
    std::vector<uint8_t> data;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::function<bool(const Seen&)> drop;

  explicit Tap(DevicePair& p) {
    p.net->SetFilter(
        [this](const conn::AddrPort& src, const conn::AddrPort& dst, std::span<const uint8_t> d) {
          std::lock_guard lock(mu);
          seen.push_back(Seen{src, dst, {d.begin(), d.end()}});
          return !(drop && drop(seen.back()));
        });
  }
  std::vector<Seen> From(const Node& n) {
    std::lock_guard lock(mu);
    std::vector<Seen> out;
    for (auto& s : seen) {
      if (s.src.addr == n.addr) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
  void SetDrop(std::function<bool(const Seen&)> d) {
    std::lock_guard lock(mu);
    drop = std::move(d);
  }
};

// A WireGuard message as the device hands it to the bind without a wrapper.
bool LooksLikeWireGuard(const std::vector<uint8_t>& d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return false;
  return (d[0] == 1 && d.size() == 148) || (d[0] == 2 && d.size() == 92) ||
         (d[0] == 3 && d.size() == 64) || (d[0] == 4 && d.size() >= 32 && d.size() % 16 == 0);
}

constexpr uint8_t kMagic[20] = {'P', 'X', 'W', 'R', 'A', 'P', 0,  1,  2,  3,
                                4,   5,   6,   7,   8,   9,   10, 11, 12, 13};

// Puts a 20-byte marker in front of every datagram; the predicates (set
// before the wrapper is installed) refuse chosen messages.
class PrefixWrapper final : public PacketWrapper {
 public:
  static constexpr size_t kPrefix = sizeof kMagic;
  std::function<bool(ByteView)> refuseWrap;
  std::function<bool(ByteView)> refuseUnwrap;  // sees the message behind the marker
  std::atomic<int> unwraps{0};

  Result<ByteView> Wrap(std::span<uint8_t> out, ByteView d, const PeerAddr&) override {
    if (refuseWrap && refuseWrap(d)) return Error("refused");
    std::memcpy(out.data(), kMagic, kPrefix);
    std::memcpy(out.data() + kPrefix, d.data(), d.size());
    return ByteView(out.data(), d.size() + kPrefix);
  }
  Result<ByteView> Unwrap(std::span<uint8_t> p, const PeerAddr&) override {
    unwraps.fetch_add(1);
    if (p.size() < kPrefix || std::memcmp(p.data(), kMagic, kPrefix) != 0) {
      return Error("not wrapped");
    }
    ByteView msg(p.data() + kPrefix, p.size() - kPrefix);
    if (refuseUnwrap && refuseUnwrap(msg)) return Error("refused");
    return msg;
  }
};

std::vector<uint8_t> Marked(uint8_t first, size_t len) {
  std::vector<uint8_t> d(len, first);
  return d;
}

TEST(DeviceWrapper, SendBuffersCountsWhatReachesTheBind) {
  struct Case {
    const char* name;
    bool wrapper;
    std::function<bool(ByteView)> refuse;
    std::vector<size_t> wire;  // datagram sizes seen on the network, in order
  };
  auto second = [](ByteView d) { return d[0] == 0xB2; };
  auto all = [](ByteView) { return true; };
  const std::vector<Case> cases = {
      {"no wrapper", false, nullptr, {100, 200, 300}},
      {"20 bytes more each", true, nullptr, {120, 220, 320}},
      {"second refused", true, second, {120, 320}},
      {"all refused", true, all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevicePair p;
    Tap tap(p);
    if (c.wrapper) {
      auto w = std::make_shared<PrefixWrapper>();
      w->refuseWrap = c.refuse;
      p.a.dev->SetPacketWrapper(w);
    }
    auto d1 = Marked(0xB1, 100), d2 = Marked(0xB2, 200), d3 = Marked(0xB3, 300);
    std::span<const uint8_t> bufs[] = {d1, d2, d3};
    auto peer = p.a.peer();
    const uint64_t sends = p.a.bind->Sends();
    const uint64_t tx = peer->TransferStats().txBytes;
    ASSERT_TRUE(peer->SendBuffers(bufs).ok());
    p.Settle();
    std::vector<size_t> wire;
    uint64_t sum = 0;
    for (auto& s : tap.From(p.a)) {
      wire.push_back(s.data.size());
      sum += s.data.size();
      if (c.wrapper) {
        EXPECT_EQ(std::memcmp(s.data.data(), kMagic, sizeof kMagic), 0);
      }
    }
    EXPECT_EQ(wire, c.wire);
    EXPECT_EQ(peer->TransferStats().txBytes - tx, sum);
    // Everything that wrapped went out in one call of the bind.
    EXPECT_EQ(p.a.bind->Sends() - sends, c.wire.empty() ? 0u : 1u);
  }
}

TEST(DeviceWrapper, TunnelThroughWrappersCountsUnwrappedSizesOnReceipt) {
  DevicePair p;
  Tap tap(p);
  auto wa = std::make_shared<PrefixWrapper>();
  auto wb = std::make_shared<PrefixWrapper>();
  wb->refuseUnwrap = [](ByteView m) { return m.size() > 0 && m[0] == 0xEE; };
  p.a.dev->SetPacketWrapper(wa);
  p.b.dev->SetPacketWrapper(wb);
  ASSERT_TRUE(p.Deliver(p.a, p.b, 100));
  ASSERT_TRUE(p.Deliver(p.b, p.a, 1000));
  ASSERT_TRUE(p.Deliver(p.a, p.b, 1400));
  p.Settle();
  size_t fromA = 0;
  uint64_t wireA = 0;
  for (auto& s : tap.From(p.a)) {
    EXPECT_FALSE(LooksLikeWireGuard(s.data));
    ++fromA;
    wireA += s.data.size();
  }
  auto sa = p.a.peer()->TransferStats();
  auto sb = p.b.peer()->TransferStats();
  EXPECT_EQ(sa.txBytes, wireA);
  // b counts the WireGuard sizes: the wrapper's overhead makes the counters differ.
  EXPECT_EQ(sb.rxBytes, wireA - fromA * PrefixWrapper::kPrefix);

  // Datagrams the wrapper refuses, and unwrapped ones, are dropped without a
  // log line; the tunnel goes on.
  const size_t lines = p.b.logs.Lines().size();
  const int unwraps = wb->unwraps.load();
  std::vector<uint8_t> refused(kMagic, kMagic + sizeof kMagic);
  refused.resize(refused.size() + 64, 0xEE);
  std::vector<uint8_t> bare(64, 0);
  bare[0] = 4;
  const conn::AddrPort from{p.a.addr, 40000};
  ASSERT_TRUE(p.net->Inject(from, kServerEndpoint, refused));
  ASSERT_TRUE(p.net->Inject(from, kServerEndpoint, bare));
  ASSERT_TRUE(Eventually([&] { return wb->unwraps.load() >= unwraps + 2; }));
  p.Settle();
  EXPECT_EQ(p.b.logs.Lines().size(), lines);
  ASSERT_TRUE(p.Deliver(p.a, p.b, 200));

  // Switching wrapping off brings back plain WireGuard on the wire.
  p.a.dev->SetPacketWrapper(nullptr);
  p.b.dev->SetPacketWrapper(nullptr);
  tap.Clear();
  ASSERT_TRUE(p.Deliver(p.a, p.b, 300));
  auto plain = tap.From(p.a);
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(LooksLikeWireGuard(plain.back().data));
}

// Hands out every full-size transport message with 50 bytes more behind it,
// in its own memory; the device must cut the result to a buffer's size.
class OversizeWrapper final : public PacketWrapper {
 public:
  Result<ByteView> Wrap(std::span<uint8_t>, ByteView d, const PeerAddr&) override {
    return d;  // memory of the caller's, not the destination buffer
  }
  Result<ByteView> Unwrap(std::span<uint8_t> p, const PeerAddr&) override {
    if (p.size() != MaxMessageSize || p[0] != 4) return ByteView(p);
    thread_local std::vector<uint8_t> mine(MaxMessageSize + 50, 0x77);
    std::memcpy(mine.data(), p.data(), p.size());
    seen.fetch_add(1);
    return ByteView(mine);
  }
  std::atomic<int> seen{0};
};

TEST(DeviceWrapper, OversizedUnwrapResultIsCutToTheBufferSize) {
  DevicePair p;
  auto w = std::make_shared<OversizeWrapper>();
  p.b.dev->SetPacketWrapper(w);
  ASSERT_TRUE(p.Deliver(p.a, p.b, 100));
  // The largest inner packet makes a datagram of exactly one buffer: it only
  // decrypts if the 50 extra bytes were cut.
  ASSERT_TRUE(p.Deliver(p.a, p.b, MaxContentSize - 20));
  EXPECT_EQ(w->seen.load(), 1);
}

std::array<uint8_t, 32> MaskKey() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(11 * i + 5);
  return k;
}

obfs::Profile ModeProfile(int mode) {
  return *obfs::Builtin().ProfileFor(mode, MaskKey());
}

TEST(DeviceWrapper, MaskedTunnelInEveryModeAndAfterAModeChange) {
  for (int mode = 0; mode < obfs::kModeCount; ++mode) {
    SCOPED_TRACE(obfs::ModeName(mode));
    DevicePair p;
    Tap tap(p);
    auto client = *obfs::Wrapper::New(obfs::Role::Client, ModeProfile(mode));
    auto node = *obfs::Wrapper::New(obfs::Role::Node, ModeProfile(mode));
    p.a.dev->SetPacketWrapper(client);
    p.b.dev->SetPacketWrapper(node);
    ASSERT_TRUE(p.Deliver(p.a, p.b, 100));
    ASSERT_TRUE(p.Deliver(p.b, p.a, 1000));
    ASSERT_TRUE(p.Deliver(p.a, p.b, 1400));
    p.a.peer()->SendKeepalive();
    p.Settle();
    std::lock_guard lock(tap.mu);
    ASSERT_GE(tap.seen.size(), 5u);
    for (auto& s : tap.seen) {
      EXPECT_FALSE(LooksLikeWireGuard(s.data)) << s.data.size();
      if (mode == obfs::kModeStun) {
        ASSERT_GE(s.data.size(), 20u);
        const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        EXPECT_EQ(std::memcmp(s.data.data() + 4, cookie, 4), 0);
      } else {
        EXPECT_EQ(s.data[0] & 0x40, 0x40);
      }
    }
    EXPECT_GT(p.a.peer()->TransferStats().txBytes, p.b.peer()->TransferStats().rxBytes);
    tap.seen.clear();
  }
  // A client moving to another mode while the node keeps its profile: the
  // node follows what it receives.
  DevicePair p;
  auto client = *obfs::Wrapper::New(obfs::Role::Client, ModeProfile(obfs::kModeQuicMain));
  auto node = *obfs::Wrapper::New(obfs::Role::Node, ModeProfile(obfs::kModeQuicMain));
  p.a.dev->SetPacketWrapper(client);
  p.b.dev->SetPacketWrapper(node);
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  for (int mode : {obfs::kModeStun, obfs::kModeQuicV2, obfs::kModeLegacy}) {
    SCOPED_TRACE(obfs::ModeName(mode));
    ASSERT_TRUE(client->SetProfile(ModeProfile(mode)).ok());
    const int64_t before = p.a.peer()->TransferStats().lastHandshakeNano;
    p.clock.Advance(1s);
    p.a.dev->Rehandshake();
    ASSERT_TRUE(Eventually([&] { return p.a.peer()->lastHandshakeNano.load() > before; }));
    ASSERT_TRUE(p.Deliver(p.a, p.b, 300));
    ASSERT_TRUE(p.Deliver(p.b, p.a, 300));
  }
}

// Wrappers are replaced and switched off while both directions carry
// traffic; the datagrams in flight keep the wrapper they picked up, and the
// wrapper objects they use stay alive until they are done.
TEST(DeviceWrapper, ReplacingTheWrapperWhileTrafficFlows) {
  DevicePair p(PairOptions{.batch = 16});
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  std::atomic<bool> run{true};
  std::thread traffic([&] {
    auto ab = Ipv4Packet("10.9.0.1", "10.9.0.2", 600);
    auto ba = Ipv4Packet("10.9.0.2", "10.9.0.1", 600);
    while (run.load()) {
      for (int i = 0; i < 16; ++i) {
        p.a.tun->Inject(ab);
        p.b.tun->Inject(ba);
      }
      std::this_thread::sleep_for(200us);
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::shared_ptr<PacketWrapper> w;
    if (i % 3 != 2) w = std::make_shared<PrefixWrapper>();
    p.a.dev->SetPacketWrapper(w);
    p.b.dev->SetPacketWrapper(w);
    std::this_thread::sleep_for(300us);
  }
  run = false;
  traffic.join();
  auto w = std::make_shared<PrefixWrapper>();
  p.a.dev->SetPacketWrapper(w);
  p.b.dev->SetPacketWrapper(w);
  p.Settle();
  while (p.a.tun->WaitWritten(0ms)) {
  }
  while (p.b.tun->WaitWritten(0ms)) {
  }
  ASSERT_TRUE(p.Deliver(p.a, p.b, 333));
  ASSERT_TRUE(p.Deliver(p.b, p.a, 334));
}

TEST(DeviceWrapper, CookieRepliesAreWrapped) {
  DevicePair p;
  Tap tap(p);
  p.a.dev->SetPacketWrapper(*obfs::Wrapper::New(obfs::Role::Client, ModeProfile(0)));
  p.b.dev->SetPacketWrapper(*obfs::Wrapper::New(obfs::Role::Node, ModeProfile(0)));
  // A flood of masked initiations that pass MAC1 but fail later.
  CookieGenerator forB(p.clock);
  forB.Init(p.b.pk);
  std::vector<uint8_t> junk(MessageInitiationSize, 0x5a);
  WriteLE32(junk.data(), MessageInitiationType);
  forB.AddMacs(junk);
  auto flooder = *obfs::Wrapper::New(obfs::Role::Client, ModeProfile(0));
  std::vector<std::vector<uint8_t>> flood;
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> out(kWrapBufferSize);
    auto w = flooder->Wrap(out, junk, PeerAddrOf(conn::Endpoint(kServerEndpoint)));
    ASSERT_TRUE(w.ok());
    out.resize(w->size());
    flood.push_back(std::move(out));
  }
  for (int i = 0; i < 1000; ++i) {
    conn::AddrPort src{*conn::Addr::Parse("203.0.113." + std::to_string(i % 200 + 1)),
                       static_cast<uint16_t>(1000 + i)};
    p.net->Inject(src, kServerEndpoint, flood[static_cast<size_t>(i)]);
  }
  ASSERT_TRUE(Eventually([&] { return p.b.dev->IsUnderLoad(); }));
  p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 44));
  EXPECT_TRUE(p.b.logs.WaitFor("Sending cookie response for denied handshake message for "));
  EXPECT_TRUE(p.a.logs.WaitFor("Receiving cookie response from 198.51.100.2:51820"));
  p.Settle();
  EXPECT_FALSE(p.a.logs.Contains("Could not decrypt invalid cookie response"));
  auto fromB = tap.From(p.b);
  ASSERT_FALSE(fromB.empty());
  for (auto& s : fromB) EXPECT_FALSE(LooksLikeWireGuard(s.data));
}

TEST(DeviceLinkState, NoPeerFreshPeerAndAfterTraffic) {
  auto net = std::make_shared<conn::MemoryNetwork>();
  auto lone = NewDevice(std::make_shared<tun::MemoryTun>("lone", 1420, 1),
                        std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("192.0.2.9")),
                        NewLogger(LogLevelSilent, ""));
  EXPECT_FALSE(lone->LinkState().has_value());
  lone->Close();

  DevicePair p;
  Tap tap(p);
  auto fresh = p.a.dev->LinkState();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->LastHandshake, SystemTime{});
  EXPECT_EQ(fresh->LastReceived, SystemTime{});
  EXPECT_EQ(fresh->LastDataSent, SystemTime{});
  EXPECT_EQ(fresh->HandshakeAttempts, 0u);

  ASSERT_TRUE(p.Deliver(p.a, p.b));
  p.Settle();
  const SystemTime t0 = p.clock.now();
  auto up = *p.a.dev->LinkState();
  EXPECT_EQ(up.LastHandshake, t0);
  EXPECT_EQ(up.LastReceived, t0);
  EXPECT_EQ(up.LastDataSent, t0);
  EXPECT_EQ(up.HandshakeAttempts, 0u);

  // The node goes silent: a new handshake is retried and counted, data sent
  // meanwhile moves only the data time.
  tap.SetDrop([&](const Tap::Seen& s) { return s.src.addr == p.b.addr; });
  p.clock.Advance(2s);
  p.a.dev->Rehandshake();
  p.Settle();
  EXPECT_EQ(p.a.dev->LinkState()->HandshakeAttempts, 0u);
  p.Advance(RekeyTimeout() + MaxRetransmitJitter);
  auto retry = *p.a.dev->LinkState();
  EXPECT_EQ(retry.HandshakeAttempts, 1u);
  EXPECT_EQ(retry.LastReceived, t0);
  p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 50));
  p.Settle();
  EXPECT_GT(p.a.dev->LinkState()->LastDataSent, t0);
  EXPECT_EQ(p.a.dev->LinkState()->LastHandshake, t0);
}

TEST(DeviceLinkState, RehandshakeTwiceSendsTwoInitiations) {
  DevicePair p;
  Tap tap(p);
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  p.Settle();
  tap.Clear();
  p.a.dev->Rehandshake();
  p.a.dev->Rehandshake();
  p.Settle();
  size_t inits = 0;
  for (auto& s : tap.From(p.a)) inits += s.data.size() == MessageInitiationSize && s.data[0] == 1;
  EXPECT_EQ(inits, 2u);
  // Without it the minimum interval holds a second initiation back.
  tap.Clear();
  ASSERT_TRUE(p.a.peer()->SendHandshakeInitiation(false).ok());
  p.Settle();
  inits = 0;
  for (auto& s : tap.From(p.a)) inits += s.data.size() == MessageInitiationSize && s.data[0] == 1;
  EXPECT_EQ(inits, 0u);
}

}  // namespace
}  // namespace pellux::wgcore::testing
