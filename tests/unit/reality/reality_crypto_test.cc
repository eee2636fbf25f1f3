// Known answers for the key schedule, record protection and the REALITY
// seal (computed with Python `cryptography`, tests/fixtures/reality), the
// shapes of the ClientHello templates, and the VLESS, Vision and XUDP
// framings with their bad inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/json.h"
#include "reality/client_hello.h"
#include "reality/reality_auth.h"
#include "reality/tls_crypto.h"
#include "reality/tls_record.h"
#include "reality/vless.h"
#include "reality/wire.h"
#include "server.h"

namespace pellux::reality {
namespace {

Json loadKat() {
  std::ifstream f(std::string(PELLUX_FIXTURES_DIR) + "/reality/reality_kat.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return *jsonParse(text);
}

// Dereferences the decoded value unchecked, so fixture strings must be valid hex.
Bytes hex(const Json& j) {
  return *hexDecode(j.get<std::string>());
}
std::string hexOf(ByteView b) {
  return hexEncode(b);
}

// Walks the key schedule in its real order and feeds computed secrets, not fixture values, into
// the next stage. The first failing line therefore points at the stage that went wrong.
TEST(RealityKat, KeyScheduleAndRecordsOfEverySuite) {
  Json kat = loadKat();
  for (const Json& v : kat["schedule"]) {
    const Suite* s = suiteFor(static_cast<uint16_t>(v["suite"].get<int>()));
    ASSERT_NE(s, nullptr);
    SCOPED_TRACE(s->id);
    HandshakeSecrets hs = handshakeSecrets(*s, hex(v["ecdhe"]), hex(v["hello_hash"]));
    EXPECT_EQ(hexOf(hs.handshake), v["handshake_secret"]);
    EXPECT_EQ(hexOf(hs.client), v["client_hs"]);
    EXPECT_EQ(hexOf(hs.server), v["server_hs"]);
    ApplicationSecrets app = applicationSecrets(*s, hs.handshake, hex(v["finished_hash"]));
    EXPECT_EQ(hexOf(app.client), v["client_ap"]);
    EXPECT_EQ(hexOf(app.server), v["server_ap"]);
    // The fixture computed this answer over the hello hash, so that hash is passed here and not
    // the one used for the application secrets.
    EXPECT_EQ(hexOf(finishedData(*s, hs.server, hex(v["hello_hash"]))),
              v["server_finished_of_hello_hash"]);
    EXPECT_EQ(hexOf(nextTrafficSecret(*s, app.server)), v["server_ap_updated"]);
    TrafficKeys keys = trafficKeys(*s, hs.server);
    EXPECT_EQ(hexOf(keys.key), v["server_hs_key"]);
    EXPECT_EQ(hexOf(keys.iv), v["server_hs_iv"]);

    // Two ciphers over the same keys, because sealing and opening each count their own records.
    // They stay in step only if the records are opened in the order they were sealed.
    RecordCipher seal = RecordCipher::make(*s, keys).value();
    RecordCipher open = RecordCipher::make(*s, keys).value();
    for (const Json& r : v["records"]) {
      Bytes out;
      seal.seal(hex(r["content"]), static_cast<uint8_t>(r["type"].get<int>()), out,
                r["pad"].get<size_t>());
      EXPECT_EQ(hexOf(out), r["record"]);
      // The 5-byte header is passed apart from the body, which is opened in place, so the
      // plaintext starts at out[5].
      auto n = open.open(ByteView(out).first(5), std::span(out).subspan(5));
      ASSERT_TRUE(n.ok());
      // The inner type follows the content directly, before any padding: with 10 bytes of content
      // it is at out[15].
      EXPECT_EQ(out[5 + hex(r["content"]).size()], r["type"].get<int>());
    }
    // A flipped bit anywhere fails the tag; the sequence number is not used up.
    Bytes out;
    seal.seal(asBytes("x"), 23, out);
    out.back() ^= 1;
    EXPECT_FALSE(open.open(ByteView(out).first(5), std::span(out).subspan(5)).ok());
  }
}

TEST(RealityKat, SessionIdSeal) {
  Json v = loadKat()["reality"];
  Key32 priv{}, pub{}, random{};
  Bytes b = hex(v["client_private"]);
  std::copy(b.begin(), b.end(), priv.begin());
  b = hex(v["server_public"]);
  std::copy(b.begin(), b.end(), pub.begin());
  b = hex(v["random"]);
  std::copy(b.begin(), b.end(), random.begin());

  auto auth = realityAuthKey(priv, pub, random);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(hexOf(*auth), v["auth_key"]);

  ClientHello h;
  // The hello goes in with its session id still zero; sealing then writes the 32-byte result into
  // the message itself.
  h.msg = hex(v["hello_zeroed"]);
  h.random = random;
  Bytes vb = hex(v["version"]);
  ClientVersion ver{vb[0], vb[1], vb[2]};
  // Version, time and short id all come from the fixture, so the token, and with it the sealed id,
  // is the same on every run.
  auto token = realityToken(ver, v["unix_time"].get<uint32_t>(),
                            *parseShortId(v["short_id"].get<std::string>()));
  sealSessionId(h, *auth, token);
  EXPECT_EQ(hexOf(ByteView(h.msg).subspan(ClientHello::kSessionIdAt, 32)), v["sealed_session_id"]);
  // Only the session id changed.
  Bytes zeroed = hex(v["hello_zeroed"]);
  // The session id starts at 39: 4 bytes of message header, 2 of version, 32 of random and 1 of id
  // length. Its 32 bytes end before 71, and with them zeroed again the rest must equal the input.
  std::fill(h.msg.begin() + 39, h.msg.begin() + 71, 0);
  EXPECT_EQ(h.msg, zeroed);
}

// The vector of the protocol note, computed elsewhere with the same library.
TEST(RealityKat, NoteVector) {
  Key32 priv{}, random{};
  // The private key is the bytes 01 to 20 in hex, the random 40 to 5f.
  for (int i = 0; i < 32; ++i) priv[i] = uint8_t(1 + i), random[i] = uint8_t(0x40 + i);
  auto pub = parseRealityPublicKey("E59WjnvZcQMu7tR7_BgyhycuEdBS-CtKxfImRCdAvFM");
  ASSERT_TRUE(pub);
  auto auth = realityAuthKey(priv, *pub, random);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(hexOf(*auth), "fd0b31c928aa7aa012668590f56ac9a584a70f51250c72bf8fa6196d0173f3e3");
  // The nonce is the last 12 bytes of the random, 20 to 31. The 16-byte token and the 16-byte tag
  // together make 32 bytes, exactly the room in the session id.
  Bytes sealed =
      aes256GcmSeal(*auth, ByteView(random).subspan(20),
                    *hexDecode("1a071c00680000000123456789abcdef"), asBytes("test-aad-0123456"));
  EXPECT_EQ(hexOf(sealed), "d772835f34cc8fe54257640d8a7ff4131cf3f60b5cba20cb1f27a7843a8b8671");
}

TEST(RealityAuth, ParsesSettings) {
  // A short id is filled up with zero bytes on the right to 8 bytes, so an empty one is valid and
  // becomes all zeros.
  EXPECT_EQ(hexOf(*parseShortId("abcd")), "abcd000000000000");
  EXPECT_EQ(hexOf(*parseShortId("")), "0000000000000000");
  // The bad ones have an odd number of digits, 18 digits where 16 is the limit, and letters
  // outside hex.
  for (const char* bad : {"abc", "0123456789abcdef01", "zz"})
    EXPECT_FALSE(parseShortId(bad)) << bad;
  // A key of 32 bytes is 43 characters of base64url. Padding is refused, and so is the text two
  // characters shorter.
  EXPECT_FALSE(parseRealityPublicKey("E59WjnvZcQMu7tR7_BgyhycuEdBS-CtKxfImRCdAvFM="));
  EXPECT_FALSE(parseRealityPublicKey("E59WjnvZcQMu7tR7_BgyhycuEdBS-CtKxfImRCdAv"));
}

TEST(RealityAuth, CertificateCheck) {
  realitynode::TempCert cert;
  Key32 auth{}, other{};
  auth[0] = 1;
  other[0] = 2;
  Key32 pub{};
  // Success also hands back the certificate's public key through the last argument.
  EXPECT_TRUE(verifyRealityCertificate(cert.derFor(auth), auth, pub));
  EXPECT_EQ(pub, cert.publicKey());
  EXPECT_FALSE(verifyRealityCertificate(cert.derFor(other), auth, pub));
  // A certificate ends with its signature, so the lost byte leaves both the encoding and the
  // signature incomplete.
  Bytes cut = cert.derFor(auth);
  cut.pop_back();
  EXPECT_FALSE(verifyRealityCertificate(cut, auth, pub));
}

// Deterministic randomness for the hello templates.
RandomFn counter() {
  // The counter is shared by pointer, so copies of the returned function continue one sequence. It
  // wraps to 0 after 255.
  auto n = std::make_shared<uint8_t>(0);
  return [n](std::span<uint8_t> b) {
    for (auto& x : b) x = (*n)++;
  };
}

// The fields a JA3 fingerprint is made of, without GREASE values.
std::string ja3(ByteView msg) {
  // GREASE values have two equal bytes that end in the digit a. 0x1a1a passes both tests; 0x1a2a
  // passes the mask but fails the comparison of its bytes.
  auto isGrease = [](uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); };
  Reader m(msg);
  m.u8();
  Reader r(m.vec24());
  std::string out = std::to_string(r.u16()) + ",";
  // The random and the session id are not part of the fingerprint, but they must be read to reach
  // the cipher suites.
  r.bytes(32);
  r.vec8();
  Reader cs(r.vec16());
  std::string list;
  while (!cs.empty()) {
    uint16_t c = cs.u16();
    if (!isGrease(c)) list += (list.empty() ? "" : "-") + std::to_string(c);
  }
  out += list + ",";
  r.vec8();
  Reader ex(r.vec16());
  std::string exts, groups;
  while (!ex.empty()) {
    uint16_t t = ex.u16();
    // The body is read before the GREASE check, because skipping an extension without it would
    // leave the reader in the middle of the list.
    ByteView body = ex.vec16();
    if (isGrease(t)) continue;
    exts += (exts.empty() ? "" : "-") + std::to_string(t);
    // Extension 10 is supported_groups, whose body is a list with its own 16-bit length in front.
    if (t == 10) {
      Reader g(body);
      Reader gl(g.vec16());
      while (!gl.empty()) {
        uint16_t v = gl.u16();
        if (!isGrease(v)) groups += (groups.empty() ? "" : "-") + std::to_string(v);
      }
    }
  }
  // The last field, the point formats, is a fixed 0 and is not read from the hello.
  return out + exts + "," + groups + ",0";
}

TEST(ClientHelloShape, IosMatchesSafari) {
  ClientHello h = buildClientHello(Fingerprint::Ios, "www.example.com", counter());
  // Safari's published JA3 text.
  EXPECT_EQ(ja3(h.msg),
            "771,4865-4866-4867-49196-49195-52393-49200-49199-52392-49162-49161-49172-49171-157-"
            "156-53-47-49160-49170-10,0-23-65281-10-11-16-5-13-18-51-45-43-27-21,29-23-24-25,0");
  EXPECT_EQ(h.msg.size(), 512u);  // padded like Safari's stack
  auto p = realitynode::parseClientHello(h.msg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->serverName, "www.example.com");
  // The builder leaves 32 zero bytes for the session id, which is the state sealSessionId starts
  // from.
  EXPECT_EQ(p->sessionId, Bytes(32, 0));
  // The private half stays in the hello; its public half must be the share that was sent, or the
  // two sides would derive different secrets.
  Key32 pub = x25519Public(h.keySharePrivate);
  EXPECT_EQ(p->x25519Share, Bytes(pub.begin(), pub.end()));
  // A long name needs no padding.
  ClientHello big =
      buildClientHello(Fingerprint::Ios, std::string(300, 'a') + ".example", counter());
  EXPECT_EQ(ja3(big.msg).find(",0-23-"), ja3(h.msg).find(",0-23-"));
  // Extension 21 is padding. It closes the list of the short hello as "-21,", so its absence here
  // means none was added.
  EXPECT_EQ(ja3(big.msg).find("-21,"), std::string::npos);
}

TEST(ClientHelloShape, ChromeShufflesBetweenGreaseExtensions) {
  RandomFn rnd = [](std::span<uint8_t> b) { randomBytes(b); };
  std::set<std::string> orders;
  for (int i = 0; i < 8; ++i) {
    ClientHello h = buildClientHello(Fingerprint::Chrome, "a.example", rnd);
    std::string j = ja3(h.msg);
    // The search starts at 4 to step over the comma after "771", so the comparison covers the
    // version and the cipher list, which stay fixed while the extensions move.
    EXPECT_EQ(j.substr(0, j.find(',', 4)),
              "771,4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53");
    orders.insert(j);
    auto p = realitynode::parseClientHello(h.msg);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->serverName, "a.example");
    EXPECT_EQ(p->x25519Share.size(), 32u);
  }
  // Eight hellos must show at least two orders; a fixed order would leave one entry in the set.
  EXPECT_GT(orders.size(), 1u);
  EXPECT_TRUE(fingerprintFor("ios") && fingerprintFor("safari") && fingerprintFor("chrome"));
  EXPECT_FALSE(fingerprintFor("firefox"));
}

TEST(RecordLayer, BoundsAndReassembly) {
  // The oversized row announces 0x4101 = 16641 bytes, one more than the 16384 + 256 that TLS 1.3
  // allows in a protected record. It has no body, so the header alone must be enough to refuse it.
  struct Case {
    Bytes in;
    const char* error;  // nullptr: a record is expected
  } cases[] = {
      {{22, 3, 1, 0, 1, 9}, nullptr},
      {{22, 3, 3, 0x41, 0x01}, "oversized record"},
      {{72, 84, 84, 80, 47}, "unexpected record type 72"},  // "HTTP/"
      {{22, 2, 0, 0, 1, 0}, "bad record version"},
  };
  for (const auto& c : cases) {
    RecordReader rr;
    // Input is copied into the reader's own buffer, and commit says how much of it is filled; next
    // only looks at committed bytes.
    auto sp = rr.space();
    std::copy(c.in.begin(), c.in.end(), sp.begin());
    rr.commit(c.in.size());
    auto r = rr.next();
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    } else {
      // A good result can still be empty, which means that more bytes are needed, so both levels
      // are checked.
      ASSERT_TRUE(r.ok() && *r);
      EXPECT_EQ((*r)->body.size(), 1u);
    }
  }
  HandshakeAssembler ha;
  // Type 20 with a length of 3, but just one body byte so far, so no message is ready.
  ha.add(Bytes{20, 0, 0, 3, 1});
  EXPECT_FALSE(*ha.next());
  // Brings the two missing bytes and the first half of the next header. The message is 4 + 3 = 7
  // bytes, and the other two must wait in the assembler.
  ha.add(Bytes{2, 3, 8, 0});
  auto m = ha.next();
  ASSERT_TRUE(m.ok() && *m);
  EXPECT_EQ((*m)->type, 20);
  EXPECT_EQ((*m)->raw.size(), 7u);
  // Completes the second header, type 8 with a length of 5. Its body is still to come, so this is
  // a wait and not an error.
  ha.add(Bytes{0, 5});
  EXPECT_FALSE(*ha.next());
  HandshakeAssembler big;
  // The length of 0xffffff is refused from the header, before any body is collected.
  big.add(Bytes{11, 0xff, 0xff, 0xff});
  EXPECT_FALSE(big.next().ok());
}

