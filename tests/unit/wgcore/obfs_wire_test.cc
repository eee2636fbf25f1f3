// The masked wire shapes, byte by byte: layouts read back by hand, masks
// checked against OpenSSL used directly, padding rules, and the packets the
// parsers must refuse (leaving the bytes as they were).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <set>

#include "wgcore/obfs/wire.h"

namespace pellux::wgcore::obfs {
namespace {

// The key bytes run from 0xA0 to 0xBF without repeats, so a mask taken from the wrong part of the
// key gives a different result. ChaCha20 uses the whole 32 bytes, while the AES-128 header mask
// uses the first 16, 0xA0 to 0xAF.
std::array<uint8_t, 32> testKey() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xA0 + i);
  return k;
}

Profile quicProfile() {
  Profile p = *Builtin().ProfileFor(kModeQuicMain, testKey());
  return Defaults(p);
}

// A WireGuard message of `type` and total length `len` with random content;
// transport counters keep their top byte clear, as real ones do.
Bytes message(uint8_t type, size_t len) {
  // `len` must be at least 4 for the type and its three zero bytes, and at least 16 for a
  // transport message, whose byte 15 is written below.
  Bytes m(len);
  randomBytes(m.data(), len);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  // Byte 15 is the top byte of the little-endian counter. Once the 4-byte header is dropped it
  // becomes byte 11 of the data block, where bit 0x80 is the padded flag, so a random counter with
  // that bit set would be mistaken for a padded packet.
  if (type == kTypeTransport) m[15] &= 0x7f;
  return m;
}

// Builds identifiers of `d` destination and `s` source bytes. The arrays are filled to kMaxCIDLen
// whatever the lengths, and the three patterns start at 0x10, 0x40 and 0x70, so a byte copied from
// the wrong field or offset shows up in a comparison. The peer is port 0xC102 followed by address
// 10.1.2.3.
PacketIDs ids(int d, int s) {
  PacketIDs i;
  for (int k = 0; k < kMaxCIDLen; ++k) {
    i.dst[k] = uint8_t(0x10 + k);
    i.src[k] = uint8_t(0x40 + k);
  }
  i.dstN = d;
  i.srcN = s;
  for (int k = 0; k < 12; ++k) i.txid[k] = uint8_t(0x70 + k);
  i.peer = {0xC1, 0x02, 10, 1, 2, 3};
  return i;
}

// Whether `parse` accepts a copy of `pkt` (the original stays as it is).
template <class F>
bool parsesCopy(const Bytes& pkt, F parse) {
  // The parsers take a writable span, so the trial runs on a copy and the caller can still spoil
  // or compare the original. The result points into bytes that die here, which is why just its
  // presence is returned.
  Bytes copy = pkt;
  return parse(std::span<uint8_t>(copy)).has_value();
}

uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// ChaCha20 (block counter 0) and AES-128 straight from OpenSSL.
Bytes chacha(const std::array<uint8_t, 32>& key, const uint8_t* nonce, ByteView in) {
  // OpenSSL's ChaCha20 takes a 16-byte IV: a 4-byte little-endian block counter, then the 12-byte
  // nonce. Leaving the first four bytes zero starts the stream at block 0. Encrypting and
  // decrypting are the same XOR, so the tests use this helper to unmask.
  uint8_t iv[16] = {};
  std::memcpy(iv + 4, nonce, 12);
  Bytes out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}
std::array<uint8_t, 16> aes(const std::array<uint8_t, 32>& key, const uint8_t* block) {
  std::array<uint8_t, 16> out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The cipher reads 16 key bytes, so the second half of the 32-byte key plays no part here.
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, block, 16), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// The data block of `pkt` at `off` with its header mask removed independently.
Bytes plainBlock(const Bytes& pkt, size_t off, size_t len) {
  // `len` must be at least 28: 12 masked bytes followed by the 16 bytes sampled for the mask. The
  // sample itself goes out unchanged, so sender and receiver derive the same mask from it. For a
  // transport message the 12 bytes are the receiver index and counter.
  Bytes b(pkt.begin() + off, pkt.begin() + off + len);
  auto mask = aes(testKey(), b.data() + 12);
  for (int i = 0; i < 12; ++i) b[i] ^= mask[i];
  return b;
}

