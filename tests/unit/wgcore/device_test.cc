// Two devices in one process over the in-memory network, with a hand-moved
// clock: handshake, data, rekeying, roaming, keepalives, replay, cookies,
// retransmission and the device's lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "wg_testing.h"

namespace pellux::wgcore::testing {
namespace {

using namespace device;

// Records datagrams seen on the network; `drop` decides which never arrive.
struct Tap {
  struct Seen {
    conn::AddrPort src, dst;
    std::vector<uint8_t> data;
    SteadyTime at;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::function<bool(const Seen&)> drop;

  void Attach(DevicePair& p) {
    p.net->SetFilter([this, &p](const conn::AddrPort& src, const conn::AddrPort& dst,
                                std::span<const uint8_t> d) {
      std::lock_guard lock(mu);
      seen.push_back(Seen{src, dst, {d.begin(), d.end()}, p.clock.steadyNow()});
      return !(drop && drop(seen.back()));
    });
  }
  std::vector<Seen> Matching(std::function<bool(const Seen&)> pred) {
    std::lock_guard lock(mu);
    std::vector<Seen> out;
    for (auto& s : seen) {
      if (pred(s)) out.push_back(s);
    }
    return out;
  }
  size_t Count(std::function<bool(const Seen&)> pred) { return Matching(pred).size(); }
  void SetDrop(std::function<bool(const Seen&)> d) {
    std::lock_guard lock(mu);
    drop = std::move(d);
  }
};

uint32_t TypeOf(const Tap::Seen& s) {
  return s.data.size() >= 4 ? ReadLE32(s.data.data()) : 0;
}
bool IsKeepalive(const Tap::Seen& s) {
  return TypeOf(s) == 4 && s.data.size() == 32;
}
bool IsData(const Tap::Seen& s) {
  return TypeOf(s) == 4 && s.data.size() > 32;
}

// Restores the process-wide retransmission timeout.
struct RekeyTimeoutGuard {
  explicit RekeyTimeoutGuard(Duration d) { SetRekeyTimeout(d); }
  ~RekeyTimeoutGuard() { SetRekeyTimeout(5s); }
};

TEST(DevicePair, HandshakeThenDataBothWays) {
  DevicePair p;
  ASSERT_TRUE(p.Deliver(p.a, p.b, 100));
  ASSERT_TRUE(p.Deliver(p.b, p.a, 1000));
  ASSERT_TRUE(p.Deliver(p.a, p.b, 1400));
  p.a.tun->Inject(Ipv6Packet("fd00::1", "fd00::2", 10));  // no route: dropped quietly
  ASSERT_TRUE(p.Deliver(p.b, p.a, 1));
  EXPECT_TRUE(p.a.logs.Contains("Sending handshake initiation"));
  EXPECT_TRUE(p.b.logs.Contains("Received handshake initiation"));
  EXPECT_GT(p.a.peer()->TransferStats().lastHandshakeNano, 0);
  EXPECT_GT(p.b.peer()->TransferStats().lastHandshakeNano, 0);
  // Every byte one side sent, the other received (no loss on this network).
  EXPECT_TRUE(Eventually([&] {
    return p.a.peer()->TransferStats().txBytes == p.b.peer()->TransferStats().rxBytes &&
           p.b.peer()->TransferStats().txBytes == p.a.peer()->TransferStats().rxBytes;
  }));
  // b learnt a's endpoint from the handshake.
  EXPECT_NE(p.b.dev->IpcGet()->find("endpoint=192.0.2.1:"), std::string::npos);
}

// Full batches are cut into containers; all but the last of a batch are
// sealed (and opened) by the workers while the reading task does the last, so
// containers finish out of order. Packets must still leave one peer and reach
// the other's TUN in the order they were read, in both directions at once.
TEST(DevicePair, PacketOrderKeptAcrossWorkersUnderLoad) {
  PairOptions o;
  o.batch = 128;
  o.blockingBind = true;
  DevicePair p(o);
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  ASSERT_TRUE(p.Deliver(p.b, p.a));
  constexpr uint32_t kPackets = 20'000;
  struct Flow {
    std::vector<uint8_t> packet;
    std::atomic<uint32_t> next{0}, delivered{0}, reordered{0};
    uint32_t last = 0;  // sink only
  };
  Flow ab, ba;
  ab.packet = Ipv4Packet("10.9.0.1", "10.9.0.2", 1000);
  ba.packet = Ipv4Packet("10.9.0.2", "10.9.0.1", 1000);
  auto run = [](Flow& f, Node& from, Node& to) {
    to.tun->SetSink([&f](std::span<const uint8_t> pkt) {
      if (pkt.size() != f.packet.size()) return;
      const uint32_t seq = ReadLE32(pkt.data() + pkt.size() - 4);
      if (f.delivered.fetch_add(1) > 0 && seq <= f.last) f.reordered.fetch_add(1);
      f.last = seq;
    });
    from.tun->SetGenerator([&f](std::span<uint8_t> buf) -> size_t {
      const uint32_t seq = f.next.load();
      if (seq == kPackets) return 0;
      f.next.store(seq + 1);
      std::memcpy(buf.data(), f.packet.data(), f.packet.size());
      WriteLE32(buf.data() + f.packet.size() - 4, seq + 1);
      return f.packet.size();
    });
  };
  run(ab, p.a, p.b);
  run(ba, p.b, p.a);
  EXPECT_TRUE(Eventually(
      [&] { return ab.delivered.load() == kPackets && ba.delivered.load() == kPackets; }, 60s));
  p.a.tun->SetGenerator(nullptr);
  p.b.tun->SetGenerator(nullptr);
  EXPECT_EQ(ab.reordered.load(), 0u);
  EXPECT_EQ(ba.reordered.load(), 0u);
}

TEST(DevicePair, PaddingAndInnerPacketChecks) {
  DevicePair p;
  Tap tap;
  tap.Attach(p);
  ASSERT_TRUE(p.Deliver(p.a, p.b, 1));
  // 21-byte packet: padded to 32 on the wire.
  EXPECT_EQ(tap.Count([](auto& s) { return IsData(s) && s.data.size() == 32 + 32; }), 1u);
  // A 1415-byte packet is padded to the MTU (1420), not to 1424.
  ASSERT_TRUE(p.Deliver(p.a, p.b, 1395));
  EXPECT_EQ(tap.Count([](auto& s) { return IsData(s) && s.data.size() == 1420 + 32; }), 1u);
  // A source address the sender may not use is refused by the receiver.
  p.a.tun->Inject(Ipv4Packet("10.9.0.77", "10.9.0.2", 40));
  EXPECT_TRUE(p.b.logs.WaitFor("IPv4 packet with disallowed source address from peer("));
  EXPECT_FALSE(p.b.tun->WaitWritten(100ms));
}

// The initiator starts a new handshake once its keypair is older than 120 s.
TEST(DevicePair, RekeyAfterTime) {
  DevicePair p;
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  auto first = p.a.peer()->keypairs.Current();
  ASSERT_TRUE(first);
  std::shared_ptr<Keypair> second;
  for (int t = 5; t <= 135; t += 5) {
    p.Advance(5s);
    ASSERT_TRUE(p.Deliver(p.a, p.b)) << t;
    ASSERT_TRUE(p.Deliver(p.b, p.a)) << t;
    auto cur = p.a.peer()->keypairs.Current();
    if (t <= 120) {
      EXPECT_EQ(cur, first) << "rekeyed early at " << t;
    }
    if (cur != first && !second) second = cur;
  }
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isInitiator);
  EXPECT_GT(second->created - first->created, RekeyAfterTime);
  // b moved to the new keypair as well.
  EXPECT_TRUE(Eventually([&] {
    auto cb = p.b.peer()->keypairs.Current();
    return cb && cb->remoteIndex == second->localIndex;
  }));
}

// Send counters: past REKEY_AFTER_MESSAGES a new handshake starts; at the
// rejection limit the keypair is not used any more and packets wait for the
// new one. No packet is lost either way.
TEST(DevicePair, RekeyAndRejectAfterMessages) {
  struct Case {
    const char* name;
    uint64_t nonce;
    int packets;
  };
  // name                       counter set to             packets
  const Case cases[] = {{"rekey after messages", RekeyAfterMessages + 1, 1},
                        {"reject after messages", RejectAfterMessages - 1, 3}};
  for (const Case& c : cases) {
    DevicePair p;
    ASSERT_TRUE(p.Deliver(p.a, p.b));
    auto first = p.a.peer()->keypairs.Current();
    first->sendNonce.store(c.nonce);
    p.clock.Advance(RekeyTimeout());  // past the minimum interval between initiations
    for (int i = 0; i < c.packets; ++i) ASSERT_TRUE(p.Deliver(p.a, p.b, 50 + i)) << c.name << i;
    EXPECT_TRUE(Eventually([&] { return p.a.peer()->keypairs.Current() != first; })) << c.name;
    EXPECT_GE(first->sendNonce.load(), c.nonce) << c.name;
    ASSERT_TRUE(p.Deliver(p.a, p.b)) << c.name;
  }
}

TEST(DevicePair, RoamingEndpoint) {
  DevicePair p;
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  p.a.bind->SetLocalAddr(*conn::Addr::Parse("192.0.2.77"));
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  EXPECT_NE(p.b.dev->IpcGet()->find("endpoint=192.0.2.77:"), std::string::npos);
  ASSERT_TRUE(p.Deliver(p.b, p.a));  // b answers at the new address
}

TEST(DevicePair, PassiveKeepaliveAfterTenSeconds) {
  DevicePair p;
  Tap tap;
  tap.Attach(p);
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  p.Settle();
  auto fromB = [&](auto& s) { return IsKeepalive(s) && s.src == kServerEndpoint; };
  size_t before = tap.Count(fromB);
  p.Advance(9s);
  EXPECT_EQ(tap.Count(fromB), before);
  p.Advance(1s);
  EXPECT_EQ(tap.Count(fromB), before + 1);
  p.Advance(30s);
  EXPECT_EQ(tap.Count(fromB), before + 1);  // nothing more without new data
}

TEST(DevicePair, PersistentKeepalive) {
  PairOptions o;
  o.keepalive = 25;
  DevicePair p(o);
  Tap tap;
  tap.Attach(p);
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  p.Settle();
  SteadyTime start = p.clock.steadyNow();
  auto fromA = [&](auto& s) { return IsKeepalive(s) && s.dst == kServerEndpoint; };
  size_t before = tap.Count(fromA);
  for (int i = 0; i < 70; ++i) p.Advance(1s);
  // b's passive keepalive at 10 s re-arms a's 25 s interval: 35 s and 60 s.
  std::vector<int64_t> at;
  for (auto& s : tap.Matching(fromA)) at.push_back((s.at - start) / 1s);
  ASSERT_EQ(at.size(), before + 2);
  EXPECT_EQ(at[before], 35);
  EXPECT_EQ(at[before + 1], 60);
}

TEST(DevicePair, ReplayedAndForgedDatagramsAreDropped) {
  DevicePair p;
  Tap tap;
  tap.Attach(p);
  ASSERT_TRUE(p.Deliver(p.a, p.b, 300));
  auto data = tap.Matching([](auto& s) { return IsData(s) && s.dst == kServerEndpoint; });
  ASSERT_EQ(data.size(), 1u);
  uint64_t rx = p.b.peer()->rxBytes.load();
  p.net->Inject(data[0].src, data[0].dst, data[0].data);  // replay
  auto forged = data[0].data;
  forged[40] ^= 1;
  forged[8] = 7;  // a fresh counter, but the ciphertext no longer authenticates
  p.net->Inject(data[0].src, data[0].dst, forged);
  EXPECT_FALSE(p.b.tun->WaitWritten(200ms));
  EXPECT_EQ(p.b.peer()->rxBytes.load(), rx);
  ASSERT_TRUE(p.Deliver(p.a, p.b));  // the session is unharmed
}

TEST(DevicePair, MalformedDatagramsAreDroppedBeforeParsing) {
  DevicePair p;
  auto src = *conn::AddrPort::Parse("192.0.2.200:4000");
  std::vector<uint8_t> init147(147, 0), init148(148, 0), short31(31, 0), unknown(32, 0);
  init147[0] = init148[0] = 1;
  short31[0] = 4;
  unknown[0] = 9;
  p.net->Inject(src, kServerEndpoint, init147);
  p.net->Inject(src, kServerEndpoint, short31);
  p.net->Inject(src, kServerEndpoint, unknown);
  EXPECT_TRUE(p.b.logs.WaitFor("Received message with unknown type"));
  p.Settle();
  EXPECT_FALSE(p.b.logs.Contains("invalid mac1"));
  // The same message with its full size does reach the MAC check.
  p.net->Inject(src, kServerEndpoint, init148);
  EXPECT_TRUE(p.b.logs.WaitFor("Received packet with invalid mac1"));
}

TEST(DevicePair, KeypairOlderThanRejectAfterTimeIsNotUsedToReceive) {
  DevicePair p;
  Tap tap;
  tap.Attach(p);
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  tap.SetDrop([](auto& s) { return IsData(s) && s.dst == kServerEndpoint; });
  p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 70));
  p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 71));
  auto toServer = [](auto& s) { return IsData(s) && s.dst == kServerEndpoint; };
  // Waited for by count: a quiet spell proves nothing on a loaded machine.
  ASSERT_TRUE(Eventually([&] { return tap.Matching(toServer).size() >= 3; }));
  auto held = tap.Matching(toServer);
  ASSERT_EQ(held.size(), 3u);  // the first one was delivered
  p.clock.Advance(179s);       // timers deliberately not run
  p.net->Inject(held[1].src, held[1].dst, held[1].data);
  EXPECT_TRUE(p.b.tun->WaitWritten(2000ms));
  p.clock.Advance(2s);
  p.net->Inject(held[2].src, held[2].dst, held[2].data);
  EXPECT_FALSE(p.b.tun->WaitWritten(200ms));
}

