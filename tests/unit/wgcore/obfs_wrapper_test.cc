// The wrapper in both roles: every message type round-trips in every mode,
// sessions keep or renew their identifiers as the profile says, the node
// learns and forgets clients, and profile changes take effect whole.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/clock.h"
#include "wgcore/obfs/wrapper.h"

namespace pellux::wgcore::obfs {
namespace {

using device::kWrapBufferSize;

std::array<uint8_t, 32> testKey() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(7 * i + 3);
  return k;
}

Profile modeProfile(int mode) {
  return *Builtin().ProfileFor(mode, testKey());
}

Bytes message(uint8_t type, size_t len) {
  Bytes m(len);
  randomBytes(m.data(), len);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  if (type == kTypeTransport) m[15] &= 0x7f;
  return m;
}
Bytes initiation() {
  return message(kTypeInitiation, 148);
}
Bytes transport(size_t len = 96) {
  return message(kTypeTransport, len);
}

const PeerAddr kClientAddr = PeerAddr::V4({192, 0, 2, 7}, 40000);

class FakeClock : public Clock {
 public:
  SystemTime now() const override { return t; }
  SteadyTime steadyNow() const override { return SteadyTime(t.time_since_epoch()); }
  SystemTime t = SystemTime(std::chrono::seconds(1'700'000'000));
};

struct Pair {
  std::shared_ptr<Wrapper> client, node;
  PeerAddr nodeAddr = PeerAddr::V4({198, 51, 100, 1}, 443);

  explicit Pair(const Profile& p, const Clock* clock = nullptr) {
    client = Wrapper::New(Role::Client, p).value();
    node = Wrapper::New(Role::Node, p, {clock}).value();
  }
  // Wraps on one side and unwraps on the other; the message that came out.
  Result<Bytes> send(Wrapper& from, Wrapper& to, const Bytes& msg, Bytes* wire = nullptr,
                     const PeerAddr& fromAddr = kClientAddr) {
    Bytes out(kWrapBufferSize);
    const PeerAddr& dst = from.role() == Role::Client ? nodeAddr : fromAddr;
    auto w = from.Wrap(out, msg, dst);
    if (!w.ok()) return w.error();
    Bytes pkt(w->begin(), w->end());
    if (wire) *wire = pkt;
    auto u = to.Unwrap(pkt, from.role() == Role::Client ? fromAddr : nodeAddr);
    if (!u.ok()) return u.error();
    return Bytes(u->begin(), u->end());
  }
  Result<Bytes> up(const Bytes& msg, Bytes* wire = nullptr) {
    return send(*client, *node, msg, wire);
  }
  Result<Bytes> down(const Bytes& msg, Bytes* wire = nullptr) {
    return send(*node, *client, msg, wire);
  }
};

// Destination identifier of a client packet (long or short), by its layout.
Bytes longDCID(const Bytes& pkt) {
  return Bytes(pkt.begin() + 6, pkt.begin() + 6 + pkt[5]);
}
Bytes longSCID(const Bytes& pkt) {
  const size_t d = pkt[5];
  return Bytes(pkt.begin() + 7 + d, pkt.begin() + 7 + d + pkt[6 + d]);
}

struct ModeCase {
  const char* what;
  std::function<Profile()> profile;
};

std::vector<ModeCase> modeCases() {
  std::vector<ModeCase> v;
  for (int m = 0; m < kModeCount; ++m) v.push_back({ModeName(m), [m] { return modeProfile(m); }});
  v.push_back({"quic_main, version 2, counted, kept ids, random spin, transport range", [] {
                 Profile p = modeProfile(kModeQuicMain);
                 p.Version = kVersion2;
                 p.PNCounter = true;
                 p.KeepConnID = true;
                 p.SpinRandom = true;
                 p.PadTransport = {0, 40};
                 p.PadBuckets.clear();
                 return p;
               }});
  v.push_back({"stun without handshake padding, wide identifiers", [] {
                 Profile p = modeProfile(kModeStun);
                 p.PadHandshakeOff = true;
                 p.CIDLen = 20;
                 return p;
               }});
  v.push_back({"defaults only", [] {
                 Profile p;
                 p.Key = testKey();
                 return p;
               }});
  return v;
}

TEST(ObfsWrapper, EveryMessageRoundTripsInEveryModeBothWays) {
  for (const auto& c : modeCases()) {
    SCOPED_TRACE(c.what);
    Pair pair(c.profile());
    const bool stun = pair.client->Mode() == Mode::STUN;
    const Bytes msgs[] = {initiation(),
                          message(kTypeResponse, 92),
                          message(kTypeCookieReply, 64),
                          transport(32),
                          transport(48),
                          transport(1452),
                          initiation(),
                          transport(1452)};
    for (int round = 0; round < 3; ++round) {
      for (const Bytes& m : msgs) {
        Bytes wire;
        auto got = pair.up(m, &wire);
        ASSERT_TRUE(got.ok()) << "client->node type " << int(m[0]) << ": " << got.error().text();
        EXPECT_EQ(*got, m);
        EXPECT_EQ(classify(wire), stun                     ? Shape::Stun
                                  : m[0] == kTypeTransport ? Shape::Short
                                                           : Shape::Long);
        EXPECT_LE(wire.size(), std::max<size_t>(1400, m.size() + 60));

        got = pair.down(m, &wire);
        ASSERT_TRUE(got.ok()) << "node->client type " << int(m[0]) << ": " << got.error().text();
        EXPECT_EQ(*got, m);
        EXPECT_EQ(classify(wire), stun                     ? Shape::Stun
                                  : m[0] == kTypeTransport ? Shape::Short
                                                           : Shape::Long);
      }
    }
  }
}

// A batch of equal transport messages shares one padding bucket, so it stays
// equal-sized on the wire (and can leave as one segmented send); over many
// batches each bucket still comes up with the profile's share (quic_v2:
// 35% 16 bytes, 30% 32, 20% 64, 15% none), and every message comes back whole.
TEST(ObfsWrapper, BatchSharesOnePaddingBucket) {
  Pair pair(modeProfile(kModeQuicV2));
  ASSERT_TRUE(pair.up(initiation()).ok());  // the node learns the session
  constexpr int kBatches = 2000, kBatch = 8;
  constexpr size_t kHeadroom = 64, kLen = 1200;
  std::vector<Bytes> bufs(kBatch, Bytes(kHeadroom + kWrapBufferSize));
  std::vector<Bytes> msgs(kBatch);
  std::vector<device::WrapSlot> slots(kBatch);
  std::map<size_t, int> batchesBySize;
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      msgs[i] = transport(kLen);
      std::copy(msgs[i].begin(), msgs[i].end(), bufs[i].begin() + kHeadroom);
      slots[i].room = bufs[i];
      slots[i].off = kHeadroom;
      slots[i].len = kLen;
    }
    pair.client->WrapInPlace(slots, pair.nodeAddr);
    for (int i = 0; i < kBatch; ++i) {
      ASSERT_FALSE(slots[i].error) << slots[i].error->text();
      ASSERT_EQ(slots[i].out.size(), slots[0].out.size());
      Bytes pkt(slots[i].out.begin(), slots[i].out.end());
      auto u = pair.node->Unwrap(pkt, kClientAddr);
      ASSERT_TRUE(u.ok());
      ASSERT_EQ(Bytes(u->begin(), u->end()), msgs[i]);
    }
    batchesBySize[slots[0].out.size()]++;
  }
  ASSERT_EQ(batchesBySize.size(), 4u);
  const double shares[] = {0.15, 0.35, 0.30, 0.20};  // by growing padding
  size_t i = 0;
  for (const auto& [size, n] : batchesBySize) {
    EXPECT_NEAR(double(n) / kBatches, shares[i++], 0.05) << size << " bytes";
  }
}

// In-place wrapping dresses a transport message around its body where it
// lies (no copy) when the room in front of it holds the header, falls back to
// a copy when it does not, and either way the other side gets the message
// back whole, in both directions and every mode.
TEST(ObfsWrapper, InPlaceWrapDressesTheBodyWhereItLies) {
  for (const auto& c : modeCases()) {
    SCOPED_TRACE(c.what);
    Pair pair(c.profile());
    ASSERT_TRUE(pair.up(initiation()).ok());  // the node learns the session
    for (const bool fromClient : {true, false}) {
      Wrapper& from = fromClient ? *pair.client : *pair.node;
      Wrapper& to = fromClient ? *pair.node : *pair.client;
      const PeerAddr dst = fromClient ? pair.nodeAddr : kClientAddr;
      const PeerAddr src = fromClient ? kClientAddr : pair.nodeAddr;
      struct Case {
        size_t headroom, len;
        bool inPlace;
      } cases[] = {{64, 32, true},  {64, 1200, true}, {64, 1452, true},
                   {40, 600, true}, {0, 600, false},  {0, 1452, false}};
      for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "headroom " << k.headroom << ", len " << k.len);
        Bytes buf(k.headroom + kWrapBufferSize, 0xee);
        const Bytes msg = transport(k.len);
        std::copy(msg.begin(), msg.end(), buf.begin() + long(k.headroom));
        device::WrapSlot slot{buf, k.headroom, k.len};
        from.WrapInPlace({&slot, 1}, dst);
        ASSERT_FALSE(slot.error) << slot.error->text();
        // A copy goes to the start of the room; a header that fits lies
        // somewhere after it (the largest header is shorter than 64 bytes).
        EXPECT_EQ(slot.out.data() != buf.data(), k.inPlace);
        Bytes pkt(slot.out.begin(), slot.out.end());
        auto u = to.Unwrap(pkt, src);
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(Bytes(u->begin(), u->end()), msg);
      }
    }
  }
}

