// The Tunnel against a real testnode (node role, masking on, three ports),
// both in a network namespace of the test's own, over loopback. The node
// learns each client's key through its control socket, as the test backend
// does it. A capture on the loopback interface shows what reaches the node.
#include "core/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "core/tunnel/derive.h"
#include "support/process.h"
#include "support/testing.h"
#include "testbrain/node_control.h"
#include "unit/core/tunnel/wss_path.h"
#include "wgcore/device/crypto.h"

namespace pellux::core::tunnel {
namespace {

using pellux::testing::Process;
using pellux::testing::TempDir;
using wgcore::conn::AddrPort;
namespace device = wgcore::device;

// The first port is the node's listen_port, and the node configuration names the three entries by
// index. Capture filters on this same array, so a port added here must also be added to that
// configuration.
constexpr uint16_t kNodePorts[] = {51820, 51821, 51822};

// The parse result is dereferenced unchecked, so pass only well-formed "address:port" literals.
AddrPort ep(const char* text) {
  return *AddrPort::Parse(text);
}

Bytes randomKey() {
  device::NoisePrivateKey k = device::NewPrivateKey();
  return Bytes(k.begin(), k.end());
}

Bytes publicOf(const Bytes& priv) {
  // The key array starts zeroed and has a fixed size, so priv must not be longer than it; a
  // shorter one would leave zeros at the end.
  device::NoisePrivateKey k{};
  std::copy(priv.begin(), priv.end(), k.begin());
  auto pub = device::PublicKeyOf(k);
  return Bytes(pub.begin(), pub.end());
}

// Long-header packets sent to the node, as the capture saw them.
struct Datagram {
  // Both ports are in host byte order, and the payload starts after the IP and UDP headers.
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  Bytes payload;
};

// Every UDP datagram on the loopback interface towards the node's ports.
class Capture {
 public:
  Capture() {
    // SOCK_DGRAM on a packet socket strips the link-level header, so run() finds the IP header at
    // buf[0]. Opening such a socket needs privileges, which is why tests check ok() before they
    // rely on the capture.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_IP);
    sa.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // The thread starts last, once the socket is bound and ok_ is set. Without a bound socket
    // there is no thread, and the destructor has to allow for that.
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~Capture() {
    // The thread is stopped and joined before the descriptor is closed, because it polls that
    // descriptor. The 50 ms poll timeout bounds the wait.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<Datagram> toNode() {
    // The list is returned as a copy made under the lock, so a test can walk it while the capture
    // goes on adding to seen_.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    uint8_t buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout and an error both lead back to the check of stop_, so the loop ends even when no
      // traffic arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Loopback shows each packet twice; keep the copy the kernel receives.
      if (n < 28 || from.sll_pkttype != PACKET_HOST) continue;
      // The low four bits count the header in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20,
      // so the UDP header starts at byte 20 and the payload at byte 28.
      const size_t ihl = (buf[0] & 0x0f) * 4u;
      // Byte 9 of the IP header is the protocol. The earlier minimum of 28 bytes only covers a
      // header without options; with a 24-byte header, at least 32 bytes are needed before the
      // ports may be read.
      if (buf[9] != IPPROTO_UDP || static_cast<size_t>(n) < ihl + 8) continue;
      Datagram d;
      // Ports are in network byte order: the bytes 0xCA and 0x6C give 0xCA6C, which is 51820.
      d.srcPort = static_cast<uint16_t>(buf[ihl] << 8 | buf[ihl + 1]);
      d.dstPort = static_cast<uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
      if (std::find(std::begin(kNodePorts), std::end(kNodePorts), d.dstPort) ==
          std::end(kNodePorts)) {
        continue;
      }
      // The payload runs to the last byte received, so a packet longer than the 4096-byte buffer
      // would be kept cut short.
      d.payload.assign(buf + ihl + 8, buf + n);
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(d));
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  // Set by the destroying thread and read by the capture thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Datagram> seen_;
};

// The source connection identifier of a QUIC-like long-header packet.
std::optional<Bytes> longHeaderSCID(const Bytes& p) {
  // The top bit of the first byte marks a long header. Seven bytes are the least that hold the
  // first byte, four version bytes and the two length bytes.
  if (p.size() < 7 || (p[0] & 0x80) == 0) return std::nullopt;
  // Byte 5 holds the length of the destination identifier. If it is 8, the source length is at
  // byte 14 and the source identifier starts at byte 15.
  size_t i = 5;
  const size_t dcid = p[i++];
  i += dcid;
  // The destination length comes from the packet and may point past its end, so this check has to
  // precede the read of the next length byte.
  if (i >= p.size()) return std::nullopt;
  const size_t scid = p[i++];
  // An identifier that ends exactly at the end of the packet is accepted. A source length of zero
  // gives an empty value, not nullopt.
  if (i + scid > p.size()) return std::nullopt;
  return Bytes(p.begin() + static_cast<std::ptrdiff_t>(i),
               p.begin() + static_cast<std::ptrdiff_t>(i + scid));
}

// What the device writes into the ChanTUN: the packets from the node.
class Receiver final : public wgcore::vodudeve::TunnelReceiver {
 public:
  explicit Receiver(const wgcore::vodudeve::ChanTUN* ct) : ct_(ct) {}
  void fromTunnel(const wgcore::vodudeve::ChanTUN* dev, std::span<const std::span<uint8_t>> bufs,
                  int offset) override {
    // Packets from a device other than the one under test are ignored.
    if (dev != ct_) return;
    std::lock_guard lock(mu_);
    // The first offset bytes of each buffer are not part of the packet. The rest is copied, so the
    // queue does not depend on the caller's buffers after the return.
    for (auto b : bufs) packets_.emplace_back(b.begin() + offset, b.end());
    cv_.notify_all();
  }
  std::optional<Bytes> next(Duration limit) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a packet that arrived before the call is
    // returned at once, and a spurious wake-up does not end the wait. nullopt means that the limit
    // passed with nothing queued.
    if (!cv_.wait_for(lock, limit, [this] { return !packets_.empty(); })) return std::nullopt;
    Bytes p = std::move(packets_.front());
    packets_.erase(packets_.begin());
    return p;
  }

