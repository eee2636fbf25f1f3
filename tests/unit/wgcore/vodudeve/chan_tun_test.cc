#include "wgcore/vodudeve/chan_tun.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pellux::wgcore::vodudeve {
namespace {

using std::chrono_literals::operator""ms;

std::vector<uint8_t> packet(uint8_t tag, size_t len) {
  return std::vector<uint8_t>(len, tag);
}

struct Reader {
  std::array<std::array<uint8_t, 64>, 4> storage{};
  std::array<std::span<uint8_t>, 4> bufs;
  std::array<int, 4> sizes{};
  Reader() {
    for (size_t i = 0; i < bufs.size(); ++i) bufs[i] = storage[i];
  }
  Result<int> read(ChanTUN& ct, size_t n, int offset = 4) {
    return ct.Read(std::span(bufs).first(n), sizes, offset);
  }
};

TEST(ChanTUN, StartsUpAndReportsItsFace) {
  ChanTUN ct;
  EXPECT_EQ(*ct.MTU(), 1280);
  EXPECT_EQ(*ct.Name(), "vodudeve");
  EXPECT_EQ(ct.BatchSize(), 1);
  EXPECT_EQ(ct.File(), -1);
  auto ev = ct.Events().Pop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev, tun::EventUp);
}

TEST(ChanTUN, QueuesInOrderDropsWhenFullAndCutsToTheRoom) {
  ChanTUN ct(2);
  EXPECT_TRUE(ct.toTunnel(packet(1, 10)));
  EXPECT_TRUE(ct.toTunnel(packet(2, 100)));  // longer than the 60 bytes of room
  EXPECT_FALSE(ct.toTunnel(packet(3, 10)));
  EXPECT_EQ(ct.dropped(), 1u);
  Reader r;
  auto n = r.read(ct, 4);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2);
  EXPECT_EQ(r.sizes[0], 10);
  EXPECT_EQ(r.storage[0][4], 1);
  EXPECT_EQ(r.sizes[1], 60);
  EXPECT_EQ(r.storage[1][4], 2);
  // Room again after the read; the ring wraps.
  for (uint8_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(ct.toTunnel(packet(i, 8)));
    ASSERT_EQ(*r.read(ct, 1), 1);
    EXPECT_EQ(r.storage[0][4], i);
  }
}

TEST(ChanTUN, ReadWaitsForAPacketAndCloseWakesIt) {
  ChanTUN ct;
  Reader r;
  std::atomic<int> got{-1};
  std::thread t([&] {
    auto n = r.read(ct, 1);
    got = n.ok() ? *n : 0;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.load(), -1);
  ct.toTunnel(packet(7, 5));
  t.join();
  EXPECT_EQ(got.load(), 1);

  std::thread t2([&] {
    auto n = r.read(ct, 1);
    got = n.ok() ? 1 : (n.error().is(tun::kClosed) ? 100 : 0);
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ct.Close().ok());
  t2.join();
  EXPECT_EQ(got.load(), 100);
  EXPECT_FALSE(ct.toTunnel(packet(1, 1)));
  EXPECT_TRUE(ct.Close().ok());  // twice is fine
  // The queued "up" is still there, then the closed queue ends.
  EXPECT_EQ(ct.Events().Pop(), std::optional(tun::EventUp));
  EXPECT_FALSE(ct.Events().Pop().has_value());
}

struct FakeRouter : TunnelReceiver {
  const ChanTUN* current = nullptr;
  std::vector<std::vector<uint8_t>> got;
  int replaceAfter = -1;  // becomes another tunnel's after this many packets
  const ChanTUN* other = nullptr;
  bool isCurrentTunnel(const ChanTUN* dev) const override { return dev == current; }
  void fromTunnel(std::span<uint8_t> p) override {
    got.emplace_back(p.begin(), p.end());
    if (replaceAfter >= 0 && static_cast<int>(got.size()) == replaceAfter) current = other;
  }
};

TEST(ChanTUN, WritesReachOnlyTheRouterWhoseTunnelItIs) {
  ChanTUN ct, other;
  std::vector<std::vector<uint8_t>> data = {packet(1, 20), packet(2, 20), packet(3, 3),
                                            packet(4, 20)};
  std::vector<std::span<uint8_t>> bufs(data.begin(), data.end());
  // Not attached: swallowed, whole batch reported written.
  EXPECT_EQ(*ct.Write(bufs, 4), 4);

  FakeRouter r;
  r.current = &ct;
  ct.attach(&r);
  EXPECT_EQ(*ct.Write(bufs, 4), 4);
  ASSERT_EQ(r.got.size(), 3u);  // the 3-byte buffer holds nothing after the offset
  EXPECT_EQ(r.got[0].size(), 16u);
  EXPECT_EQ(r.got[2][0], 4);

  // The router moves to another tunnel mid-batch: the rest is discarded.
  r.got.clear();
  r.other = &other;
  r.replaceAfter = 1;
  EXPECT_EQ(*ct.Write(bufs, 4), 4);
  EXPECT_EQ(r.got.size(), 1u);
  r.got.clear();
  EXPECT_EQ(*ct.Write(bufs, 4), 4);
  EXPECT_TRUE(r.got.empty());
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
