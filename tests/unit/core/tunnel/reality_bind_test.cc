// realityBind: the REALITY path behind the device's bind. A real engine and
// test node carry datagrams to a UDP echo on loopback; a controllable fake
// path shows the generations at work.
#include "core/tunnel/reality_bind.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "server.h"
#include "unit/reality/udp_echo.h"
#include "wgcore/conn/std_bind.h"

namespace pellux::core {
namespace {

using wgcore::conn::AddrPort;
using wgcore::conn::Endpoint;

// Used on both sides: the node accepts this client id and configFor hands it to the bind as AltID.
constexpr const char* kClientId = "3f1e8f2a-8b0e-4b7b-9c55-0a1b2c3d4e5f";

using testing::UdpEcho;

// The short id and server name repeat those in nodeSetup. Change them together, or the handshake
// with the test node no longer authenticates.
nodeConfig configFor(const reality::Key32& pub, uint16_t port) {
  nodeConfig c;
  c.AltID = kClientId;
  c.TCPReality = tcpRealityConfig{base64UrlEncode(pub), "0123abcd", "www.example.com", port};
  return c;
}

// A test node's configuration and the public key clients must use.
std::pair<realitynode::NodeConfig, reality::Key32> nodeSetup() {
  // Every call makes a new random key pair, so a client must use the public key returned with this
  // configuration. The target is on loopback, which keeps the test on this machine.
  realitynode::NodeConfig nc;
  reality::randomBytes(nc.privateKey);
  nc.serverNames = {"www.example.com"};
  nc.shortIds = {*reality::parseShortId("0123abcd")};
  nc.clientId = *reality::parseUuid(kClientId);
  nc.target = "127.0.0.1:9";
  return {nc, reality::x25519Public(nc.privateKey)};
}

AddrPort loopback(uint16_t port) {
  return {*wgcore::conn::Addr::Parse("127.0.0.1"), port};
}

// Receives one datagram through `fn` on a task; the result arrives in `got`.
struct Receiver {
  explicit Receiver(wgcore::conn::ReceiveFunc f) : fn(std::move(f)) {}
  // Runs on the caller's thread and blocks until the bind delivers something. There is room for
  // one datagram of up to 2048 bytes; data and from are set only on success and otherwise keep
  // their old contents.
  Result<int> once(Bytes& data, Endpoint& from) {
    Bytes buf(2048);
    std::span<uint8_t> bufs[1] = {buf};
    int sizes[1] = {0};
    Endpoint eps[1];
    auto r = fn.fn(bufs, sizes, eps);
    if (r.ok()) {
      data.assign(buf.begin(), buf.begin() + sizes[0]);
      from = eps[0];
    }
    return r;
  }
  wgcore::conn::ReceiveFunc fn;
};

Result<void> sendOne(realityBind& b, std::string_view text, const Endpoint& ep) {
  std::span<const uint8_t> bufs[1] = {asBytes(text)};
  return b.Send(bufs, ep);
}

TEST(RealityBind, RefusesBadSettingsAndKeepsTheRunningPath) {
  auto [nc, pub] = nodeSetup();
  realitynode::Node node(nc);
  uint16_t port = node.listen("127.0.0.1:0").value();

  realityBind b(wgcore::conn::NewStdNetBind());
  ASSERT_TRUE(b.SetTCPPath(configFor(pub, port), loopback(port), true).ok());
  // Identifies the running path: if it is the same after a refused call, the path was not
  // replaced.
  uint64_t gen = b.generation();

  // Each case spoils one field of otherwise good settings. The error is only the beginning of the
  // expected text, since details from the engine may follow it.
  struct Case {
    std::function<void(nodeConfig&)> spoil;
    std::string error;
  } cases[] = {
      {[](nodeConfig& c) { c.TCPReality.reset(); },
       "no signed TCP/REALITY settings for this relay"},
      {[](nodeConfig& c) { c.AltID = "not-a-uuid"; }, "invalid signed VLESS client id"},
      {[](nodeConfig& c) { c.TCPReality->PubKey.clear(); },
       "incomplete signed TCP/REALITY settings"},
      {[](nodeConfig& c) { c.TCPReality->ShortID.clear(); },
       "incomplete signed TCP/REALITY settings"},
      {[](nodeConfig& c) { c.TCPReality->SNI.clear(); }, "incomplete signed TCP/REALITY settings"},
      {[](nodeConfig& c) { c.TCPReality->Port = 65536; }, "incomplete signed TCP/REALITY settings"},
      // A node key other than the one configured: the handshake meets the real site.
      {[](nodeConfig& c) { c.TCPReality->PubKey = base64UrlEncode(reality::Key32{9}); },
       "open TCP/REALITY packet path: "},
      {[](nodeConfig& c) { c.TCPReality->PubKey = "not base64"; },
       "start TCP/REALITY client: config: publicKey"},
  };
  for (const auto& c : cases) {
    nodeConfig cfg = configFor(pub, port);
    c.spoil(cfg);
    auto r = b.SetTCPPath(cfg, loopback(port), true);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
    EXPECT_EQ(b.generation(), gen);
    EXPECT_TRUE(b.isActive());
  }
  // The first call is the only one that authenticated. A higher count would mean that a refused
  // call had built the good path anew.
  EXPECT_EQ(node.authenticated(), 1);
}

TEST(RealityBind, CarriesDatagramsAndSwitches) {
  UdpEcho echo;
  auto [nc, pub] = nodeSetup();
  realitynode::Node node(nc);
  uint16_t port = node.listen("127.0.0.1:0").value();

  // The counter and the key seen are declared before the bind, because the start function it holds
  // refers to them and must not outlive them.
  int starts = 0;
  std::string pubSeen;
  realityBind b(wgcore::conn::NewStdNetBind(),
                [&](const std::string& a, const std::string& k, const std::string& s,
                    const std::string& n, int64_t p, const std::string& id) {
                  ++starts;
                  pubSeen = k;
                  return startRealityUDP(a, k, s, n, p, id);
                });
  auto opened = b.Open(0);
  ASSERT_TRUE(opened.ok());
  ASSERT_GE(opened->fns.size(), 2u);
  Receiver udpRx(opened->fns.front());
  Receiver realityRx(opened->fns.back());
  EXPECT_EQ(realityRx.fn.name, "receiveREALITY");

  nodeConfig cfg = configFor(pub, port);
  cfg.TCPReality->PubKey += "=";  // padding is stripped before the engine sees it
  Endpoint echoEp(loopback(echo.port()));
  ASSERT_TRUE(b.SetTCPPath(cfg, loopback(port), true).ok());
  EXPECT_EQ(pubSeen, base64UrlEncode(pub));
  ASSERT_TRUE(sendOne(b, "over reality", echoEp).ok());
  Bytes got;
  Endpoint from;
  ASSERT_TRUE(realityRx.once(got, from).ok());
  EXPECT_EQ(asChars(got), "over reality");
  // The sender is the echo, not the node that carried the datagram, so the device sees the same
  // peer address on either path.
  EXPECT_EQ(from.DstToString(), "127.0.0.1:" + std::to_string(echo.port()));

  // Repairing the step with the same settings keeps the engine.
  ASSERT_TRUE(b.SetTCPPath(cfg, loopback(port), true).ok());
  EXPECT_EQ(starts, 1);
  // Leaving the step sends over UDP again; coming back starts a new engine.
  ASSERT_TRUE(b.SetTCPPath(cfg, loopback(port), false).ok());
  EXPECT_FALSE(b.isActive());
  ASSERT_TRUE(sendOne(b, "over udp", echoEp).ok());
  ASSERT_TRUE(udpRx.once(got, from).ok());
  EXPECT_EQ(asChars(got), "over udp");
  ASSERT_TRUE(b.SetTCPPath(cfg, loopback(port), true).ok());
  EXPECT_EQ(starts, 2);
  ASSERT_TRUE(sendOne(b, "again", echoEp).ok());
  ASSERT_TRUE(realityRx.once(got, from).ok());
  EXPECT_EQ(asChars(got), "again");
  // Two engine starts, two authenticated connections: the repeated call reused the first one, and
  // the time on UDP needed none.
  EXPECT_EQ(node.authenticated(), 2);

  // A repair after the connection died starts a new one instead of keeping a
  // dead path.
  node.close();
  (void)sendOne(b, "lost", echoEp);
  realitynode::Node node2(nc);
  // The new node takes the old port and, through nc, the old key, because cfg still describes the
  // first node.
  uint16_t port2 = node2.listen("127.0.0.1:" + std::to_string(port)).value();
  ASSERT_EQ(port2, port);
  // Waits about a second at most, 50 turns of 20 ms. While the old path still counts as alive, the
  // call keeps it and starts stays at 2; the first call after its death starts the third engine
  // and ends the loop.
  for (int i = 0; i < 50 && starts == 2; ++i) {
    // The reader notices the closed connection on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(b.SetTCPPath(cfg, loopback(port), true).ok());
  }
  EXPECT_EQ(starts, 3);
  ASSERT_TRUE(sendOne(b, "healed", echoEp).ok());
  ASSERT_TRUE(realityRx.once(got, from).ok());
  EXPECT_EQ(asChars(got), "healed");

  // Close wakes the REALITY receive function; Open after dispose fails.
  std::thread blocked([&] {
    // The thread has its own buffers, as got and from belong to the main thread.
    Bytes g;
    Endpoint f;
    auto r = realityRx.once(g, f);
    EXPECT_TRUE(!r.ok() && r.error().is(wgcore::conn::kNetClosed));
  });
  // Gives the thread time to block in the receive function, so that Close really has someone to
  // wake. If Close failed to do so, the join below would hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(b.Close().ok());
  blocked.join();
  b.dispose();
  auto again = b.Open(0);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(wgcore::conn::kNetClosed));
  // A disposed bind stays closed: setting a path cannot bring it back any more than Open can.
  auto act = b.SetTCPPath(cfg, loopback(port), true);
  EXPECT_TRUE(!act.ok() && act.error().is(wgcore::conn::kNetClosed));
}

// A path whose datagrams the test hands out by hand; close() does not stop a
// read already holding a datagram.
class FakePath final : public reality::PacketConn {
 public:
  void push(std::string s) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits for a datagram or for finish(). Queued datagrams go out first, even after finish(), and
  // the error comes only once the queue is empty. The wait ignores closed_, which is how a
  // replaced path can still deliver here.
  Result<size_t> readFrom(std::span<uint8_t> buf, reality::UdpAddr& from) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closedAndDrained_; });
    if (q_.empty()) return Error("closed");
    std::string s = std::move(q_.front());
    q_.pop_front();
    std::memcpy(buf.data(), s.data(), s.size());
    from = reality::UdpAddr::v4({127, 0, 0, 1}, 51820);
    return s.size();
  }
  Result<void> writeTo(ByteView, const reality::UdpAddr&) override { return {}; }
  Result<void> writeBatch(std::span<const std::span<const uint8_t>>,
                          const reality::UdpAddr&) override {
    return {};
  }
  // Only records the call and wakes nobody, so the reader of a replaced path stays in readFrom
  // until the test pushes a datagram or calls finish().
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // The fake is alive even when closed, so a path is replaced here because its settings changed
  // and not because it died.
  bool alive() const override { return true; }
  void finish() {
    std::lock_guard lk(mu_);
    closedAndDrained_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // True as soon as the reader has taken the last datagram, which is before it has passed it on to
  // the bind.
  bool drained() {
    std::lock_guard lk(mu_);
    return q_.empty();
  }

 private:
  // Guards the queue and both flags, which the test and the bind's reader use from different
  // threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false, closedAndDrained_ = false;
};

