#include "wgcore/tun/offload.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace pellux::wgcore::tun {
namespace {

// An independent, byte-pair-at-a-time Internet checksum.
uint16_t slowSum(const std::vector<uint8_t>& data) {
  uint32_t s = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint16_t w = static_cast<uint16_t>(data[i] << 8 | (i + 1 < data.size() ? data[i + 1] : 0));
    s += w;
    s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<uint16_t>(s);
}

// The transport checksum of a packet verifies when the sum over the
// pseudo-header and the transport segment is all ones.
bool transportVerifies(const uint8_t* p, size_t len) {
  bool v4 = (p[0] >> 4) == 4;
  size_t ipLen = v4 ? static_cast<size_t>(p[0] & 15) * 4 : 40;
  std::vector<uint8_t> buf;
  if (v4) {
    buf.insert(buf.end(), p + 12, p + 20);
    buf.push_back(0);
    buf.push_back(p[9]);
  } else {
    buf.insert(buf.end(), p + 8, p + 40);
    buf.push_back(0);
    buf.push_back(0);
    buf.push_back(0);
    buf.push_back(p[6]);
  }
  size_t l4 = len - ipLen;
  if (!v4) buf.insert(buf.begin() + 32, {0, 0});
  buf.push_back(static_cast<uint8_t>(l4 >> 8));
  buf.push_back(static_cast<uint8_t>(l4));
  buf.insert(buf.end(), p + ipLen, p + len);
  return slowSum(buf) == 0xffff;
}

// Header fields a segmenter must carry over or advance; the defaults are a
// plain header.
struct Shape {
  uint16_t id = 0x1234;
  uint32_t seq = 1000;
  size_t ipOpts = 0, tcpOpts = 0;  // option bytes (multiples of 4)
  bool staleSums = false;          // junk in the checksum fields
};

std::vector<uint8_t> superPacket(int version, uint8_t proto, size_t payload, uint8_t tcpFlags,
                                 const Shape& shape = {}) {
  std::vector<uint8_t> p;
  size_t ipLen = version == 4 ? 20 + shape.ipOpts : 40;
  size_t l4Len = proto == 6 ? 20 + shape.tcpOpts : 8;
  p.resize(ipLen + l4Len + payload);
  if (version == 4) {
    p[0] = static_cast<uint8_t>(0x40 | ipLen / 4);
    p[4] = static_cast<uint8_t>(shape.id >> 8);
    p[5] = static_cast<uint8_t>(shape.id);
    for (size_t i = 20; i < ipLen; ++i) p[i] = static_cast<uint8_t>(0x90 + i);
    p[8] = 64;
    p[9] = proto;
    uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(addrs, addrs + 8, p.begin() + 12);
  } else {
    p[0] = 0x60;
    p[6] = proto;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  }
  uint8_t* l4 = p.data() + ipLen;
  l4[0] = 0x30;
  l4[1] = 0x39;  // source port 12345
  l4[2] = 0x00;
  l4[3] = 0x50;  // destination port 80
  if (proto == 6) {
    for (int b = 0; b < 4; ++b) l4[4 + b] = static_cast<uint8_t>(shape.seq >> (24 - 8 * b));
    l4[8] = 0xa1;
    l4[11] = 0x5c;  // acknowledgement
    l4[12] = static_cast<uint8_t>(l4Len / 4 << 4);
    l4[13] = tcpFlags;
    l4[14] = 0xff;
    l4[15] = 0xe3;  // window
    for (size_t i = 20; i < l4Len; ++i) l4[i] = static_cast<uint8_t>(0x31 * i);
  }
  if (shape.staleSums) {
    if (version == 4) p[10] = p[11] = 0xbe;
    l4[proto == 6 ? 16 : 6] = 0xef;
    l4[proto == 6 ? 17 : 7] = 0x17;
  }
  for (size_t i = 0; i < payload; ++i) p[ipLen + l4Len + i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

struct Case {
  const char* name;
  int version;
  uint8_t proto;
  uint8_t gso;
  size_t payload, mss;
  Shape shape{};
};

// Output buffers for segment(): `count` slots of 2016 bytes each.
struct Slots {
  explicit Slots(size_t count) : storage(count, std::vector<uint8_t>(2016)), sizes(count) {
    for (auto& s : storage) out.emplace_back(s);
  }
  // The bytes segment() wrote into slot i.
  std::vector<uint8_t> bytes(size_t i) const { return {out[i].begin(), out[i].begin() + sizes[i]}; }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> out;
  std::vector<int> sizes;
};

TEST(Offload, SegmentsSuperPacketsIntoValidPackets) {
  const std::vector<Case> cases = {
      // name         ver proto gso                          payload mss
      {"tcp4", 4, 6, VirtioNetHdr::kGsoTcp4, 5000, 1400},
      {"tcp4-exact", 4, 6, VirtioNetHdr::kGsoTcp4, 2800, 1400},
      {"tcp6", 6, 6, VirtioNetHdr::kGsoTcp6, 4001, 1380},
      {"udp4", 4, 17, VirtioNetHdr::kGsoUdpL4, 3000, 1200},
      {"udp6", 6, 17, VirtioNetHdr::kGsoUdpL4, 1201, 1200},
      // Ids and sequence numbers that wrap or carry within the packet, options, and
      // whatever the sender left in the checksum fields.
      {"tcp4-wrap-opts",
       4,
       6,
       VirtioNetHdr::kGsoTcp4,
       6001,
       1000,
       {.id = 0xfffe, .seq = 0xfffff000u, .ipOpts = 8, .tcpOpts = 12, .staleSums = true}},
      {"tcp6-wrap-opts",
       6,
       6,
       VirtioNetHdr::kGsoTcp6,
       3333,
       1111,
       {.seq = 0x8000fc00u, .tcpOpts = 12, .staleSums = true}},
      {"udp4-stale",
       4,
       17,
       VirtioNetHdr::kGsoUdpL4,
       2500,
       1000,
       {.id = 0xffff, .ipOpts = 4, .staleSums = true}},
  };
  const uint8_t flags = 0x10 | 0x08 | 0x01 | 0x80;  // ACK PSH FIN CWR
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sp = superPacket(c.version, c.proto, c.payload, flags, c.shape);
    VirtioNetHdr hdr;
    hdr.gsoType = c.gso;
    hdr.gsoSize = static_cast<uint16_t>(c.mss);
    hdr.flags = VirtioNetHdr::kNeedsCsum;
    const size_t offset = 16;
    Slots slots(64);
    auto n = segment(hdr, sp, slots.out, slots.sizes, offset);
    ASSERT_TRUE(n.ok()) << n.error().text();
    size_t want = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(*n, want);

    size_t ipLen = c.version == 4 ? 20 + c.shape.ipOpts : 40;
    size_t l4Len = c.proto == 6 ? 20 + c.shape.tcpOpts : 8;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < *n; ++i) {
      const uint8_t* s = slots.out[i].data() + offset;
      size_t len = static_cast<size_t>(slots.sizes[i]);
      size_t take = std::min(c.mss, c.payload - i * c.mss);
      ASSERT_EQ(len, ipLen + l4Len + take);
      if (c.version == 4) {
        EXPECT_EQ(s[2] << 8 | s[3], static_cast<int>(len));
        EXPECT_EQ(s[4] << 8 | s[5], static_cast<uint16_t>(c.shape.id + i));
        EXPECT_EQ(slowSum({s, s + ipLen}), 0xffff) << "IPv4 header checksum";
      } else {
        EXPECT_EQ(s[4] << 8 | s[5], static_cast<int>(len - 40));
      }
      EXPECT_TRUE(transportVerifies(s, len)) << "segment " << i;
      const uint8_t* l4 = s + ipLen;
      if (c.proto == 6) {
        uint32_t seq = uint32_t(l4[4]) << 24 | uint32_t(l4[5]) << 16 | uint32_t(l4[6]) << 8 | l4[7];
        EXPECT_EQ(seq, static_cast<uint32_t>(c.shape.seq + i * c.mss));
        bool last = i + 1 == *n;
        EXPECT_EQ((l4[13] & 0x09) != 0, last) << "PSH/FIN only on the last";
        EXPECT_EQ((l4[13] & 0x80) != 0, i == 0) << "CWR only on the first";
        EXPECT_TRUE(l4[13] & 0x10);
      } else {
        EXPECT_EQ(l4[4] << 8 | l4[5], static_cast<int>(len - ipLen));
      }
      joined.insert(joined.end(), s + ipLen + l4Len, s + len);
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(sp.begin() + ipLen + l4Len, sp.end()));
    // Every other header byte is the super-packet's.
    const uint8_t* s0 = slots.out[0].data() + offset;
    for (size_t b = 0; b < ipLen + l4Len; ++b) {
      const bool varies =
          (c.version == 4 ? (b >= 2 && b < 6) || b == 10 || b == 11 : b == 4 || b == 5) ||
          (c.proto == 6 ? b >= ipLen + 4 && (b < ipLen + 8 || b == ipLen + 13 || b == ipLen + 16 ||
                                             b == ipLen + 17)
                        : b >= ipLen + 4 && b < ipLen + 8);
      if (!varies) {
        EXPECT_EQ(s0[b], sp[b]) << "header byte " << b;
      }
    }
  }
}

TEST(Offload, RefusesWhatItCannotSplit) {
  auto sp = superPacket(4, 6, 5000, 0x10);
  VirtioNetHdr hdr;
  hdr.gsoType = VirtioNetHdr::kGsoTcp4;
  hdr.gsoSize = 1000;
  Slots slots(3);
  EXPECT_FALSE(segment(hdr, sp, slots.out, slots.sizes, 16).ok());  // five segments, three buffers
  hdr.gsoType = VirtioNetHdr::kGsoUdpL4;                            // says UDP, is TCP
  EXPECT_FALSE(segment(hdr, sp, slots.out, slots.sizes, 16).ok());
  std::vector<uint8_t> junk = {0x00, 1, 2, 3};
  hdr.gsoType = VirtioNetHdr::kGsoTcp4;
  EXPECT_FALSE(segment(hdr, junk, slots.out, slots.sizes, 16).ok());
}

// Every length around the word and block sizes the sum reads at once (the
// wide path starts at 64 bytes), large ones, unaligned starts, carries forced
// by 0xff bytes and a running sum handed in from an earlier part; the copying
// form copies exactly the bytes it sums and nothing around them.
TEST(Offload, ChecksumMatchesTheByteWiseSum) {
  std::vector<size_t> lens;
  for (size_t len = 0; len <= 200; ++len) lens.push_back(len);
  for (size_t len : {1279, 1380, 1400, 1452, 65535}) lens.push_back(len);
  for (uint32_t start : {0u, 1u, 0xfffeu, 0x1fffeu, 0xfffffff0u}) {
    for (size_t len : lens) {
      for (uint8_t fill : {uint8_t{0xff}, uint8_t{0}}) {
        const size_t shift = len % 7;  // unaligned source and destination
        std::vector<uint8_t> buf(len + shift);
        for (size_t i = 0; i < buf.size(); ++i)
          buf[i] = fill ? fill : static_cast<uint8_t>(i * 37 + 11);
        std::span<const uint8_t> data(buf.data() + shift, len);
        uint32_t want = start;
        while (want >> 16) want = (want & 0xffff) + (want >> 16);
        want += slowSum({data.begin(), data.end()});
        want = (want & 0xffff) + (want >> 16);
        SCOPED_TRACE(::testing::Message()
                     << "start " << start << " length " << len << " fill " << int(fill));
        EXPECT_EQ(checksumFold(checksumAdd(start, data)), want);
        std::vector<uint8_t> dst(len + 2 * shift + 2, 0x5a);
        EXPECT_EQ(checksumFold(checksumCopy(start, dst.data() + shift + 1, data)), want);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.begin() + long(shift) + 1));
        EXPECT_EQ(dst[shift], 0x5a);
        EXPECT_EQ(dst[shift + 1 + len], 0x5a);
      }
    }
  }
}

