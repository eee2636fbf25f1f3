/*
 * Dresses WireGuard messages as QUIC-like long or short packets or as STUN indications, and
 * undresses them again in place. The builders write into the caller's buffer and return the packet
 * length, or 0 when it does not fit; the parsers return a view into the packet itself, rebuilding
 * the 4-byte message head over wrapper bytes. Handshake messages are covered whole by a key stream
 * whose nonce comes from fields of the packet, while transport messages get a header mask and
 * optional flagged padding. A caller may also locate a transport block first, remove its mask
 * itself and then call finishShort or finishStun. Session counters rely on the caller's lock.
 */
#include "wgcore/obfs/wire.h"

#include <algorithm>
#include <cstring>

namespace pellux::wgcore::obfs {

namespace {

constexpr size_t kBlockMin = 28;       // smallest data block: the header mask needs 12 + 16 bytes
// WireGuard's counter is little-endian in block bytes 4 to 11. A session ends long before the
// counter reaches 2^63, so this bit is otherwise clear and free to say that padding follows.
constexpr uint8_t kPaddedFlag = 0x80;  // in block byte 11 (the counter's top byte)
constexpr uint16_t kAttrXorPeerAddress = 0x0012;
constexpr uint16_t kAttrData = 0x0013;
constexpr uint16_t kAttrPadding = 0x0026;

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
size_t round4(size_t n) {
  // 5 becomes 8, and 8 stays 8.
  return (n + 3) & ~size_t(3);
}

// Nonce of the long packet's handshake mask.
void longNonce(const uint8_t* dcid, int d, const uint8_t* scid, int s, const uint8_t* pn, int p,
               uint8_t nonce[12]) {
  // Up to 8 bytes of dcid come first, then scid fills what is left, and unfilled bytes stay zero:
  // lengths 4 and 20 use 4 and 8 bytes. Builder and parser must agree on this exactly.
  std::memset(nonce, 0, 12);
  int nd = std::min(d, 8);
  std::memcpy(nonce, dcid, nd);
  int ns = std::min(s, 12 - nd);
  std::memcpy(nonce + nd, scid, ns);
  // p is at most 4, so the packet number lands in bytes 8 to 11 and never past the end.
  for (int i = 0; i < p; ++i) nonce[8 + i] ^= pn[i];
}

// Writes the data block of transport message `msg` with padding p (0 or >= 2).
// The body is moved only when it does not already lie at `out`.
void writeBlock(uint8_t* out, ByteView msg, int p, const MaskKey& key, bool mask) {
  // The message's first 4 bytes are not sent; placeMessage puts them back on the other side. msg
  // must therefore be longer than 4 bytes.
  size_t body = msg.size() - 4;
  if (out != msg.data() + 4) std::memmove(out, msg.data() + 4, body);
  if (p > 0) {
    // The last two bytes hold the whole padding length, themselves included: p = 20 gives 18
    // random bytes and then 0x0014. A p of 1 would make p - 2 wrap, which is why dataPad never
    // returns it.
    out[11] |= kPaddedFlag;
    randomBytes(out + body, size_t(p - 2));
    put16(out + body + p - 2, uint32_t(p));
  }
  // The mask comes last because it also covers the flag byte set above. With mask false the header
  // stays plain and the masking is left to the caller.
  if (mask) key.headerMask(out);
}

// For a block whose header mask was already removed in place: the body
// length, or nothing (and the mask put back, so the block is as it came) when
// the block is invalid.
std::optional<size_t> finishBlock(uint8_t* block, size_t len, const MaskKey& key) {
  // len must be at least kBlockMin, which both readBlock and the offset functions check
  // beforehand.
  size_t body = len;
  if (block[11] & kPaddedFlag) {
    const size_t p = get16(block + len - 2);
    // With len 60, p = 20 leaves a body of 40; p = 40 would leave 20, less than the smallest
    // block, and is refused.
    if (p < 2 || len < p || len - p < kBlockMin) {
      // Applying the mask a second time undoes it, which restores the original bytes.
      key.headerMask(block);
      return std::nullopt;
    }
    // The flag sits inside the counter, so leaving it set would hand WireGuard a wrong counter and
    // the message would not decrypt.
    block[11] &= uint8_t(~kPaddedFlag);
    body = len - p;
  }
  return body;
}

// Undresses a data block in place; returns the body length, or nothing (and
// the block unchanged) when it is invalid.
std::optional<size_t> readBlock(uint8_t* block, size_t len, const MaskKey& key) {
  if (len < kBlockMin) return std::nullopt;
  key.headerMask(block);
  return finishBlock(block, len, key);
}

// The message (type, 0, 0, 0, body...) laid out in place so that the body
// stays where it is; `body` must have at least 4 bytes before it in `pkt`.
ByteView placeMessage(std::span<uint8_t> pkt, size_t bodyOff, size_t bodyLen, uint8_t type) {
  // These 4 bytes overwrite the end of the wrapper's header, so whatever is needed from there has
  // to be read first.
  uint8_t* h = pkt.data() + bodyOff - 4;
  h[0] = type;
  h[1] = h[2] = h[3] = 0;
  return {h, bodyLen + 4};
}

// Advances a session counter; returns the value before. The caller holds the
// session's lock, so no read-modify-write instruction is needed.
uint32_t advance(std::atomic<uint32_t>& c) {
  const uint32_t v = c.load(std::memory_order_relaxed);
  c.store(v + 1, std::memory_order_relaxed);
  return v;
}

// `draw` in 0..99, or below 0 for a fresh draw.
int bucketPad(const Profile& p, int draw) {
  if (draw < 0) draw = randIn(0, 99);
  // Percentages are cumulative and the first match wins: with {40, 16} and {70, 64} a draw of 39
  // gives 16, 40 gives 64 and 70 gives 0.
  for (const auto& b : p.PadBuckets) {
    if (b.Percent > draw) return b.Bytes;
  }
  return 0;
}

}  // namespace

// These are WireGuard's message sizes 148, 92 and 64 less the 4-byte head. The 0 for other types
// is what the parsers use to refuse a packet.
size_t handshakeBodyLen(uint8_t type) {
  switch (type) {
    case kTypeInitiation:
      return 144;
    case kTypeResponse:
      return 88;
    case kTypeCookieReply:
      return 60;
    default:
      return 0;
  }
}

size_t transportHeadLen(Mode mode, const PacketIDs& ids) {
  // STUN: message header, XOR-PEER-ADDRESS, then the DATA attribute's header.
  return mode == Mode::STUN ? 36 : 1 + size_t(ids.dstN);
}

int dataPad(size_t m, int F, uint32_t sent, const Profile& p, int bucketDraw) {
  // F is the wrapper's size, so this is the total without padding: F = 9 and m = 100 give 105.
  const int unpadded = F + int(m) - 4;
  const int room = p.MTUBudget - unpadded;
  // Padding needs 2 bytes for its own length, so room for 1 is as good as none.
  if (room <= 1) return 0;
  int c = 0;
  if (m == kMinTransportSize) {
    // The draw is a total size, so the padding is the difference, which may be negative and then
    // means none.
    c = randIn(p.KeepaliveMinSize, p.KeepaliveMaxSize) - unpadded;
  } else if (p.FirstNPadding >= 1 && sent < uint32_t(p.FirstNPadding)) {
    // sent is the count before this packet, so FirstNPadding = 3 covers 0, 1 and 2. Buckets take
    // precedence over the size ranges here.
    if (!p.PadBuckets.empty()) {
      c = bucketPad(p, bucketDraw);
    } else if (p.Mode == Mode::STUN) {
      c = randIn(p.STUNMinSize, p.STUNMaxSize) - unpadded;
    } else {
      c = randIn(p.MinSize, p.MaxSize) - unpadded;
    }
  } else if (p.PadTransportOn && !p.PadBuckets.empty()) {
    c = bucketPad(p, bucketDraw);
  } else if (p.PadTransport.Hi > 0) {
    // This range is an amount of padding, not a total size, so nothing is subtracted.
    c = randIn(p.PadTransport.Lo, p.PadTransport.Hi);
  }
  if (c <= 0) return 0;
  // room is at least 2 here, so the result is too: c = 1 becomes 2, and c = 50 with room 10
  // becomes 10.
  return std::min(room, std::max(c, 2));
}

size_t buildLong(std::span<uint8_t> out, ByteView msg, const PacketIDs& ids, SessionCounters& ctr,
                 const ProfileState& ps) {
  const Profile& prof = ps.profile;
  const size_t m = msg.size();
  const int d = ids.dstN, s = ids.srcN;
  // One random byte serves twice: its low two bits choose the packet number length, and bits 2 and
  // 3 go into the first byte.
  const uint8_t r = random8();
  const int p = prof.PNCounter ? 2 : (r & 3) + 1;
  // 10 fixed header bytes plus m - 3 of payload make the 7. An initiation of 148 with d = 8, s = 0
  // and p = 2 needs 165.
  const size_t minTotal = size_t(d + s + p) + m + 7;
  size_t total = minTotal;
  if (!prof.PadHandshakeOff) {
    int want = std::min(randIn(prof.MinSize, prof.MaxSize), prof.MTUBudget);
    // The budget caps the drawn size but not the message: minTotal wins when it is larger. The
    // clamp to 0 keeps a negative size from turning huge in the cast.
    total = std::max(minTotal, size_t(std::max(want, 0)));
  }
  // Returning before advance(ctr.pn) means a packet that does not fit uses up no packet number.
  if (total > out.size()) return 0;

  uint8_t* o = out.data();
  const uint32_t version = ids.version ? ids.version : prof.Version;
  // An Initial packet has type bits 01 in QUIC version 2 and 00 in the other accepted versions,
  // hence the 0x10.
  o[0] = uint8_t(0xC0 | (version == kVersion2 ? 0x10 : 0) | (r & 0x0C) | (p - 1));
  put32(o + 1, version);
  o[5] = uint8_t(d);
  std::memcpy(o + 6, ids.dst.data(), d);
  o[6 + d] = uint8_t(s);
  std::memcpy(o + 7 + d, ids.src.data(), s);
  o[7 + d + s] = 0;  // token length
  // 0x4000 marks a two-byte QUIC length, which counts everything after itself: total 1200 with d =
  // 8 and s = 0 gives 1182, written 0x449E.
  put16(o + 8 + d + s, uint32_t(0x4000 | (total - d - s - 10)));
  uint8_t* pn = o + 10 + d + s;
  if (prof.PNCounter) {
    uint32_t v = advance(ctr.pn) + 1;
    // The low p bytes go out high byte first: 0x12345 with p = 2 becomes 0x23 0x45.
    for (int i = 0; i < p; ++i) pn[i] = uint8_t(v >> (8 * (p - 1 - i)));
  } else {
    randomBytes(pn, size_t(p));
  }
  uint8_t* payload = pn + p;
  payload[0] = msg[0];
  std::memcpy(payload + 1, msg.data() + 4, m - 4);
  uint8_t nonce[12];
  // The nonce includes the packet number, so pn has to be filled before this.
  longNonce(ids.dst.data(), d, ids.src.data(), s, pn, p, nonce);
  ps.key.keyStream(nonce, payload, m - 3);
  const size_t used = minTotal;
  // The filler needs no length mark, because parseLong learns the body length from the message
  // type.
  if (total > used) randomBytes(o + used, total - used);
  return total;
}

size_t buildShort(std::span<uint8_t> out, ByteView msg, const PacketIDs& ids, SessionCounters& ctr,
                  const ProfileState& ps, int bucketDraw, bool maskHeader) {
  const Profile& prof = ps.profile;
  const size_t m = msg.size();
  const int d = ids.dstN;
  // The count moves even when the packet then turns out not to fit.
  const uint32_t sent = advance(ctr.data);
  const int p = dataPad(m, 1 + d, sent, prof, bucketDraw);
  const size_t total = 1 + size_t(d) + m - 4 + size_t(p);
  if (total > out.size()) return 0;

  const uint8_t r = random8();
  uint8_t b0 = uint8_t(0x40 | (r & 0x18));
  if (prof.SpinRandom) b0 |= r & 0x20;
  if (prof.KeyPhaseEvery >= 1) {
    // With KeyPhaseEvery = 100, packets 0 to 99 carry a clear bit, 100 to 199 a set one, and so
    // on.
    if ((sent / uint32_t(prof.KeyPhaseEvery)) & 1) b0 |= 0x04;
  } else {
    b0 |= r & 0x04;
  }
  b0 |= prof.PNCounter ? 0x01 : (r & 0x03);
  uint8_t* o = out.data();
  o[0] = b0;
  std::memcpy(o + 1, ids.dst.data(), d);
  writeBlock(o + 1 + d, msg, p, ps.key, maskHeader);
  return total;
}

size_t buildStun(std::span<uint8_t> out, ByteView msg, const PacketIDs& ids, SessionCounters& ctr,
                 const ProfileState& ps, Role from, int bucketDraw, bool maskHeader) {
  const Profile& prof = ps.profile;
  const size_t m = msg.size();
  const bool handshake = msg[0] != kTypeTransport;
  size_t b = 0, n = 0, total = 0;
  int p = 0;
  if (handshake) {
    b = m - 3;
    size_t e = round4(b);
    // 12 is the least padding because its first 12 bytes feed the nonce below.
    n = 12;
    if (!prof.PadHandshakeOff) {
      int f = randIn(prof.STUNMinSize, prof.STUNMaxSize);
      // For an initiation e is 148; f = 302 gives n = 112 and a total of 300. Rounding down keeps
      // the total from exceeding f.
      if (f > int(e) + 52) n = (size_t(f) - e - 40) & ~size_t(3);
    }
    total = e + n + 40;
  } else {
    const uint32_t sent = advance(ctr.data);
    // 39 is the 36-byte head plus up to 3 bytes of rounding, so the rounded total still keeps to
    // the budget when padding is added.
    p = dataPad(m, 39, sent, prof, bucketDraw);
    b = m - 4 + size_t(p);
    total = round4(b) + 36;
  }
  if (total > out.size()) return 0;

  uint8_t* o = out.data();
  put16(o, from == Role::Client ? kStunSendIndication : kStunDataIndication);
  // The STUN length field leaves out the 20-byte message header.
  put16(o + 2, uint32_t(total - 20));
  put32(o + 4, kStunMagicCookie);
  std::memcpy(o + 8, ids.txid.data(), 12);
  put16(o + 20, kAttrXorPeerAddress);
  put16(o + 22, 8);
  o[24] = 0;
  o[25] = 1;  // IPv4
  put16(o + 26, get16(ids.peer.data()) ^ (kStunMagicCookie >> 16));
  put32(o + 28, get32(ids.peer.data() + 2) ^ kStunMagicCookie);
  size_t h = 32;
  if (handshake) {
    // This attribute also marks the packet as a handshake: walkStun tells the two kinds apart by
    // its presence.
    put16(o + 32, kAttrPadding);
    put16(o + 34, uint32_t(n));
    randomBytes(o + 36, n);
    h = 36 + n;
  }
  put16(o + h, kAttrData);
  // The length is the unrounded one, so the reader finds the block's true end and the padding
  // length stored there.
  put16(o + h + 2, uint32_t(b));
  uint8_t* data = o + h + 4;
  if (handshake) {
    data[0] = msg[0];
    std::memcpy(data + 1, msg.data() + 4, m - 4);
    uint8_t nonce[12];
    for (int i = 0; i < 12; ++i) nonce[i] = ids.txid[i] ^ o[36 + i];
    ps.key.keyStream(nonce, data, b);
  } else {
    writeBlock(data, msg, p, ps.key, maskHeader);
  }
  std::memset(data + b, 0, round4(b) - b);
  return total;
}

Shape classify(ByteView pkt) {
  // 20 bytes is a full STUN header, so the cookie at offset 4 can be read below.
  if (pkt.size() < 20) return Shape::None;
  switch (pkt[0] >> 6) {
    case 3:
      return Shape::Long;
    case 1:
      return Shape::Short;
    case 0:
      return get32(pkt.data() + 4) == kStunMagicCookie ? Shape::Stun : Shape::None;
    default:
      return Shape::None;
  }
}

std::optional<ByteView> parseLong(std::span<uint8_t> pkt, const ProfileState& ps, LongInfo* info) {
  uint8_t* b = pkt.data();
  const size_t len = pkt.size();
  if (len <= 6) return std::nullopt;
  const uint32_t version = get32(b + 1);
  if (version != kVersion1 && version != kVersion2 && version != kVersionDraft29) {
    return std::nullopt;
  }
  const int typeBits = (b[0] >> 4) & 3;
  // Mirrors the type bits buildLong writes: 1 for version 2, otherwise 0.
  if (typeBits != (version == kVersion2 ? 1 : 0)) return std::nullopt;

  const size_t d = b[5];
  // The second test makes sure the scid length byte exists before it is read.
  if (d > kMaxCIDLen || 6 + d >= len) return std::nullopt;
  const size_t s = b[6 + d];
  if (s > kMaxCIDLen || len < d + s + 10) return std::nullopt;
  if (b[7 + d + s] != 0) return std::nullopt;  // token length

  // The Length field: a variable-length integer that must cover exactly the rest.
  const size_t lenOff = 8 + d + s;
  // The top two bits select 1, 2, 4 or 8 bytes; 0x44 0x9E is a two-byte field holding 1182.
  const size_t lenBytes = size_t(1) << (b[lenOff] >> 6);
  if (lenOff + lenBytes > len) return std::nullopt;
  uint64_t length = b[lenOff] & 0x3f;
  for (size_t i = 1; i < lenBytes; ++i) length = length << 8 | b[lenOff + i];
  const size_t pnOff = lenOff + lenBytes;
  if (length != len - pnOff) return std::nullopt;

  const int p = (b[0] & 3) + 1;
  const size_t payOff = pnOff + size_t(p);
  if (payOff >= len) return std::nullopt;

  uint8_t nonce[12];
  longNonce(b + 6, int(d), b + 7 + d, int(s), b + pnOff, p, nonce);
  // The type is unmasked on a copy, so a packet refused below is left unchanged.
  uint8_t first = b[payOff];
  ps.key.keyStream(nonce, &first, 1);
  const size_t body = handshakeBodyLen(first);
  // Bytes beyond the body are filler and are allowed.
  if (body == 0 || len - payOff < body + 1) return std::nullopt;

  // The key stream starts again from its beginning, so the type byte must be included.
  ps.key.keyStream(nonce, b + payOff, body + 1);
  if (info) {
    info->version = version;
    info->type = first;
    info->dcid = {b + 6, d};
    info->scid = {b + 7 + d, s};
  }
  // The head reaches back at most to the token length byte, so the dcid and scid views in info
  // stay intact.
  return placeMessage(pkt, payOff + 1, body, first);
}

std::optional<ByteView> parseShort(std::span<uint8_t> pkt, int cidLen, const ProfileState& ps) {
  // A short header does not state its identifier length, so the caller has to supply the one in
  // use.
  const size_t off = shortBlockOffset(pkt.size(), cidLen);
  if (off == 0) return std::nullopt;
  auto body = readBlock(pkt.data() + off, pkt.size() - off, ps.key);
  if (!body) return std::nullopt;
  return placeMessage(pkt, off, *body, kTypeTransport);
}

size_t shortBlockOffset(size_t len, int cidLen) {
  // From 4 bytes up there is room before the block for the message head placeMessage writes.
  if (cidLen < 4 || cidLen > kMaxCIDLen) return 0;
  const size_t off = 1 + size_t(cidLen);
  if (len < off + kBlockMin) return 0;
  return off;
}

// The header mask must already be removed at off; on failure finishBlock puts it back.
std::optional<ByteView> finishShort(std::span<uint8_t> pkt, size_t off, const MaskKey& key) {
  auto body = finishBlock(pkt.data() + off, pkt.size() - off, key);
  if (!body) return std::nullopt;
  return placeMessage(pkt, off, *body, kTypeTransport);
}

namespace {

// The attributes of a STUN indication for `to`: what it said, where its
// DATA attribute lies and, for a handshake message, the nonce of its mask.
// False when the packet is not one; nothing is written to the packet.
bool walkStun(ByteView pkt, Role to, StunInfo& seen, uint8_t nonce[12], size_t& dataOff,
              size_t& dataLen) {
  const uint8_t* b = pkt.data();
  const size_t len = pkt.size();
  if (len < 20) return false;
  // A client receives Data indications and the other side receives Send indications, the reverse
  // of what buildStun writes for each sender.
  const uint16_t want = to == Role::Client ? kStunDataIndication : kStunSendIndication;
  if (get16(b) != want || size_t(get16(b + 2)) + 20 != len) return false;

  std::memcpy(seen.txid.data(), b + 8, 12);
  std::memset(nonce, 0, 12);
  bool haveData = false;
  for (size_t at = 20; len - at >= 4;) {
    const uint16_t type = get16(b + at);
    const size_t vlen = get16(b + at + 2);
    const size_t v = at + 4;
    // at never passes len, so comparing with len - v cannot wrap.
    if (vlen > len - v) return false;
    if (type == kAttrXorPeerAddress && vlen == 8) {
      put16(seen.peer.data(), get16(b + v + 2) ^ (kStunMagicCookie >> 16));
      put32(seen.peer.data() + 2, get32(b + v + 4) ^ kStunMagicCookie);
    } else if (type == kAttrData) {
      dataOff = v;
      dataLen = vlen;
      haveData = true;
    } else if (type == kAttrPadding) {
      if (vlen < 12) return false;
      // The same XOR as in buildStun; without this attribute the nonce stays zero and the packet
      // counts as transport.
      for (int i = 0; i < 12; ++i) nonce[i] = seen.txid[i] ^ b[v + i];
      seen.handshake = true;
    }
    const size_t next = v + round4(vlen);
    // The last attribute may end without its zero fill, so next may lie past the end.
    if (next >= len) break;
    at = next;
  }
  return haveData;
}

}  // namespace

std::optional<ByteView> parseStun(std::span<uint8_t> pkt, const ProfileState& ps, Role to,
                                  StunInfo* info) {
  // Results gather here and reach info only when the whole packet is accepted.
  StunInfo seen;
  uint8_t nonce[12];
  size_t dataOff = 0, dataLen = 0;
  if (!walkStun(pkt, to, seen, nonce, dataOff, dataLen)) return std::nullopt;

  uint8_t* b = pkt.data();
  std::optional<ByteView> msg;
  if (seen.handshake) {
    if (dataLen == 0) return std::nullopt;
    uint8_t first = b[dataOff];
    ps.key.keyStream(nonce, &first, 1);
    const size_t body = handshakeBodyLen(first);
    // The match is exact, unlike in parseLong, because handshake padding has its own attribute.
    if (body == 0 || dataLen != body + 1) return std::nullopt;
    ps.key.keyStream(nonce, b + dataOff, dataLen);
    msg = placeMessage(pkt, dataOff + 1, body, first);
  } else {
    auto body = readBlock(b + dataOff, dataLen, ps.key);
    if (!body) return std::nullopt;
    msg = placeMessage(pkt, dataOff, *body, kTypeTransport);
  }
  if (info) *info = seen;
  return msg;
}

std::optional<StunBlock> stunTransportBlock(ByteView pkt, Role to) {
  StunBlock blk;
  uint8_t nonce[12];
  if (!walkStun(pkt, to, blk.info, nonce, blk.off, blk.len)) return std::nullopt;
  // finishBlock reads byte 11 and the last two bytes without checking, so short blocks are refused
  // here.
  if (blk.info.handshake || blk.len < kBlockMin) return std::nullopt;
  return blk;
}

// blk must come from stunTransportBlock on this same packet, with the header mask since removed.
std::optional<ByteView> finishStun(std::span<uint8_t> pkt, const StunBlock& blk,
                                   const MaskKey& key) {
  auto body = finishBlock(pkt.data() + blk.off, blk.len, key);
  if (!body) return std::nullopt;
  return placeMessage(pkt, blk.off, *body, kTypeTransport);
}

}  // namespace pellux::wgcore::obfs
