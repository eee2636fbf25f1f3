/*
 * Checks the base64 and hex codecs in both directions against fixed pairs, and that the decoders
 * return no value for malformed input.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace pellux {
namespace {

// Makes a failed decode readable in a test message, without dereferencing an empty optional.
std::string str(const std::optional<Bytes>& b) {
  return b ? std::string(b->begin(), b->end()) : std::string("<fail>");
}

TEST(Base64, Rfc4648Vectors) {
  // plain, standard, url-safe without padding
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& [plain, std64, url64] : cases) {
    EXPECT_EQ(base64Encode(asBytes(plain)), std64);
    EXPECT_EQ(base64UrlEncode(asBytes(plain)), url64);
    EXPECT_EQ(str(base64Decode(std64)), plain);
    EXPECT_EQ(str(base64UrlDecode(url64)), plain);
  }
}

TEST(Base64, RejectsMalformed) {
  // "Zh==" has valid letters but is refused: h is 33, binary 100001, and the four low bits that
  // the single byte leaves over must be zero, as in "Zg==".
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "-_-_", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Z", "Zh", "+/+/", "Zm9v "}) {
    EXPECT_FALSE(base64UrlDecode(bad)) << bad;
  }
}

TEST(Base64, TokenLength) {
  Bytes raw(32, 0xab);
  // Ten groups of three bytes give 40 characters and the last two bytes give 3, without padding.
  EXPECT_EQ(base64UrlEncode(raw).size(), 43u);
}

TEST(Hex, RoundTripAndErrors) {
  Bytes b = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hexEncode(b), "007f80ff");
  EXPECT_EQ(hexDecode("007F80fF"), b);
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
}  // namespace pellux
