/*
 * Builds a TLS ClientHello handshake message, without a record header, whose cipher suites and
 * extensions follow one of two browser profiles. buildClientHello draws the hello random and the
 * X25519 private key, then hands the struct to the profile's function, which draws GREASE values,
 * prepares the extension bodies and lets writeHello serialize them. The private key stays in the
 * returned struct beside the message that carries its public half. All randomness comes from the
 * caller's rand, so the order of the draws decides which bytes land where.
 */
#include "reality/client_hello.h"

#include <algorithm>
#include <vector>

#include "reality/tls_record.h"
#include "reality/wire.h"

namespace pellux::reality {
namespace {

constexpr uint16_t kExtServerName = 0x0000;
constexpr uint16_t kExtStatusRequest = 0x0005;
constexpr uint16_t kExtSupportedGroups = 0x000a;
constexpr uint16_t kExtEcPointFormats = 0x000b;
constexpr uint16_t kExtSignatureAlgorithms = 0x000d;
constexpr uint16_t kExtAlpn = 0x0010;
constexpr uint16_t kExtSct = 0x0012;
constexpr uint16_t kExtPadding = 0x0015;
constexpr uint16_t kExtExtendedMasterSecret = 0x0017;
constexpr uint16_t kExtCompressCertificate = 0x001b;
constexpr uint16_t kExtSessionTicket = 0x0023;
constexpr uint16_t kExtSupportedVersions = 0x002b;
constexpr uint16_t kExtPskModes = 0x002d;
constexpr uint16_t kExtKeyShare = 0x0033;
constexpr uint16_t kExtAlps = 0x4469;
constexpr uint16_t kExtEchOuter = 0xfe0d;
constexpr uint16_t kExtRenegotiationInfo = 0xff01;

constexpr uint16_t kX25519 = 0x001d;

// The body excludes the type and length fields, which writeHello adds. An empty body still
// produces an extension, with length 0.
struct Ext {
  uint16_t type;
  Bytes body;
};

// GREASE values (RFC 8701) have the form 0x?a?a.
uint16_t grease(uint8_t seed) {
  // Only the low four bits of the seed count, giving 16 possible values: seed 0x03 becomes 0x0a0a
  // | 0x3000 | 0x0030 = 0x3a3a.
  uint16_t n = seed & 0x0f;
  return static_cast<uint16_t>(0x0a0a | n << 12 | n << 4);
}

// lenWidth is the size of the length prefix in bytes, and the prefix counts bytes, not entries:
// two values with width 1 get the prefix 4.
Bytes u16List(std::initializer_list<uint16_t> v, int lenWidth) {
  Bytes b;
  Writer w(b);
  size_t at = w.beginLen(lenWidth);
  for (uint16_t x : v) w.u16(x);
  w.endLen(at, lenWidth);
  return b;
}

Bytes serverNameBody(std::string_view name) {
  Bytes b;
  Writer w(b);
  // Two lengths nest here: for a 3-byte name the inner one is 3 and the outer one 6, since it also
  // covers the name type and the inner length field.
  size_t list = w.beginLen(2);
  w.u8(0);  // host_name
  size_t n = w.beginLen(2);
  w.str(name);
  w.endLen(n, 2);
  w.endLen(list, 2);
  return b;
}

Bytes alpnBody() {
  Bytes b;
  Writer w(b);
  size_t list = w.beginLen(2);
  w.u8(2);
  w.str("h2");
  w.u8(8);
  w.str("http/1.1");
  w.endLen(list, 2);
  return b;
}

Bytes keyShareBody(uint16_t greaseGroup, const Key32& pub) {
  Bytes b;
  Writer w(b);
  size_t list = w.beginLen(2);
  // The GREASE entry carries a single zero byte as its key. Its group must be the one listed in
  // supported_groups, because TLS 1.3 allows key shares only for groups offered there; both
  // profiles therefore pass g.group to both places.
  w.u16(greaseGroup);
  w.u16(1);
  w.u8(0);
  w.u16(kX25519);
  w.u16(32);
  w.bytes(pub);
  w.endLen(list, 2);
  return b;
}

struct Seeds {
  uint16_t cipher, ext1, ext2, group, version;
};

Seeds drawGrease(const RandomFn& rand) {
  uint8_t s[5];
  rand(s);
  Seeds g{grease(s[0]), grease(s[1]), grease(s[2]), grease(s[3]), grease(s[4])};
  // The two GREASE extensions must differ.
  if (g.ext2 == g.ext1) g.ext2 ^= 0x1010;
  return g;
}

void writeHello(ClientHello& h, std::initializer_list<uint16_t> ciphers,
                const std::vector<Ext>& exts, bool boringPadding) {
  Bytes& m = h.msg;
  Writer w(m);
  w.u8(kMsgClientHello);
  size_t len = w.beginLen(3);
  w.u16(0x0303);
  w.bytes(h.random);
  // The session id is 32 zero bytes and starts at offset 39 of the message: 4 bytes of handshake
  // header, 2 of version, 32 of random and 1 of length come before it.
  w.u8(32);
  w.zeros(32);
  w.bytes(u16List(ciphers, 2));
  w.u8(1);
  w.u8(0);
  size_t extLen = w.beginLen(2);
  for (const auto& e : exts) {
    w.u16(e.type);
    // The length field has 16 bits, so a body must stay below 65536 bytes.
    w.u16(static_cast<uint16_t>(e.body.size()));
    w.bytes(e.body);
  }
  if (boringPadding) {
    // Hellos of 256..511 bytes are padded to 512: some middleboxes stall on
    // that length range. The extension always carries at least one byte.
    size_t total = w.size();
    if (total > 0xff && total < 0x200) {
      size_t pad = 0x200 - total;
      // The 4 bytes of type and length count towards the gap. A total of 300 leaves 212, so 208
      // zeros follow the header and the hello ends at 512. A total of 509 leaves 3, too few for a
      // header, so one byte is sent and the hello ends at 514.
      pad = pad >= 5 ? pad - 4 : 1;
      w.u16(kExtPadding);
      w.u16(static_cast<uint16_t>(pad));
      w.zeros(pad);
    }
  }
  // The padding belongs to the extension block, so this length closes after it, and the handshake
  // length closes last because it covers everything.
  w.endLen(extLen, 2);
  w.endLen(len, 3);
}

ClientHello iosHello(std::string_view serverName, const RandomFn& rand, ClientHello h) {
  Seeds g = drawGrease(rand);
  Key32 pub = x25519Public(h.keySharePrivate);
  // This profile sends the extensions in exactly this order; padding, when needed, follows the
  // second GREASE extension.
  std::vector<Ext> exts = {
      {g.ext1, {}},
      {kExtServerName, serverNameBody(serverName)},
      {kExtExtendedMasterSecret, {}},
      {kExtRenegotiationInfo, {0}},
      {kExtSupportedGroups, u16List({g.group, kX25519, 0x0017, 0x0018, 0x0019}, 2)},
      {kExtEcPointFormats, {1, 0}},
      {kExtAlpn, alpnBody()},
      {kExtStatusRequest, {1, 0, 0, 0, 0}},
      {kExtSignatureAlgorithms, u16List({0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805,
                                         0x0501, 0x0806, 0x0601, 0x0201},
                                        2)},
      {kExtSct, {}},
      {kExtKeyShare, keyShareBody(g.group, pub)},
      {kExtPskModes, {1, 1}},
      {kExtSupportedVersions, u16List({g.version, 0x0304, 0x0303, 0x0302, 0x0301}, 1)},
      {kExtCompressCertificate, {2, 0, 1}},  // zlib
      {g.ext2, {0}},
  };
  writeHello(
      h, {g.cipher, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
          0xc009,   0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
      exts, true);
  return h;
}

Bytes echGreaseBody(const RandomFn& rand) {
  uint8_t pick[2];
  rand(pick);
  static const size_t kPayload[] = {144, 176, 208, 240};  // 128/160/192/224 + 16
  // The low two bits choose among the four sizes with equal chance; 144 gives a body of 186 bytes,
  // 42 of them before the payload.
  size_t payload = kPayload[pick[0] & 3];
  Bytes b;
  Writer w(b);
  w.u8(0);        // outer
  w.u16(0x0001);  // HKDF-SHA256
  w.u16(0x0001);  // AES-128-GCM
  w.u8(pick[1]);  // config id
  w.u16(32);
  // One draw fills both the 32-byte encapsulated key and the payload. Both are plain random bytes,
  // so no real inner hello is encrypted here.
  Bytes enc(32 + payload);
  rand(enc);
  w.bytes(ByteView(enc).first(32));
  w.u16(static_cast<uint16_t>(payload));
  w.bytes(ByteView(enc).subspan(32));
  return b;
}

ClientHello chromeHello(std::string_view serverName, const RandomFn& rand, ClientHello h) {
  Seeds g = drawGrease(rand);
  Key32 pub = x25519Public(h.keySharePrivate);
  std::vector<Ext> middle = {
      {kExtServerName, serverNameBody(serverName)},
      {kExtExtendedMasterSecret, {}},
      {kExtRenegotiationInfo, {0}},
      {kExtSupportedGroups, u16List({g.group, kX25519, 0x0017, 0x0018}, 2)},
      {kExtEcPointFormats, {1, 0}},
      {kExtSessionTicket, {}},
      {kExtAlpn, alpnBody()},
      {kExtStatusRequest, {1, 0, 0, 0, 0}},
      {kExtSignatureAlgorithms,
       u16List({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}, 2)},
      {kExtSct, {}},
      {kExtKeyShare, keyShareBody(g.group, pub)},
      {kExtPskModes, {1, 1}},
      {kExtSupportedVersions, u16List({g.version, 0x0304, 0x0303}, 1)},
      {kExtCompressCertificate, {2, 0, 2}},  // brotli
      {kExtAlps, {0, 3, 2, 'h', '2'}},
      {kExtEchOuter, echGreaseBody(rand)},
  };
  // Chrome sends the extensions between its two GREASE ones in random order.
  for (size_t i = middle.size() - 1; i > 0; --i) {
    uint8_t r[4];
    rand(r);
    uint32_t x = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
    std::swap(middle[i], middle[x % (i + 1)]);
  }
  std::vector<Ext> exts;
  exts.push_back({g.ext1, {}});
  for (auto& e : middle) exts.push_back(std::move(e));
  exts.push_back({g.ext2, {0}});
  writeHello(h,
             {g.cipher, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
              0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
             exts, false);
  return h;
}

}  // namespace

// Matching is exact and case-sensitive; an unknown or empty name gives nullopt, not a default
// profile.
std::optional<Fingerprint> fingerprintFor(std::string_view name) {
  if (name == "ios" || name == "safari") return Fingerprint::Ios;
  if (name == "chrome") return Fingerprint::Chrome;
  return std::nullopt;
}

ClientHello buildClientHello(Fingerprint fp, std::string_view serverName, const RandomFn& rand) {
  ClientHello h;
  rand(h.random);
  // The key must be drawn before the profile function runs, since that derives the public key
  // share from it.
  rand(h.keySharePrivate);
  return fp == Fingerprint::Ios ? iosHello(serverName, rand, std::move(h))
                                : chromeHello(serverName, rand, std::move(h));
}

}  // namespace pellux::reality