 private:
  const wgcore::vodudeve::ChanTUN* ct_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> packets_;
};

// The Internet checksum: the complement of the one's-complement sum of big-endian 16-bit words.
// The checksum field itself must be zero when this is called. Carries are folded back in until
// none is left, so 0x1fffe becomes 0xfffe + 1 = 0xffff.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from 10.99.0.2 to 10.99.0.1.
Bytes echoRequest(uint16_t seq) {
  // 20 bytes of IP header, 8 of ICMP header and 32 of data. The zero fill also leaves both
  // checksum fields at zero, as checksum() needs.
  Bytes p(20 + 8 + 32, 0);
  p[0] = 0x45;
  p[2] = 0;
  // The total length is 60 and fits the low byte. A packet of more than 255 bytes would need the
  // high byte as well.
  p[3] = static_cast<uint8_t>(p.size());
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = IPPROTO_ICMP;
  const uint8_t src[] = {10, 99, 0, 2}, dst[] = {10, 99, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  // The IP checksum covers the header alone and must come after its last field is set.
  uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[20] = 8;  // echo request
  p[24] = 0x42;
  // Just the low byte of the sequence number is stored, so callers must stay below 256 to tell
  // replies apart.
  p[27] = static_cast<uint8_t>(seq);
  for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  // The ICMP checksum covers the data too, so it is computed after the fill.
  c = checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<uint8_t>(c >> 8);
  p[23] = static_cast<uint8_t>(c);
  return p;
}

// One node process serves the whole suite, while SetUp registers a new client key for each test.
class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ null, which SetUp takes as the sign to skip. A node that fails to
    // start is different: dir_ is set, up_ stays false and the tests fail.
    if (!pellux::testing::enterPrivateNetns()) return;
    dir_ = new TempDir();
    nodePriv_ = randomKey();
    maskKey_ = base64Encode(randomKey());
    // The address is the target of the echo requests, and maskKey_ goes into the client
    // configuration too, so both ends mask with the same key.
    OrderedJson cfg = {{"private_key", base64Encode(nodePriv_)},
                       {"listen_port", kNodePorts[0]},
                       {"extra_ports", {kNodePorts[0], kNodePorts[1], kNodePorts[2]}},
                       {"tun", "wgn0"},
                       {"mtu", 1280},
                       {"address", "10.99.0.1/24"},
                       {"control", dir_->file("node.sock")},
                       {"obfs", {{"role", "node"}, {"mode", "quic_main"}, {"key", maskKey_}}}};
    pellux::testing::writeFileOrDie(dir_->file("node.json"), jsonCompact(cfg));
    node_ =
        new Process({PELLUX_TESTNODE, "run", dir_->file("node.json")}, {.outDir = dir_->path()});
    // Polls the node's output for its ready line for at most 100 * 50 ms = 5 s. The search is
    // repeated after the loop because the loop can also end by running out of tries.
    for (int i = 0; i < 100 && node_->out().find(" up, listening on ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    up_ = node_->out().find(" up, listening on ") != std::string::npos;
  }
  static void TearDownTestSuite() {
    // The node goes before the directory that holds its configuration, output and control socket.
    // Both pointers are null when the suite was skipped, and deleting null does nothing.
    delete node_;
    delete dir_;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "needs root: network namespaces";
    ASSERT_TRUE(up_) << node_->err();
    newClient();
  }

  // A new client key, known to the node with a preshared key. (The node
  // refuses an initiation of a key whose last one is less than 16 ms older:
  // a fresh key spares the retransmission.)
  void newClient() {
    // Replaces the keys that start() reads, so it must run before the tunnel is started. It
    // returns void because the ASSERT macros return without a value.
    priv_ = randomKey();
    psk_ = randomKey();
    auto added =
        testbrain::addNodePeer(dir_->file("node.sock"), publicOf(priv_), psk_, {"10.99.0.2/32"});
    ASSERT_TRUE(added.ok()) << added.error().text();
  }

  // A complete, working configuration. Tests change their own copy, so that a failure can be
  // traced to the one field they altered.
  nodeConfig config() const {
    nodeConfig c;
    c.Endpoint = "127.0.0.1:51820";
    // Derived from the node's private key, so it always matches the running node.
    c.ServerKey = base64Encode(publicOf(nodePriv_));
    c.Address = "10.99.0.2/32";
    c.DNS = {"10.99.0.1"};
    c.AllowedIPs = {"10.99.0.0/24"};
    c.Obfs = Json{{"key", maskKey_}};
    c.HopPool = {"127.0.0.1:51821", "127.0.0.1:51822"};
    c.Country = "NL";
    return c;
  }

  Result<std::unique_ptr<Tunnel>> start(const std::string& mode, const nodeConfig& cfg,
                                        const char* at = "127.0.0.1:51820", TunnelLog log = {}) {
    // The false argument means that these tunnels have no WSS bind; a test that needs one calls
    // startTunnel itself.
    return startTunnel(priv_, psk_, mode, false, cfg, ep(at), std::move(log));
  }

  // A started tunnel that has completed its first handshake.
  Result<std::unique_ptr<Tunnel>> startUp(const std::string& mode, const nodeConfig& cfg,
                                          TunnelLog log = {}) {
    // The time is taken before the start, since the handshake may complete before start() returns.
    SystemTime t0 = now();
    auto t = start(mode, cfg, "127.0.0.1:51820", std::move(log));
    // A failed start keeps its own error. A missing handshake becomes a new error, and the tunnel
    // is destroyed on return.
    if (t.ok() && !(*t)->waitHandshake(t0 - 1s, 5s)) return Error("no first handshake");
    return t;
  }

  static SystemTime now() { return SystemClock::now(); }

  static inline TempDir* dir_ = nullptr;
  static inline Process* node_ = nullptr;
  static inline bool up_ = false;
  static inline Bytes nodePriv_;
  static inline std::string maskKey_;
  Bytes priv_, psk_;
};

TEST_F(TunnelTest, StartsAndHandshakesInEveryMaskingMode) {
  for (const char* mode : {"quic_main", "quic_v2", "legacy", "stun"}) {
    newClient();
    SystemTime t0 = now();
    auto t = start(mode, config());
    ASSERT_TRUE(t.ok()) << mode << ": " << t.error().text();
    EXPECT_TRUE((*t)->waitHandshake(t0 - 1s, 5s)) << mode;
    EXPECT_EQ((*t)->maskingMode(), mode);
    // The wrapper's current profile has to be the one derived from the same mode and
    // configuration.
    EXPECT_EQ((*t)->wrapper().Current().Name, profileFor(mode, config())->Name);
    EXPECT_EQ((*t)->endpointIP(), "127.0.0.1");
    EXPECT_EQ((*t)->dnsServers(), std::vector<std::string>{"10.99.0.1"});
    EXPECT_EQ((*t)->addr().String(), "10.99.0.2");
    TransferStats s = (*t)->stats();
    EXPECT_GT(s.lastHandshake, t0 - 1s) << mode;
    EXPECT_GT(s.tx, 0u);
    EXPECT_GT(s.rx, 0u);
    (*t)->Close();
    (*t)->Close();  // idempotent
  }
}

TEST_F(TunnelTest, SwitchingKeepsTheDeviceAndHandshakesFromANewPort) {
  Capture cap;
  ASSERT_TRUE(cap.ok());
  auto started = startUp("quic_main", config());
  ASSERT_TRUE(started.ok()) << started.error().text();
  Tunnel& t = **started;
  // The device and the ChanTUN are remembered by address, to show that a switch replaces neither,
  // so a receiver attached to the ChanTUN stays attached.
  device::Device* dev = &t.device();
  std::shared_ptr<wgcore::vodudeve::ChanTUN> ct = t.chanTUN();
  // Seeded with the port of the start, so that the first switch must also move to an unused one.
  std::set<uint16_t> ports = {dev->ListenPort()};

  struct Step {
    const char* mode;
    const char* at;
  };
  // The steps change the mode alone, then mode and port, then address and port within one mode,
  // and at last return to the first endpoint.
  for (Step s : {Step{"stun", "127.0.0.1:51820"}, Step{"quic_v2", "127.0.0.1:51821"},
                 Step{"quic_v2", "127.0.0.2:51822"}, Step{"legacy", "127.0.0.1:51820"}}) {
    SCOPED_TRACE(std::string(s.mode) + " on " + s.at);
    // Taken before the switch, so that the handshake of the previous step cannot satisfy the wait
    // below.
    SystemTime before = now();
    auto r = t.switchTo(s.mode, ep(s.at));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(t.waitHandshake(before, 5s));
    EXPECT_EQ(&t.device(), dev);
    EXPECT_EQ(t.chanTUN(), ct);
    EXPECT_EQ(t.mode(), s.mode);
    EXPECT_EQ(t.endpoint(), ep(s.at));
    const uint16_t port = dev->ListenPort();
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, 60000);
    // insert() reports false for a port already in the set, so this compares with all earlier
    // steps, not just the last one.
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " used before";
    EXPECT_NE(dev->IpcGet()->find(std::string("endpoint=") + s.at), std::string::npos);
    // The node heard the new handshake from the new port, on the step's port.
    bool heard = false;
    for (const auto& d : cap.toNode()) heard |= d.srcPort == port && d.dstPort == ep(s.at).port;
    EXPECT_TRUE(heard);
  }
}

TEST_F(TunnelTest, SameModeSwitchStartsAFreshMaskingSession) {
  Capture cap;
  ASSERT_TRUE(cap.ok());
  auto started = startUp("quic_main", config());
  ASSERT_TRUE(started.ok()) << started.error().text();
  Tunnel& t = **started;
  // The source identifier of the last long-header packet from `port`.
  auto lastSCID = [&](uint16_t port) {
    // Later matches overwrite earlier ones. Packets without a long header give nullopt and leave
    // the last identifier in place.
    std::optional<Bytes> id;
    for (const auto& d : cap.toNode()) {
      if (d.srcPort != port) continue;
      if (auto s = longHeaderSCID(d.payload)) id = s;
    }
    return id;
  };
  const uint16_t firstPort = t.device().ListenPort();
  auto first = lastSCID(firstPort);
  ASSERT_TRUE(first.has_value());

  // A handshake of the running session keeps its source identifier...
  SystemTime before = now();
  t.device().Rehandshake();
  ASSERT_TRUE(t.waitHandshake(before, 5s));
  // Both sides are optionals, so a missing identifier would fail here as well.
  EXPECT_EQ(lastSCID(firstPort), first);

  // ...a switch to the same mode and endpoint starts a new session, from a
  // new port, and leaves the endpoint as it was.
  before = now();
  ASSERT_TRUE(t.switchTo("quic_main", ep("127.0.0.1:51820")).ok());
  ASSERT_TRUE(t.waitHandshake(before, 5s));
  const uint16_t secondPort = t.device().ListenPort();
  EXPECT_NE(secondPort, firstPort);
  auto second = lastSCID(secondPort);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_NE(t.device().IpcGet()->find("endpoint=127.0.0.1:51820"), std::string::npos);
}

TEST_F(TunnelTest, PacketsPutIntoTheChanTUNComeBackFromTheNode) {
  auto started = startUp("stun", config());
  ASSERT_TRUE(started.ok()) << started.error().text();
  Tunnel& t = **started;
  // Attached before the first request goes out, so that no reply can arrive without a receiver.
  Receiver rx(t.chanTUN().get());
  t.chanTUN()->attach(&rx);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(t.chanTUN()->toTunnel(echoRequest(seq)));
    auto reply = rx.next(5s);
    ASSERT_TRUE(reply.has_value()) << "no echo reply " << seq;
    // 28 bytes cover the IP and ICMP headers and so each index read below.
    ASSERT_GE(reply->size(), 28u);
    EXPECT_EQ(reply->at(9), IPPROTO_ICMP);
    EXPECT_EQ(reply->at(20), 0);  // echo reply
    EXPECT_EQ(reply->at(27), seq);
    EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 16), (Bytes{10, 99, 0, 1}));
  }
  // Still so after a switch to another mode and port.
  ASSERT_TRUE(t.switchTo("quic_v2", ep("127.0.0.1:51822")).ok());
  // There is no separate wait for a handshake: the 5 s given to next() cover it. Sequence 9 was
  // not used before, so a late reply to an earlier request would not pass.
  ASSERT_TRUE(t.chanTUN()->toTunnel(echoRequest(9)));
  auto reply = rx.next(5s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->at(27), 9);
  // rx is destroyed before the tunnel, because it was declared later. Detaching keeps the ChanTUN
  // from holding a pointer to a dead receiver.
  t.chanTUN()->attach(nullptr);
}