// b's keypair from a handshake it answered is "next" until a transport
// message arrives with it.
TEST(DevicePair, ResponderKeypairPromotedByFirstTransportMessage) {
  DevicePair p;
  Tap tap;
  tap.Attach(p);
  tap.SetDrop([](auto& s) { return TypeOf(s) == 4 && s.dst == kServerEndpoint; });
  p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 20));
  ASSERT_TRUE(Eventually([&] { return p.b.peer()->keypairs.nextRaw.load() != nullptr; }));
  p.Settle();
  EXPECT_EQ(p.b.peer()->keypairs.Current(), nullptr);
  Keypair* next = p.b.peer()->keypairs.nextRaw.load();
  tap.SetDrop(nullptr);
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  EXPECT_EQ(p.b.peer()->keypairs.Current().get(), next);
  EXPECT_EQ(p.b.peer()->keypairs.nextRaw.load(), nullptr);
}

// Initiation timing rules at the responder, and a response that answers an
// initiation the initiator has replaced.
TEST(DevicePair, InitiationFloodReplayAndStaleResponse) {
  DevicePair p;
  auto peerB = p.a.peer();  // a's view of b
  auto make = [&] {
    auto m = p.a.dev->CreateMessageInitiation(*peerB);
    EXPECT_TRUE(m.ok());
    std::vector<uint8_t> b(MessageInitiationSize);
    m->Marshal(std::span<uint8_t, MessageInitiationSize>(b.data(), b.size()));
    peerB->cookieGenerator.AddMacs(b);
    return b;
  };
  auto from = p.a.bind->LocalAddrPort();
  auto i1 = make();
  p.clock.Advance(20ms);
  auto i2 = make();  // replaces i1's handshake at a
  p.net->Inject(from, kServerEndpoint, i1);
  ASSERT_TRUE(p.b.logs.WaitFor("Sending handshake response"));
  // b's answer to i1 names an index a no longer has.
  EXPECT_TRUE(p.a.logs.WaitFor("Received invalid response message from"));
  EXPECT_EQ(p.a.peer()->keypairs.Current(), nullptr);

  p.clock.Advance(10ms);
  p.net->Inject(from, kServerEndpoint, i2);
  EXPECT_TRUE(p.b.logs.WaitFor("ConsumeMessageInitiation: handshake flood"));
  p.clock.Advance(30ms);
  p.net->Inject(from, kServerEndpoint, i2);
  ASSERT_TRUE(Eventually([&] { return p.b.logs.Count("Sending handshake response") == 2; }));
  p.clock.Advance(30ms);
  p.net->Inject(from, kServerEndpoint, i2);  // same timestamp as the last accepted one
  EXPECT_TRUE(p.b.logs.WaitFor("ConsumeMessageInitiation: handshake replay @ "));
  // The answer to i2 completes a's handshake.
  EXPECT_TRUE(Eventually([&] { return p.a.peer()->keypairs.Current() != nullptr; }));
  ASSERT_TRUE(p.Deliver(p.a, p.b));
}

