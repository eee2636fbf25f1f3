/*
 * Checks the parsers that pull host names out of raw packets: dnsName reads one possibly
 * compressed name, dnsAnswers collects names, IPv4 addresses and a TTL from a response, and
 * clientHelloSNI finds the server name in a TLS ClientHello. Fixture files supply whole messages,
 * which are also cut at each length. Small builders assemble others byte by byte so that a single
 * field can be made wrong. Bad input must give an empty result or what was read before the damage.
 */
#include "wgcore/vodudeve/dns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "packets.h"
#include "support/testing.h"
#include "wgcore/vodudeve/packet.h"

namespace pellux::wgcore::vodudeve {
namespace {

std::string fixture(const std::string& name) {
  return pellux::testing::readFileOr(std::string(PELLUX_FIXTURES_DIR) + "/vodudeve/" + name);
}

Bytes hex(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto b = hexDecode(text);
  EXPECT_TRUE(b) << "bad hex fixture";
  return b.value_or(Bytes{});
}

std::vector<std::string> sortedAddrs(const std::vector<uint32_t>& a) {
  std::vector<std::string> out;
  for (uint32_t x : a) out.push_back(ipv4Text(x));
  std::sort(out.begin(), out.end());
  return out;
}

// Responses in resolvers' wire forms, with what dnspython read from them.
TEST(DNS, ReadsResolverAnswersAsAnIndependentDecoderDoes) {
  auto doc = jsonParse(fixture("dns_answers.json"));
  ASSERT_TRUE(doc.ok());
  ASSERT_GE(doc->size(), 8u);
  for (const auto& c : *doc) {
    std::string what = c["case"];
    Bytes wire = hex(c["wire"].get<std::string>());
    auto got = dnsAnswers(wire);
    std::vector<std::string> wantAddrs = c["addrs"];
    std::sort(wantAddrs.begin(), wantAddrs.end());
    // A query must yield nothing, not even the name in its question.
    if (c.contains("query")) {
      EXPECT_TRUE(got.names.empty() && got.addrs.empty()) << what;
      continue;
    }
    EXPECT_EQ(got.names, c["names"].get<std::vector<std::string>>()) << what;
    EXPECT_EQ(sortedAddrs(got.addrs), wantAddrs) << what;
    EXPECT_EQ(got.ttl, c["ttl"].get<uint32_t>()) << what;

    // Cut anywhere: never a crash or an over-read (the sanitizer run sees
    // that), the addresses are a prefix of the full answer's, and a cut
    // inside the question section yields nothing.
    for (size_t n = 0; n < wire.size(); ++n) {
      Bytes cut(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(n));
      auto part = dnsAnswers(cut);
      ASSERT_LE(part.addrs.size(), got.addrs.size());
      EXPECT_TRUE(std::equal(part.addrs.begin(), part.addrs.end(), got.addrs.begin())) << what;
      if (n < 12) {
        EXPECT_TRUE(part.names.empty()) << what << " cut at " << n;
      }
    }
  }
}

// A 12-byte response header: ID 0x1234, flags 0x8180 (response, recursion desired and available),
// the two counts, then zero authority and additional counts. Only the low byte of each count is
// written, so values must stay below 256.
Bytes header(uint16_t questions, uint16_t answers) {
  return {
      0x12, 0x34, 0x81, 0x80, 0, static_cast<uint8_t>(questions), 0, static_cast<uint8_t>(answers),
      0,    0,    0,    0};
}

TEST(DNS, NamesEndInACleanNoOnBadInput) {
  struct Case {
    const char* what;
    Bytes msg;  // the name starts at 12
    // nullopt means the name is refused, which differs from the empty name of the root.
    std::optional<std::string> want;
    // The offset just after the name where reading began; a followed pointer counts as its two
    // bytes.
    size_t next = 0;
  };
  auto msgOf = [](std::initializer_list<uint8_t> name) {
    Bytes m = header(1, 0);
    m.insert(m.end(), name);
    return m;
  };
  // `k` pointers from 12, each to the next, then the name "a".
  auto pointerChain = [](int k) {
    Bytes m = header(0, 0);
    for (int i = 0; i < k; ++i) {
      // A pointer takes 2 bytes, so the first, at 12, targets 14. With k = 16 the last sits at 42
      // and targets 44, where "a" begins, yet the expected next is still 14.
      size_t to = m.size() + 2;
      m.insert(m.end(), {static_cast<uint8_t>(0xc0 | to >> 8), static_cast<uint8_t>(to)});
    }
    m.insert(m.end(), {1, 'a', 0});
    return m;
  };
  std::string label63(63, 'x');
  Bytes tooLong = header(0, 0);
  for (int i = 0; i < 4; ++i) {  // 4 labels of 63: 255 characters with dots
    tooLong.push_back(63);
    tooLong.insert(tooLong.end(), label63.begin(), label63.end());
  }
  tooLong.push_back(0);
  // Three labels of 63 and one of 61 make 3*64 + 62 + 1 = 255 bytes on the wire and 189 + 61 + 3
  // dots = 253 characters. tooLong above takes 257 bytes on the wire.
  Bytes justFits = header(0, 0);
  for (int i = 0; i < 3; ++i) {
    justFits.push_back(63);
    justFits.insert(justFits.end(), label63.begin(), label63.end());
  }
  justFits.insert(justFits.end(), {61});
  justFits.insert(justFits.end(), 61, 'y');
  justFits.push_back(0);

  // The first row reads 4 + 3 + 1 bytes from 12, so next is 20. The pointer 0xc1, 0 targets offset
  // 256 in a 14-byte message. Length bytes 64 and 191 have top bits 01 and 10, which mark neither
  // a plain label (00) nor a pointer (11).
  const Case cases[] = {
      {"plain, upper case", msgOf({3, 'W', 'w', 'W', 2, 'e', 'X', 0}), "www.ex", 20},
      {"root", msgOf({0}), "", 13},
      {"pointer to itself", msgOf({0xc0, 12}), std::nullopt},
      {"pointer loop of two", msgOf({0xc0, 14, 0xc0, 12}), std::nullopt},
      {"pointer cut in half", msgOf({0xc0}), std::nullopt},
      {"pointer past the end", msgOf({0xc1, 0}), std::nullopt},
      {"label length 64", msgOf({64, 'a', 0}), std::nullopt},
      {"label length 191", msgOf({191, 'a', 0}), std::nullopt},
      {"label past the end", msgOf({5, 'a', 'b', 0}), std::nullopt},
      {"no terminating zero", msgOf({1, 'a'}), std::nullopt},
      {"label with a dot", msgOf({3, 'a', '.', 'b', 0}), std::nullopt},
      {"label with a space", msgOf({3, 'a', ' ', 'b', 0}), std::nullopt},
      {"label not ASCII", msgOf({2, 0xd0, 0xb0, 0}), std::nullopt},
      {"label with NUL", msgOf({2, 'a', 0, 0}), std::nullopt},
      {"sixteen pointers", pointerChain(16), "a", 14},
      {"seventeen pointers", pointerChain(17), std::nullopt},
      {"253 characters", justFits,
       label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y'), 12 + 255},
      {"255 characters", tooLong, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dnsName(c.msg, 12);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->name, *c.want) << c.what;
    EXPECT_EQ(got->next, c.next) << c.what;
  }
}

TEST(DNS, AnswersKeepWhatPrecededABrokenRecord) {
  Bytes m = header(1, 3);
  m.insert(m.end(), {1, 'a', 0, 0, 1, 0, 1});  // question a. A IN
  Bytes a1 = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 1};
  Bytes aaaaLike = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 5, 0, 5, 1, 2, 3, 4, 5};  // A of 5 bytes
  Bytes broken = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 40, 192, 0, 2, 2};    // runs past
  for (const Bytes* r : {&a1, &aaaaLike, &broken}) m.insert(m.end(), r->begin(), r->end());
  auto got = dnsAnswers(m);
  // Neither the A record of 5 bytes nor the one claiming 40 bytes with 4 present yields an
  // address, and their TTLs of 5 and 1 leave the result at 30.
  EXPECT_EQ(got.names, std::vector<std::string>{"a"});
  EXPECT_EQ(sortedAddrs(got.addrs), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(got.ttl, 30u);

  m[2] = 0x01;  // a query
  EXPECT_TRUE(dnsAnswers(m).addrs.empty());
  Bytes q = header(2, 0);
  q.insert(q.end(), {1, 'a', 0, 0, 1, 0, 1, 0xc0, 12, 0, 1});  // second question cut short
  // The first question is whole, yet its name is not reported either: a damaged question section
  // gives no names at all.
  EXPECT_TRUE(dnsAnswers(q).names.empty());
}

// A ClientHello with the given extensions (type, body).
Bytes clientHello(const std::vector<std::pair<uint16_t, Bytes>>& exts) {
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0x11);                        // random
  body.insert(body.end(), {4, 1, 2, 3, 4});                 // session id
  body.insert(body.end(), {0, 4, 0x13, 0x01, 0x13, 0x02});  // cipher suites
  body.insert(body.end(), {1, 0});                          // compression
  Bytes e;
  for (const auto& [type, data] : exts) {
    e.insert(e.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                       static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
    e.insert(e.end(), data.begin(), data.end());
  }
  body.insert(body.end(), {static_cast<uint8_t>(e.size() >> 8), static_cast<uint8_t>(e.size())});
  body.insert(body.end(), e.begin(), e.end());
  // The handshake length has three bytes and the top one is fixed at 0, so the body must stay
  // under 65536 bytes. The record length below also counts this 4-byte handshake header.
  Bytes hs = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {22, 3, 1, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

Bytes serverName(std::string_view name, uint8_t type = 0) {
  uint16_t n = static_cast<uint16_t>(name.size());
  // The list length covers the type byte, the two name-length bytes and the name, so 9 characters
  // give 12. The whole extension body is 2 bytes longer, 14.
  uint16_t list = static_cast<uint16_t>(n + 3);
  Bytes b(5 + name.size());
  b[0] = static_cast<uint8_t>(list >> 8), b[1] = static_cast<uint8_t>(list), b[2] = type;
  b[3] = static_cast<uint8_t>(n >> 8), b[4] = static_cast<uint8_t>(n);
  std::copy(name.begin(), name.end(), b.begin() + 5);
  return b;
}

TEST(ClientHello, ServerNameOfARealClientHelloSplitAnywhere) {
  Bytes hello = hex(fixture("clienthello.hex"));
  ASSERT_GT(hello.size(), 200u);
  EXPECT_EQ(clientHelloSNI(hello), "www.example.com");
  std::string_view text = asChars(hello);
  size_t nameEnd = text.find("Www.Example.COM") + 15;
  // npos + 15 wraps around to 14, the value nameEnd would have if the text were absent from the
  // fixture.
  ASSERT_NE(nameEnd, std::string_view::npos + 15);
  for (size_t n = 0; n < hello.size(); ++n) {
    ByteView first(hello.data(), n), second(hello.data() + n, hello.size() - n);
    // The name is reported as soon as its last byte is present, even though the record is still
    // incomplete.
    EXPECT_EQ(clientHelloSNI(first), n >= nameEnd ? "www.example.com" : "") << "first " << n;
    // At n = 0 the second part is the whole hello and would give the name; a later start has lost
    // the beginning of the record header.
    if (n > 0) {
      EXPECT_EQ(clientHelloSNI(second), "") << "second from " << n;
    }
  }
}

TEST(ClientHello, OnlyAWellFormedHostNameIsTaken) {
  const Bytes grease = {0, 0};
  struct Case {
    const char* what;
    Bytes hello;
    std::string want;
  };
  std::string longName(254, 'a');
  Bytes lyingExt = clientHello({{0x0a0a, grease}, {0, serverName("x.example")}});
  // The server_name body is 14 bytes, so size - 16 is the high byte of its length, which turns
  // from 14 into 0xff0e.
  lyingExt[lyingExt.size() - 16] = 0xff;  // server_name's length runs past the end
  Bytes lyingRecord = clientHello({{0, serverName("x.example")}});
  lyingRecord[3] = 0xff;  // record longer than the bytes present: cut to them
  Bytes notHello = clientHello({{0, serverName("x.example")}});
  // Byte 5 is the handshake type, right after the 5-byte record header; 1 means ClientHello.
  notHello[5] = 2;
  Bytes notHandshake = clientHello({{0, serverName("x.example")}});
  notHandshake[0] = 23;
  const Case cases[] = {
      {"behind a GREASE extension", clientHello({{0x0a0a, grease}, {0, serverName("A.b.Example")}}),
       "a.b.example"},
      {"no server_name", clientHello({{0x0010, {0, 3, 2, 'h', '2'}}}), ""},
      {"name type 1", clientHello({{0, serverName("x.example", 1)}}), ""},
      {"empty name", clientHello({{0, serverName("")}}), ""},
      {"254 characters", clientHello({{0, serverName(longName)}}), ""},
      {"253 characters", clientHello({{0, serverName(longName.substr(1))}}), longName.substr(1)},
      {"name with a NUL", clientHello({{0, serverName(std::string("a\0b.example", 11))}}), ""},
      {"name not ASCII", clientHello({{0, serverName("\xd0\xb0.example")}}), ""},
      {"extension running past the end", lyingExt, ""},
      {"record length beyond the bytes", lyingRecord, "x.example"},
      {"not a ClientHello", notHello, ""},
      {"not a handshake record", notHandshake, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clientHelloSNI(c.hello), c.want) << c.what;

  // Lengths that lie, one byte at a time: never a read beyond the buffer.
  Bytes base = clientHello({{0x0a0a, grease}, {0, serverName("x.example")}});
  for (size_t i = 0; i < base.size(); ++i) {
    for (uint8_t v : {0x00, 0x01, 0x7f, 0xff}) {
      Bytes m = base;
      m[i] = v;
      std::string got = clientHelloSNI(m);
      // A changed byte may still leave a readable name, so no exact result is expected, only an
      // empty one or one within the length limit.
      EXPECT_TRUE(got.empty() || got.size() <= kMaxHostName);
    }
  }
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
