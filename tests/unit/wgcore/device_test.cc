// Two devices in one process over the in-memory network.
#include <gtest/gtest.h>

#include "wg_testing.h"

namespace pellux::wgcore::testing {
namespace {

using namespace device;

TEST(DevicePair, HandshakeThenDataBothWays) {
  DevicePair p;
  ASSERT_TRUE(p.Deliver(p.a, p.b, 100));
  ASSERT_TRUE(p.Deliver(p.b, p.a, 1000));
  ASSERT_TRUE(p.Deliver(p.a, p.b, 1400));
  EXPECT_TRUE(p.a.logs.Contains("Sending handshake initiation"));
  EXPECT_TRUE(p.b.logs.Contains("Received handshake initiation"));
  auto sa = p.a.peer()->TransferStats();
  auto sb = p.b.peer()->TransferStats();
  EXPECT_GT(sa.lastHandshakeNano, 0);
  EXPECT_GT(sb.lastHandshakeNano, 0);
  // Every byte one side sent, the other received (no loss on this network).
  EXPECT_TRUE(Eventually([&] {
    return p.a.peer()->TransferStats().txBytes == p.b.peer()->TransferStats().rxBytes &&
           p.b.peer()->TransferStats().txBytes == p.a.peer()->TransferStats().rxBytes;
  }));
}

}  // namespace
}  // namespace pellux::wgcore::testing