// Batches take their packet numbers from the session's one sequence: the
// key-phase bit (flipping every 3 transport packets here) runs on across
// batches of any size mixed with single Wraps, in both roles, and every
// packet of a batch comes back whole, whether dressed where it lies or
// copied to the start of its room (no headroom).
TEST(ObfsWrapper, BatchesContinueTheSessionsPacketSequence) {
  Profile p = modeProfile(kModeQuicMain);
  p.KeyPhaseEvery = 3;
  Pair pair(p);
  ASSERT_TRUE(pair.up(initiation()).ok());  // the node learns the session
  for (const bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "client" : "node");
    Wrapper& from = fromClient ? *pair.client : *pair.node;
    Wrapper& to = fromClient ? *pair.node : *pair.client;
    const PeerAddr dst = fromClient ? pair.nodeAddr : kClientAddr;
    const PeerAddr src = fromClient ? kClientAddr : pair.nodeAddr;
    std::vector<bool> phases;  // key-phase bit of each packet, in order
    for (const size_t batch : {size_t(2), size_t(0), size_t(5), size_t(1), size_t(7)}) {
      if (batch == 0) {  // a single Wrap between batches
        Bytes out(kWrapBufferSize);
        auto w = from.Wrap(out, transport(300), dst);
        ASSERT_TRUE(w.ok());
        phases.push_back(((*w)[0] & 0x04) != 0);
        continue;
      }
      std::vector<Bytes> bufs(batch), msgs(batch);
      std::vector<device::WrapSlot> slots(batch);
      for (size_t i = 0; i < batch; ++i) {
        const size_t headroom = i % 3 == 1 ? 0 : 64;
        msgs[i] = transport(i % 2 ? 1200 : 32);
        bufs[i] = Bytes(headroom + kWrapBufferSize, 0xee);
        std::copy(msgs[i].begin(), msgs[i].end(), bufs[i].begin() + long(headroom));
        slots[i] = {bufs[i], headroom, msgs[i].size()};
      }
      from.WrapInPlace(slots, dst);
      for (size_t i = 0; i < batch; ++i) {
        ASSERT_FALSE(slots[i].error) << slots[i].error->text();
        phases.push_back((slots[i].out[0] & 0x04) != 0);
        Bytes pkt(slots[i].out.begin(), slots[i].out.end());
        auto u = to.Unwrap(pkt, src);
        ASSERT_TRUE(u.ok()) << "packet " << i << " of " << batch;
        EXPECT_EQ(Bytes(u->begin(), u->end()), msgs[i]);
      }
    }
    // The client's first transport packet is its session's number 0; the
    // node's session counts from 0 as well.
    for (size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(phases[i], (i / 3) % 2 == 1) << i;
  }
}

