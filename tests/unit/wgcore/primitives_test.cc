// The device's building blocks on their own: replay filter, TAI64N, the
// allowed-addresses trie, the rate limiter, the timer queue and the keyed
// data-path AEAD.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "wg_testing.h"
#include "wgcore/device/allowedips.h"
#include "wgcore/device/crypto.h"
#include "wgcore/device/timer_queue.h"
#include "wgcore/ratelimiter/ratelimiter.h"
#include "wgcore/replay/replay.h"
#include "wgcore/tai64n/tai64n.h"

namespace pellux::wgcore::testing {
namespace {

using device::Peer;

constexpr uint64_t kLimit = device::RejectAfterMessages;

TEST(ReplayFilter, ScriptedCases) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // counter, accepted
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"same counter twice", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"8129 below the highest is refused", {{10000, true}, {10000 - 8129, false}}},
      {"8128 below the highest is accepted once",
       {{10000, true}, {10000 - 8128, true}, {10000 - 8128, false}}},
      {"out of order inside the window", {{5, true}, {3, true}, {4, true}, {3, false}}},
      {"at and above the limit", {{kLimit, false}, {kLimit + 5, false}, {kLimit - 1, true}}},
      {"a long jump clears the old window",
       {{64, true}, {1'000'000, true}, {64, false}, {1'000'000 - 1, true}, {1'000'000 - 1, false}}},
      {"block boundaries", {{63, true}, {64, true}, {127, true}, {128, true}, {63, false}}},
  };
  for (const auto& [name, steps] : cases) {
    replay::Filter f;
    for (const Step& s : steps) {
      EXPECT_EQ(f.ValidateCounter(s.counter, kLimit), s.accepted) << name << " @" << s.counter;
    }
  }
}

TEST(ReplayFilter, RandomRunMatchesModel) {
  std::mt19937_64 rng(7);
  replay::Filter f;
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  bool any = false;
  uint64_t base = 0;
  for (int i = 0; i < 200000; ++i) {
    // Mostly near the front, sometimes far behind or far ahead.
    uint64_t c;
    switch (rng() % 10) {
      case 0:
        base += rng() % 20000;
        c = base;
        break;
      case 1:
        c = base > 9000 ? base - 8000 - rng() % 1000 : rng() % 100;
        break;
      default:
        c = base + rng() % 300;
        if (rng() % 3 == 0 && c > 200) c -= 200;
    }
    bool want;
    if (seen.count(c)) {
      want = false;
    } else if (any && c < highest && highest - c > replay::kWindowSize) {
      want = false;
    } else {
      want = true;
    }
    ASSERT_EQ(f.ValidateCounter(c, kLimit), want) << "step " << i << " counter " << c;
    if (want) {
      seen.insert(c);
      if (!any || c > highest) highest = c;
      any = true;
    }
  }
}

TEST(Tai64n, EncodingAndOrder) {
  // 1970-01-01 00:00:00.5 -> label 2^62 + 10, nanoseconds with the low 24 bits cleared.
  auto t = tai64n::Stamp(SystemTime(500'000'000ns));
  EXPECT_EQ(Hex(device::Key{}).size(), 64u);
  std::string hex;
  for (uint8_t b : t.bytes) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, fmt::format("400000000000000a{:08x}", 500'000'000u & ~0xffffffu));
  auto base = SystemTime(1'700'000'000s);
  EXPECT_EQ(tai64n::Stamp(base), tai64n::Stamp(base + 16ms));  // same 2^24 ns bucket
  EXPECT_TRUE(tai64n::Stamp(base + 17ms).After(tai64n::Stamp(base)));
  EXPECT_TRUE(tai64n::Stamp(base + 1s).After(tai64n::Stamp(base + 999ms)));
  EXPECT_FALSE(tai64n::Stamp(base).After(tai64n::Stamp(base)));
}

