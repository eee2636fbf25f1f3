// The configuration protocol: set, get, the framed form and its errors.
#include "wgcore/device/uapi.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/encoding.h"
#include "wg_testing.h"

namespace pellux::wgcore::testing {
namespace {

using namespace device;

// A stream whose reads come from one string and whose writes go to another.
class DuplexBuf : public std::streambuf {
 public:
  // The get area points straight into in_, which is why the string is moved into the member first
  // and must not change or move afterwards. There is no underflow override, so reading past the
  // last character reports end of stream.
  explicit DuplexBuf(std::string in) : in_(std::move(in)) {
    setg(in_.data(), in_.data(), in_.data() + in_.size());
  }
  std::string out;

 protected:
  // No put area is ever set, so a character written singly lands here. The eof value carries no
  // character and adds nothing to out.
  int overflow(int c) override {
    if (c != traits_type::eof()) out.push_back(static_cast<char>(c));
    return c;
  }
  // Bulk writes append in one go and always report n characters taken, so a write to this buffer
  // never comes up short.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string in_;
};

class Uapi : public ::testing::Test {
 protected:
  // The constructor leaves the device down and without a private key. A test that needs an
  // identity must send sk itself in a private_key line.
  Uapi() {
    net = std::make_shared<conn::MemoryNetwork>();
    bind = std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("192.0.2.1"));
    DeviceOptions o;
    o.clock = &clock;
    o.manualTimers = true;
    o.workers = 1;
    dev = NewDevice(std::make_shared<tun::MemoryTun>(), bind, logs.logger(), o);
    sk = NewPrivateKey();
    // Only the public halves of the two peer keys are kept, so nothing in these tests can answer a
    // handshake on behalf of those peers.
    peerKey = Hex(PublicKeyOf(NewPrivateKey()));
    otherKey = Hex(PublicKeyOf(NewPrivateKey()));
  }
  ~Uapi() override { dev->Close(); }

  // A failed get is recorded as a test failure and yields an empty string, so the caller's
  // searches still run instead of dereferencing an error.
  std::string Get() {
    auto r = dev->IpcGet();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : "";
  }