// A received batch unwrapped at once gives what one-by-one unwrapping gives,
// in the QUIC-like modes and STUN: transport packets of three clients (in
// STUN, one the node meets in the batch) interleaved with a handshake and junk, and a
// transport packet whose padding length is bad, which is refused and left as
// it came; in the node role and (for the node's answers) the client role.
// The node learns from the batch what it would learn one by one: its answer
// to the STUN client it met in the batch carries that client's transaction.
TEST(ObfsWrapper, UnwrapManyAsOneByOne) {
  for (int mode : {kModeQuicV2, kModeLegacy, kModeStun}) {
    SCOPED_TRACE(ModeName(mode));
    Profile p = modeProfile(mode);
    p.PadTransportOn = true;
    p.PadBuckets = {{100, 16}};  // every transport packet padded
    Pair pair(p);
    auto client2 = Wrapper::New(Role::Client, p).value();
    auto client3 = Wrapper::New(Role::Client, p).value();
    const PeerAddr client2Addr = PeerAddr::V4({192, 0, 2, 8}, 40001);
    const PeerAddr client3Addr = PeerAddr::V4({192, 0, 2, 9}, 40002);
    ASSERT_TRUE(pair.up(initiation()).ok());
    ASSERT_TRUE(pair.send(*client2, *pair.node, initiation(), nullptr, client2Addr).ok());
    // A node reads short packets of a client it has not met only when their
    // identifier has the profile's length; STUN carries no identifier.
    if (mode != kModeStun) {
      ASSERT_TRUE(pair.send(*client3, *pair.node, initiation(), nullptr, client3Addr).ok());
    }

    struct Item {
      Wrapper* from;
      PeerAddr src;
      Bytes msg;
      bool tamper = false;  // padding length set to 1
      bool junk = false;
    };
    std::vector<Bytes> sent;
    auto run = [&](Wrapper& to, const PeerAddr& dst, std::vector<Item> items) {
      std::vector<Bytes> bufs;
      sent.clear();
      for (auto& it : items) {
        Bytes out(kWrapBufferSize);
        if (it.junk) {
          out.assign(kWrapBufferSize, 0);
          out[0] = 0x40;  // looks short, too short to be one
          out.resize(24);
        } else {
          auto w = it.from->Wrap(out, it.msg, dst);
          ASSERT_TRUE(w.ok());
          out.resize(w->size());
          if (it.tamper) out[out.size() - 2] = 0, out[out.size() - 1] = 1;
        }
        sent.push_back(out);
        out.resize(kWrapBufferSize);
        bufs.push_back(out);
      }
      std::vector<device::UnwrapSlot> slots;
      for (size_t i = 0; i < items.size(); ++i) {
        slots.push_back({bufs[i], sent[i].size(), items[i].src, {}});
      }
      to.UnwrapMany(slots);
      for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        if (items[i].tamper || items[i].junk) {
          EXPECT_TRUE(slots[i].out.empty());
          EXPECT_EQ(Bytes(bufs[i].begin(), bufs[i].begin() + long(sent[i].size())), sent[i]);
        } else {
          EXPECT_EQ(Bytes(slots[i].out.begin(), slots[i].out.end()), items[i].msg);
        }
      }
    };
    Wrapper* c1 = pair.client.get();
    Wrapper* c2 = client2.get();
    Wrapper* c3 = client3.get();
    run(*pair.node, pair.nodeAddr,
        {{c1, kClientAddr, transport(1200)},
         {c1, kClientAddr, transport(32)},
         {c2, client2Addr, transport(1200)},
         {c3, client3Addr, transport(1200)},
         {c3, client3Addr, transport(1200)},
         {c1, kClientAddr, initiation()},
         {c1, kClientAddr, transport(700)},
         {c1, kClientAddr, transport(900), true},
         {c1, kClientAddr, {}, false, true},
         {c2, client2Addr, transport(1200)}});
    const Bytes fromClient3 = sent[3];

    Bytes reply;
    auto back = pair.send(*pair.node, *client3, transport(500), &reply, client3Addr);
    ASSERT_TRUE(back.ok()) << back.error().text();
    if (mode == kModeStun) {
      EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 32),
                Bytes(fromClient3.begin() + 8, fromClient3.begin() + 32))
          << "transaction identifier and XOR-PEER-ADDRESS learned from the batch";
    }

    Wrapper* node = pair.node.get();
    run(*pair.client, kClientAddr,
        {{node, pair.nodeAddr, transport(1200)},
         {node, pair.nodeAddr, transport(1200), true},
         {node, pair.nodeAddr, message(kTypeResponse, 92)},
         {node, pair.nodeAddr, transport(64)}});
  }
}