TEST(Offload, CompletesPartialChecksums) {
  auto p = superPacket(4, 17, 333, 0);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  size_t l4 = p.size() - 20;
  p[24] = static_cast<uint8_t>(l4 >> 8);
  p[25] = static_cast<uint8_t>(l4);
  // The kernel leaves the pseudo-header sum in the field.
  std::vector<uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 17, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)});
  uint16_t partial = slowSum(pseudo);
  p[26] = static_cast<uint8_t>(partial >> 8);
  p[27] = static_cast<uint8_t>(partial);
  ASSERT_TRUE(completeChecksum(p, 20, 6).ok());
  EXPECT_TRUE(transportVerifies(p.data(), p.size()));
  EXPECT_FALSE(completeChecksum(p, p.size() - 1, 6).ok());
}

}  // namespace
}  // namespace pellux::wgcore::tun

namespace pellux::wgcore::tun {
namespace {

struct Emitted {
  VirtioNetHdr hdr;
  std::vector<uint8_t> packet;
};

std::vector<uint8_t> joined(Coalescer::Parts parts) {
  std::vector<uint8_t> p;
  for (const auto& part : parts) p.insert(p.end(), part.begin(), part.end());
  return p;
}

// Feeds the segments to one Coalescer in order, flushes it, and returns what
// it emitted.
std::vector<Emitted> coalesce(const std::vector<std::vector<uint8_t>>& segs) {
  Coalescer c;
  std::vector<Emitted> got;
  auto emit = [&](const VirtioNetHdr& h, Coalescer::Parts parts) {
    got.push_back({h, joined(parts)});
  };
  for (const auto& s : segs) c.add(s, emit);
  c.flush(emit);
  return got;
}

// Splits a super-packet with segment() and returns the segments.
std::vector<std::vector<uint8_t>> split(int version, size_t payload, size_t mss, uint8_t flags,
                                        uint16_t srcPort = 12345) {
  auto sp = superPacket(version, 6, payload, flags);
  sp[(version == 4 ? 20 : 40)] = static_cast<uint8_t>(srcPort >> 8);
  sp[(version == 4 ? 20 : 40) + 1] = static_cast<uint8_t>(srcPort);
  VirtioNetHdr hdr;
  hdr.gsoType = version == 4 ? VirtioNetHdr::kGsoTcp4 : VirtioNetHdr::kGsoTcp6;
  hdr.gsoSize = static_cast<uint16_t>(mss);
  const size_t count = payload / mss + 1;
  Slots slots(count);
  size_t n = *segment(hdr, sp, slots.out, slots.sizes, 0);
  std::vector<std::vector<uint8_t>> segs;
  for (size_t i = 0; i < n; ++i) segs.push_back(slots.bytes(i));
  return segs;
}

TEST(Coalescer, JoinsSegmentsBackIntoOneSuperPacket) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    auto segs = split(version, 5000, 1400, 0x10 | 0x08);  // ACK, PSH on the last
    std::vector<Emitted> got = coalesce(segs);
    ASSERT_EQ(got.size(), 1u);
    const auto& e = got[0];
    size_t ipLen = version == 4 ? 20 : 40;
    EXPECT_EQ(e.hdr.gsoType, version == 4 ? VirtioNetHdr::kGsoTcp4 : VirtioNetHdr::kGsoTcp6);
    EXPECT_EQ(e.hdr.gsoSize, 1400);
    EXPECT_EQ(e.hdr.csumStart, ipLen);
    EXPECT_EQ(e.hdr.csumOffset, 16);
    EXPECT_EQ(e.packet.size(), ipLen + 20 + 5000);
    if (version == 4) {
      EXPECT_EQ(e.packet[2] << 8 | e.packet[3], static_cast<int>(e.packet.size()));
      EXPECT_EQ(slowSum({e.packet.begin(), e.packet.begin() + 20}), 0xffff);
    }
    EXPECT_TRUE(e.packet[ipLen + 13] & 0x08) << "the last segment's push is kept";
    // Splitting the joined packet again gives the same segments.
    Slots slots(8);
    auto n = segment(e.hdr, e.packet, slots.out, slots.sizes, 0);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      std::vector<uint8_t> again = slots.bytes(i);
      if (version == 4) {  // the id of later segments may differ from the originals'
        again[4] = segs[i][4];
        again[5] = segs[i][5];
        again[10] = segs[i][10];
        again[11] = segs[i][11];
      }
      EXPECT_EQ(again, segs[i]) << i;
    }
  }
}

