// The physical path for real: routes, links and resolvers inside network
// namespaces this test creates. The test process lives in a namespace of its
// own ("local"); a second one ("peer") plays the network behind two links:
//
//   local a0 10.1.0.2/24 ---- a1 10.1.0.1/24 peer
//   local b0 10.2.0.2/24 ---- b1 10.2.0.1/24 peer
//   peer lo: 77.88.8.8, 1.1.1.1, 192.0.2.53 (resolvers), 198.51.100.9 (echo)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/net/sysnet.h"
#include "support/testing.h"

namespace pellux::core {
namespace {

using namespace std::chrono_literals;
using pellux::testing::TempDir;

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

std::string shOut(const std::string& cmd) {
  return pellux::testing::shellOutput(cmd);
}

// Answers A queries per server address, and echoes UDP datagrams on
// 198.51.100.9:7 with the sender's address. Runs on a thread that has
// joined the peer namespace.
class PeerServices {
 public:
  explicit PeerServices(std::string ns) : ns_(std::move(ns)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~PeerServices() {
    stop_ = true;
    thread_.join();
  }
  // What `server` answers; an empty string leaves it silent, "refuse" makes
  // it refuse the query.
  void answer(const std::string& server, const std::string& addr) {
    std::lock_guard lock(mu_);
    answers_[server] = addr;
  }
  int queries(const std::string& server) {
    std::lock_guard lock(mu_);
    return counts_[server];
  }
  void spoofFirst(bool on) { spoof_ = on; }

 private:
  void run() {
    int nsfd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    bool joined = nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0;
    if (nsfd >= 0) close(nsfd);
    std::vector<std::pair<int, std::string>> socks;
    if (joined) {
      for (const char* a : {"77.88.8.8:53", "1.1.1.1:53", "192.0.2.53:53", "198.51.100.9:7"}) {
        std::string s = a;
        auto colon = s.find(':');
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(s.substr(colon + 1))));
        inet_pton(AF_INET, s.substr(0, colon).c_str(), &sa.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
          socks.emplace_back(fd, s.substr(0, colon));
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    while (!stop_) {
      std::vector<pollfd> fds;
      for (auto& [fd, addr] : socks) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        serve(socks[i].first, socks[i].second);
      }
    }
    for (auto& [fd, addr] : socks) close(fd);
  }

  void serve(int fd, const std::string& self) {
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) return;
    char src[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    if (self == "198.51.100.9") {  // echo the sender's address
      sendto(fd, src, strlen(src), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      return;
    }
    std::string addr;
    {
      std::lock_guard lock(mu_);
      counts_[self]++;
      addr = answers_[self];
    }
    if (addr.empty() || n < 12) return;
    std::vector<uint8_t> out(buf, buf + n);
    if (addr == "refuse") {
      out[2] = 0x81;
      out[3] = 0x85;  // REFUSED
      sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      return;
    }
    // Answer: the query's header and question, then one A record.
    out[2] = 0x81;  // response, recursion desired
    out[3] = 0x80;  // recursion available, no error
    out[7] = 1;     // one answer
    out[8] = out[9] = out[10] = out[11] = 0;
    in_addr a{};
    inet_pton(AF_INET, addr.c_str(), &a);
    const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    out.insert(out.end(), rr, rr + sizeof rr);
    const auto* ab = reinterpret_cast<const uint8_t*>(&a);
    out.insert(out.end(), ab, ab + 4);
    if (spoof_) {
      // A forged answer first: wrong id, another address.
      std::vector<uint8_t> forged = out;
      forged[0] ^= 0xff;
      forged[forged.size() - 1] ^= 0x55;
      sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }

  std::string ns_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> spoof_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> counts_;
};

class PhysicalPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!pellux::testing::enterPrivateNetns()) return;
    peer = "pxpeer" + std::to_string(getpid());
    std::string p = "ip netns exec " + peer + " ";
    ok = sh("ip netns add " + peer) == 0 &&
         sh("ip link add a0 type veth peer name a1 netns " + peer) == 0 &&
         sh("ip link add b0 type veth peer name b1 netns " + peer) == 0 &&
         sh("ip addr add 10.1.0.2/24 dev a0 && ip link set a0 up") == 0 &&
         sh("ip addr add 10.2.0.2/24 dev b0 && ip link set b0 up") == 0 &&
         sh(p + "ip link set lo up") == 0 &&
         sh(p + "ip addr add 10.1.0.1/24 dev a1 && " + p + "ip link set a1 up") == 0 &&
         sh(p + "ip addr add 10.2.0.1/24 dev b1 && " + p + "ip link set b1 up") == 0 &&
         sh(p +
            "sh -c 'for a in 77.88.8.8 1.1.1.1 192.0.2.53 198.51.100.9; do "
            "ip addr add $a/32 dev lo || exit 1; done'") == 0;
    if (ok) services = new PeerServices(peer);
  }
  static void TearDownTestSuite() {
    delete services;
    services = nullptr;
    if (!peer.empty()) sh("ip netns del " + peer + " 2>/dev/null");
  }
  void SetUp() override {
    if (!ok) GTEST_SKIP() << "needs root to build network namespaces";
    sh("ip -4 route flush exact 0.0.0.0/0 2>/dev/null");
    sh("ip link del Pellux 2>/dev/null");
    sh("ip netns exec " + peer + " ip link set b1 up");
    auto st = Store::open(dir.path());
    ASSERT_TRUE(st.ok());
    store = std::move(*st);
    net = std::make_unique<sysNet>(ring, *store, platform::makeNetwork());
  }
  static uint32_t idx(const char* name) { return if_nametoindex(name); }