TEST(ObfsWrapper, WrapRefusesWhatIsNotAWireGuardMessage) {
  auto w = Wrapper::New(Role::Client, modeProfile(0)).value();
  struct Case {
    Bytes msg;
    const char* error;
  } cases[] = {
      {Bytes{1, 0, 0}, "obfs: not a WireGuard message"},
      {Bytes{}, "obfs: not a WireGuard message"},
      {[] {
         Bytes m = initiation();
         m[2] = 1;
         return m;
       }(),
       "obfs: not a WireGuard message"},
      {message(kTypeInitiation, 147), "obfs: bad handshake message"},
      {message(kTypeInitiation, 149), "obfs: bad handshake message"},
      {message(kTypeResponse, 148), "obfs: bad handshake message"},
      {message(kTypeCookieReply, 92), "obfs: bad handshake message"},
      {message(5, 148), "obfs: bad handshake message"},
      {message(0, 32), "obfs: bad handshake message"},
      {message(kTypeTransport, 31), "obfs: short transport message"},
      {message(kTypeTransport, 2016), "obfs: message too long"},
  };
  for (const auto& c : cases) {
    Bytes out(kWrapBufferSize);
    auto r = w->Wrap(out, c.msg, kClientAddr);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A buffer too small for the dressed packet is refused, never overrun.
  Bytes small(100);
  auto r = w->Wrap(small, transport(200), kClientAddr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "obfs: message too long");
}

TEST(ObfsWrapper, UnwrapRefusesEverythingElseWithOneError) {
  Pair pair(modeProfile(kModeStun));
  Bytes junk(200, 0xAB);
  Bytes plainWG = transport(96);  // an unmasked WireGuard message
  Bytes tiny = {0x40, 1, 2};
  for (Bytes* b : {&junk, &plainWG, &tiny}) {
    for (auto* w : {pair.client.get(), pair.node.get()}) {
      Bytes copy = *b;
      auto r = w->Unwrap(copy, kClientAddr);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "obfs: not a wrapped packet");
    }
  }
  // Each role refuses the STUN indication of its own kind.
  Bytes out(kWrapBufferSize);
  auto sent = pair.client->Wrap(out, initiation(), pair.nodeAddr);
  Bytes pkt(sent->begin(), sent->end());
  EXPECT_FALSE(pair.client->Unwrap(pkt, pair.nodeAddr).ok());
  // A packet masked with another key does not come out as the message.
  Profile other = modeProfile(kModeQuicMain);
  other.Key[0] ^= 1;
  Pair mixed(modeProfile(kModeQuicMain));
  ASSERT_TRUE(mixed.node->SetProfile(other).ok());
  Bytes m = initiation();
  auto r = mixed.up(m);
  EXPECT_TRUE(!r.ok() || *r != m);
}