// A run of more small segments than one gathered write takes goes out as
// consecutive super-packets, each of which splits back into its segments.
TEST(Coalescer, LongRunOfSmallSegmentsSpansSeveralSuperPackets) {
  auto segs = split(4, 100 * 100, 100, 0x10);
  ASSERT_EQ(segs.size(), 100u);
  std::vector<Emitted> got = coalesce(segs);
  ASSERT_EQ(got.size(), 2u);
  Slots slots(100);
  size_t seen = 0;
  for (const auto& e : got) {
    EXPECT_EQ(e.hdr.gsoType, VirtioNetHdr::kGsoTcp4);
    EXPECT_EQ(e.packet[2] << 8 | e.packet[3], static_cast<int>(e.packet.size()));
    auto n = segment(e.hdr, e.packet, slots.out, slots.sizes, 0);
    ASSERT_TRUE(n.ok());
    for (size_t i = 0; i < *n; ++i, ++seen) {
      std::vector<uint8_t> again = slots.bytes(i);
      // Payload and sequence number as sent (the IPv4 id may differ).
      EXPECT_TRUE(std::equal(again.begin() + 24, again.end(), segs[seen].begin() + 24)) << seen;
    }
  }
  EXPECT_EQ(seen, segs.size());
  EXPECT_EQ(got[0].packet.size(), 40u + (Coalescer::kMaxParts - 1) * 100);
}

