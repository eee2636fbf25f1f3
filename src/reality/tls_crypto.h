// TLS 1.3 cryptography on libcrypto: the three cipher suites, HKDF with
// HKDF-Expand-Label (RFC 8446 section 7.1), the key schedule, record
// protection (section 5.2) and the primitives the REALITY check needs.
//
// Handshake-time functions allocate freely; RecordCipher keeps one cipher
// context per direction and allocates nothing per record.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace pellux::reality {

using Key32 = std::array<uint8_t, 32>;

inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChacha20Poly1305Sha256 = 0x1303;

struct Suite {
  uint16_t id;
  size_t hashLen;  // bytes of the suite's hash
  size_t keyLen;   // bytes of the AEAD key
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*cipher)();
};

// The suite for a code point, or null for one this client does not speak.
const Suite* suiteFor(uint16_t id);

Bytes digest(const Suite& s, ByteView data);
Bytes hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes hkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len);
// HKDF-Expand-Label(secret, "tls13 " + label, context, len).
Bytes expandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context,
                  size_t len);
// Derive-Secret with the transcript hash already taken.
Bytes deriveSecret(const Suite& s, ByteView secret, std::string_view label, ByteView hash);

struct TrafficKeys {
  Bytes key;
  Bytes iv;  // 12 bytes
};
TrafficKeys trafficKeys(const Suite& s, ByteView secret);

struct HandshakeSecrets {
  Bytes handshake;  // the Handshake Secret
  Bytes client;     // client_handshake_traffic_secret
  Bytes server;     // server_handshake_traffic_secret
};
// From the (EC)DHE shared secret and Hash(ClientHello..ServerHello).
HandshakeSecrets handshakeSecrets(const Suite& s, ByteView ecdhe, ByteView helloHash);

struct ApplicationSecrets {
  Bytes client;  // client_application_traffic_secret_0
  Bytes server;  // server_application_traffic_secret_0
};
// From the Handshake Secret and Hash(ClientHello..server Finished).
ApplicationSecrets applicationSecrets(const Suite& s, ByteView handshakeSecret,
                                      ByteView finishedHash);

// verify_data of a Finished message under a handshake traffic secret.
Bytes finishedData(const Suite& s, ByteView trafficSecret, ByteView transcriptHash);
// The next application traffic secret after a KeyUpdate.
Bytes nextTrafficSecret(const Suite& s, ByteView secret);

// Record protection for one direction. Sequence numbers start at 0 and
// count every record sealed or opened.
class RecordCipher {
 public:
  static constexpr size_t kTagLen = 16;

  RecordCipher() = default;
  static Result<RecordCipher> make(const Suite& s, const TrafficKeys& keys);

  // Appends one record of outer type 23 carrying `content` of inner type
  // `type` and `pad` zero bytes of padding.
  void seal(ByteView content, uint8_t type, Bytes& out, size_t pad = 0);
  // Opens the body of a record whose 5-byte header is `header`, in place.
  // Returns the inner plaintext length (content, type byte and padding).
  Result<size_t> open(ByteView header, std::span<uint8_t> body);

  uint64_t seq() const { return seq_; }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  void nonce(uint8_t out[12]) const;

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  std::array<uint8_t, 12> iv_{};
  uint64_t seq_ = 0;
};

// X25519 public key of a private key.
Key32 x25519Public(const Key32& priv);
// X25519 shared secret; fails on an all-zero result (a small-order point).
Result<Key32> x25519(const Key32& priv, ByteView peerPublic);

// AES-256-GCM; the output is ciphertext followed by the 16-byte tag.
Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// Nothing when the tag does not verify.
std::optional<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// Ed25519 signature check with a 32-byte raw public key.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// Fills `out` from the system's random source.
void randomBytes(std::span<uint8_t> out);

}  // namespace pellux::reality