TEST(ObfsWrapper, InitiationsRenewTheDestinationIdentifierUnlessKept) {
  Pair pair(modeProfile(kModeQuicMain));
  Bytes w1, w2, w3;
  ASSERT_TRUE(pair.up(initiation(), &w1).ok());
  ASSERT_TRUE(pair.up(message(kTypeCookieReply, 64), &w3).ok());
  EXPECT_EQ(longDCID(w3), longDCID(w1)) << "only initiations renew it";
  ASSERT_TRUE(pair.up(initiation(), &w2).ok());
  EXPECT_NE(longDCID(w1), longDCID(w2));
  EXPECT_EQ(longSCID(w1), longSCID(w2));
  // Transport packets carry the newest destination identifier.
  Bytes t;
  ASSERT_TRUE(pair.up(transport(), &t).ok());
  EXPECT_EQ(Bytes(t.begin() + 1, t.begin() + 1 + w2[5]), longDCID(w2));

  Profile keep = modeProfile(kModeQuicMain);
  keep.KeepConnID = true;
  Pair kept(keep);
  ASSERT_TRUE(kept.up(initiation(), &w1).ok());
  ASSERT_TRUE(kept.up(initiation(), &w2).ok());
  EXPECT_EQ(longDCID(w1), longDCID(w2));
}

