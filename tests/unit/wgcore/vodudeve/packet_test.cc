#include "wgcore/vodudeve/packet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "packets.h"

namespace pellux::wgcore::vodudeve {
namespace {

using testing::addr;
using testing::be16;
using testing::be32;
using testing::buildPacket;
using testing::checksumsValid;
using testing::PacketSpec;

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(Packet, ParsesTheFieldsOfTCPAndUDP) {
  PacketSpec s;
  s.flags = 0x18;  // PSH ACK
  s.seq = 0xfffffff0;
  s.ack = 77;
  s.tcpOptions = 12;
  s.ipOptions = 8;
  s.payload = bytes("hello");
  auto b = buildPacket(s);
  b.resize(b.size() + 9, 0xee);  // trailing bytes beyond the total length
  auto p = parse(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->b.size(), b.size() - 9);
  EXPECT_EQ(p->ihl, 28u);
  EXPECT_EQ(p->proto, kProtoTCP);
  EXPECT_EQ(p->src, addr("172.22.71.1"));
  EXPECT_EQ(p->dst, addr("198.51.100.10"));
  EXPECT_EQ(p->sport, 40000);
  EXPECT_EQ(p->dport, 443);
  EXPECT_EQ(p->flags, 0x18);
  EXPECT_EQ(p->seq, 0xfffffff0u);
  EXPECT_EQ(p->ack, 77u);
  EXPECT_EQ(std::string(p->data.begin(), p->data.end()), "hello");

  s = {};
  s.proto = kProtoUDP;
  s.dport = 53;
  s.payload = bytes("question");
  b = buildPacket(s);
  b[28 - 8 + 4] = 0xff;  // the UDP length field is not consulted
  p = parse(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->proto, kProtoUDP);
  EXPECT_EQ(p->dport, 53);
  EXPECT_EQ(p->flags, 0);
  EXPECT_EQ(std::string(p->data.begin(), p->data.end()), "question");
}

TEST(Packet, RefusesWhatItMustNotRead) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* what;
    uint16_t fragment = 0x4000;
    uint8_t proto = 0;  // 0: the test's TCP and UDP packets
    std::function<void(Bytes&)> cut = [](Bytes&) {};
    bool ok = false;
  };
  auto setLength = [](Bytes& b, size_t n) {
    b.resize(n);
    b[2] = static_cast<uint8_t>(n >> 8), b[3] = static_cast<uint8_t>(n);
  };
  const Case cases[] = {
      {.what = "well-formed with don't-fragment", .ok = true},
      {.what = "no fragment flags at all", .fragment = 0, .ok = true},
      {.what = "first fragment", .fragment = 0x2000},
      {.what = "later fragment", .fragment = 0x00b9},
      {.what = "last fragment with DF", .fragment = 0x4001},
      {.what = "ICMP", .proto = 1},
      {.what = "IPv6", .cut = [](Bytes& b) { b[0] = 0x60; }},
      {.what = "header length 16", .cut = [](Bytes& b) { b[0] = 0x44; }},
      {.what = "total length beyond the buffer", .cut = [](Bytes& b) { b.pop_back(); }},
      {.what = "total length below the header", .cut = [](Bytes& b) { b[2] = 0, b[3] = 16; }},
      {.what = "shorter than an IPv4 header", .cut = [](Bytes& b) { b.resize(19); }},
      {.what = "transport header cut short", .cut = [&](Bytes& b) { setLength(b, 27); }},
  };
  for (const auto& c : cases) {
    for (uint8_t proto : {kProtoTCP, kProtoUDP}) {
      PacketSpec s;
      s.proto = c.proto != 0 ? c.proto : proto;
      s.fragment = c.fragment;
      s.payload = bytes("0123456789");
      auto b = buildPacket(s);
      c.cut(b);
      EXPECT_EQ(parse(b).has_value(), c.ok) << c.what << ", protocol " << int(proto);
    }
  }
  // TCP only: the data offset must cover 20 bytes and fit in the packet.
  for (uint8_t offset : {0x40, 0xf0}) {
    PacketSpec s;
    auto b = buildPacket(s);
    b[32] = offset;
    EXPECT_FALSE(parse(b)) << "data offset " << int(offset >> 4);
  }
  PacketSpec s;
  auto b = buildPacket(s);
  setLength(b, 39);  // a TCP header one byte short
  EXPECT_FALSE(parse(b));
}

TEST(Packet, RewriteKeepsEveryChecksumValid) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    PacketSpec s;
    s.proto = i % 3 == 0 ? kProtoTCP : kProtoUDP;
    s.udpChecksum = i % 3 != 2;
    s.src = fmt::format("10.{}.{}.{}", rng() % 256, rng() % 256, rng() % 256);
    s.dst = fmt::format("{}.{}.0.{}", rng() % 224, rng() % 256, rng() % 256);
    s.payload.resize(rng() % 40);  // odd and even lengths
    for (auto& x : s.payload) x = static_cast<uint8_t>(rng());
    auto b = buildPacket(s);
    auto p = parse(b);
    ASSERT_TRUE(p);
    uint32_t to = rng();
    bool source = rng() % 2 == 0;
    rewriteAddr(*p, source, to);
    EXPECT_EQ(be32(&b[source ? 12 : 16]), to);
    EXPECT_EQ(source ? p->src : p->dst, to);
    EXPECT_TRUE(checksumsValid(b)) << "case " << i;
    if (!s.udpChecksum) {
      EXPECT_EQ(be16(&b[26]), 0) << "a missing UDP checksum stays missing";
    }
    auto again = b;
    rewriteAddr(*p, source, to);  // to the address it already has
    EXPECT_EQ(b, again);
  }
}