TEST(RealityBind, DatagramsOfAReplacedPathAreNeverDelivered) {
  std::vector<std::shared_ptr<FakePath>> paths;
  realityBind b(wgcore::conn::NewStdNetBind(),
                [&](const std::string&, const std::string&, const std::string&, const std::string&,
                    int64_t, const std::string&) -> Result<realityPath> {
                  // The test shares ownership, so it can still push into the first path after the
                  // bind has let go of it.
                  paths.push_back(std::make_shared<FakePath>());
                  return realityPath{nullptr, paths.back()};
                });
  // (the instance is null: the fake has none to close)
  auto opened = b.Open(0);
  ASSERT_TRUE(opened.ok());
  Receiver rx(opened->fns.back());
  // The keys differ so that the second call sees new settings; with equal ones it would keep the
  // first path. No node is needed, as the fake start function ignores its arguments.
  nodeConfig a = configFor(reality::Key32{1}, 443), c = configFor(reality::Key32{2}, 443);
  ASSERT_TRUE(b.SetTCPPath(a, loopback(443), true).ok());
  ASSERT_TRUE(b.SetTCPPath(c, loopback(443), true).ok());
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[0]->closed());
  // The old path's reader still hands over what it read: dropped by generation.
  paths[0]->push("old");
  while (!paths[0]->drained()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The empty queue only shows that "old" was read. The pause lets the reader offer it to the bind
  // before "new" arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  paths[1]->push("new");
  Bytes got;
  Endpoint from;
  // One receive is enough: if "old" had been let through, it would come out here ahead of "new".
  ASSERT_TRUE(rx.once(got, from).ok());
  EXPECT_EQ(asChars(got), "new");
  // Releases both readers before Close, because closing a FakePath does not wake them.
  for (auto& p : paths) p->finish();
  ASSERT_TRUE(b.Close().ok());
}