TEST(ObfsWrapper, ResetAndProfileChangesStartNewSessions) {
  Pair pair(modeProfile(kModeQuicMain));
  Profile keep = modeProfile(kModeQuicMain);
  keep.KeepConnID = true;
  ASSERT_TRUE(pair.client->SetProfile(keep).ok());
  Bytes a, b, c;
  ASSERT_TRUE(pair.up(initiation(), &a).ok());
  pair.client->Reset();
  ASSERT_TRUE(pair.up(initiation(), &b).ok());
  EXPECT_NE(longDCID(a), longDCID(b));
  EXPECT_NE(longSCID(a), longSCID(b));
  // Installing the same profile again is a new profile state: a new session.
  ASSERT_TRUE(pair.client->SetProfile(keep).ok());
  ASSERT_TRUE(pair.up(initiation(), &c).ok());
  EXPECT_NE(longSCID(b), longSCID(c));

  // From QUIC-like to STUN-like: the next handshake leaves as a Send indication.
  ASSERT_TRUE(pair.client->SetProfile(modeProfile(kModeStun)).ok());
  EXPECT_EQ(pair.client->Mode(), Mode::STUN);
  Bytes s1, s2;
  ASSERT_TRUE(pair.up(initiation(), &s1).ok());
  EXPECT_EQ(classify(s1), Shape::Stun);
  EXPECT_EQ(s1[0] << 8 | s1[1], 0x0016);
  ASSERT_TRUE(pair.up(transport(), &s2).ok());
  EXPECT_EQ(Bytes(s1.begin() + 8, s1.begin() + 20), Bytes(s2.begin() + 8, s2.begin() + 20))
      << "one transaction identifier per session";
  // The session's peer address: port 49152 or above, 10.x.y.z.
  EXPECT_GE((s1[26] << 8 | s1[27]) ^ 0x2112, 49152);
  EXPECT_EQ(s1[28] ^ 0x21, 10);
  pair.client->Reset();
  ASSERT_TRUE(pair.up(initiation(), &s2).ok());
  EXPECT_NE(Bytes(s1.begin() + 8, s1.begin() + 20), Bytes(s2.begin() + 8, s2.begin() + 20));
}

TEST(ObfsWrapper, RefusedProfileLeavesTheOldOneWorking) {
  Pair pair(modeProfile(kModeQuicV2));
  const Profile before = pair.client->Current();
  Profile bad = modeProfile(kModeQuicMain);
  bad.PadBuckets = {{40, 8}, {40, 16}};
  auto r = pair.client->SetProfile(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "obfs: pad_buckets: rising percents up to 100, 2-256 bytes");
  EXPECT_EQ(pair.client->Current(), before);
  EXPECT_EQ(pair.client->Current().Name, "quic_v2");
  auto got = pair.up(initiation());
  EXPECT_TRUE(got.ok());

  auto n = Wrapper::New(Role::Client, bad);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "obfs: pad_buckets: rising percents up to 100, 2-256 bytes");
  EXPECT_EQ(Defaults(modeProfile(kModeQuicMain)),
            Wrapper::New(Role::Node, modeProfile(0)).value()->Current());
}

TEST(ObfsWrapper, ClientReadsShortPacketsBeforeSendingWithTheProfileLength) {
  Profile p = modeProfile(kModeQuicMain);  // CIDLen 8 after defaults; source draws 6..10
  auto client = Wrapper::New(Role::Client, p).value();
  ProfileState ps(Defaults(p));
  PacketIDs ids;
  ids.dstN = 8;
  for (int i = 0; i < 8; ++i) ids.dst[i] = uint8_t(0x50 + i);
  SessionCounters ctr;
  Bytes msg = transport(96);
  Bytes out(kWrapBufferSize);
  out.resize(buildShort(out, msg, ids, ctr, ps));
  auto got = client->Unwrap(out, kClientAddr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Bytes(got->begin(), got->end()), msg);
}

TEST(ObfsWrapper, NodeRepliesToTheLearnedIdentifiers) {
  Pair pair(modeProfile(kModeQuicMain));
  Bytes init, resp, data;
  ASSERT_TRUE(pair.up(initiation(), &init).ok());
  ASSERT_TRUE(pair.down(message(kTypeResponse, 92), &resp).ok());
  EXPECT_EQ(longDCID(resp), longSCID(init)) << "to the client's source identifier";
  EXPECT_EQ(longSCID(resp).size(), 8u) << "from the node's own identifier of CIDLen bytes";
  ASSERT_TRUE(pair.down(transport(), &data).ok());
  EXPECT_EQ(Bytes(data.begin() + 1, data.begin() + 1 + init[6 + init[5]]), longSCID(init));
  // A new source identifier from the client changes the node's own identifier.
  pair.client->Reset();
  Bytes init2, resp2;
  ASSERT_TRUE(pair.up(initiation(), &init2).ok());
  ASSERT_TRUE(pair.down(message(kTypeResponse, 92), &resp2).ok());
  EXPECT_EQ(longDCID(resp2), longSCID(init2));
  EXPECT_NE(longSCID(resp2), longSCID(resp));
  // The node learns the version of the client's long packets.
  Profile v2 = modeProfile(kModeQuicMain);
  v2.Version = kVersion2;
  ASSERT_TRUE(pair.client->SetProfile(v2).ok());
  ASSERT_TRUE(pair.up(initiation(), &init).ok());
  ASSERT_TRUE(pair.down(message(kTypeResponse, 92), &resp).ok());
  EXPECT_EQ(resp[1] << 24 | resp[2] << 16 | resp[3] << 8 | resp[4], int(kVersion2));
  EXPECT_EQ(resp[0] & 0x30, 0x10);
}

