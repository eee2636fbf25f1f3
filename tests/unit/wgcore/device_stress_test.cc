// Concurrent send, receive, rekeying, configuration and close, with real
// timers and the real clock. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <thread>

#include "wg_testing.h"

namespace pellux::wgcore::testing {
namespace {

using namespace device;

// Runs a pair of devices on real timers while other threads inject packets, and checks that they
// keep working as their state changes underneath. The first test also forces rekeys and rewrites
// configuration, then closes both devices under load and expects the pools to be fully returned.
// The second removes and re-adds one peer over and over. In both, a shared stop flag ends the
// threads, which are joined before the final checks.
TEST(DeviceStress, TrafficRekeyConfigAndClose) {
  PairOptions o;
  o.manualTimers = false;
  o.realTime = true;
  o.batch = 8;
  o.keepalive = 1;
  DevicePair p(o);
  p.a.tun->SetSink([](std::span<const uint8_t>) {});
  p.b.tun->SetSink([](std::span<const uint8_t>) {});
  // A packet is injected on each try until one comes out at B, so the load below starts on a
  // working tunnel.
  ASSERT_TRUE(Eventually([&] {
    p.a.tun->Inject(Ipv4Packet("10.9.0.1", "10.9.0.2", 10));
    return p.b.tun->WrittenPackets() > 0;
  }));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int dir = 0; dir < 2; ++dir) {
    threads.emplace_back([&, dir] {
      Node& from = dir == 0 ? p.a : p.b;
      auto pkt = dir == 0 ? Ipv4Packet("10.9.0.1", "10.9.0.2", 1000)
                          : Ipv4Packet("10.9.0.2", "10.9.0.1", 600);
      while (!stop.load()) {
        for (int i = 0; i < 16; ++i) from.tun->Inject(pkt);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  threads.emplace_back([&] {  // forced rekeys from both sides
    for (int i = 0; !stop.load(); ++i) {
      // Odd rounds act on A and even rounds on B, so each side is expired about every 80 ms.
      Node& n = i % 2 ? p.a : p.b;
      if (auto peer = n.peer()) {
        peer->ExpireCurrentKeypairs();
        (void)peer->SendHandshakeInitiation(false);
      }
      std::this_thread::sleep_for(40ms);
    }
  });
  threads.emplace_back([&] {  // configuration reads and writes
    // The keepalive cycles through 0, 1 and 2 seconds; 0 turns it off.
    for (int i = 0; !stop.load(); ++i) {
      (void)p.a.dev->IpcGet();
      (void)p.b.dev->IpcGet();
      (void)p.a.dev->IpcSet("public_key=" + Hex(p.b.pk) + "\npersistent_keepalive_interval=" +
                            std::to_string(i % 3) + "\nallowed_ip=10.9.0.2/32\n");
      std::this_thread::sleep_for(5ms);
    }
  });

  std::this_thread::sleep_for(1500ms);
  // Read before the first Close, so the thresholds below count only packets written while both
  // devices were up.
  uint64_t atB = p.b.tun->WrittenPackets(), atA = p.a.tun->WrittenPackets();
  // Close while the traffic is still flowing.
  p.b.dev->Close();
  // For these 100 ms A is still open and sending to a closed B, and the other threads keep calling
  // into both.
  std::this_thread::sleep_for(100ms);
  p.a.dev->Close();
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GT(atB, 100u);
  EXPECT_GT(atA, 100u);
  // Either side may receive the response, so both logs are summed. Rounds of 40 ms over 1.5 s give
  // at most about 37 forced attempts, so three is a low bar.
  EXPECT_GE(
      p.a.logs.Count("Received handshake response") + p.b.logs.Count("Received handshake response"),
      3u);
  EXPECT_TRUE(p.a.dev->Wait().fired());
  EXPECT_TRUE(p.b.dev->Wait().fired());
  // Everything pooled came back.
  for (Node* n : {&p.a, &p.b}) {
    EXPECT_EQ(n->dev->pool().outboundContainers.Outstanding(), 0u);
    EXPECT_EQ(n->dev->pool().inboundContainers.Outstanding(), 0u);
    EXPECT_EQ(n->dev->pool().outboundElements.Outstanding(), 0u);
    EXPECT_EQ(n->dev->pool().inboundElements.Outstanding(), 0u);
    EXPECT_EQ(n->dev->pool().handshakeElements.Outstanding(), 0u);
  }
}

// Peers come and go while packets are in flight.
TEST(DeviceStress, PeerRemovalUnderTraffic) {
  PairOptions o;
  o.manualTimers = false;
  o.realTime = true;
  o.batch = 4;
  DevicePair p(o);
  p.b.tun->SetSink([](std::span<const uint8_t>) {});
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    auto pkt = Ipv4Packet("10.9.0.1", "10.9.0.2", 500);
    while (!stop.load()) {
      p.a.tun->Inject(pkt);
      std::this_thread::sleep_for(200us);
    }
  });
  std::string readd = "public_key=" + Hex(p.a.pk) + "\nallowed_ip=10.9.0.1/32\n";
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(p.b.dev->IpcSet("public_key=" + Hex(p.a.pk) + "\nremove=true\n").ok());
    ASSERT_TRUE(p.b.dev->IpcSet(readd).ok());
    // Rounds 0, 5, 10 and 15 rebind, each just after the peer was added back.
    if (i % 5 == 0) {
      ASSERT_TRUE(p.b.dev->IpcSet("listen_port=51820\n").ok());  // rebinds
    }
  }
  stop = true;
  sender.join();
  EXPECT_EQ(p.b.dev->PeerCount(), 1u);
  EXPECT_EQ(p.b.dev->ListenPort(), 51820);
}

}  // namespace
}  // namespace pellux::wgcore::testing