// A response that authenticates against an initiation which a retry replaces
// while the response is being processed must not be accepted. The two race on
// purpose, many times: whenever the retry finished first and the response was
// still accepted, the handshake would go on with keys of an initiation that no
// longer exists.
TEST(DevicePair, ResponseRacingARetryIsNotAcceptedForTheNewInitiation) {
  DevicePair p;
  auto peerB = p.a.peer();  // a's view of b
  auto peerA = p.b.peer();  // b's view of a
  int accepted = 0, rejected = 0, violations = 0;
  for (int i = 0; i < 600; ++i) {
    p.clock.Advance(25ms);  // a newer timestamp, past the flood limit
    auto init = p.a.dev->CreateMessageInitiation(*peerB);
    ASSERT_TRUE(init.ok());
    ASSERT_EQ(p.b.dev->ConsumeMessageInitiation(*init), peerA);
    auto resp = p.b.dev->CreateMessageResponse(*peerA);
    ASSERT_TRUE(resp.ok());

    // Both start together (spinning: a blocking wait would let one run far
    // ahead of the other).
    std::atomic<int> ready{0};
    auto startTogether = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    bool retried = false;
    std::thread retry([&] {
      startTogether();
      retried = p.a.dev->CreateMessageInitiation(*peerB).ok();
    });
    startTogether();
    bool ok = p.a.dev->ConsumeMessageResponse(*resp) != nullptr;
    retry.join();
    ASSERT_TRUE(retried);
    HandshakeState state;
    {
      std::shared_lock lock(peerB->handshake.mu);
      state = peerB->handshake.state;
    }
    // Accepted and still "response consumed" although the retry completed:
    // the retry came first and its initiation was overwritten.
    if (ok && state == HandshakeState::ResponseConsumed) ++violations;
    ok ? ++accepted : ++rejected;
  }
  EXPECT_EQ(violations, 0) << accepted << " accepted, " << rejected << " rejected";
}