  ManualClock clock;
  LogRecorder logs;
  std::shared_ptr<conn::MemoryNetwork> net;
  std::shared_ptr<conn::MemoryBind> bind;
  // Declared after the clock, logs, network and bind, so it is destroyed before the objects it was
  // built with.
  std::unique_ptr<Device> dev;
  NoisePrivateKey sk;
  std::string peerKey, otherKey;
};

TEST_F(Uapi, ErrorCases) {
  // A key is 32 bytes, that is 64 hex digits. These two are one digit short and one too long but
  // use a valid digit, so only the length can be refused; the row with 64 times 'g' has the right
  // length and fails on the digits.
  const std::string k63(63, 'a'), k65(65, 'a');
  struct Case {
    std::string input;
    int64_t code;
    std::string text;  // the error text starts with this
  };
  // This line opens a peer section, after which lines are read as peer keys. That is why
  // listen_port, valid at device level, is refused as a peer key in the last row. The numeric rows
  // sit just past the limit: 65536 for 16 bits, 4294967296 for 32 bits, /33 for an IPv4 prefix.
  const std::string pk = "public_key=" + peerKey + "\n";
  // input                                      code  error text
  const Case cases[] = {
      {"listen_port\n", -71, "failed to parse line \"listen_port\""},
      {"private_key=" + k63 + "\n", -22, "failed to set private_key: "},
      {"private_key=" + k65 + "\n", -22, "failed to set private_key: "},
      {"private_key=" + std::string(64, 'g') + "\n", -22, "failed to set private_key: "},
      {"listen_port=65536\n", -22, "failed to parse listen_port: "},
      {"listen_port=-1\n", -22, "failed to parse listen_port: "},
      {"fwmark=4294967296\n", -22, "invalid fwmark: "},
      {"replace_peers=false\n", -22, "failed to set replace_peers, invalid value: false"},
      {"bogus=1\n", -22, "invalid UAPI device key: bogus"},
      {"public_key=xyz\n", -22, "failed to get peer by public key: "},
      {pk + "remove=yes\n", -22, "failed to set remove, invalid value: yes"},
      {pk + "update_only=1\n", -22, "failed to set update only, invalid value: 1"},
      {pk + "preshared_key=abc\n", -22, "failed to set preshared key: "},
      {pk + "endpoint=node.example:51820\n", -22, "failed to set endpoint node.example:51820: "},
      {pk + "endpoint=192.0.2.7\n", -22, "failed to set endpoint 192.0.2.7: "},
      {pk + "persistent_keepalive_interval=65536\n", -22,
       "failed to set persistent keepalive interval: "},
      {pk + "replace_allowed_ips=yes\n", -22, "failed to replace allowedips, invalid value: yes"},
      {pk + "allowed_ip=10.0.0.0/33\n", -22, "failed to set allowed ip: "},
      {pk + "allowed_ip=10.0.0.1\n", -22, "failed to set allowed ip: "},
      {pk + "protocol_version=2\n", -22, "invalid protocol version: 2"},
      {pk + "foo=bar\n", -22, "invalid UAPI peer key: foo"},
      {pk + "listen_port=1\n", -22, "invalid UAPI peer key: listen_port"},
  };
  // One device serves the whole table, so a refused configuration must not stop the next one from
  // being parsed and refused for its own reason.
  for (const Case& c : cases) {
    auto r = dev->IpcSet(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(IpcErrorCode(r.error()), c.code) << c.input;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the detail after the prefix is left open.
    EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << c.input << " -> " << r.error().text();
    EXPECT_TRUE(logs.Contains(r.error().text()));
  }
}

TEST_F(Uapi, PortInUseIsCannotApply) {
  // The squatter shares the device's network and address, so holding 51820 there makes the
  // device's own attempt to bind that port fail.
  conn::MemoryBind squatter(net, *conn::Addr::Parse("192.0.2.1"));
  ASSERT_TRUE(squatter.Open(51820).ok());
  ASSERT_TRUE(dev->Up().ok());
  auto r = dev->IpcSet("listen_port=51820\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(IpcErrorCode(r.error()), -98);
  EXPECT_EQ(r.error().text().rfind("failed to set listen_port: ", 0), 0u) << r.error().text();
  // After the failed change the device reports port 0, neither the requested port nor the one it
  // had before.
  EXPECT_EQ(dev->ListenPort(), 0);
}

TEST_F(Uapi, EarlierLinesStayApplied) {
  // The last prefix length, 99, is out of range for IPv4 and fails the call. The key and the /8
  // before it must survive, since a set is applied line by line with no rollback.
  auto r = dev->IpcSet("private_key=" + Hex(sk) + "\npublic_key=" + peerKey +
                       "\nallowed_ip=10.0.0.0/8\nallowed_ip=10.0.0.0/99\n");
  ASSERT_FALSE(r.ok());
  std::string got = Get();
  EXPECT_NE(got.find("private_key=" + Hex(sk)), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=10.0.0.0/8"), std::string::npos);
}

TEST_F(Uapi, GetOutput) {
  ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(sk) + "\nlisten_port=0\nfwmark=7\npublic_key=" +
                          peerKey + "\npreshared_key=" + std::string(63, '0') + "1" +
                          "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                          "allowed_ip=10.9.0.0/24\n")
                  .ok());
  // Comparing the whole text also fixes the order of the fields. No listen_port line is expected
  // while the device is down, and protocol_version=1 appears although it was never set.
  EXPECT_EQ(Get(), "private_key=" + Hex(sk) + "\nfwmark=7\npublic_key=" + peerKey +
                       "\npreshared_key=" + std::string(63, '0') + "1" +
                       "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\n"
                       "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
                       "rx_bytes=0\npersistent_keepalive_interval=25\nallowed_ip=10.9.0.0/24\n");
  // 64 zero digits clear the key; the port appears once one is bound.
  ASSERT_TRUE(dev->IpcSet("private_key=" + std::string(64, '0') + "\n").ok());
  ASSERT_TRUE(dev->Up().ok());
  std::string got = Get();
  EXPECT_EQ(got.find("private_key="), std::string::npos);
  EXPECT_NE(got.find("listen_port=" + std::to_string(dev->ListenPort()) + "\n"), std::string::npos);
}

// A peer configured on a Down device is not started; Up starts it and sends
// the keepalive its interval asks for (which first needs a handshake).
TEST_F(Uapi, PeerOnDownDeviceStartsWithUp) {
  std::atomic<int> initiations{0};
  // Initiations are recognised by destination and exact size. Returning true for every datagram
  // means the filter only counts.
  net->SetFilter([&](const conn::AddrPort&, const conn::AddrPort& dst, std::span<const uint8_t> d) {
    if (dst == kServerEndpoint && d.size() == MessageInitiationSize) initiations++;
    return true;
  });
  ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(sk) + "\nlisten_port=0\npublic_key=" + peerKey +
                          "\nendpoint=" + kServerEndpoint.String() +
                          "\npersistent_keepalive_interval=25\nallowed_ip=10.9.0.0/24\n"
                          "allowed_ip=fd00::/64\n")
                  .ok());
  NoisePublicKey key;
  std::memcpy(key.data(), hexDecode(peerKey)->data(), key.size());
  auto p = dev->LookupPeer(key);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->isRunning.load());
  EXPECT_EQ(initiations.load(), 0);
  ASSERT_TRUE(dev->Up().ok());
  EXPECT_TRUE(p->isRunning.load());
  EXPECT_TRUE(Eventually([&] { return initiations.load() == 1; }));
  // The manual clock stands still, so this is a real pause that gives a surplus initiation time to
  // show up. Two allowed prefixes and a keepalive interval must still lead to just one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(initiations.load(), 1);
}

