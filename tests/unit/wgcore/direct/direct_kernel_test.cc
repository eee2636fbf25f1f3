// The direct path on real devices: applications in the test's own network
// namespace reach 5.45.0.0/16 (a "Russian" network, sent direct in mode 0)
// and 198.51.100.0/24 (the internet, through the tunnel) by routes into the
// adapter "pxr0". The router hands direct flows to the direct stack, which
// dials them over "ph0", a link to the "ru" namespace that holds 5.45.0.10;
// tunnel flows come out of the node's TUN device "pxn0" in the "internet"
// namespace that holds 198.51.100.10. Servers tell who they see.
#include "wgcore/direct/direct.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "../vodudeve/packets.h"
#include "../vodudeve/tunnel_node.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/testing.h"
#include "support/tls_certs.h"
#include "wgcore/direct/payment.h"
#include "wgcore/tun/native_tun.h"
#include "wgcore/vodudeve/router.h"

namespace pellux::wgcore::vodudeve {
namespace {

using namespace std::chrono_literals;
using pellux::testing::FarNetns;
using pellux::testing::SpawnOptions;
using pellux::testing::TempDir;
using testing::addr;

const uint32_t kSys = addr("172.22.71.1");
const uint32_t kTun = addr("10.8.0.2");
const std::string kRU = "5.45.0.10";
const std::string kNet = "198.51.100.10";
const std::string kPhys = "10.88.0.1";  // the client's address on the physical link

sockaddr_in sockAddr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

std::string peerOf(const sockaddr_in& from) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return text;
}

// A DNS response for one A question: `name` -> `a` with response code
// `rcode`, or a query when `a` is empty and `rcode` is negative.
std::vector<uint8_t> dnsMessage(const std::string& name, const std::string& a, uint16_t id,
                                int rcode = 0) {
  bool query = a.empty() && rcode < 0;
  std::vector<uint8_t> m = {uint8_t(id >> 8), uint8_t(id), uint8_t(query ? 0x01 : 0x81),
                            uint8_t(query ? 0 : 0x80 | rcode), 0, 1, 0, uint8_t(a.empty() ? 0 : 1),
                            0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(uint8_t(dot - start));
    m.insert(m.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  if (!a.empty()) {
    m.insert(m.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4});
    in_addr ia{};
    inet_pton(AF_INET, a.c_str(), &ia);
    auto* b = reinterpret_cast<uint8_t*>(&ia);
    m.insert(m.end(), b, b + 4);
  }
  return m;
}

// The question's name of a DNS message (uncompressed).
std::string questionName(const uint8_t* b, size_t n) {
  std::string name;
  for (size_t i = 12; i < n && b[i] != 0; i += size_t(b[i]) + 1) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&b[i + 1]), std::min<size_t>(b[i], n - i - 1));
  }
  return name;
}