  static inline bool ok = false;
  static inline std::string peer;
  static inline PeerServices* services = nullptr;
  TempDir dir;
  Ring ring;
  std::unique_ptr<Store> store;
  std::unique_ptr<sysNet> net;
};

TEST_F(PhysicalPath, ChoosesTheLowestScoreAmongConnectedInterfaces) {
  EXPECT_EQ(net->physical().error().text(), "no default route: no network");

  ASSERT_EQ(sh("ip route add default via 10.1.0.1 dev a0 metric 20"), 0);
  ASSERT_EQ(sh("ip route add default via 10.2.0.1 dev b0 metric 10"), 0);
  ASSERT_TRUE(net->physical().ok());
  EXPECT_EQ(net->physIdx(), idx("b0"));
  EXPECT_EQ(net->physGW(), "10.2.0.1");

  // A link without carrier keeps its route in the table but is not usable.
  ASSERT_EQ(sh("ip netns exec " + peer + " ip link set b1 down"), 0);
  ASSERT_NE(shOut("ip route show default").find("dev b0"), std::string::npos);
  ASSERT_TRUE(net->physical().ok());
  EXPECT_EQ(net->physIdx(), idx("a0"));

  // The tunnel adapter never counts, however low its metric.
  ASSERT_EQ(sh("ip link add Pellux type veth peer name pxother && ip link set Pellux up && "
               "ip link set pxother up && ip addr add 10.9.0.2/24 dev Pellux && "
               "ip route add default via 10.9.0.1 dev Pellux metric 1"),
            0);
  ASSERT_TRUE(net->physical().ok());
  EXPECT_EQ(net->physIdx(), idx("a0"));
}

TEST_F(PhysicalPath, EqualScoresKeepTheRouteListedFirst) {
  ASSERT_EQ(sh("ip route add default via 10.2.0.1 dev b0 metric 10"), 0);
  ASSERT_EQ(sh("ip route append default via 10.1.0.1 dev a0 metric 10"), 0);
  std::string table = shOut("ip -4 route show default");
  ASSERT_TRUE(net->physical().ok());
  std::string first = table.substr(0, table.find('\n'));
  std::string dev = first.find("dev a0") != std::string::npos ? "a0" : "b0";
  EXPECT_EQ(net->physIdx(), idx(dev.c_str())) << table;
}

TEST_F(PhysicalPath, HostRoutesAreAddedOnceAndDeletedAsCreated) {
  sysNet fresh(ring, *store, platform::makeNetwork());
  EXPECT_EQ(fresh.endpointRoute("203.0.113.7").error().text(), "no physical interface");

  ASSERT_EQ(sh("ip route add default via 10.2.0.1 dev b0 metric 10"), 0);
  ASSERT_EQ(sh("ip route add default via 10.1.0.1 dev a0 metric 20"), 0);
  ASSERT_TRUE(net->physical().ok());
  ASSERT_TRUE(net->endpointRoute("203.0.113.7").ok());
  EXPECT_NE(shOut("ip route show 203.0.113.7/32").find("via 10.2.0.1 dev b0"), std::string::npos);

  // Recorded: a second request does not touch the table.
  ASSERT_EQ(sh("ip route del 203.0.113.7/32"), 0);
  ASSERT_TRUE(net->endpointRoute("203.0.113.7").ok());
  EXPECT_EQ(shOut("ip route show 203.0.113.7/32"), "");
  net->dropEndpointRoute("203.0.113.7");

  // Deleted through the interface it was made on, even after the physical
  // path moved to another one.
  ASSERT_TRUE(net->endpointRoute("203.0.113.8").ok());
  ASSERT_EQ(sh("ip netns exec " + peer + " ip link set b1 down"), 0);
  ASSERT_TRUE(net->physical().ok());
  ASSERT_EQ(net->physIdx(), idx("a0"));
  net->dropEndpointRoute("203.0.113.8");
  EXPECT_EQ(shOut("ip route show 203.0.113.8/32"), "");
  net->dropEndpointRoute("203.0.113.99");  // never routed: nothing happens

  // The system refusing the route is the caller's network-setup failure.
  ASSERT_EQ(sh("ip route add 203.0.113.9/32 via 10.1.0.1 dev a0"), 0);
  ASSERT_EQ(sh("ip link set a0 down"), 0);
  auto refused = net->endpointRoute("203.0.113.10");
  ASSERT_EQ(sh("ip link set a0 up"), 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("route to node: ")) << refused.error().text();
}

// The echo service tells which local address a datagram came from.
std::string echoSource(sysNet& net) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
  auto sock = net.dialBound(*ctx, "udp4", "198.51.100.9:7");
  if (!sock.ok()) return "dial: " + sock.error().text();
  const uint8_t ping[] = {'?'};
  if (!sock->sendAll(*ctx, ping).ok()) return "send failed";
  uint8_t buf[64];
  auto n = sock->recvSome(*ctx, buf);
  if (!n.ok()) return "recv: " + n.error().text();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

TEST_F(PhysicalPath, DialsArePinnedToThePhysicalInterfaceOnceKnown) {
  ASSERT_EQ(sh("ip route add default via 10.2.0.1 dev b0 metric 10"), 0);
  // The table itself prefers link A for the echo address.
  ASSERT_EQ(sh("ip route add 198.51.100.9/32 via 10.1.0.1 dev a0"), 0);
  EXPECT_EQ(echoSource(*net), "10.1.0.2");  // not pinned before physical()
  ASSERT_TRUE(net->physical().ok());
  EXPECT_EQ(echoSource(*net), "10.2.0.2");  // pinned to b0
  sh("ip route del 198.51.100.9/32");
}

TEST_F(PhysicalPath, ResolvesThroughBackedUpServersThenThePublicOnes) {
  ASSERT_EQ(sh("ip route add default via 10.2.0.1 dev b0 metric 10"), 0);
  ASSERT_TRUE(net->physical().ok());
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30s);

