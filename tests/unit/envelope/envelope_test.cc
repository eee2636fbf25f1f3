/*
 * Checks the envelope format from both ends: stored vectors pin the exact bytes that sealing makes
 * and opening accepts, while freshly sealed envelopes cover sizes, tampering, key separation and
 * the time window. The usual path is to derive keys, seal a request, read its nonce with nonceOf
 * and hand that nonce to the response side, because an answer opens only with the nonce of its
 * question. The builders in fixed take the timestamp, nonce or ephemeral key as arguments, which
 * makes byte comparison and extreme stamps possible. Refusals are told apart as malformed,
 * authentication failed or timestamp out of range, and the tests pin which of them an input gets.
 */
#include "envelope/envelope.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "envelope/envelope_fixed.h"
#include "support/testing.h"

namespace pellux::envelope {
namespace {

// Salt for the keys that tests derive themselves; KnownAnswers reads its own from the fixture.
const Bytes kSalt = {'t', 'e', 's', 't', 'v', '1'};

// Bad hex records a failure and yields empty bytes, so the calling test goes on instead of reading
// an empty optional.
Bytes hex(const std::string& s) {
  auto b = hexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}
template <size_t N>
std::array<uint8_t, N> hexArray(const std::string& s) {
  Bytes b = hex(s);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  // The copy stops at the shorter length: ten decoded bytes for N = 12 report a failure and leave
  // the last two array bytes zero, with no read past the end.
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}
// The nanosecond part lets a test step just past a limit, as in at(T + 300, 1ns).
SystemTime at(int64_t unixSeconds, std::chrono::nanoseconds extra = {}) {
  return SystemTime(std::chrono::seconds(unixSeconds)) + extra;
}
// The same fill gives the same keys, so a test can stand in for another device by passing 8
// instead of the default 7.
Keys deviceKeys(uint8_t fill = 7) {
  Bytes secret(32, fill);
  return DeviceKeys(secret, kSalt).value();
}
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Vectors computed with Python's `cryptography` (tests/fixtures/gen_envelope_kat.py).
class KnownAnswers : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests may dereference keys without
  // checking it.
  void SetUp() override {
    std::string raw = testing::readFileOr(PELLUX_FIXTURE_DIR "/envelope_kat.json");
    ASSERT_FALSE(raw.empty());
    v = jsonParse(raw).value();
    // The salt is stored as plain text and used as raw bytes, unlike the secret and the device id,
    // which are hex.
    std::string salt = v["salt"];
    auto k = DeviceKeys(hex(v["device_secret"]), asBytes(salt));
    ASSERT_TRUE(k.ok());
    keys.emplace(*k);
    device = hexArray<16>(v["device_id"]);
  }
  Json v;
  std::optional<Keys> keys;
  DeviceId device{};
};

TEST_F(KnownAnswers, RequestsSealAndOpenByteExact) {
  // Without the count, an empty list in the fixture would let the loop pass having checked
  // nothing.
  ASSERT_EQ(v["requests"].size(), 3u);
  for (const auto& r : v["requests"]) {
    int64_t ts = r["timestamp"];
    auto nonce = hexArray<12>(r["nonce"]);
    Bytes plain = hex(r["plaintext"]);
    Bytes want = hex(r["envelope"]);
    // A fixed timestamp and nonce make the output repeatable. The empty second argument is where a
    // response passes the nonce of its request; a request has no earlier message to be bound to.
    EXPECT_EQ(keys->seal(fixed::requestHeader(device, ts, nonce), {}, plain), want) << ts;

    // The clock is set to the vector's own timestamp, so its age is zero and the time window
    // cannot refuse an old vector.
    auto opened = keys->OpenRequest(want, at(ts));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->plaintext, plain);
    EXPECT_EQ(opened->nonce, nonce);
    EXPECT_EQ(opened->device, device);
    EXPECT_EQ(opened->timestamp, ts);
    // nonceOf takes no keys: the nonce travels in clear, and the sender uses it later to open the
    // answer.
    EXPECT_EQ(nonceOf(want).value(), nonce);
  }
}