// Peers for the trie come from a real device; only their identity matters here.
class AllowedIPsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = std::make_shared<conn::MemoryNetwork>();
    dev_ =
        device::NewDevice(std::make_shared<tun::MemoryTun>(),
                          std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("192.0.2.9")),
                          {}, device::DeviceOptions{nullptr, true, 1});
    for (int i = 0; i < 6; ++i)
      peers_.push_back(*dev_->NewPeer(device::PublicKeyOf(device::NewPrivateKey())));
  }
  Peer* P(int i) { return peers_[i].get(); }
  static std::vector<uint8_t> A(const char* s) {
    auto a = *conn::Addr::Parse(s);
    return {a.Bytes().begin(), a.Bytes().end()};
  }
  Peer* Lookup(device::AllowedIPs& t, const char* s) {
    auto p = t.Lookup(A(s));
    return p.get();
  }

  std::unique_ptr<device::Device> dev_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

TEST_F(AllowedIPsTest, LongestPrefixReplaceAndRemove) {
  device::AllowedIPs& t = dev_->allowedips();
  t.Insert(*conn::Prefix::Parse("10.0.0.0/8"), P(0));
  t.Insert(*conn::Prefix::Parse("10.1.0.0/16"), P(1));
  t.Insert(*conn::Prefix::Parse("10.1.2.3/32"), P(2));
  t.Insert(*conn::Prefix::Parse("0.0.0.0/0"), P(3));
  t.Insert(*conn::Prefix::Parse("2001:db8::/32"), P(4));
  struct {
    const char* addr;
    int peer;  // -1 = none
  } cases[] = {{"10.9.9.9", 0},  {"10.1.9.9", 1},    {"10.1.2.3", 2},    {"10.1.2.4", 1},
               {"192.0.2.1", 3}, {"2001:db8::1", 4}, {"2001:db9::1", -1}};
  for (auto& c : cases) {
    EXPECT_EQ(Lookup(t, c.addr), c.peer < 0 ? nullptr : P(c.peer)) << c.addr;
  }
  // An existing prefix moves to the new peer; removal needs the owner.
  t.Insert(*conn::Prefix::Parse("10.1.0.0/16"), P(5));
  EXPECT_EQ(Lookup(t, "10.1.9.9"), P(5));
  EXPECT_TRUE(t.EntriesForPeer(P(1)).empty());
  t.Remove(*conn::Prefix::Parse("10.1.0.0/16"), P(1));
  EXPECT_EQ(Lookup(t, "10.1.9.9"), P(5));
  t.Remove(*conn::Prefix::Parse("10.1.0.0/16"), P(5));
  EXPECT_EQ(Lookup(t, "10.1.9.9"), P(0));
  EXPECT_EQ(Lookup(t, "10.1.2.3"), P(2));
  t.RemoveByPeer(P(0));
  EXPECT_EQ(Lookup(t, "10.9.9.9"), P(3));
  // Host bits of an inserted prefix do not matter.
  t.Insert(*conn::Prefix::Parse("172.16.5.5/12"), P(1));
  auto e = t.EntriesForPeer(P(1));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].String(), "172.16.0.0/12");
}