const Uuid kId = *parseUuid("3f1e8f2a-8b0e-4b7b-9c55-0a1b2c3d4e5f");

TEST(Vless, RequestAndResponse) {
  Bytes req;
  writeVlessRequest(req, kId, true);
  // Version 00, the id, then 0x12 = 18 bytes of addons: tag 0a, length 0x10 and the 16 characters
  // of the flow. The closing 03 is the mux command.
  EXPECT_EQ(hexOf(req), "00" + hexOf(kId) + "120a10" + hexOf(asBytes(kFlowVision)) + "03");
  // One dash is gone and one digit added, so the text keeps the right length of 36 and must fail
  // on its layout.
  EXPECT_FALSE(parseUuid("3f1e8f2a8b0e-4b7b-9c55-0a1b2c3d4e5f0"));

  // The response may arrive a byte at a time, with payload right behind it.
  VlessResponseParser p;
  // Version 0, an addon length of 2, the two addon bytes, then 0x42 as the first payload byte.
  Bytes resp = {0, 2, 0xaa, 0xbb, 0x42};
  ByteView in;
  for (size_t i = 0; i < resp.size(); ++i) {
    in = ByteView(resp).subspan(i, 1);
    auto r = p.feed(in);
    ASSERT_TRUE(r.ok());
    if (*r) break;
  }
  EXPECT_TRUE(p.done());
  VlessResponseParser bad;
  Bytes wrong = {1, 0};
  ByteView w(wrong);
  auto r = bad.feed(w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "vless: response version 1");
}