TEST_F(KnownAnswers, ResponsesSealAndOpenByteExact) {
  ASSERT_EQ(v["responses"].size(), 3u);
  for (const auto& r : v["responses"]) {
    auto nonce = hexArray<12>(r["nonce"]);
    auto requestNonce = hexArray<12>(r["request_nonce"]);
    Bytes plain = hex(r["plaintext"]);
    Bytes want = hex(r["envelope"]);
    // The request nonce goes into the sealing but not into the header, so the opener has to supply
    // the same value from its own memory of the question.
    EXPECT_EQ(keys->seal(fixed::responseHeader(r["timestamp"], nonce), requestNonce, plain), want);
    // OpenResponse takes no clock; an answer is tied to its question by the nonce and not by a
    // time window.
    auto opened = keys->OpenResponse(want, requestNonce);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(KnownAnswers, RegistrationsSealOpenAndTheirAnswers) {
  Bytes backendPub = hex(v["backend_public_key"]);
  Bytes backendPriv = hex(v["test_backend_private_key"]);
  ASSERT_EQ(v["registrations"].size(), 2u);
  for (const auto& r : v["registrations"]) {
    auto nonce = hexArray<12>(r["nonce"]);
    Bytes plain = hex(r["plaintext"]);
    Bytes want = hex(r["envelope"]);
    // The sealer needs the backend's public key and an ephemeral private key, the opener only the
    // backend's private key and the envelope. Fixing the ephemeral key and the nonce makes the
    // result comparable byte by byte.
    auto sealed = fixed::sealRegister(backendPub, hex(r["ephemeral_private"]), nonce, plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_EQ(*sealed, want);

    auto opened = OpenRegister(backendPriv, want);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->plaintext, plain);
    EXPECT_EQ(opened->nonce, nonce);

    // The answer is sealed with the device keys, bound to the registration's nonce.
    ASSERT_EQ(nonceOf(want).value(), nonce);
    auto answer = keys->OpenResponse(hex(r["answer"]), nonce);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(*answer, hex(r["answer_plaintext"]));
    // Seals the plaintext just opened and must arrive at the same vector again, so the answer is
    // checked in both directions.
    EXPECT_EQ(
        keys->seal(fixed::responseHeader(r["answer_timestamp"], hexArray<12>(r["answer_nonce"])),
                   nonce, *answer),
        hex(r["answer"]));
  }
}

TEST(Envelope, RoundTripSizesAndFreshNonces) {
  Keys k = deviceKeys();
  DeviceId dev{};
  dev.fill(0xab);
  // The 123 ms must not show up in the opened timestamp, which holds whole seconds.
  SystemTime now = at(1'700'000'000, 123ms);

  Bytes req = k.SealRequest(dev, now, {});
  // An empty plaintext gives the shortest request: 38 header bytes plus 48 for tag and HMAC make
  // 86. The literal beside the constant catches a change of the constant itself, which would alter
  // the wire format.
  EXPECT_EQ(req.size(), kMinRequestLen);
  EXPECT_EQ(req.size(), 86u);
  Bytes req2 = k.SealRequest(dev, now, {});
  // Device, time and plaintext are equal, so only a fresh nonce can differ. Reusing a nonce under
  // one AES-GCM key would break both its secrecy and its authentication.
  EXPECT_NE(nonceOf(req).value(), nonceOf(req2).value());

  Bytes body = text(R"({"args":null,"cmd":"get_key"})");
  Bytes full = k.SealRequest(dev, now, body);
  // The ciphertext is as long as the plaintext, with no padding.
  EXPECT_EQ(full.size(), 86u + body.size());
  auto opened = k.OpenRequest(full, now);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->plaintext, body);
  EXPECT_EQ(opened->device, dev);
  EXPECT_EQ(opened->timestamp, 1'700'000'000);
  EXPECT_EQ(opened->nonce, nonceOf(full).value());

  Bytes resp = k.SealResponse(opened->nonce, now, {});
  EXPECT_EQ(resp.size(), kMinResponseLen);
  // A response header has 22 bytes, and 22 + 48 = 70.
  EXPECT_EQ(resp.size(), 70u);
  Bytes answer = text(R"({"ok":true})");
  auto back = k.OpenResponse(k.SealResponse(opened->nonce, now, answer), opened->nonce);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, answer);

  // The key only has to get through the exchange, since nobody opens this envelope. Its size is 2
  // + 32 (ephemeral key) + 12 (nonce) + 48 = 94.
  auto reg = SealRegister(Bytes(32, 9), {});
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  EXPECT_EQ(reg->size(), kMinRegisterLen);
  EXPECT_EQ(reg->size(), 94u);
}

TEST(Envelope, LengthsAroundTheMinimum) {
  Keys k = deviceKeys();
  DeviceId dev{};
  SystemTime now = at(1'700'000'000);
  Bytes req = k.SealRequest(dev, now, {});
  Nonce reqNonce = nonceOf(req).value();
  Bytes resp = k.SealResponse(reqNonce, now, {});

  struct Case {
    const char* what;
    bool request;
    size_t len;  // prefix of the genuine envelope
  };
  // Each length is below its minimum of 86 or 70, so the answer must be malformed even where the
  // header is complete, as with 38 and 22 bytes.
  const Case cases[] = {
      // what                    request len
      {"empty request", true, 0},
      {"request header only", true, 38},
      {"request one short", true, 85},
      {"empty response", false, 0},
      {"response 21 bytes", false, 21},
      {"response header only", false, 22},
      {"response 1 past header", false, 23},
      {"response one short", false, 69},
  };
  for (const auto& c : cases) {
    const Bytes& whole = c.request ? req : resp;
    Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.len));
    Error err = c.request ? k.OpenRequest(cut, now).error() : k.OpenResponse(cut, reqNonce).error();
    EXPECT_TRUE(err.is(kMalformed)) << c.what << ": " << err.text();
    EXPECT_EQ(err.text(), "envelope: malformed") << c.what;
  }
  // The uncut envelopes open with the same keys, clock and nonce, so the cases above failed for
  // their length alone.
  EXPECT_TRUE(k.OpenRequest(req, now).ok());
  EXPECT_TRUE(k.OpenResponse(resp, reqNonce).ok());
  // A longer input with a wrong MAC is not malformed any more.
  Bytes longer = req;
  longer.push_back(0);
  EXPECT_TRUE(k.OpenRequest(longer, now).error().is(kAuthFailed));
}

// Every single-bit change anywhere: version and kind bytes read as malformed,
// every other byte (clear fields, nonce, ciphertext, tag, HMAC) fails
// authentication.
TEST(Envelope, EveryFlippedByteIsRefused) {
  Keys k = deviceKeys();
  DeviceId dev{};
  dev.fill(0x11);
  SystemTime now = at(1'700'000'000);
  // A plaintext that is not empty puts ciphertext bytes in reach of the flips: 86 + 5 = 91 bytes,
  // two flips each.
  Bytes req = k.SealRequest(dev, now, text("hello"));
  Nonce reqNonce = nonceOf(req).value();
  Bytes resp = k.SealResponse(reqNonce, now, text("world"));

  for (size_t i = 0; i < req.size(); ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes t = req;
      t[i] ^= bit;
      auto r = k.OpenRequest(t, now);
      ASSERT_FALSE(r.ok()) << "request byte " << i;
      // A flip in a high timestamp byte also moves the stamp far outside the window. Expecting an
      // authentication failure there pins the order: the MAC is checked before the timestamp is
      // believed.
      EXPECT_TRUE(r.error().is(i < 2 ? kMalformed : kAuthFailed))
          << "request byte " << i << ": " << r.error().text();
    }
  }
  for (size_t i = 0; i < resp.size(); ++i) {
    Bytes t = resp;
    t[i] ^= 0x40;
    auto r = k.OpenResponse(t, reqNonce);
    ASSERT_FALSE(r.ok()) << "response byte " << i;
    EXPECT_TRUE(r.error().is(i < 2 ? kMalformed : kAuthFailed))
        << "response byte " << i << ": " << r.error().text();
  }
  // Kind bytes of the other direction are malformed, not unauthenticated.
  EXPECT_TRUE(k.OpenResponse(req, reqNonce).error().is(kMalformed));
  EXPECT_TRUE(k.OpenRequest(resp, now).error().is(kMalformed));
}

TEST(Envelope, AnswersAreBoundToTheirQuestionAndKeys) {
  Keys k = deviceKeys();
  DeviceId dev{};
  SystemTime now = at(1'700'000'000);
  Nonce first = nonceOf(k.SealRequest(dev, now, {})).value();
  Nonce second = nonceOf(k.SealRequest(dev, now, {})).value();
  Bytes resp = k.SealResponse(first, now, text("answer"));

  // Passes the HMAC (which does not cover the request nonce) but not AES-GCM.
  auto r = k.OpenResponse(resp, second);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kAuthFailed));
  EXPECT_EQ(r.error().text(), "envelope: authentication failed");

  // Keys of another device, and the registration keys of this secret.
  EXPECT_TRUE(deviceKeys(8).OpenResponse(resp, first).error().is(kAuthFailed));
  Bytes secret(32, 7);
  // Secret and salt equal those of k, so the label alone has to keep the two key sets apart.
  Keys reg = Keys::derive(secret, kSalt, kRegisterLabel).value();
  EXPECT_TRUE(
      k.OpenResponse(reg.SealResponse(first, now, text("x")), first).error().is(kAuthFailed));
  // Another salt gives other keys.
  Bytes otherSalt = {'t', 'e', 's', 't', 'v', '2'};
  Keys salted = DeviceKeys(secret, otherSalt).value();
  EXPECT_TRUE(salted.OpenResponse(resp, first).error().is(kAuthFailed));

  // A valid HMAC over a changed ciphertext still fails (AES-GCM tag).
  Bytes forged = k.seal(Bytes(resp.begin(), resp.begin() + kResponseHeaderLen), {},
                        text("answer"));  // sealed without the request nonce
  EXPECT_TRUE(k.OpenResponse(forged, first).error().is(kAuthFailed));
}