// The far end of a test WSS path: relays each datagram to the node over
// UDP from a socket of its own, and the node's answers back.
class WSSRelay {
 public:
  // Takes ownership of far and closes it in the destructor. Only the port of node is used; the
  // address is fixed to 127.0.0.1.
  WSSRelay(int far, AddrPort node) : far_(far) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(node.port);
    sa.sin_addr.s_addr = htonl(0x7f000001);
    ::connect(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Connecting made the kernel choose a local port. It is read back so that a test can recognise
    // the relay's packets in a capture.
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&me), &len);
    port_ = ntohs(me.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~WSSRelay() {
    // The thread uses both sockets, so it is joined before they are closed.
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(far_);
  }
  uint16_t port() const { return port_; }
  // The path's end was seen (the client closed it).
  bool ended() const { return ended_; }

 private:
  void run() {
    uint8_t buf[65536];
    while (!stop_) {
      pollfd p[2] = {{far_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0 && !ended_) {
        // MSG_DONTWAIT keeps the loop from blocking if poll reported something other than readable
        // data.
        ssize_t n = ::recv(far_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) ::send(udp_, buf, static_cast<size_t>(n), 0);
        // A read of zero bytes is taken as the close of the other end. Errors, where n is
        // negative, are passed over.
        if (n == 0) ended_ = true;
      }
      if (p[1].revents != 0) {
        ssize_t n = ::recv(udp_, buf, sizeof buf, MSG_DONTWAIT);
        // The client may close the path between the poll and this send. Without MSG_NOSIGNAL that
        // could raise SIGPIPE and end the whole test process.
        if (n > 0 && !ended_) ::send(far_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  int far_, udp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, ended_{false};
  std::thread thread_;
};

TEST_F(TunnelTest, AWSSPathCarriesTheTunnelAndTheNextSwitchLeavesIt) {
  Capture cap;
  ASSERT_TRUE(cap.ok());
  // The log captures the mutex and the list by reference. They are declared before the tunnel, so
  // they outlive it.
  std::mutex mu;
  std::vector<std::string> lines;
  TunnelLog log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  SystemTime t0 = now();
  auto started = startTunnel(priv_, psk_, "quic_main", true, config(), ep("127.0.0.1:51820"), log);
  ASSERT_TRUE(started.ok()) << started.error().text();
  Tunnel& t = **started;
  ASSERT_TRUE(t.waitHandshake(t0 - 1s, 5s));
  Receiver rx(t.chanTUN().get());
  t.chanTUN()->attach(&rx);
  // False covers a refused packet, a timeout, a short reply and a wrong sequence number. The size
  // check must come before the read of byte 27.
  auto ping = [&](uint16_t seq) {
    if (!t.chanTUN()->toTunnel(echoRequest(seq))) return false;
    auto reply = rx.next(5s);
    return reply && reply->size() >= 28 && reply->at(27) == seq;
  };

  auto [path, far] = core::testing::SeqPacketPath::make();
  ASSERT_TRUE(path);
  // From here on the relay owns far, so the test must not close it.
  WSSRelay relay(far, ep("127.0.0.1:51820"));
  SystemTime before = now();
  auto r = t.switchToWSS(ep("127.0.0.1:51820"), path, log);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(t.mode(), "wss");
  EXPECT_GE(t.wssSince(), before);
  ASSERT_TRUE(t.waitHandshake(before, 5s));
  EXPECT_TRUE(ping(1));
  // The node heard the new handshake from the relay, not from the device.
  bool fromRelay = false;
  for (const auto& d : cap.toNode()) fromRelay |= d.srcPort == relay.port();
  EXPECT_TRUE(fromRelay);
  // Nothing may have closed the path while it is in use; the count of exactly one after the next
  // switch shows that it is closed once.
  EXPECT_EQ(path->closes, 0);

  // Any other step closes the path and the device sends over UDP again.
  before = now();
  ASSERT_TRUE(t.switchTo("stun", ep("127.0.0.1:51821")).ok());
  ASSERT_TRUE(t.waitHandshake(before, 5s));
  EXPECT_TRUE(ping(2));
  EXPECT_EQ(path->closes, 1);
  // The relay notices the close on its own thread, so it gets up to 100 * 10 ms = 1 s.
  for (int i = 0; i < 100 && !relay.ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(relay.ended());
  t.chanTUN()->attach(nullptr);
  t.Close();

  // Locked only after Close(), since the log callback takes the same mutex and a line written
  // during the close would otherwise wait for it.
  std::lock_guard lock(mu);
  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(has("wss: first send bytes="));
  EXPECT_TRUE(has("wss: first receive bytes="));
  EXPECT_TRUE(has("wss: bind closed rx_packets="));
  // A deliberate close must not be logged as a failure of the path.
  EXPECT_FALSE(has("wss: send failed"));
  EXPECT_FALSE(has("wss: receive ended"));
}

TEST_F(TunnelTest, WithoutAWSSBindTheOfferedPathIsClosed) {
  auto started = startUp("quic_main", config());
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto [path, far] = core::testing::SeqPacketPath::make();
  auto r = (*started)->switchToWSS(ep("127.0.0.1:51820"), path, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "wss: the tunnel has no WSS bind");
  // The tunnel closes the path it was handed even when it refuses it. The far end has no relay
  // here, so the test closes that itself.
  EXPECT_EQ(path->closes, 1);
  EXPECT_EQ((*started)->mode(), "quic_main");
  ::close(far);
}

TEST_F(TunnelTest, BadConfigurationsGiveTheirErrors) {
  struct Case {
    const char* name;
    std::function<void(nodeConfig&, Bytes& priv, std::string& mode)> edit;
    std::string want;  // the error, or its beginning when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"no masking record", [](nodeConfig& c, Bytes&, std::string&) { c.Obfs.reset(); },
       "config has no masking key"},
      {"masking key of 16 bytes",
       [](nodeConfig& c, Bytes&, std::string&) {
         c.Obfs = Json{{"key", base64Encode(Bytes(16, 1))}};
       },
       "masking key"},
      {"unknown mode", [](nodeConfig&, Bytes&, std::string& m) { m = "quic_v9"; },
       "obfs: unknown mode..."},
      {"REALITY step without REALITY settings",
       [](nodeConfig&, Bytes&, std::string& m) { m = "reality_tcp"; },
       "reality: node has no REALITY settings"},
      {"address without prefix", [](nodeConfig& c, Bytes&, std::string&) { c.Address = "x"; },
       "address: ..."},
      {"server key of 31 bytes",
       [](nodeConfig& c, Bytes&, std::string&) { c.ServerKey = base64Encode(Bytes(31, 1)); },
       "server key"},
      {"server key not base64", [](nodeConfig& c, Bytes&, std::string&) { c.ServerKey = "?"; },
       "server key"},
      {"private key of 31 bytes", [](nodeConfig&, Bytes& p, std::string&) { p.resize(31); },
       "configure: ..."},
      {"allowed IP not a prefix",
       [](nodeConfig& c, Bytes&, std::string&) { c.AllowedIPs = {"10.99.0.0/99"}; },
       "configure: ..."},
  };
  for (const auto& c : cases) {
    // Each case edits fresh copies of a working configuration, so its one change is the cause of
    // the error, and the shortened private key does not reach priv_.
    nodeConfig cfg = config();
    Bytes priv = priv_;
    std::string mode = "quic_main";
    c.edit(cfg, priv, mode);
    auto t = startTunnel(priv, psk_, mode, false, cfg, ep("127.0.0.1:51820"));
    ASSERT_FALSE(t.ok()) << c.name;
    if (c.want.ends_with("...")) {
      // The three dots are cut off before comparing: "address: ..." asks for an error that begins
      // with "address: ".
      EXPECT_TRUE(t.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << t.error().text();
    } else {
      EXPECT_EQ(t.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(TunnelTest, RefusedProfilesAndShortPresharedKeysStillStart) {
  // Empty and absurd masking profiles leave the built-in one in force
  // (keepalive 25 s); a preshared key of 16 bytes is left out.
  for (const Json& profile :
       {Json::object(),
        Json{{"obfs_profile_version", 1}, {"mode_pool", {0}}, {"timing", {{"mtu", 70000}}}}}) {
    nodeConfig cfg = config();
    cfg.ObfsProfile = profile;
    // No handshake is awaited, because the node holds psk_ for this client and this tunnel was
    // given a different preshared key.
    auto t = startTunnel(priv_, Bytes(16, 3), "quic_main", false, cfg, ep("127.0.0.1:51820"));
    ASSERT_TRUE(t.ok()) << t.error().text();
    std::string state = *(*t)->device().IpcGet();
    // The newline in the searched text makes the value match whole, so 250 would not pass for 25.
    EXPECT_NE(state.find("persistent_keepalive_interval=25\n"), std::string::npos) << state;
    EXPECT_NE(state.find("preshared_key=" + std::string(64, '0') + "\n"), std::string::npos)
        << state;
  }
}

TEST_F(TunnelTest, RealityStepThatCannotReachItsServerFailsAndLeavesTheUdpPath) {
  nodeConfig cfg = config();
  // A well-formed key, but nothing listens on the REALITY port.
  cfg.TCPReality = tcpRealityConfig{base64Encode(Bytes(32, 7)), "0123abcd", "example.com", 9};
  auto started = startUp("quic_main", cfg, nullptr);
  ASSERT_TRUE(started.ok()) << started.error().text();
  Tunnel& t = **started;

  auto onTCP = t.switchTo("reality_tcp", ep("127.0.0.1:51820"));
  EXPECT_FALSE(onTCP.ok());
  // The failed step must not have changed the masking mode that was in force before it.
  EXPECT_EQ(t.maskingMode(), "quic_main");
  // The UDP path is untouched: the next step handshakes.
  SystemTime before = now();
  ASSERT_TRUE(t.switchTo("quic_v2", ep("127.0.0.1:51821")).ok());
  EXPECT_TRUE(t.waitHandshake(before, 5s));

  // A tunnel started on the step fails with the path's error, leaving nothing.
  auto direct = start("reality_tcp", cfg, "127.0.0.1:51820", nullptr);
  EXPECT_FALSE(direct.ok());
}

}  // namespace
}  // namespace pellux::core::tunnel