// Under load, an initiation without a valid MAC2 gets a cookie reply; the
// retry carries MAC2 and completes.
TEST(DevicePair, CookieReplyUnderLoad) {
  DevicePair p;
  Tap tap;
  tap.Attach(p);
  // Flood b with initiations that pass MAC1 but fail later, from other hosts.
  CookieGenerator forB(p.clock);
  forB.Init(p.b.pk);
  std::vector<uint8_t> junk(MessageInitiationSize, 0x5a);
  WriteLE32(junk.data(), MessageInitiationType);
  forB.AddMacs(junk);
  for (int i = 0; i < 1000; ++i) {
    conn::AddrPort src{*conn::Addr::Parse("203.0.113." + std::to_string(i % 200 + 1)),
                       static_cast<uint16_t>(1000 + i)};
    p.net->Inject(src, kServerEndpoint, junk);
  }
  // The clock stands still, so b stays under load once it got there.
  ASSERT_TRUE(Eventually([&] { return p.b.dev->IsUnderLoad(); }));

  p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 44));
  EXPECT_TRUE(
      p.b.logs.WaitFor("Sending cookie response for denied handshake message for 192.0.2.1:"));
  EXPECT_TRUE(p.a.logs.WaitFor("Receiving cookie response from 198.51.100.2:51820"));
  p.Settle();
  EXPECT_FALSE(p.a.logs.Contains("Could not decrypt invalid cookie response"));
  EXPECT_EQ(p.a.peer()->keypairs.Current(), nullptr);
  EXPECT_TRUE(p.b.dev->IsUnderLoad());

  // The retry (held back by the minimum interval, so let it go now).
  auto peer = p.a.peer();
  {
    std::unique_lock lock(peer->handshake.mu);
    peer->handshake.lastSentHandshake -= 10s;
  }
  ASSERT_TRUE(peer->SendHandshakeInitiation(true).ok());
  auto inits = tap.Matching([](auto& s) {
    return TypeOf(s) == 1 && s.dst == kServerEndpoint && s.src.addr.String() == "192.0.2.1";
  });
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_TRUE(
      std::all_of(inits[0].data.end() - 16, inits[0].data.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_FALSE(
      std::all_of(inits[1].data.end() - 16, inits[1].data.end(), [](uint8_t x) { return x == 0; }));
  ASSERT_TRUE(p.b.tun->WaitWritten(3000ms));  // the staged packet got through
  EXPECT_TRUE(p.b.dev->IsUnderLoad());
}

// Retransmission: RekeyTimeout plus jitter apart, floor(90 s / RekeyTimeout)
// retries, then giving up, then the keys are zeroed 540 s later.
TEST(DevicePair, HandshakeRetransmissionAndGivingUp) {
  struct Case {
    Duration rekeyTimeout;
    size_t initiations;
  };
  // RekeyTimeout  initiations in all
  const Case cases[] = {{2s, 47}, {5s, 20}, {10s, 11}};
  for (const Case& c : cases) {
    RekeyTimeoutGuard guard(c.rekeyTimeout);
    DevicePair p;
    Tap tap;
    tap.Attach(p);
    // Point a at an address where nobody answers.
    auto dead = *conn::AddrPort::Parse("203.0.113.9:51820");
    ASSERT_TRUE(
        p.a.dev->IpcSet("public_key=" + Hex(p.b.pk) + "\nendpoint=" + dead.String() + "\n").ok());
    auto isInit = [&](auto& s) { return TypeOf(s) == 1 && s.dst == dead; };
    p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 10));
    ASSERT_TRUE(Eventually([&] { return tap.Count(isInit) == 1; }));
    // The sender arms the timer just after the datagram left; from here on
    // every retry runs on this thread.
    ASSERT_TRUE(Eventually([&] { return p.a.peer()->timers.retransmitHandshake.IsPending(); }));
    for (int i = 0; i < 200 && !p.a.logs.Contains("giving up"); ++i) {
      p.clock.Advance(c.rekeyTimeout + 340ms);
      p.RunTimers();
    }
    auto inits = tap.Matching(isInit);
    EXPECT_EQ(inits.size(), c.initiations) << c.rekeyTimeout.count();
    for (size_t i = 1; i < inits.size(); ++i) {
      EXPECT_GE(inits[i].at - inits[i - 1].at, c.rekeyTimeout);
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.rekeyTimeout).count();
    EXPECT_TRUE(p.a.logs.Contains(fmt::format(
        "Handshake did not complete after {} seconds, retrying (try {})", secs, c.initiations)));
    EXPECT_TRUE(p.a.logs.Contains(
        fmt::format("Handshake did not complete after {} attempts, giving up", c.initiations)));
    // Staged packets were dropped; the keys go 540 s later.
    EXPECT_TRUE(p.a.peer()->queue.staged.Empty());
    p.Advance(539s);
    EXPECT_FALSE(p.a.logs.Contains("Removing all keys"));
    p.Advance(2s);
    EXPECT_TRUE(
        p.a.logs.Contains("Removing all keys, since we haven't received a new one in 540 seconds"));
  }
}