TEST(Vision, PaddedThenRawRoundTrip) {
  RandomFn rnd = [](std::span<uint8_t> b) { randomBytes(b); };
  VisionWriter w(kId, 3);
  Bytes stream;
  std::vector<Bytes> parts = {Bytes(100, 1), Bytes(1400, 2), Bytes(7, 3), Bytes(500, 4)};
  for (const auto& p : parts) w.write(p, stream, rnd);
  Bytes want;
  for (const auto& p : parts) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(ByteView(stream).first(16).size(), 16u);
  // The stream opens with the user id, by which a reader tells a padded stream from a raw one.
  EXPECT_TRUE(std::equal(kId.begin(), kId.end(), stream.begin()));
  // Fed in every split size, the output is the content alone.
  for (size_t chunk : {1u, 5u, 16u, 17u, 4096u}) {
    VisionReader r(kId);
    Bytes out;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      ASSERT_TRUE(
          r.feed(ByteView(stream).subspan(i, std::min(chunk, stream.size() - i)), out).ok());
    }
    EXPECT_EQ(out, want) << chunk;
  }
  // A stream that does not start with the id is raw.
  VisionReader raw(kId);
  // Forty bytes are more than the 16 of an id, so the reader has enough to decide that the stream
  // is raw.
  Bytes out, plain(40, 9);
  ASSERT_TRUE(raw.feed(plain, out).ok());
  EXPECT_EQ(out, plain);
}