// now - timestamp must lie within [-300 s, +300 s], now at full resolution.
TEST(Envelope, TimestampWindowIsInclusiveAtFullResolution) {
  Keys k = deviceKeys();
  DeviceId dev{};
  constexpr int64_t T = 1'700'000'000;
  Bytes atT = k.SealRequest(dev, at(T), text("x"));
  struct Case {
    const char* what;
    SystemTime now;
    bool accepted;
  };
  // The cases 1 ns past a limit catch rounding: in whole seconds, 300 s + 1 ns would count as 300
  // and be accepted.
  const Case cases[] = {
      {"same second", at(T), true},
      {"299.999 s old", at(T + 299, 999ms), true},
      {"exactly 300 s old", at(T + 300), true},
      {"300.001 s old", at(T + 300, 1ms), false},
      {"300 s + 1 ns old", at(T + 300, 1ns), false},
      {"301 s old", at(T + 301), false},
      {"stamped 300 s ahead", at(T - 300), true},
      {"stamped 299.5 s ahead", at(T - 300, 500ms), true},
      {"stamped 300 s + 1 ns ahead", at(T - 300) - 1ns, false},
      {"stamped 301 s ahead", at(T - 301), false},
  };
  for (const auto& c : cases) {
    auto r = k.OpenRequest(atT, c.now);
    EXPECT_EQ(r.ok(), c.accepted) << c.what;
    // An envelope that opened against expectation has no error to read, and the mismatch is
    // already reported above.
    if (!c.accepted && !r.ok()) {
      EXPECT_TRUE(r.error().is(kTimestampOutOfRange)) << c.what;
      EXPECT_EQ(r.error().text(), "envelope: timestamp out of range");
    }
  }
  // The sub-second part of the sender's clock is dropped (rounded down).
  Bytes late = k.SealRequest(dev, at(T, 999ms), text("x"));
  EXPECT_EQ(k.OpenRequest(late, at(T))->timestamp, T);
  // Before 1970, rounding down differs from cutting off: -0.5 s becomes -1, not 0.
  EXPECT_EQ(timestampOf(at(-1, 500ms)), -1);
  EXPECT_EQ(timestampOf(at(0) - 1ns), -1);

  // Extreme stamps neither overflow nor pass.
  Nonce n{};
  // The age of the smallest stamp is T + 2^63 seconds, which does not fit in int64_t, so a plain
  // subtraction would overflow. The stamp is written straight into the header because SealRequest
  // derives it from a clock value.
  for (int64_t ts : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    Bytes e = k.seal(fixed::requestHeader(dev, ts, n), {}, {});
    EXPECT_TRUE(k.OpenRequest(e, at(T)).error().is(kTimestampOutOfRange)) << ts;
  }
}