// Data sent and nothing heard back: a new handshake after 10 s + RekeyTimeout + jitter.
TEST(DevicePair, NewHandshakeWhenNothingComesBack) {
  RekeyTimeoutGuard guard(10s);
  DevicePair p;
  Tap tap;
  tap.Attach(p);
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  p.Settle();
  tap.SetDrop([](auto& s) { return s.src == kServerEndpoint; });
  p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 10));
  ASSERT_TRUE(p.b.tun->WaitWritten(3000ms));
  p.Advance(19900ms);
  EXPECT_FALSE(p.a.logs.Contains("Retrying handshake because we stopped hearing back"));
  p.Advance(450ms);
  EXPECT_TRUE(
      p.a.logs.Contains("Retrying handshake because we stopped hearing back after 20 seconds"));
}

// Receive side: an initiator whose keypair is older than 170 s - RekeyTimeout
// starts one handshake when data arrives (160 s with RekeyTimeout 10 s).
TEST(DevicePair, RekeyOnReceiveNearRejectAfterTime) {
  RekeyTimeoutGuard guard(10s);
  DevicePair p;
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  p.Settle();  // a's sender has run its own freshness check for that packet
  auto first = p.a.peer()->keypairs.Current();
  p.clock.Advance(20s);  // the minimum interval has passed; no timers run
  first->created = p.clock.steadyNow() - 159s;
  ASSERT_TRUE(p.Deliver(p.b, p.a));
  p.Settle();
  EXPECT_FALSE(p.a.peer()->timers.sentLastMinuteHandshake.load());
  EXPECT_EQ(p.a.peer()->keypairs.Current(), first);
  first->created = p.clock.steadyNow() - 161s;
  ASSERT_TRUE(p.Deliver(p.b, p.a));
  EXPECT_TRUE(Eventually([&] { return p.a.peer()->keypairs.Current() != first; }));
  ASSERT_TRUE(p.Deliver(p.b, p.a));
}