// The servers of one site, in a far namespace, on `ip`:
//   TCP 8080 echo; 8081 says "bye" and closes; 8082 resets after the first
//   bytes; 8083 and 443 read and never answer; 8084 reads to the end,
//   answers the byte count and closes;
//   UDP 9999 answers the sender's address; UDP 53 answers A questions with
//   5.45.0.77.
class Site {
 public:
  Site(const FarNetns& ns, const std::string& ip) {
    ns.inside([&] {
      int one = 1;
      for (uint16_t port : {8080, 8081, 8082, 8083, 8084, 443}) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto a = sockAddr(ip, port);
        ok_ = ok_ && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 512) == 0;
        tcp_.emplace_back(s, port);
      }
      for (uint16_t port : {9999, 53}) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = sockAddr(ip, port);
        ok_ = ok_ && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        udp_.emplace_back(s, port);
      }
    });
    loop_ = std::thread([this] { run(); });
  }
  ~Site() {
    stop_ = true;
    loop_.join();
    for (auto& t : conns_) t.join();
    for (auto& [s, p] : tcp_) close(s);
    for (auto& [s, p] : udp_) close(s);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  int open() const { return open_.load(); }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (auto& [s, p] : tcp_) fds.push_back({s, POLLIN, 0});
    for (auto& [s, p] : udp_) fds.push_back({s, POLLIN, 0});
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (i < tcp_.size()) {
          accept1(tcp_[i].first, tcp_[i].second);
        } else {
          answer(udp_[i - tcp_.size()].first, udp_[i - tcp_.size()].second);
        }
      }
    }
  }
  void accept1(int l, uint16_t port) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int c = accept4(l, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      std::lock_guard lock(mu_);
      peers_.push_back(peerOf(from));
    }
    ++open_;
    conns_.emplace_back([this, c, port] {
      serve(c, port);
      close(c);
      --open_;
    });
  }
  void serve(int c, uint16_t port) {
    char b[65536];
    size_t total = 0;
    if (port == 8081) {
      send(c, "bye", 3, MSG_NOSIGNAL);
      return;
    }
    while (!stop_) {
      if (!readable(c, 50)) continue;
      ssize_t n = recv(c, b, sizeof b, 0);
      if (n < 0) return;
      if (n == 0) {
        if (port == 8084) {
          std::string t = std::to_string(total);
          send(c, t.data(), t.size(), MSG_NOSIGNAL);
        }
        return;
      }
      total += size_t(n);
      if (port == 8080 && send(c, b, size_t(n), MSG_NOSIGNAL) != n) return;
      if (port == 8082) {
        linger l{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
    }
  }
  void answer(int s, uint16_t port) {
    uint8_t b[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    auto* to = reinterpret_cast<sockaddr*>(&from);
    if (port == 9999) {
      std::string t = peerOf(from);
      sendto(s, t.data(), t.size(), 0, to, len);
      return;
    }
    if (n < 12) return;
    std::string name = questionName(b, size_t(n));
    auto r = dnsMessage(name, "5.45.0.77", uint16_t(b[0] << 8 | b[1]));
    sendto(s, r.data(), r.size(), 0, to, len);
  }

  bool ok_ = true;
  std::vector<std::pair<int, uint16_t>> tcp_, udp_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::mutex mu_;
  std::vector<std::string> peers_;
  std::thread loop_;
  std::vector<std::thread> conns_;  // appended by the loop only
};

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
      if (req.body.size() < 12 || req.get_header_value("Content-Type") != "application/dns-message") {
        res.status = 400;
        return;
      }
      std::string name = questionName(b, req.body.size());
      for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      uint16_t id = uint16_t(b[0] << 8 | b[1]);
      static const std::map<std::string, std::pair<std::string, int>> answers = {
          {"shop.pay.test", {"5.45.0.20", 0}},
          {"www.pay.test", {"5.45.0.88", 0}},
          {"nx.pay.test", {"", 3}},
          {"fail.pay.test", {"", 2}}};
      auto it = answers.find(name);
      auto m = it == answers.end() ? dnsMessage(name, "", id, 3)
                                   : dnsMessage(name, it->second.first, id, it->second.second);
      res.set_content(std::string(m.begin(), m.end()), "application/dns-message");
    });
    ns.inside([&] { bound_ = srv_->bind_to_port("5.45.0.53", 443); });
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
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

// Dials over "ph0" whatever the routing table prefers, as the core's
// physical path does.
class BoundDialer final : public Physical {
 public:
  Result<OwnedFd> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    auto colon = address.rfind(':');
    auto a = sockAddr(std::string(address.substr(0, colon)),
                      uint16_t(std::stoi(std::string(address.substr(colon + 1)))));
    bool tcp = network == "tcp4";
    OwnedFd fd(socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, "ph0", 4) != 0) {
      return Error("bind to ph0");
    }
    ++dials;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (errno != EINPROGRESS) return Error(std::strerror(errno));
    while (!ctx.done()) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Error(std::strerror(err));
      return fd;
    }
    return Error("dial timed out");
  }
  std::atomic<int> dials{0};
};

class DirectKernelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ok = pellux::testing::enterPrivateNetns() && access("/dev/net/tun", R_OK | W_OK) == 0;
  }
  void SetUp() override {
    if (!ok) GTEST_SKIP() << "needs root and /dev/net/tun";
    net = std::make_unique<FarNetns>(dir.path());
    ASSERT_TRUE(net->ok()) << net->error();
    ASSERT_TRUE(net->addAddress(kNet));
    ru = std::make_unique<FarNetns>(dir.path(), "ph0", kPhys, "10.88.0.2", false);
    ASSERT_TRUE(ru->ok()) << ru->error();
    ASSERT_TRUE(ru->addAddress(kRU));
    auto t = tun::NativeTun::Create("pxr0", 1280);
    ASSERT_TRUE(t.ok()) << t.error().text();
    adapter = std::move(*t);
    for (auto args : std::vector<std::vector<std::string>>{
             {"addr", "add", "172.22.71.1/32", "dev", "pxr0"},
             {"link", "set", "pxr0", "up"},
             {"route", "add", "198.51.100.0/24", "dev", "pxr0", "src", "172.22.71.1"},
             {"route", "add", "5.45.0.0/16", "dev", "pxr0", "src", "172.22.71.1"},
             // What a socket pinned to ph0 uses.
             {"route", "add", "5.45.0.0/16", "via", "10.88.0.2", "dev", "ph0", "metric", "100"}}) {
      ASSERT_TRUE(net->local(args)) << net->error();
    }
    net->inside([&] {
      auto n = tun::NativeTun::Create("pxn0", 1280);
      if (n.ok()) nodeTun = std::move(*n);
    });
    ASSERT_TRUE(nodeTun);
    for (auto args : std::vector<std::vector<std::string>>{
             {"/usr/sbin/ip", "link", "set", "pxn0", "up"},
             {"/usr/sbin/ip", "route", "add", "10.8.0.0/24", "dev", "pxn0"}}) {
      SpawnOptions o;
      o.outDir = dir.path();
      ASSERT_EQ(pellux::testing::run(net->command(args), o).status, 0);
    }
    node = std::make_unique<Node>(*nodeTun);
    netSite = std::make_unique<Site>(*net, kNet);
    ruSite = std::make_unique<Site>(*ru, kRU);
    ASSERT_TRUE(netSite->ok() && ruSite->ok());
  }
  void startRouter(DirectLimits limits = {}, const PaymentSettings* payment = nullptr) {
    RouterOptions o;
    auto resolver = std::make_shared<paymentResolver*>(nullptr);
    if (payment) {
      o.payment = [payment, resolver](Router& r) {
        auto p = std::make_unique<paymentResolver>(r, *payment);
        *resolver = p.get();
        return std::unique_ptr<paymentPath>(std::move(p));
      };
    }
    o.direct = [this, limits, resolver](Router& r, int mtu) {
      return newDirectStack(r, mtu, limits, stats, *resolver);
    };
    auto r = Router::New(*adapter, kSys, &dialer, [](std::string_view) {}, std::move(o));
    ASSERT_TRUE(r.ok()) << r.error().text();
    router = std::move(*r);
    Config cfg;
    cfg.Mode = 0;
    cfg.RUNets = {"5.45.0.0/16"};
    cfg.DNS = {*conn::Addr::Parse(kNet)};
    router->SetConfig(cfg);
    router->SetTunnel(node->tunnel(kTun), kTun);
    router->Start();
  }
  void TearDown() override {
    if (router) router->Close();
    if (adapter) (void)adapter->Close();
    router.reset();
    ruSite.reset();
    netSite.reset();
    node.reset();
    ru.reset();
    net.reset();
  }

  static int connectTo(const std::string& ip, uint16_t port, int* err = nullptr) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto a = sockAddr(ip, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (err) *err = errno;
      close(s);
      return -1;
    }
    return s;
  }
  static int udpTo(const std::string& ip, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto a = sockAddr(ip, port);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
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

  static inline bool ok = false;
  TempDir dir;
  std::unique_ptr<FarNetns> net, ru;
  std::unique_ptr<tun::NativeTun> adapter, nodeTun;
  std::unique_ptr<Node> node;
  std::unique_ptr<Site> netSite, ruSite;
  BoundDialer dialer;
  std::shared_ptr<DirectStats> stats = std::make_shared<DirectStats>();
  std::unique_ptr<Router> router;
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
  int s = connectTo(kRU, 8080);
  ASSERT_GE(s, 0);
  send(s, "ok", 2, MSG_NOSIGNAL);
  EXPECT_EQ(readSome(s, 2), "ok");
  close(s);
  for (int fd : socks) close(fd);
  for (int fd : udps) close(fd);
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
    int rcode;          // of the answer the application gets
    std::string addr;   // its A record, "" for none
    int dohRequests;    // the DoH service's count afterwards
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

}  // namespace
}  // namespace pellux::wgcore::vodudeve