TEST(ObfsMask, KnownAnswers) {
  // RFC 8439 appendix A.1, test vector 1: all-zero key and nonce, counter 0.
  MaskKey zero(std::array<uint8_t, 32>{});
  Bytes stream(64, 0);
  const uint8_t nonce[12] = {};
  zero.keyStream(nonce, stream.data(), stream.size());
  EXPECT_EQ(hexEncode(stream),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  // FIPS-197 appendix C.1: AES-128 of 00112233...ff under 00010203...0f.
  std::array<uint8_t, 32> k{};
  for (int i = 0; i < 16; ++i) k[i] = uint8_t(i);
  MaskKey aesKey(k);
  // The block starts as zeros, so after the XOR its first 12 bytes are the mask itself: the first
  // 12 bytes of the standard's ciphertext. The last check shows that the 16 sampled bytes were not
  // touched.
  Bytes block(28, 0);
  auto sample = *hexDecode("00112233445566778899aabbccddeeff");
  std::copy(sample.begin(), sample.end(), block.begin() + 12);
  aesKey.headerMask(block.data());
  EXPECT_EQ(hexEncode(ByteView(block).first(12)), "69c4e0d86a7b0430d8cdb780");
  EXPECT_EQ(hexEncode(ByteView(block).subspan(12)), "00112233445566778899aabbccddeeff");
}

TEST(ObfsLong, LayoutMaskAndSizes) {
  struct Case {
    const char* what;
    std::function<void(Profile&)> change;
    uint32_t sessionVersion;
  } cases[] = {
      {"built-in quic_main", [](Profile&) {}, 0},
      {"session version 2", [](Profile&) {}, kVersion2},
      {"draft 29", [](Profile& p) { p.Version = kVersionDraft29; }, 0},
      {"counted packet numbers", [](Profile& p) { p.PNCounter = true; }, 0},
      {"no handshake padding", [](Profile& p) { p.PadHandshakeOff = true; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile prof = quicProfile();
    c.change(prof);
    ProfileState ps(prof);
    PacketIDs id = ids(8, 10);
    // A version of 0 leaves the choice to the profile, and a nonzero one overrides it, as the
    // second case shows.
    id.version = c.sessionVersion;
    const uint32_t version = c.sessionVersion ? c.sessionVersion : prof.Version;
    // One set of counters serves the four builds below, so with counted packet numbers the values
    // must rise by one from packet to packet.
    SessionCounters ctr;
    ctr.pn = 0x1234;
    uint32_t lastPN = 0;
    for (uint8_t type : {kTypeInitiation, kTypeResponse, kTypeCookieReply, kTypeInitiation}) {
      Bytes msg = message(type, handshakeBodyLen(type) + 4);
      Bytes out(2016);
      size_t n = buildLong(out, msg, id, ctr, ps);
      ASSERT_GT(n, 0u);
      out.resize(n);

      EXPECT_EQ(out[0] & 0xC0, 0xC0);
      // The type bits for the same kind of packet depend on the version: 01 in version 2, and 00
      // in version 1 and draft 29.
      EXPECT_EQ((out[0] >> 4) & 3, version == kVersion2 ? 1 : 0);
      // The two low bits hold the packet number's length minus one, so 0 to 3 means 1 to 4 bytes.
      // The payload offset depends on it.
      const int p = (out[0] & 3) + 1;
      if (prof.PNCounter) {
        EXPECT_EQ(p, 2);
      }
      EXPECT_EQ(be32(&out[1]), version);
      ASSERT_EQ(out[5], 8);
      EXPECT_EQ(Bytes(&out[6], &out[14]), Bytes(id.dst.begin(), id.dst.begin() + 8));
      ASSERT_EQ(out[14], 10);
      EXPECT_EQ(Bytes(&out[15], &out[25]), Bytes(id.src.begin(), id.src.begin() + 10));
      EXPECT_EQ(out[25], 0);  // token length
      // Length is a 2-byte variable-length integer, marked by the top bits 01, and counts what
      // follows it. The part up to its end is 10 fixed bytes plus the 8- and 10-byte identifiers,
      // 28 in total, so a 1200-byte packet carries 0x4000 | 1172.
      EXPECT_EQ(be16(&out[26]), 0x4000 | (n - 8 - 10 - 10));
      const size_t pnOff = 28;
      if (prof.PNCounter) {
        const uint32_t pn = be16(&out[pnOff]);
        if (lastPN) {
          EXPECT_EQ(pn, lastPN + 1);
        }
        lastPN = pn;
      }

      // The message loses its three zero bytes, so the smallest packet is 10 fixed bytes, both
      // identifiers, the packet number and msg.size() - 3, which gives the + 7. A 148-byte
      // initiation with a 2-byte packet number needs 8 + 10 + 2 + 148 + 7 = 175 bytes.
      const size_t minimum = 8 + 10 + p + msg.size() + 7;
      if (prof.PadHandshakeOff) {
        EXPECT_EQ(n, minimum);
      } else {
        // The profile's size range gives way to the message: when the minimum is larger than a
        // bound, it takes that bound's place.
        EXPECT_GE(n, std::max<size_t>(minimum, size_t(prof.MinSize)));
        EXPECT_LE(n, std::max<size_t>(minimum, size_t(prof.MaxSize)));
      }

      // The nonce: 8 bytes of the destination, 4 of the source, packet number over bytes 8...
      uint8_t nonce[12];
      std::memcpy(nonce, id.dst.data(), 8);
      std::memcpy(nonce + 8, id.src.data(), 4);
      for (int i = 0; i < p; ++i) nonce[8 + i] ^= out[pnOff + i];
      // The masked part is the type byte and then the message from byte 4 on. Padding may follow
      // it, so the length comes from the message and not from the end of the packet.
      Bytes payload(out.begin() + pnOff + p, out.begin() + pnOff + p + msg.size() - 3);
      Bytes plain = chacha(testKey(), nonce, payload);
      EXPECT_EQ(plain[0], type);
      EXPECT_EQ(Bytes(plain.begin() + 1, plain.end()), Bytes(msg.begin() + 4, msg.end()));

      LongInfo info;
      auto got = parseLong(out, ps, &info);
      ASSERT_TRUE(got);
      // The parser has to put back the three zero bytes that were not sent, since the result is
      // compared with the whole message.
      EXPECT_EQ(Bytes(got->begin(), got->end()), msg);
      EXPECT_EQ(info.version, version);
      EXPECT_EQ(info.type, type);
      EXPECT_EQ(Bytes(info.dcid.begin(), info.dcid.end()),
                Bytes(id.dst.begin(), id.dst.begin() + 8));
      EXPECT_EQ(Bytes(info.scid.begin(), info.scid.end()),
                Bytes(id.src.begin(), id.src.begin() + 10));
    }
  }
}

TEST(ObfsLong, ShortNonceIdentifiers) {
  // With a 5-byte destination identifier the source fills nonce bytes 5..11.
  ProfileState ps(quicProfile());
  PacketIDs id = ids(5, 4);
  SessionCounters ctr;
  Bytes msg = message(kTypeInitiation, 148);
  Bytes out(2016);
  out.resize(buildLong(out, msg, id, ctr, ps));
  const int p = (out[0] & 3) + 1;
  const size_t pnOff = 10 + 5 + 4;
  // With 5 and 4 identifier bytes, the nonce is filled up to byte 8 and bytes 9 to 11 stay zero.
  // The packet number is still XORed in from byte 8, so it overlaps the last source byte.
  uint8_t nonce[12] = {};
  std::memcpy(nonce, id.dst.data(), 5);
  std::memcpy(nonce + 5, id.src.data(), 4);
  for (int i = 0; i < p; ++i) nonce[8 + i] ^= out[pnOff + i];
  Bytes plain = chacha(testKey(), nonce, ByteView(out).subspan(pnOff + p, 145));
  EXPECT_EQ(plain[0], kTypeInitiation);
  EXPECT_EQ(Bytes(plain.begin() + 1, plain.end()), Bytes(msg.begin() + 4, msg.end()));
}

TEST(ObfsLong, Rejections) {
  ProfileState ps(quicProfile());
  SessionCounters ctr;
  auto build = [&](uint32_t version) {
    PacketIDs id = ids(8, 8);
    id.version = version;
    Bytes msg = message(kTypeInitiation, 148);
    Bytes out(2016);
    out.resize(buildLong(out, msg, id, ctr, ps));
    return out;
  };
  // Offset of Length with two 8-byte identifiers: first byte, version, two length bytes, 16
  // identifier bytes and the token length make 24. The token length is therefore at 23 and the
  // source identifier's length at 14.
  const size_t lenOff = 8 + 8 + 8;
  struct Case {
    const char* what;
    uint32_t version;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"Length one short of the rest", kVersion1,
       [&](Bytes& b) {
         uint16_t v = be16(&b[lenOff]) - 1;
         b[lenOff] = uint8_t(v >> 8), b[lenOff + 1] = uint8_t(v);
       }},
      {"Length one more than the rest", kVersion1,
       [&](Bytes& b) {
         uint16_t v = be16(&b[lenOff]) + 1;
         b[lenOff] = uint8_t(v >> 8), b[lenOff + 1] = uint8_t(v);
       }},
      {"coalesced bytes after the packet", kVersion1, [](Bytes& b) { b.push_back(0); }},
      {"version 2 with type bits 00", kVersion2, [](Bytes& b) { b[0] &= 0xCF; }},
      {"version 1 with type bits 01", kVersion1, [](Bytes& b) { b[0] |= 0x10; }},
      {"draft 29 with type bits 10", kVersionDraft29, [](Bytes& b) { b[0] |= 0x20; }},
      {"unknown version", kVersion1, [](Bytes& b) { b[4] = 2; }},
      {"token length 1", kVersion1, [&](Bytes& b) { b[lenOff - 1] = 1; }},
      {"destination identifier of 21", kVersion1, [](Bytes& b) { b[5] = 21; }},
      {"source identifier of 21", kVersion1, [](Bytes& b) { b[6 + 8] = 21; }},
      {"truncated body", kVersion1,
       [&](Bytes& b) {
         // Cut the packet inside the message and make Length agree.
         const int p = (b[0] & 3) + 1;
         // This leaves 100 payload bytes where an initiation needs 145. Length is rewritten to
         // match, so the refusal has to come from the message size and not from a wrong Length.
         b.resize(lenOff + 2 + p + 100);
         uint16_t v = uint16_t(0x4000 | (b.size() - lenOff - 2));
         b[lenOff] = uint8_t(v >> 8), b[lenOff + 1] = uint8_t(v);
       }},
      {"masked type that is not a handshake", kVersion1,
       [&](Bytes& b) { b[lenOff + 2 + (b[0] & 3) + 1] ^= 0x07; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes pkt = build(c.version);
    ASSERT_TRUE(parsesCopy(pkt, [&](std::span<uint8_t> b) { return parseLong(b, ps, nullptr); }))
        << "the unspoiled packet parses";
    c.spoil(pkt);
    const Bytes before = pkt;
    EXPECT_FALSE(parseLong(pkt, ps, nullptr));
    EXPECT_EQ(pkt, before) << "a refused packet is left as it was";
  }
  // A Length field written as a 4-byte variable-length integer is fine when exact.
  Bytes pkt = build(kVersion1);
  const size_t rest = pkt.size() - lenOff - 2;
  Bytes wide(pkt.begin(), pkt.begin() + lenOff);
  // The top bits 10 mark a 4-byte integer. The packet grows by two bytes but the value stays the
  // same, because Length does not count itself. The parser must therefore take the packet number's
  // offset from the encoded width.
  const uint32_t v4 = 0x80000000u | uint32_t(rest);
  for (int i = 3; i >= 0; --i) wide.push_back(uint8_t(v4 >> (8 * i)));
  wide.insert(wide.end(), pkt.begin() + lenOff + 2, pkt.end());
  EXPECT_TRUE(parseLong(wide, ps, nullptr));
}

TEST(ObfsShape, Dispatch) {
  // Bytes 4 to 7 are zero during the loop, so first bytes below 0x40 are refused for lack of the
  // STUN magic cookie. Setting the cookie afterwards changes the answer, but only with the full
  // 20-byte STUN header present.
  Bytes b(20, 0);
  for (int first = 0; first < 256; ++first) {
    b[0] = uint8_t(first);
    Shape want = first >= 0xC0   ? Shape::Long
                 : first >= 0x80 ? Shape::None
                 : first >= 0x40 ? Shape::Short
                                 : Shape::None;
    EXPECT_EQ(classify(b), want) << first;
  }
  b[0] = 0x00;
  b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
  EXPECT_EQ(classify(b), Shape::Stun);
  EXPECT_EQ(classify(ByteView(b).first(19)), Shape::None);
}

TEST(ObfsShort, FirstByteBits) {
  Profile prof = quicProfile();
  prof.KeyPhaseEvery = 4;
  prof.PNCounter = true;
  ProfileState ps(prof);
  PacketIDs id = ids(9, 0);
  SessionCounters ctr;
  Bytes msg = message(kTypeTransport, 1000);
  for (uint32_t i = 0; i < 16; ++i) {
    Bytes out(2016);
    ASSERT_GT(buildShort(out, msg, id, ctr, ps), 0u);
    EXPECT_EQ(out[0] & 0xC0, 0x40);
    EXPECT_EQ(out[0] & 0x20, 0) << "spin bit off";
    // The phase follows the count of packets sent with these counters: packets 0 to 3 carry 0,
    // packets 4 to 7 carry 1, and so on.
    EXPECT_EQ((out[0] >> 2) & 1, (i / 4) & 1) << "key phase flips every 4 packets";
    EXPECT_EQ(out[0] & 3, 1);
    EXPECT_EQ(Bytes(&out[1], &out[10]), Bytes(id.dst.begin(), id.dst.begin() + 9));
  }
  prof.SpinRandom = true;
  prof.KeyPhaseEvery = 0;
  prof.PNCounter = false;
  // A new state is built from the changed profile. With counted numbers and the phase period both
  // off, the phase and low bits are expected to vary from packet to packet, and 200 packets are
  // enough to see each value if they are drawn evenly.
  ProfileState spin(prof);
  std::set<int> spins, phases, lows;
  for (int i = 0; i < 200; ++i) {
    Bytes out(2016);
    buildShort(out, msg, id, ctr, spin);
    spins.insert(out[0] & 0x20);
    phases.insert(out[0] & 0x04);
    lows.insert(out[0] & 3);
  }
  EXPECT_EQ(spins.size(), 2u);
  EXPECT_EQ(phases.size(), 2u);
  EXPECT_EQ(lows.size(), 4u);
}

TEST(ObfsShort, BlockMaskAndPadding) {
  Profile prof = quicProfile();  // 8/16/32-byte buckets for the first 2 packets
  ProfileState ps(prof);
  PacketIDs id = ids(8, 0);
  const int d = 8;

  // A keepalive reaches a random size in the keepalive range.
  for (int i = 0; i < 100; ++i) {
    SessionCounters ctr;
    Bytes msg = message(kTypeTransport, 32);
    Bytes out(2016);
    size_t n = buildShort(out, msg, id, ctr, ps);
    EXPECT_GE(n, 80u);
    EXPECT_LE(n, 200u);
    out.resize(n);
    Bytes block = plainBlock(out, 1 + d, n - 1 - d);
    EXPECT_TRUE(block[11] & 0x80) << "padded flag";
    // The last two bytes of a padded block give the padding length, counting themselves. An
    // 80-byte packet has 9 bytes of header and a 71-byte block, so the trailer says 43 and 28
    // message bytes remain.
    const size_t p = be16(&block[block.size() - 2]);
    EXPECT_EQ(p, block.size() - 28);
    // The flag shares a byte with the counter, so it must be cleared before the block can equal
    // the message.
    block[11] &= 0x7f;
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 28), Bytes(msg.begin() + 4, msg.end()));
    auto got = parseShort(out, d, ps);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->begin(), got->end()), msg);
  }

  // Unpadded exactly at budget - 1: no padding, flag clear.
  SessionCounters ctr;
  // The message is sized to leave one byte of the budget free. A trailer needs two, so even a
  // first packet, which would normally draw from the buckets, goes out without padding.
  const size_t m = size_t(prof.MTUBudget - 1 - (1 + d) + 4);
  Bytes msg = message(kTypeTransport, m);
  Bytes out(2016);
  size_t n = buildShort(out, msg, id, ctr, ps);
  EXPECT_EQ(n, size_t(prof.MTUBudget - 1));
  out.resize(n);
  Bytes block = plainBlock(out, 1 + d, n - 1 - d);
  EXPECT_EQ(block, Bytes(msg.begin() + 4, msg.end())) << "flag clear, no trailer";
}

