// The router on a real TUN device, with real sockets on both sides: the
// applications in the test's own network namespace, whose routes to
// 198.51.100.0/24 and 203.0.113.0/24 lead into the adapter "pxr0"
// (172.22.71.1); the servers in a far namespace, reached through a second
// TUN device "pxn0" that plays the node's end of the tunnel. Each ChanTUN
// attached to the router is joined to pxn0 by a relay: what the router hands
// to the tunnel comes out of pxn0 with the tunnel's address, and what pxn0
// sends to a tunnel address goes to that tunnel's ChanTUN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "packets.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/testing.h"
#include "tunnel_node.h"
#include "wgcore/tun/native_tun.h"
#include "wgcore/vodudeve/router.h"

namespace pellux::wgcore::vodudeve {
namespace {

using namespace std::chrono_literals;
using pellux::testing::connectTo;
using pellux::testing::FarNetns;
using pellux::testing::Process;
using pellux::testing::sockAddr;
using pellux::testing::SpawnOptions;
using pellux::testing::TempDir;
using pellux::testing::udpTo;
using testing::addr;

const uint32_t kSys = addr("172.22.71.1");
const uint32_t kTunA = addr("10.8.0.2");
const uint32_t kTunB = addr("10.8.0.77");

// The bounded wait lets the server loops look at stop_ again every 50 ms. A hangup or socket error
// also counts as readable, and the recv that follows then reports it.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Echo servers in the far namespace: TCP on 198.51.100.10:8080 (recording
// the peers it sees) and UDP on 198.51.100.10:9999.
class Servers {
 public:
  explicit Servers(const FarNetns& far) {
    // A socket stays in the network namespace it was created in, so creating them here is enough:
    // the threads started below can serve them without entering the far namespace.
    far.inside([&] {
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto t = sockAddr("198.51.100.10", 8080), u = sockAddr("198.51.100.10", 9999);
      ok_ = bind(tcp_, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0 && listen(tcp_, 64) == 0 &&
            bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0;
    });
    loops_[0] = std::thread([this] { acceptLoop(); });
    loops_[1] = std::thread([this] { udpLoop(); });
  }
  ~Servers() {
    // The accept loop appends to conns_, so it must be joined before conns_ is walked. The
    // listening sockets are closed last, when no thread polls them any more.
    stop_ = true;
    for (auto& t : loops_) t.join();
    for (auto& t : conns_) t.join();
    close(tcp_);
    close(udp_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      if (!readable(tcp_, 50)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int c = accept4(tcp_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      {
        // The test thread reads peers_ while this loop runs, hence the lock. conns_ needs none, as
        // it is touched by this loop alone until the destructor has joined it.
        std::lock_guard lock(mu_);
        peers_.emplace_back(text);
      }
      conns_.emplace_back([this, c] {
        char b[4096];
        while (!stop_) {
          if (!readable(c, 50)) continue;
          ssize_t n = recv(c, b, sizeof b, 0);
          // MSG_NOSIGNAL turns a write to a connection that has been reset into an error, which
          // ends this thread; a SIGPIPE would end the whole test process.
          if (n <= 0 || send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        close(c);
      });
    }
  }
  void udpLoop() {
    char b[2048];
    while (!stop_) {
      if (!readable(udp_, 50)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        sendto(udp_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int tcp_ = -1, udp_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> peers_;
  std::thread loops_[2];            // accept and UDP
  std::vector<std::thread> conns_;  // one per connection, appended by the accept loop
};

// A capture of one interface, read back as tcpdump's text lines.
class Capture {
 public:
  Capture(const std::string& dir, const std::string& name, std::vector<std::string> prefix,
          const std::string& ifname)
      : file_(dir + "/" + name + ".pcap"), prefix_(std::move(prefix)), dir_(dir) {
    // The prefix is the command that runs tcpdump in another namespace; an empty one captures in
    // the test's own.
    std::vector<std::string> argv = prefix_;
    for (const char* a : {"/usr/bin/tcpdump", "-i", ifname.c_str(), "-n", "-U", "--immediate-mode",
                          "-Z", "root", "-w"}) {
      argv.emplace_back(a);
    }
    argv.push_back(file_);
    SpawnOptions o;
    o.outDir = dir + "/" + name;
    std::filesystem::create_directories(o.outDir);
    proc_ = std::make_unique<Process>(argv, o);
    // Waits up to 5 s (500 times 10 ms) for tcpdump to report that it is listening. Traffic sent
    // earlier could be missing from the capture, such as the SYN that the first test looks for.
    // When the time runs out the test goes on, and its checks on the text then fail.
    for (int i = 0; i < 500 && proc_->err().find("listening on") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string stop() {
    std::this_thread::sleep_for(100ms);  // packets in flight reach the file
    // SIGINT makes tcpdump finish its file and exit, so the file is complete before the second
    // tcpdump reads it. There, -n keeps addresses and ports numeric, which the substring checks in
    // the tests depend on.
    proc_->signal(SIGINT);
    proc_->wait(5000ms);
    std::vector<std::string> argv = prefix_;
    for (const char* a : {"/usr/bin/tcpdump", "-n", "-r"}) argv.emplace_back(a);
    argv.push_back(file_);
    SpawnOptions o;
    o.outDir = dir_;
    return pellux::testing::run(argv, o).out;
  }

 private:
  std::string file_;
  std::vector<std::string> prefix_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

class RouterKernelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once for the suite, before any interface exists; each SetUp then skips its test if this
    // failed.
    ok = pellux::testing::enterPrivateNetns() && access("/dev/net/tun", R_OK | W_OK) == 0;
  }
  void SetUp() override {
    if (!ok) GTEST_SKIP() << "needs root and /dev/net/tun";
    far = std::make_unique<FarNetns>(dir.path());
    ASSERT_TRUE(far->ok()) << far->error();
    ASSERT_TRUE(far->addAddress("198.51.100.10"));
    auto t = tun::NativeTun::Create("pxr0", 1280);
    ASSERT_TRUE(t.ok()) << t.error().text();
    adapter = std::move(*t);
    for (auto args : std::vector<std::vector<std::string>>{
             {"addr", "add", "172.22.71.1/32", "dev", "pxr0"},
             {"link", "set", "pxr0", "up"},
             {"route", "add", "198.51.100.0/24", "dev", "pxr0", "src", "172.22.71.1"},
             {"route", "add", "203.0.113.0/24", "dev", "pxr0", "src", "172.22.71.1"}}) {
      ASSERT_TRUE(far->local(args)) << far->error();
    }
    // The device belongs to the namespace it is created in, while its descriptor stays usable from
    // outside. A failure leaves nodeTun null and is asserted after the call, since an ASSERT
    // inside the lambda would return from the lambda alone.
    far->inside([&] {
      auto n = tun::NativeTun::Create("pxn0", 1280);
      if (n.ok()) nodeTun = std::move(*n);
    });
    ASSERT_TRUE(nodeTun);
    for (auto args : std::vector<std::vector<std::string>>{
             {"/usr/sbin/ip", "link", "set", "pxn0", "up"},
             {"/usr/sbin/ip", "route", "add", "10.8.0.0/24", "dev", "pxn0"}}) {
      SpawnOptions o;
      o.outDir = dir.path();
      ASSERT_EQ(pellux::testing::run(far->command(args), o).status, 0);
    }
    node = std::make_unique<Node>(*nodeTun);
    servers = std::make_unique<Servers>(*far);
    ASSERT_TRUE(servers->ok());
  }
  void startRouter(size_t maxFlows = Router::kMaxFlows) {
    // No direct path is set in the options, so destinations that the rules send direct are
    // refused; the test of new rules relies on this.
    RouterOptions o;
    o.maxFlows = maxFlows;
    auto r = Router::New(
        *adapter, kSys, nullptr,
        [this](std::string_view l) {
          // The router can log from its own threads while the test reads logs.
          std::lock_guard lock(logMu);
          logs.emplace_back(l);
        },
        std::move(o));
    ASSERT_TRUE(r.ok()) << r.error().text();
    router = std::move(*r);
    router->Start();
  }
  // Also runs after a SetUp that skipped or failed, hence the null checks. The router is closed
  // before the adapter it reads from. The router and the node hold references to adapter and
  // nodeTun, so both are destroyed here, ahead of those members.
  void TearDown() override {
    if (router) router->Close();
    if (adapter) (void)adapter->Close();
    router.reset();
    servers.reset();
    node.reset();
    far.reset();
  }
  void attach(uint32_t a) { router->SetTunnel(node->tunnel(a), a); }

  // Sends `text` and reads it back: the errno of the first failure, or 0.
  static int echo(int s, const std::string& text) {
    if (send(s, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return errno;
    std::string got;
    char b[256];
    // TCP may return the echo in pieces, so reading goes on until as many bytes have arrived as
    // were sent.
    while (got.size() < text.size()) {
      ssize_t n = recv(s, b, sizeof b, 0);
      // Negative results cannot be mistaken for an errno: -1 means that the peer closed the
      // connection, -2 below that the bytes came back different.
      if (n <= 0) return n == 0 ? -1 : errno;
      got.append(b, static_cast<size_t>(n));
    }
    return got == text ? 0 : -2;
  }

  static inline bool ok = false;
  TempDir dir;
  std::unique_ptr<FarNetns> far;
  std::unique_ptr<tun::NativeTun> adapter, nodeTun;
  std::unique_ptr<Node> node;
  std::unique_ptr<Servers> servers;
  std::unique_ptr<Router> router;
  std::mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(RouterKernelTest, TranslatesBetweenTheAdapterAndTheTunnelAddressOnTheWire) {
  startRouter();
  attach(kTunA);
  std::vector<std::string> farPrefix = far->command({});
  // Both captures must be running before the first connect, so that the handshake is on record on
  // each side.
  Capture app(dir.path(), "app", {}, "pxr0"), wire(dir.path(), "wire", farPrefix, "pxn0");
  int s = connectTo("198.51.100.10", 8080);
  ASSERT_GE(s, 0) << strerror(errno);
  EXPECT_EQ(echo(s, "through the router"), 0);
  int u = udpTo("198.51.100.10", 9999);
  EXPECT_EQ(echo(u, "datagram"), 0);
  close(s);
  close(u);
  std::string appSide = app.stop(), tunnelSide = wire.stop();
  // Exactly one entry: the one TCP connection, seen by the server under the tunnel's address. UDP
  // peers are not recorded.
  EXPECT_EQ(servers->peers(), std::vector<std::string>{"10.8.0.2"});
  // The applications see only the adapter's address, the node only the tunnel's.
  EXPECT_NE(appSide.find("172.22.71.1."), std::string::npos) << appSide;
  // tcpdump prints source > destination, so the leading > proves that replies come back to this
  // address; the check above is already satisfied by outgoing packets. The final dot separates the
  // address from the port.
  EXPECT_NE(appSide.find("> 172.22.71.1."), std::string::npos) << appSide;
  EXPECT_EQ(appSide.find("10.8.0.2"), std::string::npos) << appSide;
  EXPECT_NE(tunnelSide.find("IP 10.8.0.2."), std::string::npos) << tunnelSide;
  EXPECT_NE(tunnelSide.find("> 10.8.0.2."), std::string::npos) << tunnelSide;
  EXPECT_EQ(tunnelSide.find("172.22.71.1"), std::string::npos) << tunnelSide;
  EXPECT_NE(tunnelSide.find("198.51.100.10.9999: UDP"), std::string::npos) << tunnelSide;
  EXPECT_NE(tunnelSide.find("198.51.100.10.8080: Flags [S]"), std::string::npos) << tunnelSide;
}

TEST_F(RouterKernelTest, ANewTunnelAddressCutsConnectionsAtTheirNextPacket) {
  startRouter();
  attach(kTunA);
  int s = connectTo("198.51.100.10", 8080);
  int u = udpTo("198.51.100.10", 9999);
  ASSERT_GE(s, 0);
  ASSERT_EQ(echo(s, "one"), 0);
  ASSERT_EQ(echo(u, "one"), 0);
  attach(kTunA);  // another tunnel, same address: carried on
  EXPECT_EQ(echo(s, "two"), 0);
  EXPECT_EQ(echo(u, "two"), 0);
  attach(kTunB);  // another address: the application learns at once
  // The send itself succeeds; the router answers the segment with a reset, which recv reports. For
  // UDP the answer is an ICMP port unreachable, which a connected socket reports as ECONNREFUSED.
  EXPECT_EQ(echo(s, "three"), ECONNRESET);
  EXPECT_EQ(echo(u, "three"), ECONNREFUSED);
  // A new connection goes through the new tunnel.
  int s2 = connectTo("198.51.100.10", 8080);
  ASSERT_GE(s2, 0);
  EXPECT_EQ(echo(s2, "four"), 0);
  EXPECT_EQ(servers->peers().back(), "10.8.0.77");
  close(s);
  close(s2);
  close(u);
}

TEST_F(RouterKernelTest, NewRulesResetTunnelConnectionsAndDirectFlowsAreRefused) {
  startRouter();
  attach(kTunA);
  int s = connectTo("198.51.100.10", 8080);
  int u = udpTo("198.51.100.10", 9999);
  ASSERT_GE(s, 0);
  ASSERT_EQ(echo(s, "one"), 0);
  ASSERT_EQ(echo(u, "one"), 0);
  Config c;
  c.RUNets = {"198.51.100.0/24"};  // now direct
  router->SetConfig(c);
  EXPECT_EQ(echo(s, "two"), ECONNRESET);
  EXPECT_EQ(echo(u, "two"), ECONNREFUSED);
  // Until the direct path exists, direct destinations are refused at once.
  int err = 0;
  EXPECT_LT(connectTo("198.51.100.10", 8080, &err), 0);
  // A reset that answers a SYN shows up as ECONNREFUSED, whereas the established connection above
  // got ECONNRESET.
  EXPECT_EQ(err, ECONNREFUSED);
  int u2 = udpTo("198.51.100.10", 9999);
  EXPECT_EQ(echo(u2, "three"), ECONNREFUSED);
  close(s);
  close(u);
  close(u2);
}

TEST_F(RouterKernelTest, AFloodOfNewFlowsFillsTheTableToItsBoundAndNoFurther) {
  startRouter();
  // One unconnected socket sends everything, so the source address and port stay the same and the
  // flows differ by destination alone.
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  char one = 1;
  // Distinct destinations until the router has refused some: more flows
  // than the bound, as fast as the kernel hands them over.
  uint64_t sent = 0;
  // A round offers 4 * 50000 = 200000 new destinations, more than the 131072 flows of the table.
  // The kernel may drop datagrams when the adapter's queue is full, so one round may not be
  // enough. Round 0 uses hosts 1 to 4, round 1 hosts 5 to 8, and round 19 ends at host 80, still
  // inside the routed /24.
  for (int round = 0; round < 20 && router->stats().tableFull.load() == 0; ++round) {
    for (int host = 1; host <= 4; ++host) {
      for (uint32_t port = 1; port <= 50000; ++port) {
        auto a =
            sockAddr("198.51.100." + std::to_string(host + 4 * round), static_cast<uint16_t>(port));
        if (sendto(u, &one, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1) ++sent;
      }
    }
    // Gives the router time to work through what is queued before its counters are read.
    std::this_thread::sleep_for(200ms);
  }
  close(u);
  auto [tunnel, other] = router->Flows();
  EXPECT_GT(router->stats().tableFull.load(), 0u) << sent << " datagrams sent";
  // Tunnel flows and the others share one bound, so their sum is compared; equality shows that the
  // table filled up and did not grow past it.
  EXPECT_EQ(tunnel + other, Router::kMaxFlows);
  std::lock_guard lock(logMu);
  // The number in the text is Router::kMaxFlows written out, so a change of that constant has to
  // be repeated here.
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "vodudeve: flow table full (131072 flows); new flows are refused"),
            logs.end());
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