TEST(Packet, RewriteNeverLeavesAZeroUDPChecksum) {
  // A datagram whose checksum becomes 0x0000 by one's complement arithmetic
  // after the rewrite must carry 0xffff (0 means "no checksum").
  PacketSpec s;
  s.proto = kProtoUDP;
  auto b = buildPacket(s);
  uint16_t c = be16(&b[26]);
  // Adding `delta` to the source's low word changes the checksum by -delta:
  // choose the delta that brings it to 0xffff (then stored as 0xffff, not 0).
  auto p = parse(b);
  ASSERT_TRUE(p);
  uint32_t lo = p->src & 0xffff;
  uint32_t sum = lo + static_cast<uint16_t>(c);  // new low word that sums the checksum to zero
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  rewriteAddr(*p, true, (p->src & 0xffff0000) | sum);
  EXPECT_TRUE(checksumsValid(b));
  EXPECT_NE(be16(&b[26]), 0);
}

TEST(Packet, ResetsAnswerWhatTheSegmentOccupied) {
  struct Case {
    const char* what;
    uint8_t flags;
    size_t payload;
    uint32_t wantSeq, wantAck;
    uint8_t wantFlags;
  };
  const Case cases[] = {
      // seq 1000, ack 5000 in every input
      {"SYN", 0x02, 0, 0, 1001, 0x14},
      {"SYN with data and FIN", 0x03, 10, 0, 1012, 0x14},
      {"bare data, no ACK", 0x08, 7, 0, 1007, 0x14},
      {"ACK", 0x10, 0, 5000, 0, 0x04},
      {"PSH ACK with data", 0x18, 100, 5000, 0, 0x04},
      {"FIN ACK", 0x11, 0, 5000, 0, 0x04},
  };
  for (const auto& c : cases) {
    PacketSpec s;
    s.flags = c.flags;
    s.seq = 1000;
    s.ack = 5000;
    s.payload.assign(c.payload, 'x');
    s.ipOptions = 4;
    auto b = buildPacket(s);
    auto p = parse(b);
    ASSERT_TRUE(p);
    Bytes r = rstFor(*p);
    ASSERT_EQ(r.size(), 40u);
    EXPECT_TRUE(checksumsValid(r)) << c.what;
    EXPECT_EQ(r[0], 0x45);
    EXPECT_EQ(be16(&r[2]), 40);
    EXPECT_EQ(r[8], 64);
    EXPECT_EQ(r[9], 6);
    EXPECT_EQ(be32(&r[12]), addr("198.51.100.10"));
    EXPECT_EQ(be32(&r[16]), addr("172.22.71.1"));
    EXPECT_EQ(be16(&r[20]), 443);
    EXPECT_EQ(be16(&r[22]), 40000);
    EXPECT_EQ(be32(&r[24]), c.wantSeq) << c.what;
    EXPECT_EQ(be32(&r[28]), c.wantAck) << c.what;
    EXPECT_EQ(r[32], 0x50);
    EXPECT_EQ(r[33], c.wantFlags) << c.what;
    EXPECT_EQ(be16(&r[34]), 0) << "window";
  }
}

TEST(Packet, PortUnreachableQuotesTheHeaderAndEightBytes) {
  struct Case {
    uint8_t proto;
    size_t ipOptions, payload, want;
  };
  const Case cases[] = {
      {kProtoUDP, 0, 100, 56},  // 20 + 8 + the 20-byte header and 8 UDP bytes
      {kProtoUDP, 8, 3, 64},    // options are quoted too
      {kProtoUDP, 0, 0, 56},   {kProtoTCP, 0, 0, 56}, {kProtoUDP, 0, 1, 56},
  };
  for (const auto& c : cases) {
    PacketSpec s;
    s.proto = c.proto;
    s.ipOptions = c.ipOptions;
    s.payload.assign(c.payload, 'q');
    auto b = buildPacket(s);
    auto p = parse(b);
    ASSERT_TRUE(p);
    Bytes m = icmpUnreachable(*p);
    ASSERT_EQ(m.size(), c.want);
    EXPECT_TRUE(checksumsValid(m));
    EXPECT_EQ(be16(&m[2]), c.want);
    EXPECT_EQ(m[9], 1);
    EXPECT_EQ(be32(&m[12]), addr("198.51.100.10"));
    EXPECT_EQ(be32(&m[16]), addr("172.22.71.1"));
    EXPECT_EQ(m[20], 3);
    EXPECT_EQ(m[21], 3);
    EXPECT_EQ(be32(&m[24]), 0u);
    EXPECT_TRUE(std::equal(m.begin() + 28, m.end(), b.begin()));
  }
}

TEST(Packet, OddQuoteCountsTheLastByteAsAHighByte) {
  // A packet that ends inside its transport header cannot be built by parse,
  // so an odd quote arises only from an odd IPv4 header: ihl is a multiple
  // of 4, the quote is ihl + 8 bytes; an odd length comes from a short b.
  PacketSpec s;
  s.proto = kProtoUDP;
  auto b = buildPacket(s);
  auto p = parse(b);
  ASSERT_TRUE(p);
  p->b = p->b.first(27);  // as if the datagram were cut
  Bytes m = icmpUnreachable(*p);
  ASSERT_EQ(m.size(), 55u);
  EXPECT_TRUE(checksumsValid(m));
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
