/*
 * Builds and checks the REALITY proofs around a TLS hello. realityAuthKey mixes the hello's key
 * share with the server's static key; that one key seals the token into the session id and later
 * checks the server's certificate. The hello must be final before sealing, because its bytes are
 * authenticated.
 */
#include "reality/reality_auth.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstring>

namespace pellux::reality {

std::optional<ShortId> parseShortId(std::string_view hex) {
  // Sixteen digits decode to eight bytes, the capacity of ShortId, so this also bounds the copy
  // below.
  if (hex.size() > 16) return std::nullopt;
  auto b = hexDecode(hex);
  if (!b) return std::nullopt;
  // Unused trailing bytes stay zero: "ab12" becomes ab 12 followed by six zero bytes.
  ShortId s{};
  if (!b->empty()) std::memcpy(s.data(), b->data(), b->size());
  return s;
}

std::optional<Key32> parseRealityPublicKey(std::string_view text) {
  auto b = base64UrlDecode(text);
  if (!b || b->size() != 32) return std::nullopt;
  Key32 k{};
  std::memcpy(k.data(), b->data(), 32);
  return k;
}

std::array<uint8_t, 16> realityToken(const ClientVersion& v, uint32_t unixTime,
                                     const ShortId& sid) {
  std::array<uint8_t, 16> p{};
  p[0] = v[0];
  p[1] = v[1];
  p[2] = v[2];
  p[3] = 0;
  // The time is stored big-endian: 0x01020304 gives the bytes 01 02 03 04.
  p[4] = uint8_t(unixTime >> 24);
  p[5] = uint8_t(unixTime >> 16);
  p[6] = uint8_t(unixTime >> 8);
  p[7] = uint8_t(unixTime);
  std::memcpy(p.data() + 8, sid.data(), 8);
  return p;
}

Result<Key32> realityAuthKey(const Key32& keySharePrivate, const Key32& serverPublic,
                             const Key32& random) {
  auto shared = x25519(keySharePrivate, serverPublic);
  if (!shared.ok()) return Error::wrap("reality", shared.error());
  Bytes prk = hkdfExtract(EVP_sha256(), ByteView(random).first(20), *shared);
  Bytes okm = hkdfExpand(EVP_sha256(), prk, asBytes("REALITY"), 32);
  Key32 k{};
  std::memcpy(k.data(), okm.data(), 32);
  return k;
}

void sealSessionId(ClientHello& hello, const Key32& authKey, const std::array<uint8_t, 16>& token) {
  // The associated data must contain zeros here, since the sealed value cannot cover itself.
  std::memset(hello.msg.data() + ClientHello::kSessionIdAt, 0, 32);
  // Sixteen token bytes plus the 16-byte GCM tag fill the 32-byte session id exactly.
  Bytes sealed = aes256GcmSeal(authKey, ByteView(hello.random).subspan(20, 12), token, hello.msg);
  std::memcpy(hello.msg.data() + ClientHello::kSessionIdAt, sealed.data(), 32);
}

// `publicKey` may be overwritten even when the result is false, so use it only after true.
bool verifyRealityCertificate(ByteView der, const Key32& authKey, Key32& publicKey) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return false;
  bool ok = false;
  // Borrowed from `x`, so it is not freed separately.
  EVP_PKEY* k = X509_get0_pubkey(x);
  size_t n = publicKey.size();
  if (k && EVP_PKEY_get_id(k) == EVP_PKEY_ED25519 &&
      EVP_PKEY_get_raw_public_key(k, publicKey.data(), &n) == 1 && n == 32) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    Bytes want = hmac(EVP_sha512(), authKey, publicKey);
    ok = sig && ASN1_STRING_length(sig) == 64 &&
         CRYPTO_memcmp(ASN1_STRING_get0_data(sig), want.data(), 64) == 0;
  }
  X509_free(x);
  return ok;
}

}  // namespace pellux::reality