TEST(Coalescer, KeepsFlowsApartAndPassThroughInOrder) {
  auto a = split(4, 4200, 1400, 0x10, 1000);
  auto b = split(4, 2800, 1400, 0x10, 2000);
  auto fin = split(4, 100, 1400, 0x10 | 0x01, 1000);  // FIN: never joined
  fin[0][24 + 3] = 0;                                 // sequence after flow a's data
  uint32_t next = 1000 + 4200;
  fin[0][24] = static_cast<uint8_t>(next >> 24);
  fin[0][25] = static_cast<uint8_t>(next >> 16);
  fin[0][26] = static_cast<uint8_t>(next >> 8);
  fin[0][27] = static_cast<uint8_t>(next);
  // Interleaved: a0 b0 a1 b1 a2 fin(a)
  std::vector<Emitted> got = coalesce({a[0], b[0], a[1], b[1], a[2], fin[0]});
  auto port = [](const Emitted& e) { return e.packet[20] << 8 | e.packet[21]; };
  ASSERT_EQ(got.size(), 3u);
  // Flow a's joined data comes out before its FIN; flow b follows at flush.
  EXPECT_EQ(port(got[0]), 1000);
  EXPECT_EQ(got[0].packet.size(), 40u + 4200);
  EXPECT_EQ(port(got[1]), 1000);
  EXPECT_EQ(got[1].hdr.gsoType, VirtioNetHdr::kGsoNone);
  EXPECT_TRUE(got[1].packet[33] & 0x01);
  EXPECT_EQ(port(got[2]), 2000);
  EXPECT_EQ(got[2].packet.size(), 40u + 2800);
}

}  // namespace
}  // namespace pellux::wgcore::tun
