// The pure parts of the backend client: the wildcard-DNS scheme, emergency
// hosts, outage minutes, answer decoding, signed records.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/brain/brain.h"
#include "core/brain/https.h"
#include "core/brain/node_config.h"
#include "core/brain/signed.h"
#include "testbrain/backend.h"

namespace pellux::core {
namespace {

// The expected string is the address embedded in the name, or empty when the name carries none.
// What is left of the suffix is tried both split at dots and split at dashes, and four valid
// numbers must come out of one split alone.
TEST(NipioIP, NamesUnderTheSuffix) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"api-203-0-113-7.nip.io", "203.0.113.7"},
      {"API-203-0-113-7.NIP.IO.", "203.0.113.7"},  // one trailing dot, any case
      {"api.203.0.113.7.nip.io", "203.0.113.7"},
      {"a-b-10-0-0-1.nip.io", "10.0.0.1"},  // the last four parts count
      {"10-0-0-1.nip.io", "10.0.0.1"},
      {"x-1-2-3.nip.io", ""},           // "x.1.2.3" is no address
      {"api-203-0-113-07.nip.io", ""},  // leading zero
      {"api-203-0-113-256.nip.io", ""},
      {"1-2-3.nip.io", ""},              // three parts
      {"api-203-0-113-7.nip.io..", ""},  // only one dot is dropped
      {"203.0.113.7", ""},               // no suffix
      {"api-203-0-113-7.xip.io", ""},
      {".nip.io", ""},
      {"api.203-0-113.7.nip.io", ""},  // neither split gives four numbers
  };
  for (const auto& c : cases) EXPECT_EQ(nipioIP(c.host, ".nip.io"), c.want) << c.host;
  // The suffix is an argument and its length is not fixed: this one has 8 characters where
  // ".nip.io" has 7. Of the five parts left, the last four give 1.2.3.4.
  EXPECT_EQ(nipioIP("a-1-2-3-4.sslip.t", ".sslip.t"), "1.2.3.4");
}

TEST(DohAddress, FirstTypeOneRecordWithAnIPv4Address) {
  struct Case {
    const char* body;
    const char* want;  // "" = none
  };
  const Case cases[] = {
      {R"({"Status": 0, "Answer": [{"name": "a.", "type": 5, "data": "b."},
                                   {"name": "b.", "type": 1, "TTL": 60, "data": "192.0.2.9"},
                                   {"type": 1, "data": "192.0.2.10"}]})",
       "192.0.2.9"},
      {R"({"Answer": [{"type": 1, "data": "2001:db8::1"}, {"type": 1, "data": "192.0.2.9"}]})",
       "192.0.2.9"},
      {R"({"Answer": [{"type": 5, "data": "x.example."}]})", ""},  // only a CNAME
      {R"({"Answer": [{"type": 28, "data": "192.0.2.9"}]})", ""},
      {R"({"Answer": [{"type": 1, "data": "192.0.2.09"}]})", ""},
      {R"({"Status": 3})", ""},
      {R"({"Answer": null})", ""},
      {R"({"Answer": [{"type": "1", "data": "192.0.2.9"}]})", ""},  // does not decode
      {R"({"Answer": [{"type": 1, "data": 3221225993}]})", ""},
      {R"([{"type": 1, "data": "192.0.2.9"}])", ""},
      {"<html>busy</html>", ""},
  };
  // value_or folds "no address" into the empty string, so one column can express both outcomes.
  for (const auto& c : cases) EXPECT_EQ(dohAddress(c.body).value_or(""), c.want) << c.body;
}