TEST(ObfsWrapper, NodeEchoesTheStunTransaction) {
  Pair pair(modeProfile(kModeStun));
  Bytes sent, reply;
  ASSERT_TRUE(pair.up(initiation(), &sent).ok());
  ASSERT_TRUE(pair.down(message(kTypeResponse, 92), &reply).ok());
  EXPECT_EQ(reply[0] << 8 | reply[1], 0x0017);
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 32),
            Bytes(sent.begin() + 8, sent.begin() + 32))
      << "transaction identifier and XOR-PEER-ADDRESS";
  ASSERT_TRUE(pair.down(transport(1000), &reply).ok());
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 32),
            Bytes(sent.begin() + 8, sent.begin() + 32));
}

TEST(ObfsWrapper, NodeAcceptsThePreviousDestinationIdentifier) {
  Pair pair(modeProfile(kModeQuicMain));
  Bytes init1, init2;
  ASSERT_TRUE(pair.up(initiation(), &init1).ok());
  // A transport packet addressed with the first identifier, delivered late.
  Bytes late(kWrapBufferSize);
  Bytes lateMsg = transport(200);
  auto w = pair.client->Wrap(late, lateMsg, pair.nodeAddr);
  late.resize(w->size());
  ASSERT_TRUE(pair.up(initiation(), &init2).ok());
  ASSERT_NE(longDCID(init1), longDCID(init2));
  auto got = pair.node->Unwrap(late, kClientAddr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Bytes(got->begin(), got->end()), lateMsg);
  Bytes msg = transport(300);
  auto now = pair.up(msg);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, msg);
}

TEST(ObfsWrapper, NodeLearnsFromShortPacketsOfUnknownClients) {
  // Identifiers of exactly CIDLen bytes are read without an initiation.
  Profile p = modeProfile(kModeLegacy);  // draws 8..8
  Pair pair(p);
  for (int i = 0; i < 3; ++i) {
    Bytes msg = transport(64);
    auto got = pair.up(msg);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, msg);
  }
  auto got = pair.down(transport(64));
  ASSERT_TRUE(got.ok());
}

TEST(ObfsWrapper, FullNodeShardEvictsBeforeAddingAPeer) {
  auto node = Wrapper::New(Role::Node, modeProfile(kModeQuicMain)).value();
  // Peers that all land in one shard.
  std::vector<PeerAddr> peers;
  const size_t shard = Wrapper::shardIndex(PeerAddr::V4({10, 0, 0, 1}, 1000));
  for (uint32_t i = 0; peers.size() < Wrapper::kMaxSessionsPerShard + 1; ++i) {
    PeerAddr a =
        PeerAddr::V4({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}, uint16_t(1000 + i % 7));
    if (Wrapper::shardIndex(a) == shard) peers.push_back(a);
  }
  Bytes msg = transport(64);
  for (size_t i = 0; i < Wrapper::kMaxSessionsPerShard; ++i) {
    Bytes out(kWrapBufferSize);
    ASSERT_TRUE(node->Wrap(out, msg, peers[i]).ok());
    if (i >= 32) {  // 2 uses for all but 32
      ASSERT_TRUE(node->Wrap(out, msg, peers[i]).ok());
    }
  }
  EXPECT_EQ(node->shardSize(shard), Wrapper::kMaxSessionsPerShard);
  Bytes out(kWrapBufferSize);
  ASSERT_TRUE(node->Wrap(out, msg, peers.back()).ok());
  EXPECT_EQ(node->shardSize(shard), Wrapper::kMaxSessionsPerShard);
  size_t total = 0;
  for (size_t i = 0; i < Wrapper::kShards; ++i) total += node->shardSize(i);
  EXPECT_EQ(total, Wrapper::kMaxSessionsPerShard) << "other shards untouched";
}