  // No backup: the first public resolver answers.
  services->answer("77.88.8.8", "198.51.100.9");
  services->answer("1.1.1.1", "198.51.100.10");
  services->answer("192.0.2.53", "198.51.100.11");
  auto r = net->physResolve(*ctx, "api.example.test");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "198.51.100.9");

  // Backed-up servers come first; marker words and the resolver file's
  // saved bytes (base64 of "nameserver 192.0.2.53\n") are skipped.
  ASSERT_TRUE(store
                  ->Update([](State& s) {
                    s.DNSBackup = {{"/etc/resolv.conf",
                                    {"file", "bmFtZXNlcnZlciAxOTIuMC4yLjUzCg==", "192.0.2.53"}}};
                  })
                  .ok());
  services->spoofFirst(true);  // a forged answer with a wrong id is ignored
  r = net->physResolve(*ctx, "api.example.test");
  services->spoofFirst(false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "198.51.100.11");

  // A silent server is given up after its 4 s, a refusing one at once.
  services->answer("192.0.2.53", "");
  services->answer("77.88.8.8", "refuse");
  int before = services->queries("1.1.1.1");
  auto start = SteadyClock::now();
  r = net->physResolve(*ctx, "api.example.test");
  auto took = SteadyClock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "198.51.100.10");
  EXPECT_EQ(services->queries("1.1.1.1"), before + 1);
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 12s);

  // Every server failing gives the last one's error.
  services->answer("1.1.1.1", "refuse");
  ASSERT_TRUE(store->Update([](State& s) { s.DNSBackup.clear(); }).ok());
  r = net->physResolve(*ctx, "api.example.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "lookup api.example.test on 1.1.1.1:53: server misbehaving");
}

TEST_F(PhysicalPath, DialPhysicalResolvesNamesButNotLiterals) {
  ASSERT_EQ(sh("ip route add default via 10.2.0.1 dev b0 metric 10"), 0);
  ASSERT_TRUE(net->physical().ok());
  services->answer("77.88.8.8", "198.51.100.9");
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  int before = services->queries("77.88.8.8");
  auto literal = net->dialPhysical(*ctx, "udp4", "198.51.100.9:7");
  ASSERT_TRUE(literal.ok()) << literal.error().text();
  EXPECT_EQ(services->queries("77.88.8.8"), before);
  auto named = net->dialPhysical(*ctx, "udp4", "echo.example.test:7");
  ASSERT_TRUE(named.ok()) << named.error().text();
  EXPECT_EQ(services->queries("77.88.8.8"), before + 1);
  const uint8_t ping[] = {'?'};
  ASSERT_TRUE(named->sendAll(*ctx, ping).ok());
  uint8_t buf[64];
  auto n = named->recvSome(*ctx, buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "10.2.0.2");
}

TEST_F(PhysicalPath, ACancelledDialReturnsAtOnce) {
  ASSERT_EQ(sh("ip route add default via 10.2.0.1 dev b0 metric 10"), 0);
  ASSERT_TRUE(net->physical().ok());
  // 203.0.113.1 is routed to the peer, which drops it: a connect that hangs.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = SteadyClock::now();
  auto conn = net->dialBound(*ctx, "tcp4", "203.0.113.1:443");
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().is(kCanceled)) << conn.error().text();
  EXPECT_LT(SteadyClock::now() - start, 5s);
}

}  // namespace
}  // namespace pellux::core
