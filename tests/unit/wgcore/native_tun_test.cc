// The kernel's TUN device, in a network namespace of the test's own.
#include "wgcore/tun/native_tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/testing.h"

namespace pellux::wgcore::tun {
namespace {

using namespace std::chrono_literals;

// Drives NativeTun against a live kernel interface, with offloads on and off. Suite setup enters
// the namespace and records whether the device node is readable and writable; per-test setup then
// creates pxtun0, gives it an address and brings it up, or skips. One test sends a datagram from a
// UDP socket, takes it out through Read, turns it into a reply and returns it through Write. The
// other follows link events, then closes the device under a blocked reader.
class NativeTunTest : public ::testing::TestWithParam<bool> {  // offloads on/off
 protected:
  static void SetUpTestSuite() {
    ok = pellux::testing::enterPrivateNetns() && access("/dev/net/tun", R_OK | W_OK) == 0;
  }
  void SetUp() override {
    if (!ok) GTEST_SKIP() << "needs root and /dev/net/tun";
    NativeTunOptions o;
    o.offloads = GetParam();
    auto t = NativeTun::Create("pxtun0", 0, o);
    ASSERT_TRUE(t.ok()) << t.error().text();
    tun = std::move(*t);
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/24 dev pxtun0 && ip link set pxtun0 up"), 0);
  }
  static inline bool ok = false;
  std::unique_ptr<NativeTun> tun;
};

// Reads until a packet satisfying `want` arrives (or `limit` passes).
std::vector<uint8_t> readUntil(NativeTun& t, const std::function<bool(const uint8_t*, int)>& want) {
  std::vector<std::vector<uint8_t>> storage(128, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& s : storage) bufs.emplace_back(s);
  std::vector<int> sizes(128);
  for (int tries = 0; tries < 50; ++tries) {
    auto n = t.Read(bufs, sizes, 16);
    if (!n.ok()) return {};
    for (int i = 0; i < *n; ++i) {
      // The packet starts 16 bytes in, the offset given to Read, and sizes[i] does not count those
      // bytes.
      const uint8_t* p = bufs[i].data() + 16;
      if (want(p, sizes[i])) return {p, p + sizes[i]};
    }
  }
  return {};
}

TEST_P(NativeTunTest, ReadsWhatTheKernelRoutesAndWritesWhatItAccepts) {
  EXPECT_EQ(*tun->MTU(), 1420);
  EXPECT_EQ(*tun->Name(), "pxtun0");
  EXPECT_GT(tun->Index(), 0u);
  EXPECT_EQ(tun->OffloadsActive(), GetParam());

  // A datagram to the far side of the interface comes out of Read.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  const char msg[] = "through the tunnel";
  ASSERT_GT(sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // 28 is 20 bytes of IPv4 header plus 8 of UDP; protocol 17 and a destination of 10.x.x.2 pick
  // the datagram out of other kernel traffic.
  auto pkt = readUntil(*tun, [](const uint8_t* p, int n) {
    return n >= 28 && (p[0] >> 4) == 4 && p[9] == 17 && p[16] == 10 && p[19] == 2;
  });
  ASSERT_FALSE(pkt.empty());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pkt.data()) + 28), msg);

  // Answer it: swap addresses and ports, UDP checksum 0 (allowed over IPv4).
  std::vector<uint8_t> reply = pkt;
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  reply[26] = reply[27] = 0;
  // The checksum field must be zero while the ten header words are summed; carries then fold back
  // in, so 0x2fffd becomes 0xfffd + 2 = 0xffff.
  reply[10] = reply[11] = 0;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += reply[i] << 8 | reply[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  reply[10] = static_cast<uint8_t>(~sum >> 8);
  reply[11] = static_cast<uint8_t>(~sum);
  std::vector<uint8_t> out(16, 0);
  out.insert(out.end(), reply.begin(), reply.end());
  std::vector<std::span<uint8_t>> bufs = {out};
  ASSERT_EQ(*tun->Write(bufs, 16), 1);
  char got[64] = {};
  // A dropped reply then fails the test after two seconds instead of hanging it.
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_GT(recv(s, got, sizeof got, 0), 0);
  EXPECT_STREQ(got, msg);
  close(s);
}

TEST_P(NativeTunTest, CloseWakesABlockedReadAndEventsFollowTheLink) {
  auto first = tun->Events().Pop();
  ASSERT_TRUE(first.has_value());
  tun->ForceMTU(1280);
  EXPECT_EQ(*tun->MTU(), 1280);
  bool sawMtu = false;
  // Other events may be queued ahead of the MTU one, so up to five are popped.
  for (int i = 0; i < 5 && !sawMtu; ++i) {
    auto e = tun->Events().Pop();
    if (!e) break;
    sawMtu = *e == EventMTUUpdate;
  }
  EXPECT_TRUE(sawMtu);
  ASSERT_EQ(std::system("ip link set pxtun0 down"), 0);
  bool sawDown = false;
  for (int i = 0; i < 5 && !sawDown; ++i) {
    auto e = tun->Events().Pop();
    if (!e) break;
    sawDown = *e == EventDown;
  }
  EXPECT_TRUE(sawDown);

  std::atomic<bool> returned{false};
  Result<int> r = 0;
  // r is written before the thread ends and read after join, so just the flag checked mid-run
  // needs to be atomic.
  std::thread reader([&] {
    std::vector<uint8_t> b(2016);
    std::vector<std::span<uint8_t>> bufs = {b};
    std::vector<int> sizes(1);
    r = tun->Read(bufs, sizes, 16);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  // Close has to come before join, which would wait forever if Read stayed blocked.
  ASSERT_TRUE(tun->Close().ok());
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kClosed));
  EXPECT_EQ(tun->Index(), 0u);
  EXPECT_FALSE(tun->Events().Pop().has_value());  // closed queue
}

INSTANTIATE_TEST_SUITE_P(Offloads, NativeTunTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "VnetHdr" : "Plain"; });

}  // namespace
}  // namespace pellux::wgcore::tun