TEST(Envelope, DeviceKeysNeedExactly32Bytes) {
  for (size_t len : {0, 31, 33}) {
    auto r = DeviceKeys(Bytes(len, 1), kSalt);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_TRUE(r.error().is(kMalformed)) << len;
  }
  EXPECT_TRUE(DeviceKeys(Bytes(32, 1), kSalt).ok());
}

TEST(Envelope, RegistrationKeysAndErrors) {
  // Any 32 bytes serve as an X25519 private key, since the function clamps the scalar itself.
  Bytes backendPriv(32, 0x42);
  // The backend's public key, from a registration the test seals to itself.
  Bytes backendPub;
  {
    auto r = fixed::sealRegister(Bytes(32, 9), backendPriv, Nonce{}, {});
    ASSERT_TRUE(r.ok());
    // Bytes 2 to 33 carry the public half of the ephemeral key in clear. With backendPriv passed
    // as that key, they are the backend's public key.
    backendPub.assign(r->begin() + 2, r->begin() + 34);
  }
  auto sealed = SealRegister(backendPub, text("register me"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  auto opened = OpenRegister(backendPriv, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->plaintext, text("register me"));
  EXPECT_EQ(opened->nonce, nonceOf(*sealed).value());
  EXPECT_NE(opened->ephemeral, (PublicKey{}));
  // Fresh ephemeral key and nonce each time.
  auto again = SealRegister(backendPub, text("register me"));
  EXPECT_NE(Bytes(sealed->begin() + 2, sealed->begin() + 46),
            Bytes(again->begin() + 2, again->begin() + 46));

  // Another private key leads to another shared secret and so to other keys, which shows up as a
  // failed authentication.
  EXPECT_TRUE(OpenRegister(Bytes(32, 0x43), *sealed).error().is(kAuthFailed));
  // The whole envelope has 94 + 11 = 105 bytes; 93 is one below the minimum.
  Bytes cut(sealed->begin(), sealed->begin() + 93);
  EXPECT_TRUE(OpenRegister(backendPriv, cut).error().is(kMalformed));

  // Errors of the key parse and of the exchange come back as they are.
  auto shortKey = SealRegister(Bytes(31, 1), {});
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().text(), "x25519 public key: 31 bytes, want 32");
  auto lowOrder = SealRegister(Bytes(32, 0), {});  // all-zero shared secret
  ASSERT_FALSE(lowOrder.ok());
  // rfind from position 0 only tests the prefix and leaves the rest of the message open.
  EXPECT_EQ(lowOrder.error().text().rfind("x25519: ", 0), 0u) << lowOrder.error().text();
}

TEST(Envelope, NonceOfSealedQuestions) {
  Keys k = deviceKeys();
  Bytes req = k.SealRequest(DeviceId{}, at(0), {});
  // The nonce is the last 12 bytes of the 38-byte header, 38 - 12 = 26. The detour through hex
  // turns the view into an array.
  EXPECT_EQ(nonceOf(req).value(), hexArray<12>(hexEncode(ByteView(req).subspan(26, 12))));
  Bytes resp = k.SealResponse(Nonce{}, at(0), {});
  // At 70 bytes this is long enough to hold a nonce, yet a response is refused because it is not a
  // question.
  EXPECT_TRUE(nonceOf(resp).error().is(kMalformed));
  EXPECT_TRUE(nonceOf(Bytes{1, 2, 0}).error().is(kMalformed));
  EXPECT_TRUE(nonceOf(Bytes{}).error().is(kMalformed));
}

}  // namespace
}  // namespace pellux::envelope