TEST(Vision, BadBlocks) {
  // A block header is a command, a 16-bit content length and a 16-bit padding length. The last row
  // asks for 0x1fff + 0x10 = 8207 bytes and is refused though none of them follow.
  struct Case {
    Bytes header;  // after the user id
    const char* error;
  } cases[] = {
      {{2, 0, 1, 0, 0, 'x'}, "vision: the server asked for direct copy"},
      {{7, 0, 1, 0, 0, 'x'}, "vision: unknown block command 7"},
      {{0, 0x1f, 0xff, 0x00, 0x10}, "vision: block longer than its buffer"},
  };
  for (const auto& c : cases) {
    VisionReader r(kId);
    // Without the id in front the reader would take the block for raw data and report nothing.
    Bytes in(kId.begin(), kId.end());
    in.insert(in.end(), c.header.begin(), c.header.end());
    Bytes out;
    auto res = r.feed(in, out);
    ASSERT_FALSE(res.ok()) << c.error;
    EXPECT_EQ(res.error().text(), c.error);
  }
}

TEST(Xudp, FramesOfTheNote) {
  Bytes f;
  writeXudpFrame(f, true, false, UdpAddr::v4({203, 0, 113, 5}, 51820), Bytes(148, 0));
  // Metadata length 12, session 0, status 01 for new, option 01 for data, 02 for UDP, port ca6c =
  // 51820, 01 for IPv4, the address, then the data length 0x94 = 148.
  EXPECT_EQ(hexOf(ByteView(f).first(16)), "000c0000010102ca6c01cb0071050094");
  Bytes k;
  writeXudpFrame(k, false, false, UdpAddr::v4({203, 0, 113, 5}, 51820), Bytes(148, 0));
  // A follow-up frame needs no address, so its metadata is 4 bytes: session 0, status 02 for keep,
  // option 01 for data.
  EXPECT_EQ(hexOf(ByteView(k).first(8)), "0004000002010094");

  // The server side takes both; the client side refuses a "new" frame.
  XudpParser server(true);
  // Both frames are buffered before the first read, so next must also find where one ends and the
  // other begins.
  server.add(f);
  server.add(k);
  for (int i = 0; i < 2; ++i) {
    auto d = server.next();
    ASSERT_TRUE(d.ok() && *d);
    EXPECT_EQ((*d)->data.size(), 148u);
    // The address length is 4 for the IPv4 source of the first frame and 0 for the second, which
    // names no source.
    EXPECT_EQ((*d)->from.len, i == 0 ? 4 : 0);
  }
  XudpParser client;
  client.add(f);
  EXPECT_FALSE(client.next().ok());
}

