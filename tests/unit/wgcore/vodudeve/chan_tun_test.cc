/*
 * Drives a ChanTUN from both ends: toTunnel queues packets that Read hands out, while Write passes
 * packets to whichever TunnelReceiver is attached. Single-threaded cases pin down counts, order
 * and truncation. Threaded ones show who blocks: Read until a packet or Close arrives, and detach
 * until a running Write has left the receiver. They sleep briefly so that the other side is likely
 * to be waiting before they act.
 */
#include "wgcore/vodudeve/chan_tun.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The spans in bufs point into this object's own storage, so a Reader must not be copied or moved:
// the copy's spans would still refer to the original. With the default offset of 4, a 64-byte
// buffer leaves 60 bytes for the packet, which starts at storage[i][4].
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
  // Four buffers are offered but only two packets are queued; Read returns 2 rather than waiting
  // to fill the rest.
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
  // -1 means Read has not returned, so the check after the sleep can tell a blocked reader from
  // one that came back with an error, which stores 0.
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
    // Only kClosed gives 100; a packet gives 1 and another error 0, so waking for the wrong reason
    // fails the check below.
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

// A batch takes one lock and wakes one reader; a reader that leaves packets
// behind passes the wake-up on, so no waiting reader sleeps beside a queue
// that holds packets.
TEST(ChanTUN, ABatchQueuesWhatFitsInOrderAndEveryWaitingReaderWakes) {
  ChanTUN ct(3);
  std::vector<std::vector<uint8_t>> data;
  for (uint8_t i = 1; i <= 5; ++i) data.push_back(packet(i, 8));
  std::vector<std::span<const uint8_t>> batch(data.begin(), data.end());

  Reader a, b;
  std::atomic<int> gotA{-1}, gotB{-1};
  std::thread ta([&] { gotA = *a.read(ct, 2); });
  std::thread tb([&] { gotB = *b.read(ct, 2); });
  std::this_thread::sleep_for(50ms);  // both asleep in Read
  EXPECT_EQ(ct.toTunnel(batch), 3u);
  EXPECT_EQ(ct.dropped(), 2u);
  ta.join();
  tb.join();
  // Each reader has room for 2, so 3 packets split as 2 and 1. Which reader gets 2 is up to
  // scheduling, hence the sum here and the sorted tags below.
  ASSERT_EQ(gotA + gotB, 3);
  std::vector<uint8_t> seen;
  for (auto* r : {&a, &b}) {
    for (int i = 0; i < (r == &a ? gotA.load() : gotB.load()); ++i) {
      seen.push_back(r->storage[size_t(i)][4]);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));

  ASSERT_TRUE(ct.Close().ok());
  EXPECT_EQ(ct.toTunnel(batch), 0u);
  // The 2 dropped from the first batch plus all 5 refused after Close.
  EXPECT_EQ(ct.dropped(), 7u);
}

struct FakeRouter : TunnelReceiver {
  std::vector<std::pair<const ChanTUN*, size_t>> batches;  // (device, packets)
  std::atomic<bool> inside{false};
  std::atomic<bool> release{true};
  void fromTunnel(const ChanTUN* dev, std::span<const std::span<uint8_t>> bufs,
                  int offset) override {
    EXPECT_EQ(offset, 4);
    // Set before the spin on release, so the test can hold a Write in the middle of the handover.
    // batches has no lock; the test reads it only once the Write has returned or its thread is
    // joined.
    inside = true;
    while (!release) std::this_thread::yield();
    batches.emplace_back(dev, bufs.size());
    inside = false;
  }
};

TEST(ChanTUN, WritesReachTheAttachedReceiverUntilItDetaches) {
  ChanTUN ct;
  std::vector<std::vector<uint8_t>> data = {packet(1, 20), packet(2, 20)};
  std::vector<std::span<uint8_t>> bufs(data.begin(), data.end());
  EXPECT_EQ(*ct.Write(bufs, 4), 2);  // not attached: swallowed, reported written

  FakeRouter r, stranger;
  ct.attach(&r);
  EXPECT_EQ(*ct.Write(bufs, 4), 2);
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0], std::make_pair(static_cast<const ChanTUN*>(&ct), size_t{2}));
  ct.detach(&stranger);  // not the receiver: nothing changes
  EXPECT_EQ(*ct.Write(bufs, 4), 2);
  EXPECT_EQ(r.batches.size(), 2u);

  // A detach waits for a Write that is still handing packets over.
  r.release = false;
  std::thread writer([&] { (void)ct.Write(bufs, 4); });
  while (!r.inside) std::this_thread::yield();
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    ct.detach(&r);
    detached = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(detached.load());
  r.release = true;
  writer.join();
  detacher.join();
  EXPECT_EQ(r.batches.size(), 3u);
  EXPECT_EQ(*ct.Write(bufs, 4), 2);
  EXPECT_EQ(r.batches.size(), 3u) << "nothing reaches a detached receiver";
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