TEST_F(AllowedIPsTest, RandomOperationsMatchModel) {
  std::mt19937 rng(11);
  device::AllowedIPs& t = dev_->allowedips();
  std::map<conn::Prefix, Peer*> model;
  auto randomAddr = [&](bool v6) {
    uint8_t b[16] = {};
    // Few distinct leading bytes so prefixes overlap a lot.
    b[0] = static_cast<uint8_t>(v6 ? 0x20 : 10);
    for (int i = 1; i < (v6 ? 16 : 4); ++i) b[i] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : i);
    return v6 ? conn::Addr::V6(std::span<const uint8_t, 16>(b, 16))
              : conn::Addr::V4(std::span<const uint8_t, 4>(b, 4));
  };
  auto modelLookup = [&](const conn::Addr& a) -> Peer* {
    Peer* best = nullptr;
    int bestBits = -1;
    for (auto& [p, peer] : model) {
      if (p.addr().BitLen() != a.BitLen()) continue;
      if (conn::Prefix(a, p.bits()) == p && p.bits() > bestBits) {
        best = peer;
        bestBits = p.bits();
      }
    }
    return best;
  };
  for (int step = 0; step < 4000; ++step) {
    bool v6 = rng() % 3 == 0;
    conn::Prefix prefix(randomAddr(v6), static_cast<int>(rng() % (v6 ? 129 : 33)));
    Peer* peer = P(static_cast<int>(rng() % peers_.size()));
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2:
        t.Insert(prefix, peer);
        model[prefix] = peer;
        break;
      case 3:
      case 4: {
        // Remove a prefix that exists, with its owner or another peer.
        if (model.empty()) break;
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        Peer* who = rng() % 2 ? it->second : peer;
        t.Remove(it->first, who);
        if (who == it->second) model.erase(it);
        break;
      }
      case 5:
        if (rng() % 10 == 0) {
          t.RemoveByPeer(peer);
          std::erase_if(model, [&](auto& kv) { return kv.second == peer; });
        }
        break;
    }
    for (int q = 0; q < 8; ++q) {
      conn::Addr a = randomAddr(rng() % 3 == 0);
      ASSERT_EQ(t.Lookup(a.Bytes()).get(), modelLookup(a)) << "step " << step << " " << a.String();
    }
  }
  for (auto& peer : peers_) {
    std::set<conn::Prefix> want, got;
    for (auto& [p, owner] : model) {
      if (owner == peer.get()) want.insert(p);
    }
    for (auto& p : t.EntriesForPeer(peer.get())) got.insert(p);
    EXPECT_EQ(got, want);
  }
}

TEST(Ratelimiter, BucketPerAddress) {
  ManualClock clock;
  ratelimiter::Ratelimiter r(clock, 5ms);
  auto ip1 = *conn::Addr::Parse("192.0.2.1");
  auto ip2 = *conn::Addr::Parse("2001:db8::1");
  // A new address keeps 200 ms after the first message; each costs 50 ms and
  // needs more than 50 ms left: four at once.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.Allow(ip1)) << i;
  EXPECT_FALSE(r.Allow(ip1));
  EXPECT_TRUE(r.Allow(ip2));  // independent buckets
  // 50 ms are left; one more millisecond makes it more than the cost.
  clock.Advance(1ms);
  EXPECT_TRUE(r.Allow(ip1));
  EXPECT_FALSE(r.Allow(ip1));
  // Refilling stops at 250 ms: after a long pause, a burst of five.
  clock.Advance(10s);
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += r.Allow(ip1);
  EXPECT_EQ(allowed, 4);
  // The cleaner forgets addresses idle for more than a second.
  EXPECT_EQ(r.Size(), 2u);
  clock.Advance(1001ms);
  EXPECT_TRUE(Eventually([&] { return r.Size() == 0; }));
  // ...and starts again for the next address.
  EXPECT_TRUE(r.Allow(ip1));
  EXPECT_EQ(r.Size(), 1u);
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return r.Size() == 0; }));
  r.Close();
}

TEST(TimerQueue, ManualFiringOrderAndRearming) {
  ManualClock clock;
  auto q = std::make_shared<device::TimerQueue>(clock, true);
  std::vector<std::string> fired;
  device::Timer t1(q, [&] { fired.push_back("t1"); });
  device::Timer t2(q, [&] { fired.push_back("t2"); });
  device::Timer t3(q, [&] { fired.push_back("t3"); });
  t1.Mod(3s);
  t2.Mod(1s);
  t3.Mod(2s);
  t3.Mod(5s);  // moved later: fires at 5 s, once
  t2.Mod(4s);
  t2.Mod(500ms);  // moved earlier
  EXPECT_TRUE(t1.Del());
  EXPECT_FALSE(t1.Del());
  t1.Mod(2500ms);
  clock.Advance(2s);
  EXPECT_EQ(q->RunDue(), 1u);
  EXPECT_EQ(fired, (std::vector<std::string>{"t2"}));
  clock.Advance(3s);
  EXPECT_EQ(q->RunDue(), 2u);
  EXPECT_EQ(fired, (std::vector<std::string>{"t2", "t1", "t3"}));
  EXPECT_FALSE(t1.IsPending());
  clock.Advance(10s);
  EXPECT_EQ(q->RunDue(), 0u);
}