TEST(EmergencyHosts, InOrderWithoutDuplicates) {
  nodeConfig c;
  c.Endpoint = "192.0.2.1:51820";
  c.AltEndpoints = {"192.0.2.2:443", "192.0.2.1:8443", "no-port", ":9"};
  backupConfig b1;
  b1.Endpoint = "192.0.2.1:51820";  // repeats the main host
  // The brackets belong to the host:port notation and are gone from the result.
  b1.AltEndpoints = {"[2001:db8::1]:51820"};
  backupConfig b2;
  b2.Endpoint = "node.example:1";
  c.Backups = {b1, b2};
  // The order is the main endpoint, its alternatives, then each backup in list order. Names are
  // kept next to addresses.
  EXPECT_EQ(emergencyHosts(c),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1", "node.example"}));
  EXPECT_TRUE(emergencyHosts(nodeConfig{}).empty());
}

// The seconds are divided by 60 and rounded: 89 s is 1.48 and gives 1, 90 s is 1.5 and gives 2.
// One second would round to 0 and is raised to 1.
TEST(OutageMinutes, RoundsHalvesAwayFromZeroAndIsAtLeastOne) {
  EXPECT_EQ(outageMinutes(1s), 1);
  EXPECT_EQ(outageMinutes(60s), 1);
  EXPECT_EQ(outageMinutes(89s), 1);
  EXPECT_EQ(outageMinutes(90s), 2);
  // 2.5 minutes tells the rounding modes apart: half-to-even would give 2 here, while 90 s gives 2
  // either way.
  EXPECT_EQ(outageMinutes(150s), 3);
  EXPECT_EQ(outageMinutes(3600s), 60);
}

TEST(ParseUUID, TheFourTextForms) {
  // The bytes stand in the order of the text, with no byte swapping in the first three groups:
  // "e89b" becomes e8, 9b.
  envelope::DeviceId want{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                          0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  for (const char* s :
       {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
        "123e4567e89b12d3a456426614174000"}) {
    auto got = parseUUID(s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, want);
  }
  // The fourth string has the right length and the right number of hyphens, but the first one is a
  // place too late. The last opens a brace and never closes it.
  for (const char* s :
       {"", "not-a-uuid", "123e4567-e89b-12d3-a456-42661417400g",
        "123e4567e-89b-12d3-a456-426614174000", "{123e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(parseUUID(s)) << s;
  }
}

TEST(BrainResult, DecodingAndTheReplyForm) {
  // The keys arrive in another order than the struct's fields, and the unknown "x" must not make
  // decoding fail.
  auto r = decodeBrainResult(R"({"message":"m","data":{"b":1,"a":[1,"<"]},"ok":true,"x":5})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->OK);
  // Data is held as JSON text instead of a parsed tree. That keeps "b" before "a", and "<" comes
  // out in its escaped form.
  EXPECT_EQ(*r->Data, R"({"b":1,"a":[1,"\u003c"]})");  // order kept
  EXPECT_EQ(r->Message, "m");
  // Written back in field order, empty fields left out, data kept.
  EXPECT_EQ(jsonCompact(toJson(*r)),
            R"({"ok":true,"data":{"b":1,"a":[1,"\u003c"]},"message":"m"})");
  // A present null is kept; absent data stays absent.
  EXPECT_EQ(jsonCompact(toJson(*decodeBrainResult(R"({"ok":false,"data":null})"))),
            R"({"ok":false,"data":null})");
  // For "ok" a null counts as not set and leaves false, while a number, as in the list below, is
  // an error.
  EXPECT_EQ(jsonCompact(toJson(*decodeBrainResult(R"({"ok":null})"))), R"({"ok":false})");

  for (const char* bad : {"", "[]", "\"ok\"", R"({"ok":1})", R"({"error":5})", R"({"message":[]})",
                          R"({"ok":true)"}) {
    EXPECT_FALSE(decodeBrainResult(bad).ok()) << bad;
  }
}

TEST(SignedRecords, VerificationAndDecoding) {
  auto keys = testbrain::generateKeys();
  SigningKey key{};
  std::copy(keys.signingPublic.begin(), keys.signingPublic.end(), key.begin());
  // The unknown member shows that a signed record may carry more than nodeConfig reads.
  const std::string payload = R"({"endpoint":"192.0.2.1:51820","country":"FI","unknown":{"x":1}})";
  // Both members are base64 text. The signature covers the decoded payload bytes, not the JSON
  // meaning.
  auto blobOf = [](const OrderedJson& j) { return SignedBlob{j["payload"], j["sig"]}; };

  SignedBlob good = blobOf(testbrain::signedBlob(keys.signingPrivate, payload, false));
  nodeConfig c;
  ASSERT_TRUE(openSigned(good, key, c).ok());
  EXPECT_EQ(c.Endpoint, "192.0.2.1:51820");
  EXPECT_EQ(c.Country, "FI");

  auto otherKeys = testbrain::generateKeys();
  SigningKey otherKey{};
  std::copy(otherKeys.signingPublic.begin(), otherKeys.signingPublic.end(), otherKey.begin());
  // The same JSON re-encoded is other bytes: the signature no longer holds.
  SignedBlob reencoded = good;
  reencoded.Payload = base64Encode(
      asBytes(R"({"endpoint": "192.0.2.1:51820", "country": "FI", "unknown": {"x": 1}})"));
  SignedBlob badSig = blobOf(testbrain::signedBlob(keys.signingPrivate, payload, true));
  SignedBlob badB64 = good;
  badB64.Sig = "not base64!";
  SignedBlob shortSig = good;
  // This is well-formed base64, so it passes decoding and has to be stopped by what follows: it
  // holds 63 bytes.
  shortSig.Sig = base64Encode(Bytes(63, 1));
  struct Case {
    const char* name;
    SignedBlob blob;
    SigningKey key;
  };
  // Malformed and forged blobs end in the same error, so a caller needs one test,
  // is(kBadSignature), to recognise both. The blob is unchanged in "other key"; only the verifying
  // key differs.
  const Case cases[] = {{"re-encoded", reencoded, key}, {"bad signature", badSig, key},
                        {"bad base64", badB64, key},    {"short signature", shortSig, key},
                        {"other key", good, otherKey},  {"empty", SignedBlob{}, key}};
  for (const auto& cs : cases) {
    nodeConfig out;
    auto r = openSigned(cs.blob, cs.key, out);
    ASSERT_FALSE(r.ok()) << cs.name;
    EXPECT_TRUE(r.error().is(kBadSignature)) << cs.name;
    EXPECT_EQ(r.error().text(), "signature does not verify");
  }

  // A verified payload of the wrong shape: the decoder's error.
  SignedBlob wrongType =
      blobOf(testbrain::signedBlob(keys.signingPrivate, R"({"dns": "10.0.0.1"})", false));
  nodeConfig out;
  auto r = openSigned(wrongType, key, out);
  ASSERT_FALSE(r.ok());
  // The record is correctly signed, so verification passes and the error comes from decoding:
  // "dns" has to be an array. The two kinds must stay distinguishable for callers.
  EXPECT_FALSE(r.error().is(kBadSignature));
  EXPECT_EQ(r.error().text(), "cannot decode string into array at dns");
}

TEST(QueryEscape, GoStyle) {
  EXPECT_EQ(queryEscape("api.pellux.test"), "api.pellux.test");
  // A space becomes "+", and "é" is escaped byte by byte as its two UTF-8 bytes C3 A9. The slash
  // is escaped too, while "~", "_" and "-" pass unchanged.
  EXPECT_EQ(queryEscape("a b&c=d/é~_-"), "a+b%26c%3Dd%2F%C3%A9~_-");
}

}  // namespace
}  // namespace pellux::core