TEST(DeviceLifecycle, MtuEvents) {
  DevicePair p;
  struct Case {
    int mtu;
    bool fail;
    const char* log;
    int stored;
  };
  // reported MTU  fails  log line                                               stored
  const Case cases[] = {{9000, false, "MTU updated: 1984 (too large, capped at 1984)", 1984},
                        {1280, false, "MTU updated: 1280", 1280},
                        {-5, false, "MTU not updated to negative value: -5", 1280},
                        {1500, true, "Failed to load updated MTU of device: ", 1280}};
  for (const Case& c : cases) {
    p.b.tun->SetMTU(c.mtu, c.fail);
    p.b.tun->Events().Push(tun::EventMTUUpdate);
    EXPECT_TRUE(p.b.logs.WaitFor(c.log)) << c.log;
    EXPECT_EQ(p.b.dev->MTU(), c.stored);
  }
}

TEST(DeviceLifecycle, DownUpEventsAndClose) {
  DevicePair p;
  ASSERT_TRUE(p.Deliver(p.a, p.b));
  p.b.tun->Events().Push(tun::EventDown);
  ASSERT_TRUE(p.b.logs.WaitFor("Interface state was Up, requested Down, now Down"));
  EXPECT_FALSE(p.b.peer()->isRunning.load());
  EXPECT_EQ(p.b.peer()->keypairs.Current(), nullptr);  // keys are gone with the peer's stop
  EXPECT_EQ(p.b.dev->State(), DeviceState::Down);
  p.b.tun->Events().Push(tun::EventUp);
  ASSERT_TRUE(Eventually(
      [&] { return p.b.logs.Count("Interface state was Down, requested Up, now Up") == 2; }));
  // a still has its old keys; b answers only once a handshakes again (with a
  // later timestamp than the first initiation).
  p.clock.Advance(1s);
  p.a.peer()->ExpireCurrentKeypairs();
  ASSERT_TRUE(p.Deliver(p.a, p.b));

  p.b.dev->Close();
  p.b.dev->Close();
  EXPECT_EQ(p.b.logs.Count("Device closing"), 1u);
  EXPECT_TRUE(p.b.dev->Wait().fired());
  ASSERT_TRUE(p.b.dev->Up().ok());
  EXPECT_TRUE(p.b.logs.Contains("Interface closed, ignored requested state Up"));
  EXPECT_EQ(p.b.dev->State(), DeviceState::Closed);
  EXPECT_EQ(p.b.dev->PeerCount(), 0u);
}

// A failing TUN device closes the whole device in the background.
TEST(DeviceLifecycle, TunFailureClosesDevice) {
  DevicePair p;
  (void)p.a.tun->Close();
  EXPECT_TRUE(p.a.dev->Wait().waitFor(3s));
  EXPECT_EQ(p.a.dev->State(), DeviceState::Closed);
}

}  // namespace
}  // namespace pellux::wgcore::testing