TEST(TimerQueue, RealThreadFiresAndDelSyncWaits) {
  auto q = std::make_shared<device::TimerQueue>(realClock(), false);
  std::atomic<int> n{0};
  std::atomic<bool> inside{false};
  device::Timer slow(q, [&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    n++;
    inside = false;
  });
  slow.Mod(1ms);
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  slow.DelSync();  // waits for the running callback
  EXPECT_EQ(n.load(), 1);
  EXPECT_FALSE(inside.load());
  // A callback may re-arm its own timer.
  std::atomic<int> ticks{0};
  device::Timer* self = nullptr;
  device::Timer again(q, [&] {
    if (++ticks < 3) self->Mod(1ms);
  });
  self = &again;
  again.Mod(1ms);
  EXPECT_TRUE(Eventually([&] { return ticks.load() == 3; }));
  q->Stop();
}

// A keyed context is reused packet after packet: each seal must equal the
// one-shot AeadSeal with the same nonce, and a failed open (bad tag, or a
// changed ciphertext byte) must leave the context able to open the next good
// datagram.
TEST(AeadKey, ReusedContextsMatchOneShotSealAndRecoverFromForgeries) {
  device::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  device::AeadKey sealer(key, device::AeadKey::Use::Seal);
  device::AeadKey opener(key, device::AeadKey::Use::Open);
  struct Case {
    uint64_t counter;
    size_t len;
    int flip;  // before opening, flip the low bit of this byte (-1: none; the tag is last)
  };
  const Case cases[] = {
      {0, 0, -1}, {1, 1420, -1}, {2, 1420, 1435}, {3, 1, -1},     {~0ull >> 1, 64, -1},
      {4, 0, 15}, {5, 1500, -1}, {6, 1420, 0},    {7, 1420, 700}, {8, 1420, -1},
  };
  auto seal = sealer.Take();
  auto open = opener.Take();
  {
    // A second context while the first is lent: both serve the same key.
    auto other = sealer.Take();
    std::vector<uint8_t> a(16), b(16);
    ASSERT_TRUE(other.Seal(a.data(), 9, nullptr, 0));
    ASSERT_TRUE(seal.Seal(b.data(), 9, nullptr, 0));
    EXPECT_EQ(a, b);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "counter " << c.counter << ", len " << c.len);
    std::vector<uint8_t> plain(c.len);
    for (size_t i = 0; i < c.len; ++i) plain[i] = static_cast<uint8_t>(i ^ c.counter);
    std::vector<uint8_t> want(c.len + device::kTagSize), got(want.size());
    ASSERT_TRUE(device::AeadSeal(want.data(), key, c.counter, plain.data(), c.len, {}));
    std::copy(plain.begin(), plain.end(), got.begin());
    ASSERT_TRUE(seal.Seal(got.data(), c.counter, got.data(), c.len));  // in place
    EXPECT_EQ(got, want);
    if (c.flip >= 0) got[static_cast<size_t>(c.flip)] ^= 1;
    std::vector<uint8_t> back(c.len);
    EXPECT_EQ(open.Open(back.data(), c.counter, got.data(), got.size()), c.flip < 0);
    if (c.flip < 0) {
      EXPECT_EQ(back, plain);
    }
  }
  std::vector<uint8_t> shortMsg(device::kTagSize - 1);
  EXPECT_FALSE(open.Open(shortMsg.data(), 0, shortMsg.data(), shortMsg.size()));
}

}  // namespace
}  // namespace pellux::wgcore::testing