TEST(ObfsWrapper, ShardHash) {
  // hash = low byte of the port, then hash * 31 + byte over the 16 address
  // bytes, in 8-bit arithmetic; shard = hash mod 16.
  PeerAddr a = PeerAddr::V4({192, 0, 2, 1}, 0x1234);
  uint8_t h = 0x34;
  for (uint8_t b : a.ip) h = uint8_t(h * 31 + b);
  EXPECT_EQ(Wrapper::shardIndex(a), h % 16u);
  EXPECT_EQ(a.ip[10], 0xff);
  EXPECT_EQ(a.ip[11], 0xff);
}

TEST(ObfsWrapper, IdleNodeSessionsAreSweptOnReceipt) {
  FakeClock clock;
  Pair pair(modeProfile(kModeQuicMain), &clock);
  // Two clients in the same shard as a third that keeps talking.
  std::vector<PeerAddr> same;
  const size_t shard = Wrapper::shardIndex(kClientAddr);
  for (uint16_t port = 1; same.size() < 2; ++port) {
    PeerAddr a = PeerAddr::V4({203, 0, 113, 9}, port);
    if (Wrapper::shardIndex(a) == shard && !(a == kClientAddr)) same.push_back(a);
  }
  auto client2 = Wrapper::New(Role::Client, modeProfile(kModeQuicMain)).value();
  auto client3 = Wrapper::New(Role::Client, modeProfile(kModeQuicMain)).value();
  // client2 is used once, client3 four times.
  ASSERT_TRUE(pair.send(*client2, *pair.node, initiation(), nullptr, same[0]).ok());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pair.send(*client3, *pair.node, initiation(), nullptr, same[1]).ok());
  }
  ASSERT_TRUE(pair.up(initiation()).ok());
  EXPECT_EQ(pair.node->shardSize(shard), 3u);

  clock.t += std::chrono::seconds(61);
  ASSERT_TRUE(pair.up(transport()).ok());
  EXPECT_EQ(pair.node->shardSize(shard), 2u) << "one use, idle 61 s: gone";

  clock.t += std::chrono::seconds(540);  // client3 idle 601 s
  ASSERT_TRUE(pair.up(transport()).ok());
  EXPECT_EQ(pair.node->shardSize(shard), 1u);
  // Within 60 s of the last sweep nothing is swept.
  clock.t += std::chrono::seconds(30);
  ASSERT_TRUE(pair.send(*client2, *pair.node, initiation(), nullptr, same[0]).ok());
  clock.t += std::chrono::seconds(29);
  ASSERT_TRUE(pair.up(transport()).ok());
  EXPECT_EQ(pair.node->shardSize(shard), 2u);
}

TEST(ObfsWrapper, ConcurrentUseWithProfileChanges) {
  Profile quic = modeProfile(kModeQuicMain), stun = modeProfile(kModeStun);
  Pair pair(quic);
  std::atomic<bool> stop{false};
  std::atomic<int> handshakes{0}, failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      const PeerAddr from = PeerAddr::V4({192, 0, 2, uint8_t(10 + t)}, uint16_t(5000 + t));
      auto mine = Wrapper::New(Role::Client, quic).value();
      for (int i = 0; i < 400; ++i) {
        // The shared client: handshakes carry their own identifiers and must
        // always come through; transports race with resets and are only sent.
        Bytes m = i % 4 == 0 ? initiation() : transport(100 + i % 300);
        auto r = pair.up(m);
        if (m[0] == kTypeInitiation) {
          if (r.ok() && *r == m) {
            handshakes++;
          } else {
            failures++;
          }
        }
        // A client of each thread's own, to the same node, concurrently.
        auto own = pair.send(*mine, *pair.node, m, nullptr, from);
        if (!own.ok() || *own != m) failures++;
        auto back = pair.send(*pair.node, *mine, m, nullptr, from);
        if (!back.ok() || *back != m) failures++;
      }
    });
  }
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 3 == 0) {
        pair.client->Reset();
      } else {
        ASSERT_TRUE(pair.client->SetProfile(i % 2 ? stun : quic).ok());
      }
      std::this_thread::yield();
    }
  });
  for (auto& s : senders) s.join();
  stop = true;
  changer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(handshakes.load(), 300);
}

}  // namespace
}  // namespace pellux::wgcore::obfs