TEST_F(Uapi, UpdateOnlyRemoveAndIgnoredSections) {
  // Each public_key line closes the previous section and opens another, so one call creates both
  // peers with a prefix each.
  ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(sk) + "\npublic_key=" + peerKey +
                          "\nallowed_ip=10.1.0.0/16\npublic_key=" + otherKey +
                          "\nallowed_ip=10.2.0.0/16\n")
                  .ok());
  ASSERT_EQ(dev->PeerCount(), 2u);

  // update_only: an unknown key creates nothing; a known one changes only the endpoint.
  std::string unknown = Hex(PublicKeyOf(NewPrivateKey()));
  ASSERT_TRUE(dev->IpcSet("public_key=" + unknown +
                          "\nupdate_only=true\nendpoint=192.0.2.50:1\n"
                          "allowed_ip=10.3.0.0/16\npublic_key=" +
                          peerKey + "\nupdate_only=true\nendpoint=192.0.2.51:2\n")
                  .ok());
  EXPECT_EQ(dev->PeerCount(), 2u);
  std::string got = Get();
  EXPECT_EQ(got.find("10.3.0.0/16"), std::string::npos);
  EXPECT_NE(got.find("endpoint=192.0.2.51:2\n"), std::string::npos);
  EXPECT_EQ(got.find("192.0.2.50"), std::string::npos);

  // "-prefix" removes a prefix of this peer only.
  ASSERT_TRUE(
      dev->IpcSet("public_key=" + peerKey + "\nallowed_ip=-10.2.0.0/16\nallowed_ip=-10.1.0.0/16\n")
          .ok());
  got = Get();
  EXPECT_EQ(got.find("allowed_ip=10.1.0.0/16"), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=10.2.0.0/16"), std::string::npos);

  // Our own public key opens an ignored section: checked, never applied.
  std::string own = "public_key=" + Hex(PublicKeyOf(sk)) + "\n";
  ASSERT_TRUE(dev->IpcSet(own + "endpoint=192.0.2.9:9\nallowed_ip=10.4.0.0/16\n").ok());
  EXPECT_EQ(dev->PeerCount(), 2u);
  EXPECT_EQ(Get().find("10.4.0.0"), std::string::npos);
  // An ignored section is still parsed: /40 exceeds the 32 bits of an IPv4 address and gives the
  // same code as in a real peer's section.
  auto bad = dev->IpcSet(own + "allowed_ip=10.4.0.0/40\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(IpcErrorCode(bad.error()), -22);

  // remove, then replace_peers.
  ASSERT_TRUE(
      dev->IpcSet("public_key=" + otherKey + "\nremove=true\nallowed_ip=10.5.0.0/16\n").ok());
  // The allowed_ip line after remove=true is accepted but must neither bring the peer back nor
  // leave its prefix behind.
  EXPECT_EQ(dev->PeerCount(), 1u);
  EXPECT_EQ(Get().find("10.5.0.0"), std::string::npos);
  ASSERT_TRUE(dev->IpcSet("replace_peers=true\n").ok());
  EXPECT_EQ(dev->PeerCount(), 0u);
}

TEST_F(Uapi, SettingOwnPublicKeyRemovesThatPeer) {
  // Order matters here: with no private key set yet, this public key is an ordinary peer and is
  // created. Setting the matching private key afterwards makes it the device's own, and the peer
  // is dropped.
  NoisePublicKey pub = PublicKeyOf(sk);
  ASSERT_TRUE(dev->IpcSet("public_key=" + Hex(pub) + "\nallowed_ip=10.8.0.0/16\n").ok());
  ASSERT_EQ(dev->PeerCount(), 1u);
  ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(sk) + "\n").ok());
  EXPECT_EQ(dev->PeerCount(), 0u);
}

TEST_F(Uapi, FramedForm) {
  ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(sk) + "\n").ok());
  // Four requests get replies: a get, a set with a malformed line, a good set, and a get whose
  // closing blank line is replaced by "xfoo=1". That last get consumes the "x" and answers -22,
  // leaving "foo=1" to be read as the next operation.
  DuplexBuf buf("get=1\n\nset=1\nlisten_port\n\nset=1\nfwmark=3\n\nget=1\nxfoo=1\nget=1\n\n");
  std::iostream stream(&buf);
  dev->IpcHandle(stream);
  // The errno=0 after errno=-71 shows that a failed set does not end the session. The refused get
  // sends only its error, with no configuration ahead of it.
  EXPECT_EQ(buf.out,
            "private_key=" + Hex(sk) + "\nerrno=0\n\nerrno=-71\n\nerrno=0\n\nerrno=-22\n\n");
  EXPECT_TRUE(logs.Contains("trailing character in UAPI get: \"x\""));
  // An unknown request ends the stream: the last get is never answered.
  EXPECT_TRUE(logs.Contains("invalid UAPI operation: foo=1"));
}

}  // namespace
}  // namespace pellux::wgcore::testing