TEST(Xudp, ServerFrames) {
  // A row starts with its 16-bit metadata length. 0003 is less than the 4 bytes that session,
  // status and option take; 0400 announces 1024 bytes and is refused before they arrive.
  struct Case {
    const char* hex;
    const char* error;  // nullptr: one datagram "abc" from 127.0.0.1:51820
  } cases[] = {
      // keep, data, UDP 127.0.0.1:51820
      {"000c0000020102ca6c017f0000010003616263", nullptr},
      // keep-alive, then keep without an address (the data and no source)
      {"0004000004000004000002010003616263", nullptr},
      {"0003000002", "xudp: frame metadata too short"},
      {"0005000002010200", "xudp: frame metadata does not match its length"},
      // address says IPv4 but the metadata length leaves room for two bytes only
      {"000a0000020102ca6c017f00", "xudp: frame metadata does not match its length"},
      {"000c0000020101ca6c017f0000010003616263", "xudp: frame for a network other than UDP"},
      {"000c0000020102ca6c097f0000010003616263", "xudp: unknown address type 9"},
      {"00040000030000", "xudp: the peer ended the session"},
      {"00040000010000", "xudp: the server opened a new session"},
      {"0004000002030000", "xudp: the server reported an error"},
      {"04000000", "xudp: frame metadata too long"},
  };
  for (const auto& c : cases) {
    XudpParser p;
    p.add(*hexDecode(c.hex));
    auto d = p.next();
    if (c.error) {
      ASSERT_FALSE(d.ok()) << c.hex;
      EXPECT_EQ(d.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok() && *d) << c.hex;
    EXPECT_EQ(asChars((*d)->data), "abc");
  }
  // A frame whose data length runs past what arrived waits for more.
  XudpParser p;
  // The data length is 0x10 = 16 but only 3 bytes are there. That is a good result without a
  // datagram, not an error.
  p.add(*hexDecode("0004000002010010616263"));
  auto d = p.next();
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(*d);
}

}  // namespace
}  // namespace pellux::reality