TEST(RealityBind, TransportBindAndEngineDocument) {
  // Without REALITY settings the transport has a bind but no tcp part.
  nodeConfig plain;
  auto t = newTransportBind(plain, nullptr);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->tcp);
  EXPECT_TRUE(t->bind);
  auto r = newTransportBind(configFor(reality::Key32{3}, 8443), nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->tcp);
  // bind and tcp are two interfaces of one object. Casting both to realityBind compares the object
  // itself, whatever the interface pointers look like.
  EXPECT_EQ(dynamic_cast<realityBind*>(r->bind.get()), dynamic_cast<realityBind*>(r->tcp.get()));

  std::string doc = realityEngineConfig("192.0.2.7", base64UrlEncode(reality::Key32{3}), "0123abcd",
                                        "www.example.com", 8443, kClientId);
  // The document goes through the engine's own parser, so a field the engine would refuse fails
  // here without any connection.
  auto cfg = reality::parseEngineConfig(doc);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->address, "192.0.2.7");
  EXPECT_EQ(cfg->port, 8443);
  EXPECT_EQ(cfg->reality.serverName, "www.example.com");
  EXPECT_EQ(cfg->reality.fingerprint, reality::Fingerprint::Ios);
  Json j = *jsonParse(doc);
  EXPECT_EQ(j["log"]["loglevel"], "none");
  EXPECT_EQ(j["outbounds"][0]["tag"], "relay");
}

}  // namespace
}  // namespace pellux::core
