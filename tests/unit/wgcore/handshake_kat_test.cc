// The handshake checked against vectors computed independently (see
// tests/fixtures/wgcore/gen_handshake_kat.py): first each step on its own,
// then a running device in either role against the vectors' other side.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/encoding.h"
#include "wg_testing.h"
#include "wgcore/device/cookie.h"
#include "wgcore/device/noise.h"

namespace pellux::wgcore::testing {
namespace {

using namespace device;

struct Vector {
  std::string name;
  std::map<std::string, Bytes> v;
  uint32_t senderI = 0, senderR = 0;

  Key K(const std::string& k) const {
    Key out{};
    auto it = v.find(k);
    EXPECT_TRUE(it != v.end() && it->second.size() == 32) << k;
    if (it != v.end() && it->second.size() == 32) std::memcpy(out.data(), it->second.data(), 32);
    return out;
  }
  const Bytes& B(const std::string& k) const { return v.at(k); }
  tai64n::Timestamp Ts() const {
    tai64n::Timestamp t;
    std::memcpy(t.bytes.data(), B("timestamp").data(), 12);
    return t;
  }
};

std::vector<Vector> LoadVectors() {
  std::ifstream in(std::string(WG_FIXTURES) + "/handshake_kat.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      out.push_back(Vector{line.substr(1, line.size() - 2)});
      continue;
    }
    auto eq = line.find(" = ");
    std::string k = line.substr(0, eq), val = line.substr(eq + 3);
    if (k == "sender_i") {
      out.back().senderI = static_cast<uint32_t>(std::stoul(val, nullptr, 16));
    } else if (k == "sender_r") {
      out.back().senderR = static_cast<uint32_t>(std::stoul(val, nullptr, 16));
    } else {
      out.back().v[k] = *hexDecode(val);
    }
  }
  return out;
}

class HandshakeKat : public ::testing::TestWithParam<Vector> {};

template <size_t N>
Bytes Marshalled(const auto& msg) {
  Bytes b(N);
  msg.Marshal(std::span<uint8_t, N>(b.data(), N));
  return b;
}

TEST_P(HandshakeKat, EachStepMatches) {
  const Vector& v = GetParam();
  ManualClock clock;
  ASSERT_EQ(PublicKeyOf(v.K("static_priv_i")), v.K("static_pub_i"));
  ASSERT_EQ(PublicKeyOf(v.K("static_priv_r")), v.K("static_pub_r"));
  Key ss;
  ASSERT_TRUE(SharedSecret(ss, v.K("static_priv_i"), v.K("static_pub_r")));

  // Initiator writes the initiation.
  noise::State ini = noise::InitialState(v.K("static_pub_r"));
  MessageInitiation init;
  init.Sender = v.senderI;
  ASSERT_TRUE(noise::CreateInitiation(ini, v.K("ephemeral_priv_i"), v.K("static_pub_i"),
                                      v.K("static_pub_r"), ss, v.Ts(), init));
  Bytes initBytes = Marshalled<MessageInitiationSize>(init);
  CookieGenerator genI(clock);  // the initiator's generator for the responder
  genI.Init(v.K("static_pub_r"));
  genI.AddMacs(initBytes);
  EXPECT_EQ(hexEncode(initBytes), hexEncode(v.B("initiation")));
  EXPECT_EQ(ini.hash, v.K("initiation_hash"));
  EXPECT_EQ(ini.chainKey, v.K("initiation_chain_key"));

  // Responder reads it.
  CookieChecker checkR(clock);
  checkR.Init(v.K("static_pub_r"));
  EXPECT_TRUE(checkR.CheckMAC1(v.B("initiation")));
  MessageInitiation got;
  ASSERT_TRUE(MessageInitiation::Unmarshal(v.B("initiation"), got));
  noise::State res = noise::InitialState(v.K("static_pub_r"));
  NoisePublicKey initiator;
  ASSERT_TRUE(noise::ConsumeInitiationStatic(res, v.K("static_priv_r"), v.K("static_pub_r"), got,
                                             initiator));
  EXPECT_EQ(initiator, v.K("static_pub_i"));
  tai64n::Timestamp ts;
  ASSERT_TRUE(noise::ConsumeInitiationTimestamp(res, ss, got, ts));
  EXPECT_EQ(ts, v.Ts());
  EXPECT_EQ(res.hash, v.K("initiation_hash"));

  // Responder writes the response.
  MessageResponse resp;
  resp.Sender = v.senderR;
  resp.Receiver = got.Sender;
  ASSERT_TRUE(noise::CreateResponse(res, v.K("ephemeral_priv_r"), got.Ephemeral,
                                    v.K("static_pub_i"), v.K("psk"), resp));
  Bytes respBytes = Marshalled<MessageResponseSize>(resp);
  CookieGenerator genR(clock);
  genR.Init(v.K("static_pub_i"));
  genR.AddMacs(respBytes);
  EXPECT_EQ(hexEncode(respBytes), hexEncode(v.B("response")));
  EXPECT_EQ(res.chainKey, v.K("response_chain_key"));

  // Initiator reads it; both derive the same transport keys.
  MessageResponse gotResp;
  ASSERT_TRUE(MessageResponse::Unmarshal(v.B("response"), gotResp));
  ASSERT_TRUE(noise::ConsumeResponse(ini, v.K("ephemeral_priv_i"), v.K("static_priv_i"), v.K("psk"),
                                     gotResp));
  EXPECT_EQ(ini.hash, v.K("response_hash"));
  Key send, recv;
  noise::DeriveTransportKeys(ini.chainKey, send, recv);
  EXPECT_EQ(send, v.K("transport_send_i"));
  EXPECT_EQ(recv, v.K("transport_recv_i"));

  // A wrong pre-shared key does not authenticate.
  noise::State wrong = noise::InitialState(v.K("static_pub_r"));
  wrong.hash = v.K("initiation_hash");
  wrong.chainKey = v.K("initiation_chain_key");
  Key otherPsk = v.K("psk");
  otherPsk[0] ^= 1;
  EXPECT_FALSE(noise::ConsumeResponse(wrong, v.K("ephemeral_priv_i"), v.K("static_priv_i"),
                                      otherPsk, gotResp));

  // The first transport message and a keepalive.
  const Bytes& inner = v.B("inner_packet");
  Bytes sealed(16 + ((inner.size() + 15) & ~size_t{15}) + 16, 0);
  std::memcpy(sealed.data() + 16, inner.data(), inner.size());
  WriteLE32(sealed.data(), 4);
  WriteLE32(sealed.data() + 4, v.senderR);
  WriteLE64(sealed.data() + 8, 0);
  ASSERT_TRUE(AeadSeal(sealed.data() + 16, send, 0, sealed.data() + 16, sealed.size() - 32, {}));
  EXPECT_EQ(hexEncode(sealed), hexEncode(v.B("transport_i_0")));
  Bytes ka = v.B("keepalive_r_0");
  uint8_t none[1];
  EXPECT_TRUE(AeadOpen(none, recv, 0, ka.data() + 16, 16, {}));

  // A cookie reply answering our initiation's MAC1 gives the expected MAC2.
  MessageCookieReply reply;
  ASSERT_TRUE(MessageCookieReply::Unmarshal(v.B("cookie_reply"), reply));
  ASSERT_TRUE(genI.ConsumeReply(reply));
  Bytes again = initBytes;
  genI.AddMacs(again);
  EXPECT_EQ(hexEncode(std::span(again).subspan(132)), hexEncode(v.B("initiation_mac2")));
  // The generator takes no cookie that answers another MAC1.
  CookieGenerator fresh(clock);
  fresh.Init(v.K("static_pub_r"));
  Bytes other = initBytes;
  other[4] ^= 1;
  fresh.AddMacs(other);
  EXPECT_FALSE(fresh.ConsumeReply(reply));
}

// A device with the vectors' responder key answers the vectors' initiation;
// the test finishes the handshake as the vectors' initiator and talks to it.
TEST_P(HandshakeKat, DeviceAsResponder) {
  const Vector& v = GetParam();
  ManualClock clock;
  auto net = std::make_shared<conn::MemoryNetwork>();
  auto tun = std::make_shared<tun::MemoryTun>();
  auto bind = std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("198.51.100.2"));
  LogRecorder logs;
  DeviceOptions o;
  o.clock = &clock;
  o.manualTimers = true;
  auto dev = NewDevice(tun, bind, logs.logger(), o);
  ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(v.K("static_priv_r")) +
                          "\nlisten_port=51820\npublic_key=" + Hex(v.K("static_pub_i")) +
                          "\npreshared_key=" + Hex(v.K("psk")) + "\nallowed_ip=10.9.0.1/32\n")
                  .ok());
  ASSERT_TRUE(dev->Up().ok());

  // Listen as the initiator.
  auto me = std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("192.0.2.1"));
  auto opened = me->Open(51000);
  ASSERT_TRUE(opened.ok());
  auto recvOne = [&](Bytes& out) {
    std::array<uint8_t, 2048> buf;
    std::span<uint8_t> bufs[1] = {buf};
    int size = 0;
    conn::Endpoint ep;
    auto n = opened->fns[0].fn(bufs, std::span(&size, 1), std::span(&ep, 1));
    if (!n.ok() || *n != 1) return false;
    out.assign(buf.begin(), buf.begin() + size);
    return true;
  };
  ASSERT_TRUE(net->Inject(me->LocalAddrPort(), kServerEndpoint, v.B("initiation")));
  Bytes response;
  ASSERT_TRUE(recvOne(response));
  ASSERT_EQ(response.size(), MessageResponseSize);
  CookieChecker checkI(clock);
  checkI.Init(v.K("static_pub_i"));
  EXPECT_TRUE(checkI.CheckMAC1(response));
  MessageResponse resp;
  ASSERT_TRUE(MessageResponse::Unmarshal(response, resp));
  EXPECT_EQ(resp.Receiver, v.senderI);

  noise::State st;
  st.hash = v.K("initiation_hash");
  st.chainKey = v.K("initiation_chain_key");
  ASSERT_TRUE(
      noise::ConsumeResponse(st, v.K("ephemeral_priv_i"), v.K("static_priv_i"), v.K("psk"), resp));
  Key send, recv;
  noise::DeriveTransportKeys(st.chainKey, send, recv);

  // Our first data packet promotes the device's keypair and reaches its TUN.
  auto inner = Ipv4Packet("10.9.0.1", "10.9.0.2", 60);
  Bytes dgram(16 + 80 + 16, 0);
  WriteLE32(dgram.data(), 4);
  WriteLE32(dgram.data() + 4, resp.Sender);
  WriteLE64(dgram.data() + 8, 0);
  std::memcpy(dgram.data() + 16, inner.data(), inner.size());
  ASSERT_TRUE(AeadSeal(dgram.data() + 16, send, 0, dgram.data() + 16, 80, {}));
  ASSERT_TRUE(net->Inject(me->LocalAddrPort(), kServerEndpoint, dgram));
  auto written = tun->WaitWritten(3000ms);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, inner);

  // The same datagram again is a replay and is not written twice.
  ASSERT_TRUE(net->Inject(me->LocalAddrPort(), kServerEndpoint, dgram));
  EXPECT_FALSE(tun->WaitWritten(200ms));

  // Its reply comes back sealed with the other key.
  tun->Inject(Ipv4Packet("10.9.0.2", "10.9.0.1", 33));
  Bytes back;
  ASSERT_TRUE(recvOne(back));
  ASSERT_EQ(ReadLE32(back.data()), 4u);
  EXPECT_EQ(ReadLE32(back.data() + 4), v.senderI);
  Bytes plain(back.size() - 32);
  ASSERT_TRUE(AeadOpen(plain.data(), recv, ReadLE64(back.data() + 8), back.data() + 16,
                       back.size() - 16, {}));
  EXPECT_EQ(plain.size() % 16, 0u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 53), Ipv4Packet("10.9.0.2", "10.9.0.1", 33));
  dev->Close();
}