TEST(ObfsShort, Rejections) {
  ProfileState ps(quicProfile());
  PacketIDs id = ids(8, 0);
  SessionCounters ctr;
  auto padded = [&] {
    Bytes out(2016);
    out.resize(buildShort(out, message(kTypeTransport, 32), id, ctr, ps));  // keepalive: padded
    return out;
  };
  // The trailer can be edited directly on the wire bytes: the header mask covers the block's first
  // 12 bytes, and in a packet of 80 bytes or more the trailer also lies beyond the 16 sampled
  // ones.
  auto setTrailer = [](Bytes& b, uint16_t p) {
    b[b.size() - 2] = uint8_t(p >> 8);
    b[b.size() - 1] = uint8_t(p);
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"trailer says 1", [&](Bytes& b) { setTrailer(b, 1); }},
      {"trailer says 0", [&](Bytes& b) { setTrailer(b, 0); }},
      {"trailer leaves 27 bytes", [&](Bytes& b) { setTrailer(b, uint16_t(b.size() - 9 - 27)); }},
      {"trailer longer than the block", [&](Bytes& b) { setTrailer(b, 0xffff); }},
      {"shorter than D + 29", [](Bytes& b) { b.resize(8 + 28); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes pkt = padded();
    ASSERT_TRUE(parsesCopy(pkt, [&](std::span<uint8_t> b) { return parseShort(b, 8, ps); }));
    c.spoil(pkt);
    const Bytes before = pkt;
    EXPECT_FALSE(parseShort(pkt, 8, ps));
    EXPECT_EQ(pkt, before);
  }
  // A trailer that leaves exactly 28 bytes is fine.
  Bytes pkt = padded();
  Bytes ok = pkt;
  setTrailer(ok, uint16_t(ok.size() - 9 - 28));
  EXPECT_TRUE(parseShort(ok, 8, ps));
}

TEST(ObfsPadding, Rules) {
  // Padding sources are cleared here so that a case sees just what its own change switches on. `m`
  // is the whole message length and `F` the header, so the packet is F + m - 4 + pad bytes: 105
  // plus padding for m = 100.
  Profile base = quicProfile();
  base.PadBuckets = {};
  base.FirstNPadding = 0;
  base.PadTransportOn = false;
  const int F = 9;
  struct Case {
    const char* what;
    std::function<void(Profile&)> change;
    size_t m;
    // Packets already sent, not counting this one. With FirstNPadding at 2, the values 0 and 1 are
    // still first packets and 2 is past them.
    uint32_t sent;
    std::function<bool(int pad)> ok;
  } cases[] = {
      {"nothing configured", [](Profile&) {}, 100, 0, [](int p) { return p == 0; }},
      {"keepalive to the keepalive range", [](Profile&) {}, 32, 50,
       [](int p) { return p + F + 28 >= 80 && p + F + 28 <= 200; }},
      {"first packets without buckets: handshake size range",
       [](Profile& p) {
         p.FirstNPadding = 2;
         p.MinSize = 412, p.MaxSize = 1085;
       },
       100, 1, [](int p) { return p + F + 96 >= 412 && p + F + 96 <= 1085; }},
      {"first packets of a STUN profile: STUN size range",
       [](Profile& p) {
         p.FirstNPadding = 2;
         p.Mode = Mode::STUN;
       },
       100, 0, [](int p) { return p + F + 96 >= 120 && p + F + 96 <= 400; }},
      {"past the first packets", [](Profile& p) { p.FirstNPadding = 2; }, 100, 2,
       [](int p) { return p == 0; }},
      {"first packets with buckets",
       [](Profile& p) {
         p.FirstNPadding = 2;
         // Bucket percents are cumulative: {50, 8} and {100, 16} split the packets evenly between
         // 8 and 16 bytes. A lone {100, 16} makes the outcome certain.
         p.PadBuckets = {{50, 8}, {100, 16}};
       },
       100, 0, [](int p) { return p == 8 || p == 16; }},
      {"later packets use buckets only when on",
       [](Profile& p) {
         p.FirstNPadding = 2;
         p.PadBuckets = {{100, 16}};
       },
       100, 5, [](int p) { return p == 0; }},
      {"later packets with buckets on",
       [](Profile& p) {
         p.PadTransportOn = true;
         p.PadBuckets = {{100, 16}};
       },
       100, 5, [](int p) { return p == 16; }},
      {"pad transport range",
       [](Profile& p) {
         p.PadTransport = {5, 9};
       },
       100, 5, [](int p) { return p >= 5 && p <= 9; }},
      {"one byte wanted becomes two",
       [](Profile& p) {
         // The 2-byte trailer is part of the padding, so a single byte cannot be expressed and is
         // raised to two.
         p.PadTransport = {1, 1};
       },
       100, 5, [](int p) { return p == 2; }},
      {"clamped to the room left",
       [](Profile& p) {
         // The packet without padding is 9 + 1196 = 1205 bytes, which leaves 195 of the 1400-byte
         // budget for the 300 wanted.
         p.PadTransport = {300, 300};
       },
       1200, 5, [](int p) { return p == 1400 - (F + 1196); }},
      {"room of 1: none",
       [](Profile& p) {
         p.PadTransport = {300, 300};
       },
       1394, 5, [](int p) { return p == 0; }},
      {"room of 2: two",
       [](Profile& p) {
         p.PadTransport = {300, 300};
       },
       1393, 5, [](int p) { return p == 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p = base;
    c.change(p);
    // The sizes are random, so each case is drawn 200 times to give a value outside its range a
    // chance to appear.
    for (int i = 0; i < 200; ++i) {
      int pad = dataPad(c.m, F, c.sent, p);
      ASSERT_TRUE(c.ok(pad)) << "padding " << pad;
    }
  }
}

TEST(ObfsPadding, BucketShares) {
  Profile p = quicProfile();  // 40% -> 8, 70% -> 16, 85% -> 32
  std::map<int, int> count;
  const int n = 20000;
  // A 500-byte message leaves ample room, so clamping cannot add sizes of its own. The cumulative
  // 40, 70 and 85 give shares of 40, 30 and 15 percent, and the last 15 percent fall past the
  // final bucket and get nothing. The 0.03 tolerance is over eight standard deviations at 20000
  // draws.
  for (int i = 0; i < n; ++i) count[dataPad(500, 9, 0, p)]++;
  ASSERT_EQ(count.size(), 4u);
  EXPECT_NEAR(count[8] / double(n), 0.40, 0.03);
  EXPECT_NEAR(count[16] / double(n), 0.30, 0.03);
  EXPECT_NEAR(count[32] / double(n), 0.15, 0.03);
  EXPECT_NEAR(count[0] / double(n), 0.15, 0.03);
}

TEST(ObfsStun, HandshakeLayout) {
  for (bool padOff : {false, true}) {
    SCOPED_TRACE(padOff ? "handshakes unpadded" : "handshakes padded");
    Profile prof = Defaults(*Builtin().ProfileFor(kModeStun, testKey()));
    prof.PadHandshakeOff = padOff;
    ProfileState ps(prof);
    PacketIDs id = ids(8, 8);
    SessionCounters ctr;
    for (uint8_t type : {kTypeInitiation, kTypeResponse, kTypeCookieReply}) {
      Bytes msg = message(type, handshakeBodyLen(type) + 4);
      Bytes out(2016);
      size_t n = buildStun(out, msg, id, ctr, ps, Role::Client);
      ASSERT_GT(n, 0u);
      out.resize(n);
      // `b` is the DATA length, the type byte plus the body, and `e` is that rounded up to STUN's
      // 4-byte alignment. An initiation gives 145 and 148.
      const size_t b = msg.size() - 3, e = (b + 3) & ~size_t(3);
      EXPECT_EQ(be16(&out[0]), 0x0016);
      EXPECT_EQ(be16(&out[2]), n - 20);
      EXPECT_EQ(be32(&out[4]), 0x2112A442u);
      EXPECT_EQ(Bytes(&out[8], &out[20]), Bytes(id.txid.begin(), id.txid.end()));
      EXPECT_EQ(be16(&out[20]), 0x0012);
      EXPECT_EQ(be16(&out[22]), 8);
      EXPECT_EQ(out[25], 1);
      // Port and address are sent XORed with the magic cookie, the port with its upper 16 bits.
      EXPECT_EQ(be16(&out[26]) ^ 0x2112, be16(&id.peer[0]));
      EXPECT_EQ(be32(&out[28]) ^ 0x2112A442u, be32(&id.peer[2]));
      EXPECT_EQ(be16(&out[32]), 0x0026);
      const size_t N = be16(&out[34]);
      EXPECT_EQ(N % 4, 0u);
      EXPECT_GE(N, 12u);
      // The 40 bytes are the 20-byte header, 12 for XOR-PEER-ADDRESS and 4 each for the PADDING
      // and DATA attribute headers. An unpadded initiation is 148 + 12 + 40 = 200 bytes.
      EXPECT_EQ(n, e + N + 40);
      if (padOff) {
        EXPECT_EQ(N, 12u);
        EXPECT_EQ(n, e + 52);
      } else {
        EXPECT_LE(n, 400u);
        EXPECT_GE(n, e + 52);
      }
      const size_t h = 36 + N;
      EXPECT_EQ(be16(&out[h]), 0x0013);
      EXPECT_EQ(be16(&out[h + 2]), b);
      for (size_t i = h + 4 + b; i < n; ++i) EXPECT_EQ(out[i], 0) << "alignment bytes";
      uint8_t nonce[12];
      // The nonce is the transaction identifier XORed with the first 12 PADDING bytes. That is why
      // PADDING stays at 12 bytes even when handshakes are unpadded, and why it has to come before
      // DATA can be unmasked.
      for (int i = 0; i < 12; ++i) nonce[i] = id.txid[i] ^ out[36 + i];
      Bytes plain = chacha(testKey(), nonce, ByteView(out).subspan(h + 4, b));
      EXPECT_EQ(plain[0], type);
      EXPECT_EQ(Bytes(plain.begin() + 1, plain.end()), Bytes(msg.begin() + 4, msg.end()));

      StunInfo info;
      EXPECT_FALSE(parsesCopy(out, [&](std::span<uint8_t> v) {
        return parseStun(v, ps, Role::Client, &info);
      })) << "clients take Data only";
      auto got = parseStun(out, ps, Role::Node, &info);
      ASSERT_TRUE(got);
      EXPECT_EQ(Bytes(got->begin(), got->end()), msg);
      EXPECT_TRUE(info.handshake);
      EXPECT_EQ(info.txid, id.txid);
      EXPECT_EQ(info.peer, id.peer);
    }
  }
}

TEST(ObfsStun, TransportLayoutAndRejections) {
  Profile prof = Defaults(*Builtin().ProfileFor(kModeStun, testKey()));
  prof.PadTransport = {1, 7};
  ProfileState ps(prof);
  PacketIDs id = ids(8, 8);
  SessionCounters ctr;
  Bytes msg = message(kTypeTransport, 96);
  Bytes pkt(2016);
  size_t n = buildStun(pkt, msg, id, ctr, ps, Role::Node);
  pkt.resize(n);
  EXPECT_EQ(be16(&pkt[0]), 0x0017);
  EXPECT_EQ(be16(&pkt[32]), 0x0013);
  const size_t b = be16(&pkt[34]);
  // DATA's length includes the transport padding but not the alignment bytes. With 5 bytes of
  // padding it is 92 + 5 = 97, rounded to 100, and the packet is 136 bytes. A wanted 1 becomes 2,
  // hence the lower bound.
  const size_t p = b - (msg.size() - 4);
  EXPECT_TRUE(p >= 2 && p <= 7) << p;
  EXPECT_EQ(n, ((b + 3) & ~size_t(3)) + 36);
  Bytes block = plainBlock(pkt, 36, b);
  EXPECT_TRUE(block[11] & 0x80);
  EXPECT_EQ(be16(&block[b - 2]), p);
  {
    Bytes copy = pkt;
    auto got = parseStun(copy, ps, Role::Client, nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->begin(), got->end()), msg);
  }

  auto put16 = [](Bytes& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"message length off by 4", [&](Bytes& v) { put16(v, 2, uint16_t(v.size() - 16)); }},
      {"an attribute running past the end", [&](Bytes& v) { put16(v, 22, 0x4000); }},
      {"no DATA", [&](Bytes& v) { put16(v, 32, 0x0020); }},
      {"DATA shorter than a block",
       [&](Bytes& v) {
         // The packet is cut to the aligned 28 bytes and its message length corrected, so what
         // remains to refuse is a 27-byte block, one below the minimum.
         put16(v, 34, 27);
         v.resize(36 + 28);
         put16(v, 2, uint16_t(v.size() - 20));
       }},
      {"PADDING shorter than 12",
       [&](Bytes& v) {
         // Turn XOR-PEER-ADDRESS (8 bytes) into PADDING.
         put16(v, 20, 0x0026);
       }},
      {"a Send indication to the client", [&](Bytes& v) { put16(v, 0, 0x0016); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes v = pkt;
    c.spoil(v);
    const Bytes before = v;
    EXPECT_FALSE(parseStun(v, ps, Role::Client, nullptr));
    EXPECT_EQ(v, before);
  }

  // A handshake whose DATA length does not match its type is refused.
  Bytes hs(2016);
  Bytes init = message(kTypeInitiation, 148);
  hs.resize(buildStun(hs, init, id, ctr, ps, Role::Client));
  // PADDING's length locates DATA: its header starts at 36 + N, and its length field is two bytes
  // further on.
  const size_t N = be16(&hs[34]);
  put16(hs, 36 + N + 2, 144);  // 145 - 1; alignment unchanged
  EXPECT_FALSE(parseStun(hs, ps, Role::Node, nullptr));
}

}  // namespace
}  // namespace pellux::wgcore::obfs
