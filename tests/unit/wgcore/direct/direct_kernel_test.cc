// The direct path on real devices and links in network namespaces (see
// direct_world.h): flows to the "Russian" network leave by the physical
// link, the others by the tunnel; what servers do, applications see; limits
// hold under floods; payment hosts resolve over DoH and a silent first
// address moves a payment ClientHello to another.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "direct_world.h"
#include "support/testing.h"
#include "support/tls_certs.h"

extern "C" uint16_t pellux_lwip_chksum(const void* data, int len);
extern "C" uint16_t pellux_lwip_chksum_copy(void* dst, const void* src, uint16_t len);

namespace pellux::wgcore::vodudeve {
namespace {

// The last byte of an odd-length run, as a word loaded from memory with a
// zero byte after it.
uint16_t oddTail(uint8_t b) {
  uint8_t two[2] = {b, 0};
  uint16_t w;
  std::memcpy(&w, two, 2);
  return w;
}

using namespace direct_world;
using pellux::testing::connectTo;
using pellux::testing::TempDir;
using pellux::testing::udpTo;

// The payment resolver's DNS-over-HTTPS service, in the ru namespace on
// 5.45.0.53:443 as "doh.pay.test": "shop.pay.test" has 5.45.0.20,
// "www.pay.test" 5.45.0.88, "nx.pay.test" does not exist, "fail.pay.test"
// fails (SERVFAIL).
class DohServer {
 public:
  DohServer(const FarNetns& ns, const std::string& dir) {
    pellux::testing::TestPki pki;
    auto leaf = pki.leaf({"doh.pay.test"}, {});
    std::ofstream(dir + "/doh.crt") << leaf.certPem << pki.intermediate().certPem;
    std::ofstream(dir + "/doh.key") << leaf.keyPem;
    std::ofstream(dir + "/roots.pem") << pki.root().certPem;
    roots = dir + "/roots.pem";
    srv_ = std::make_unique<httplib::SSLServer>((dir + "/doh.crt").c_str(),
                                                (dir + "/doh.key").c_str());
    srv_->Post("/dns-query", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      const auto* b = reinterpret_cast<const uint8_t*>(req.body.data());
      if (req.body.size() < 12 ||
          req.get_header_value("Content-Type") != "application/dns-message") {
        res.status = 400;
        return;
      }
      // Looked up without regard to case; the question goes back as asked.
      std::string name = questionName(b, req.body.size());
      std::string key = name;
      for (auto& ch : key) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      uint16_t id = uint16_t(b[0] << 8 | b[1]);
      static const std::map<std::string, std::pair<std::string, int>> answers = {
          {"shop.pay.test", {"5.45.0.20", 0}},
          {"www.pay.test", {"5.45.0.88", 0}},
          {"nx.pay.test", {"", 3}},
          {"fail.pay.test", {"", 2}}};
      auto it = answers.find(key);
      auto m = it == answers.end() ? dnsMessage(name, "", id, 3)
                                   : dnsMessage(name, it->second.first, id, it->second.second);
      res.set_content(std::string(m.begin(), m.end()), "application/dns-message");
    });
    ns.inside([&] { bound_ = srv_->bind_to_port("5.45.0.53", 443); });
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    // stop() ends only a server that is running.
    for (int i = 0; i < 500 && bound_ && !srv_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DohServer() {
    srv_->stop();
    thread_.join();
  }
  bool ok() const { return bound_; }
  std::string roots;
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<httplib::SSLServer> srv_;
  bool bound_ = false;
  std::thread thread_;
};

// A TLS-like server on 5.45.0.20:443 that answers the first bytes it gets
// with "ok <n>" (n: how many it got in that read) and keeps echoing.
class HelloServer {
 public:
  explicit HelloServer(const FarNetns& ns) {
    ns.inside([&] {
      l_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(l_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = sockAddr("5.45.0.20", 443);
      ok_ = bind(l_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l_, 16) == 0;
    });
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!readable(l_, 50)) continue;
        int c = accept4(l_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char b[8192];
        while (!stop_) {
          if (!readable(c, 50)) continue;
          ssize_t n = recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          std::string t = "ok " + std::to_string(n);
          send(c, t.data(), t.size(), MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  ~HelloServer() {
    stop_ = true;
    thread_.join();
    close(l_);
  }
  bool ok() const { return ok_; }

 private:
  int l_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS record holding one ClientHello with server name `sni`.
std::string clientHello(const std::string& sni) {
  std::string ext;
  auto be16 = [](std::string& o, size_t v) {
    o.push_back(char(v >> 8));
    o.push_back(char(v));
  };
  std::string list;
  list.push_back(0);
  be16(list, sni.size());
  list += sni;
  std::string names;
  be16(names, list.size());
  names += list;
  be16(ext, 0);
  be16(ext, names.size());
  ext += names;
  std::string body = {3, 3};
  body += std::string(32, 'r');
  body.push_back(0);  // session id
  be16(body, 2);
  body += std::string("\x13\x01", 2);
  body += std::string("\x01\x00", 2);  // compression: null
  be16(body, ext.size());
  body += ext;
  std::string hs = {1, 0};
  be16(hs, body.size());
  hs += body;
  std::string rec = {22, 3, 1};
  be16(rec, hs.size());
  return rec + hs;
}

class DirectKernelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ok = pellux::testing::enterPrivateNetns() && access("/dev/net/tun", R_OK | W_OK) == 0;
  }
  void SetUp() override {
    if (!ok) GTEST_SKIP() << "needs root and /dev/net/tun";
    std::string err = world.build(dir.path());
    ASSERT_EQ(err, "");
    stats = world.stats;
    ruSite = world.ruSite.get();
    netSite = world.netSite.get();
    ru = world.ru.get();
  }
  void startRouter(DirectLimits limits = {}, const PaymentSettings* payment = nullptr) {
    std::string err = world.startRouter(limits, payment);
    ASSERT_EQ(err, "");
    router = world.router.get();
  }

  // Reads until `want` bytes or the end; errno on failure.
  static std::string readSome(int s, size_t want, int* err = nullptr) {
    std::string got;
    char b[4096];
    while (got.size() < want) {
      ssize_t n = recv(s, b, sizeof b, 0);
      if (n <= 0) {
        if (err) *err = n == 0 ? 0 : errno;
        break;
      }
      got.append(b, size_t(n));
    }
    return got;
  }
  // A fresh connection to the echo site on port 8080: what came back for
  // `text`, or "no connection".
  static std::string echoOnce(const std::string& ip, const std::string& text) {
    int s = connectTo(ip, 8080);
    if (s < 0) return "no connection";
    send(s, text.data(), text.size(), MSG_NOSIGNAL);
    std::string got = readSome(s, text.size());
    close(s);
    return got;
  }
  std::string udpAsk(const std::string& ip, uint16_t port, const std::string& text) {
    int s = udpTo(ip, port);
    std::string got;
    for (int i = 0; i < 3 && got.empty(); ++i) {
      send(s, text.data(), text.size(), 0);
      char b[512];
      ssize_t n = recv(s, b, sizeof b, 0);
      if (n > 0) got.assign(b, size_t(n));
    }
    close(s);
    return got;
  }
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds within = 5000ms) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  // A listener on kRU:port in the Russian network that nobody accepts from.
  int listenInRU(uint16_t port) {
    int lst = -1;
    ru->inside([&] {
      lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = sockAddr(kRU, port);
      bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(lst, 16);
    });
    return lst;
  }

  static inline bool ok = false;
  TempDir dir;
  direct_world::Topology world;
  Router* router = nullptr;
  std::shared_ptr<DirectStats> stats;
  Site* ruSite = nullptr;
  Site* netSite = nullptr;
  FarNetns* ru = nullptr;
  BoundDialer& dialer = world.dialer;
};

// A TCP and a UDP flow to the Russian network leave by the physical link
// (the server sees the client's physical address) while flows to the
// internet go through the tunnel (the server sees the tunnel's address),
// all open at once.
TEST_F(DirectKernelTest, DirectAndTunnelFlowsAtOnce) {
  startRouter();
  int d = connectTo(kRU, 8080), t = connectTo(kNet, 8080);
  ASSERT_GE(d, 0);
  ASSERT_GE(t, 0);
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  std::thread writer([&] { send(d, big.data(), big.size(), MSG_NOSIGNAL); });
  ASSERT_EQ(send(t, "tunnel", 6, MSG_NOSIGNAL), 6);
  EXPECT_EQ(readSome(t, 6), "tunnel");
  EXPECT_EQ(udpAsk(kRU, 9999, "who"), kPhys);
  EXPECT_EQ(udpAsk(kNet, 9999, "who"), "10.8.0.2");
  EXPECT_EQ(readSome(d, big.size()), big);
  writer.join();
  EXPECT_EQ(ruSite->peers(), std::vector<std::string>{kPhys});
  EXPECT_EQ(netSite->peers(), std::vector<std::string>{"10.8.0.2"});
  close(d);
  close(t);
  EXPECT_EQ(stats->tcpOpened.load(), 1u);
  EXPECT_EQ(stats->udpOpened.load(), 1u);
  // Closed by the application: the direct connection's resources go.
  EXPECT_TRUE(eventually([&] { return stats->tcpLive.load() == 0 && ruSite->open() == 0; }));
}

// What the server does, the application sees.
TEST_F(DirectKernelTest, ServerCloseResetSilenceAndHalfClose) {
  startRouter();
  {  // the server says "bye" and closes: the application reads it, then FIN
    int s = connectTo(kRU, 8081);
    ASSERT_GE(s, 0);
    int err = -1;
    EXPECT_EQ(readSome(s, 100, &err), "bye");
    EXPECT_EQ(err, 0);
    close(s);
  }
  {  // the server resets
    int s = connectTo(kRU, 8082);
    ASSERT_GE(s, 0);
    send(s, "x", 1, MSG_NOSIGNAL);
    int err = 0;
    EXPECT_EQ(readSome(s, 1, &err), "");
    EXPECT_EQ(err, ECONNRESET);
    close(s);
  }
  {  // the server resets while the application keeps sending: the
     // application sees the reset (and the stack's writes upstream meet a
     // reset socket without ending the process)
    int s = connectTo(kRU, 8082);
    ASSERT_GE(s, 0);
    std::string chunk(64 * 1024, 'z');
    ssize_t sent = 0;
    for (int i = 0; i < 400 && sent >= 0; ++i)
      sent = send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    EXPECT_LT(sent, 0);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
    close(s);
  }
  {  // the server stays silent: so does the connection, which stays open
    int s = connectTo(kRU, 8083);
    ASSERT_GE(s, 0);
    send(s, "x", 1, MSG_NOSIGNAL);
    EXPECT_FALSE(readable(s, 1500));
    EXPECT_EQ(ruSite->open(), 1);
    close(s);
  }
  {  // half-close: the application's FIN reaches the server, its answer comes back
    int s = connectTo(kRU, 8084);
    ASSERT_GE(s, 0);
    send(s, "abcde", 5, MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    int err = -1;
    EXPECT_EQ(readSome(s, 100, &err), "5");
    EXPECT_EQ(err, 0);
    close(s);
  }
  {  // nothing listens: the SYN is answered with a reset
    int err = 0;
    EXPECT_LT(connectTo(kRU, 9, &err), 0);
    EXPECT_EQ(err, ECONNREFUSED);
    EXPECT_EQ(stats->tcpRefused.load(), 1u) << dialer.dials.load();
  }
  EXPECT_TRUE(eventually([&] { return stats->tcpLive.load() == 0 && ruSite->open() == 0; }));
}

// New rules that send the flow through the tunnel cut the direct
// connection at once: a reset to the application, the upstream closed.
TEST_F(DirectKernelTest, NewRulesAbortDirectConnection) {
  startRouter();
  int s = connectTo(kRU, 8080);
  ASSERT_GE(s, 0);
  send(s, "hi", 2, MSG_NOSIGNAL);
  EXPECT_EQ(readSome(s, 2), "hi");
  ASSERT_EQ(ruSite->open(), 1);
  Config all;
  all.Mode = 1;
  router->SetConfig(all);
  int err = 0;
  EXPECT_EQ(readSome(s, 1, &err), "");
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_TRUE(eventually([&] { return ruSite->open() == 0 && stats->tcpLive.load() == 0; }));
  close(s);
}

// DNS answers over a direct association to port 53 feed the name cache.
TEST_F(DirectKernelTest, DirectDNSAnswersAreLearned) {
  startRouter();
  auto q = dnsMessage("shop.example", "", 0x1234, -1);
  std::string answer = udpAsk(kRU, 53, std::string(q.begin(), q.end()));
  ASSERT_GT(answer.size(), q.size());
  bool learned = eventually([&] {
    for (const auto& rec : router->Learned()) {
      if (rec.Name == "shop.example" && rec.Addr == "5.45.0.77") return true;
    }
    return false;
  });
  EXPECT_TRUE(learned);
}

// A flood of connection attempts to hosts that never answer: beyond the
// limit the application gets resets at once, every attempt ends by the dial
// deadline, nothing stays held, and new connections work afterwards.
TEST_F(DirectKernelTest, SilentHostFloodStaysBounded) {
  DirectLimits lim;
  lim.maxDialing = 8;
  lim.dialWorkers = 4;
  lim.dialTimeout = 1500ms;
  lim.maxUDP = 4;
  startRouter(lim);
  std::vector<int> socks;
  for (int i = 1; i <= 24; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto a = sockAddr("5.45.2." + std::to_string(i), 80);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socks.push_back(s);
  }
  // UDP associations to silent hosts that never end on their own.
  std::vector<int> udps;
  for (int i = 1; i <= 8; ++i) {
    int u = udpTo("5.45.3." + std::to_string(i), 7);
    send(u, "x", 1, 0);
    udps.push_back(u);
  }
  auto refused = [&] {
    int n = 0;
    for (int s : socks) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      pollfd p{s, POLLOUT, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return refused() >= 16; }, 1000ms));
  EXPECT_LE(stats->tcpLive.load(), 8);
  EXPECT_LE(stats->udpLive.load(), 4);
  EXPECT_TRUE(eventually([&] { return refused() == 24; }, 6000ms)) << refused();
  EXPECT_EQ(stats->tcpLive.load(), 0);
  EXPECT_EQ(echoOnce(kRU, "ok"), "ok");
  for (int fd : socks) close(fd);
  for (int fd : udps) close(fd);
}

// An application may reuse its ports as soon as a connection has ended
// (here the server closed first, so the application keeps no TIME_WAIT):
// each new connection from the same port works at once, however the stack
// still remembers the last one.
TEST_F(DirectKernelTest, PortsReusedAtOnce) {
  startRouter();
  // A socket bound to port 45555 and connected to the "bye" server; -1 when
  // that failed. The kernel refuses the ports while the last connection's
  // FIN still waits for its ACK: that is retried for a moment.
  auto connectFrom = [](int& err) {
    auto end = std::chrono::steady_clock::now() + 500ms;
    for (;;) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      timeval tv{2, 0};
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto local = sockAddr("172.22.71.1", 45555);
      auto a = sockAddr(kRU, 8081);
      if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        return s;
      }
      err = errno;
      close(s);
      if ((err != EADDRNOTAVAIL && err != EADDRINUSE) || std::chrono::steady_clock::now() > end) {
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    int err = 0;
    int s = connectFrom(err);
    ASSERT_GE(s, 0) << std::strerror(err);
    EXPECT_EQ(readSome(s, 100, &err), "bye");
    EXPECT_EQ(err, 0);
    close(s);
  }
}

// The application that never reads, and the server that never reads: each
// side stops the other's sending (nothing piles up in the stack beyond its
// windows), and once the reader reads, every byte arrives in order.
TEST_F(DirectKernelTest, SlowReadersHoldBackTheSender) {
  startRouter();
  // Sends a counting pattern without blocking until the connection takes
  // nothing for 500 ms; the bytes sent.
  auto fill = [](int s, size_t& at) {
    std::vector<uint8_t> b(64 * 1024);
    auto idleSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - idleSince < 500ms) {
      for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((at + i) * 7 / 5);
      ssize_t n = send(s, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += size_t(n);
        idleSince = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return at;
  };
  constexpr size_t kBound = 64u << 20;  // far above every buffer on the way, far below "unbounded"
  {  // the application never reads what the echo server sends back
    int s = connectTo(kRU, 8080);
    ASSERT_GE(s, 0);
    size_t sent = 0;
    fill(s, sent);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, kBound);
    size_t got = 0;
    bool same = true;
    std::vector<uint8_t> b(64 * 1024);
    while (got < sent) {
      ssize_t n = recv(s, b.data(), b.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        same = same && b[size_t(i)] == uint8_t((got + size_t(i)) * 7 / 5);
      got += size_t(n);
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(same);
    close(s);
  }
  {  // the server never reads (nor accepts): the application's sending stalls
    int lst = listenInRU(9000);
    int s = connectTo(kRU, 9000);
    ASSERT_GE(s, 0);
    size_t sent = 0;
    fill(s, sent);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, kBound);
    EXPECT_EQ(stats->tcpLive.load(), 1);
    close(lst);  // the queued connection is reset: so is the application's
    int err = 0;
    EXPECT_EQ(readSome(s, 1, &err), "");
    EXPECT_EQ(err, ECONNRESET);
    close(s);
  }
  EXPECT_TRUE(eventually([&] { return stats->tcpLive.load() == 0 && ruSite->open() == 0; }));
}

// State nobody finishes ends on its own: handshakes the application never
// completes (its SYN-ACKs go nowhere) and associations that go quiet.
TEST_F(DirectKernelTest, HalfOpenAndIdleFlowsEnd) {
  DirectLimits lim;
  lim.acceptTimeout = 1s;
  lim.udpIdle = 1s;
  startRouter(lim);
  // From an address nobody owns here: the stack's SYN-ACKs are dropped by
  // the kernel without a reset.
  for (uint16_t i = 0; i < 40; ++i) {
    auto syn = testing::buildPacket(
        {.src = "10.99.0.1", .dst = kRU, .sport = uint16_t(42000 + i), .dport = 8083});
    router->fromApp(syn);
  }
  EXPECT_TRUE(eventually([&] { return ruSite->open() == 40; })) << ruSite->open();
  EXPECT_EQ(stats->tcpOpened.load(), 0u);
  EXPECT_EQ(udpAsk(kRU, 9999, "who"), kPhys);
  EXPECT_EQ(stats->udpLive.load(), 1);
  EXPECT_TRUE(eventually([&] { return stats->tcpLive.load() == 0 && ruSite->open() == 0; }))
      << stats->tcpLive.load() << " held, " << ruSite->open() << " upstream";
  EXPECT_TRUE(eventually([&] { return stats->udpLive.load() == 0; }));
  EXPECT_EQ(stats->udpClosed.load(), 1u);
  // The same ports again: a fresh connection, not a leftover of the old.
  EXPECT_EQ(echoOnce(kRU, "ok"), "ok");
}

// Applications that finish (one half-closes and waits for an answer, one
// closes) towards a server that neither reads, answers, closes nor resets:
// once nothing has moved for the bound, each connection is reset both ways
// and freed, instead of being held until the connection limit.
TEST_F(DirectKernelTest, FinishedApplicationAndStuckServerAreFreed) {
  DirectLimits lim;
  lim.finishedIdle = 1s;
  startRouter(lim);
  int lst = listenInRU(9000);  // never accepted while the application is there
  int half = connectTo(kRU, 9000), closed = connectTo(kRU, 9000);
  ASSERT_GE(half, 0);
  ASSERT_GE(closed, 0);
  send(half, "abc", 3, MSG_NOSIGNAL);
  send(closed, "abc", 3, MSG_NOSIGNAL);
  shutdown(half, SHUT_WR);
  close(closed);
  ASSERT_TRUE(eventually([&] { return stats->tcpLive.load() == 2; }));
  // The half-closed application, still reading, learns of the end.
  ASSERT_TRUE(readable(half, 5000));
  int err = 0;
  EXPECT_EQ(readSome(half, 1, &err), "");
  EXPECT_EQ(err, ECONNRESET);
  close(half);
  EXPECT_TRUE(eventually([&] { return stats->tcpLive.load() == 0; })) << stats->tcpLive.load();
  // Both upstream connections are gone: the server, accepting them now,
  // reads what was sent and the application's end, and its own writes meet
  // the reset (a connection still held would take them).
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    int c = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(readable(c, 1000));
    err = -1;
    EXPECT_EQ(readSome(c, 100, &err), "abc");
    EXPECT_EQ(err, 0);
    EXPECT_LT(send(c, "x", 1, MSG_NOSIGNAL), 0);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    close(c);
  }
  close(lst);
}

// SYNs to thousands of random destinations and malformed packets from the
// adapter: the stack holds no more than its limits at any moment, answers
// what it cannot take with resets, lets go of everything, and still relays.
TEST_F(DirectKernelTest, RandomSynFloodAndMalformedPackets) {
  DirectLimits lim;
  lim.maxDialing = 64;
  lim.maxConns = 64;
  lim.dialWorkers = 8;
  lim.dialTimeout = 300ms;
  startRouter(lim);
  std::mt19937 rnd(7);
  int64_t most = 0;
  for (int i = 0; i < 5000; ++i) {
    auto r = uint32_t(rnd());
    std::string dst = "5.45." + std::to_string(r >> 8 & 0xff) + "." + std::to_string(r & 0xff);
    auto syn = testing::buildPacket({.dst = dst,
                                     .sport = uint16_t(20000 + i % 30000),
                                     .dport = uint16_t(r >> 16 | 1),
                                     .seq = uint32_t(rnd())});
    router->fromApp(syn);
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);  // a flood, not a queue overflow
    most = std::max(most, stats->tcpLive.load());
  }
  // Each attempt is refused (at once beyond the limit, else by its dial
  // deadline or the host's reset), or dropped when the stack's queue was full.
  EXPECT_TRUE(eventually([&] {
    return stats->tcpRefused.load() + stats->dropped.load() == 5000 && stats->tcpLive.load() == 0;
  })) << stats->tcpRefused.load()
      << " refused, " << stats->dropped.load() << " dropped, " << stats->tcpLive.load() << " held";
  EXPECT_LE(most, 64);
  EXPECT_GT(stats->tcpRefused.load(), 4000u);

  const int dials = dialer.dials.load();

  // Data segments of no connection (`flags` 0x18), or a SYN (0x02), edited.
  auto bad = [](uint8_t flags, auto edit) {
    auto p = testing::buildPacket({.dst = kRU,
                                   .sport = 43000,
                                   .dport = 8080,
                                   .flags = flags,
                                   .payload = std::vector<uint8_t>(20, 'x')});
    edit(p);
    return p;
  };
  std::vector<std::vector<uint8_t>> cases = {
      bad(0x18, [](auto& p) { p.resize(30); }),   // cut inside the TCP header
      bad(0x18, [](auto& p) { p[0] = 0x44; }),    // IPv4 header shorter than 20
      bad(0x18, [](auto& p) { p[0] = 0x4f; }),    // header longer than the packet
      bad(0x18, [](auto& p) { p[2] = 0xff; }),    // total length beyond the buffer
      bad(0x18, [](auto& p) { p[32] = 0xf0; }),   // TCP data offset beyond the segment
      bad(0x18, [](auto& p) { p[33] = 0x3f; }),   // every flag at once
      bad(0x18, [](auto& p) { p[6] = 0x20; }),    // a first fragment
      bad(0x02, [](auto& p) { p[36] ^= 0xff; }),  // a SYN whose checksum is wrong
      bad(0x02, [](auto& p) { p[32] = 0x40; }),   // a SYN whose data offset is below 20
      bad(0x18,
          [](auto& p) {
            p[9] = 17;
            p[24] = 0xff;
            p[25] = 0xff;
          }),  // UDP length beyond the packet
      bad(0x18,
          [](auto& p) {
            p[9] = 17;
            p[24] = 0;
            p[25] = 4;
          }),                                // UDP length below its header
      bad(0x18, [](auto& p) { p[9] = 1; }),  // ICMP to a direct address
  };
  for (int round = 0; round < 20; ++round) {
    for (auto& p : cases) router->fromApp(p);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dialer.dials.load(), dials);  // nothing was dialled for them
  EXPECT_EQ(stats->tcpLive.load(), 0);
  EXPECT_EQ(stats->udpLive.load(), 0);
  EXPECT_EQ(stats->tcpOpened.load(), 0u);
  EXPECT_EQ(echoOnce(kRU, "still"), "still");
}

// Payment hosts: questions to the tunnel's DNS server are answered by the
// router from the DoH service, from the server's address; the rest, and
// SERVFAIL answers, take the normal way (here the sites' own DNS answers
// 5.45.0.77).
TEST_F(DirectKernelTest, PaymentDNSFromDoH) {
  ASSERT_TRUE(ru->addAddress("5.45.0.53"));
  DohServer doh(*ru, dir.path());
  ASSERT_TRUE(doh.ok());
  PaymentSettings ps;
  ps.domain = "pay.test";
  ps.dohURL = "https://doh.pay.test/dns-query";
  ps.resolvers = {addr("5.45.0.53")};
  ps.extraRootCerts = doh.roots;
  startRouter({}, &ps);
  struct Case {
    std::string server, name;
    int rcode;         // of the answer the application gets
    std::string addr;  // its A record, "" for none
    int dohRequests;   // the DoH service's count afterwards
  };
  for (const Case& c : std::vector<Case>{
           {kNet, "www.pay.test", 0, "5.45.0.88", 1},
           {kNet, "WWW.Pay.Test", 0, "5.45.0.88", 2},
           {kNet, "nx.pay.test", 3, "", 3},
           {kNet, "fail.pay.test", 0, "5.45.0.77", 4},  // SERVFAIL: the normal way
           {kNet, "www.other.test", 0, "5.45.0.77", 4},
           {kRU, "www.pay.test", 0, "5.45.0.77", 4},  // not a DNS server of the tunnel
       }) {
    SCOPED_TRACE(c.server + " " + c.name);
    auto q = dnsMessage(c.name, "", 0x4242, -1);
    // A connected socket takes the answer only from the server it asked.
    std::string a = udpAsk(c.server, 53, std::string(q.begin(), q.end()));
    ASSERT_GE(a.size(), 12u);
    EXPECT_EQ(a[3] & 0x0f, c.rcode);
    if (!c.addr.empty()) {
      in_addr ia{};
      inet_pton(AF_INET, c.addr.c_str(), &ia);
      EXPECT_EQ(a.substr(a.size() - 4), std::string(reinterpret_cast<char*>(&ia), 4));
    }
    EXPECT_EQ(doh.requests.load(), c.dohRequests);
  }
  bool learned = false;
  for (const auto& rec : router->Learned()) {
    learned |= rec.Name == "www.pay.test" && rec.Addr == "5.45.0.88";
  }
  EXPECT_TRUE(learned);
}

// A payment ClientHello to a silent first address moves to the host's
// other address: the application's handshake goes on without a retry. A
// connection to port 443 whose application says nothing for 750 ms is an
// ordinary relay.
TEST_F(DirectKernelTest, PaymentHelloMovesToAnotherAddress) {
  ASSERT_TRUE(ru->addAddress("5.45.0.53"));
  ASSERT_TRUE(ru->addAddress("5.45.0.20"));
  DohServer doh(*ru, dir.path());
  HelloServer second(*ru);
  ASSERT_TRUE(doh.ok() && second.ok());
  PaymentSettings ps;
  ps.domain = "pay.test";
  ps.dohURL = "https://doh.pay.test/dns-query";
  ps.resolvers = {addr("5.45.0.53")};
  ps.extraRootCerts = doh.roots;
  startRouter({}, &ps);

  std::string hello = clientHello("shop.pay.test");
  int s = connectTo(kRU, 443);  // silent there
  ASSERT_GE(s, 0);
  ASSERT_EQ(send(s, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  EXPECT_EQ(readSome(s, 3 + std::to_string(hello.size()).size()),
            "ok " + std::to_string(hello.size()));
  EXPECT_EQ(stats->paymentRetry.load(), 1u);
  close(s);

  int quiet = connectTo("5.45.0.20", 443);
  ASSERT_GE(quiet, 0);
  std::this_thread::sleep_for(1000ms);
  send(quiet, "plain", 5, MSG_NOSIGNAL);
  EXPECT_EQ(readSome(quiet, 4), "ok 5");
  close(quiet);
  EXPECT_EQ(stats->paymentRetry.load(), 1u);
}

// lwIP's checksums go through our vectorised routine; it must answer what
// lwIP's own does (the sum as 16-bit words loaded from memory) at every
// length and alignment, or every segment of the direct path is dropped.
TEST(DirectChecksum, MatchesTheWordSumAtEveryLengthAndAlignment) {
  // A header whose checksum (bytes 10 and 11) is known: b8 61.
  const uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                           0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  uint16_t sum = static_cast<uint16_t>(~pellux_lwip_chksum(hdr, 20));
  uint8_t stored[2];
  std::memcpy(stored, &sum, 2);
  EXPECT_EQ(stored[0], 0xb8);
  EXPECT_EQ(stored[1], 0x61);

  std::mt19937 rng(7);
  std::vector<uint8_t> src(1600 + 8), dst(src.size());
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  for (size_t len : {0, 1, 2, 3, 31, 63, 64, 65, 127, 1239, 1240, 1500, 1600}) {
    for (size_t align = 0; align < 4; ++align) {
      const uint8_t* p = src.data() + align;
      uint32_t want = 0;
      for (size_t i = 0; i + 1 < len; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        want += w;
      }
      if (len & 1) want += static_cast<uint16_t>(oddTail(p[len - 1]));
      while (want >> 16) want = (want & 0xffff) + (want >> 16);
      EXPECT_EQ(pellux_lwip_chksum(p, static_cast<int>(len)), want) << len << " at +" << align;
      std::fill(dst.begin(), dst.end(), 0);
      EXPECT_EQ(pellux_lwip_chksum_copy(dst.data() + align, p, static_cast<uint16_t>(len)), want)
          << len << " at +" << align;
      EXPECT_TRUE(std::equal(p, p + len, dst.data() + align)) << len << " at +" << align;
    }
  }
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
