// The world of the direct path's tests and benchmark: applications in the
// calling thread's network namespace reach 5.45.0.0/16 (a "Russian"
// network, sent direct in mode 0) and 198.51.100.0/24 (the internet,
// through the tunnel) by routes into the adapter "pxr0". The router hands
// direct flows to the direct stack, which dials them over "ph0", a link to
// the "ru" namespace that holds 5.45.0.10; tunnel flows come out of the
// node's TUN device "pxn0" in the "internet" namespace that holds
// 198.51.100.10. Servers tell who they see.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../vodudeve/packets.h"
#include "../vodudeve/tunnel_node.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/testing.h"
#include "wgcore/direct/direct.h"
#include "wgcore/direct/payment.h"
#include "wgcore/tun/native_tun.h"
#include "wgcore/vodudeve/router.h"

namespace pellux::wgcore::vodudeve::direct_world {

using namespace std::chrono_literals;
using pellux::testing::FarNetns;
using pellux::testing::SpawnOptions;
using testing::addr;

inline const uint32_t kSys = addr("172.22.71.1");
inline const uint32_t kTun = addr("10.8.0.2");
inline const std::string kRU = "5.45.0.10";
inline const std::string kNet = "198.51.100.10";
inline const std::string kPhys = "10.88.0.1";  // the client's address on the physical link

using pellux::testing::sockAddr;

inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

inline std::string peerOf(const sockaddr_in& from) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return text;
}

// A DNS response for one A question: `name` -> `a` with response code
// `rcode`, or a query when `a` is empty and `rcode` is negative.
inline std::vector<uint8_t> dnsMessage(const std::string& name, const std::string& a, uint16_t id,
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
inline std::string questionName(const uint8_t* b, size_t n) {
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
    if (port == 8081) {  // answered at once: no thread per connection
      send(c, "bye", 3, MSG_NOSIGNAL);
      close(c);
      return;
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

// The namespaces, devices, node and servers, and the router with its direct
// stack once started. Build from inside a private namespace.
class Topology {
 public:
  // An empty text when everything was built, else what failed.
  std::string build(const std::string& dir) {
    dir_ = dir;
    net = std::make_unique<FarNetns>(dir);
    if (!net->ok()) return net->error();
    if (!net->addAddress(kNet)) return "address " + kNet;
    ru = std::make_unique<FarNetns>(dir, "ph0", kPhys, "10.88.0.2", false);
    if (!ru->ok()) return ru->error();
    if (!ru->addAddress(kRU)) return "address " + kRU;
    auto t = tun::NativeTun::Create("pxr0", 1280);
    if (!t.ok()) return t.error().text();
    adapter = std::move(*t);
    for (auto args : std::vector<std::vector<std::string>>{
             {"addr", "add", "172.22.71.1/32", "dev", "pxr0"},
             {"link", "set", "pxr0", "up"},
             {"route", "add", "198.51.100.0/24", "dev", "pxr0", "src", "172.22.71.1"},
             {"route", "add", "5.45.0.0/16", "dev", "pxr0", "src", "172.22.71.1"},
             // What a socket pinned to ph0 uses.
             {"route", "add", "5.45.0.0/16", "via", "10.88.0.2", "dev", "ph0", "metric", "100"}}) {
      if (!net->local(args)) return net->error();
    }
    net->inside([&] {
      auto n = tun::NativeTun::Create("pxn0", 1280);
      if (n.ok()) nodeTun = std::move(*n);
    });
    if (!nodeTun) return "pxn0";
    for (auto args : std::vector<std::vector<std::string>>{
             {"/usr/sbin/ip", "link", "set", "pxn0", "up"},
             {"/usr/sbin/ip", "route", "add", "10.8.0.0/24", "dev", "pxn0"}}) {
      SpawnOptions o;
      o.outDir = dir;
      if (pellux::testing::run(net->command(args), o).status != 0) return "pxn0 setup";
    }
    node = std::make_unique<Node>(*nodeTun);
    netSite = std::make_unique<Site>(*net, kNet);
    ruSite = std::make_unique<Site>(*ru, kRU);
    if (!netSite->ok() || !ruSite->ok()) return "servers";
    return {};
  }
  // Mode 0 with 5.45.0.0/16 direct, 198.51.100.10 the tunnel's DNS server.
  std::string startRouter(DirectLimits limits = {}, const PaymentSettings* payment = nullptr) {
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
    if (!r.ok()) return r.error().text();
    router = std::move(*r);
    Config cfg;
    cfg.Mode = 0;
    cfg.RUNets = {"5.45.0.0/16"};
    cfg.DNS = {*conn::Addr::Parse(kNet)};
    router->SetConfig(cfg);
    router->SetTunnel(node->tunnel(kTun), kTun);
    router->Start();
    return {};
  }
  ~Topology() {
    if (router) router->Close();
    if (adapter) (void)adapter->Close();
    router.reset();
    ruSite.reset();
    netSite.reset();
    node.reset();
    ru.reset();
    net.reset();
  }

  std::unique_ptr<FarNetns> net, ru;
  std::unique_ptr<tun::NativeTun> adapter, nodeTun;
  std::unique_ptr<Node> node;
  std::unique_ptr<Site> netSite, ruSite;
  BoundDialer dialer;
  std::shared_ptr<DirectStats> stats = std::make_shared<DirectStats>();
  std::unique_ptr<Router> router;

 private:
  std::string dir_;
};

}  // namespace pellux::wgcore::vodudeve::direct_world