// A device with the vectors' initiator key starts a handshake; the test
// answers as the vectors' responder and reads the device's keepalive.
TEST_P(HandshakeKat, DeviceAsInitiator) {
  const Vector& v = GetParam();
  ManualClock clock;
  auto net = std::make_shared<conn::MemoryNetwork>();
  auto tun = std::make_shared<tun::MemoryTun>();
  auto bind = std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("192.0.2.1"));
  LogRecorder logs;
  DeviceOptions o;
  o.clock = &clock;
  o.manualTimers = true;
  auto dev = NewDevice(tun, bind, logs.logger(), o);
  auto me = std::make_shared<conn::MemoryBind>(net, kServerEndpoint.addr);
  auto opened = me->Open(kServerEndpoint.port);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(v.K("static_priv_i")) + "\npublic_key=" +
                          Hex(v.K("static_pub_r")) + "\npreshared_key=" + Hex(v.K("psk")) +
                          "\nendpoint=" + kServerEndpoint.String() + "\nallowed_ip=10.9.0.0/24\n")
                  .ok());
  ASSERT_TRUE(dev->Up().ok());
  auto recvOne = [&](Bytes& out, conn::Endpoint& from) {
    std::array<uint8_t, 2048> buf;
    std::span<uint8_t> bufs[1] = {buf};
    int size = 0;
    auto n = opened->fns[0].fn(bufs, std::span(&size, 1), std::span(&from, 1));
    if (!n.ok() || *n != 1) return false;
    out.assign(buf.begin(), buf.begin() + size);
    return true;
  };
  auto inner = Ipv4Packet("10.9.0.1", "10.9.0.7", 100);
  tun->Inject(inner);
  Bytes initBytes;
  conn::Endpoint from;
  ASSERT_TRUE(recvOne(initBytes, from));
  ASSERT_EQ(initBytes.size(), MessageInitiationSize);
  CookieChecker checkR(clock);
  checkR.Init(v.K("static_pub_r"));
  EXPECT_TRUE(checkR.CheckMAC1(initBytes));
  MessageInitiation init;
  ASSERT_TRUE(MessageInitiation::Unmarshal(initBytes, init));
  noise::State st = noise::InitialState(v.K("static_pub_r"));
  NoisePublicKey who;
  ASSERT_TRUE(
      noise::ConsumeInitiationStatic(st, v.K("static_priv_r"), v.K("static_pub_r"), init, who));
  EXPECT_EQ(who, v.K("static_pub_i"));
  Key ss;
  ASSERT_TRUE(SharedSecret(ss, v.K("static_priv_r"), who));
  tai64n::Timestamp ts;
  ASSERT_TRUE(noise::ConsumeInitiationTimestamp(st, ss, init, ts));
  EXPECT_EQ(ts, tai64n::Now(clock));

  MessageResponse resp;
  resp.Sender = v.senderR;
  resp.Receiver = init.Sender;
  ASSERT_TRUE(
      noise::CreateResponse(st, v.K("ephemeral_priv_r"), init.Ephemeral, who, v.K("psk"), resp));
  Bytes respBytes = Marshalled<MessageResponseSize>(resp);
  CookieGenerator genR(clock);
  genR.Init(who);
  genR.AddMacs(respBytes);
  Key recvR, sendR;
  noise::DeriveTransportKeys(st.chainKey, recvR, sendR);
  ASSERT_TRUE(net->Inject(kServerEndpoint, from.Dst(), respBytes));

  // The staged packet follows (the device sends a keepalive first).
  bool sawData = false;
  for (int i = 0; i < 2 && !sawData; ++i) {
    Bytes d;
    ASSERT_TRUE(recvOne(d, from));
    ASSERT_EQ(ReadLE32(d.data()), 4u);
    EXPECT_EQ(ReadLE32(d.data() + 4), v.senderR);
    Bytes plain(d.size() - 32);
    ASSERT_TRUE(
        AeadOpen(plain.data(), recvR, ReadLE64(d.data() + 8), d.data() + 16, d.size() - 16, {}));
    if (!plain.empty()) {
      EXPECT_EQ(Bytes(plain.begin(), plain.begin() + inner.size()), inner);
      sawData = true;
    }
  }
  EXPECT_TRUE(sawData);
  dev->Close();
}

INSTANTIATE_TEST_SUITE_P(Vectors, HandshakeKat, ::testing::ValuesIn(LoadVectors()),
                         [](const auto& param) {
                           std::string n = param.param.name;
                           for (char& c : n) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

TEST(HandshakeKatFixture, Present) {
  EXPECT_EQ(LoadVectors().size(), 2u);
}

}  // namespace
}  // namespace pellux::wgcore::testing
