// Cryptographic primitives of the protocol: BLAKE2s hashing and keyed MACs,
// HMAC-BLAKE2s and the HKDF-style chaining derivations, X25519,
// ChaCha20-Poly1305 (OpenSSL) and XChaCha20-Poly1305 (libsodium).
//
// OpenSSL contexts are kept per thread and reused, so the per-packet AEAD
// calls allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

namespace pellux::wgcore::device {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kTagSize = 16;     // Poly1305 tag
inline constexpr size_t kMacSize = 16;     // MAC1, MAC2, cookie
inline constexpr size_t kXNonceSize = 24;  // XChaCha20 nonce

using Key = std::array<uint8_t, kKeySize>;
using NoisePublicKey = Key;
using NoisePrivateKey = Key;
using NoisePresharedKey = Key;
using NoiseSymmetricKey = Key;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;

using Bytes_ = std::span<const uint8_t>;

// HASH(parts[0] || parts[1] || ...), BLAKE2s-256.
void Blake2s(Hash& out, std::initializer_list<Bytes_> parts);
// Keyed BLAKE2s with a 16-byte output (MAC1, MAC2, cookie values).
void KeyedMac(Mac& out, Bytes_ key, std::initializer_list<Bytes_> parts);
// HMAC-BLAKE2s.
void Hmac(Hash& out, Bytes_ key, std::initializer_list<Bytes_> parts);
// The protocol's key derivations: KDF1/2/3 (key = chaining key).
void Kdf1(Key& t0, const Key& key, Bytes_ input);
void Kdf2(Key& t0, Key& t1, const Key& key, Bytes_ input);
void Kdf3(Key& t0, Key& t1, Key& t2, const Key& key, Bytes_ input);

// X25519(priv, pub); false when the result is all zero (a low-order point).
bool SharedSecret(Key& out, const Key& priv, const Key& pub);
// The public key of `priv` (the scalar is clamped as X25519 does).
NoisePublicKey PublicKeyOf(const NoisePrivateKey& priv);
// Drops what the crypto layer keeps of a private key that is being wiped.
void ForgetPrivateKey(const NoisePrivateKey& priv);
// A fresh clamped private key from the system random source.
NoisePrivateKey NewPrivateKey();
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUint32();

bool IsZero(Bytes_ b);
// Length-and-content comparison whose time depends only on the length.
bool ConstantTimeEqual(Bytes_ a, Bytes_ b);
void Wipe(std::span<uint8_t> b);

// ChaCha20-Poly1305 with the protocol's 96-bit nonce: four zero bytes and the
// little-endian counter. `dst` gets len + 16 bytes; may equal `src`.
bool AeadSeal(uint8_t* dst, const Key& key, uint64_t counter, const uint8_t* src, size_t len,
              Bytes_ ad);
// Opens `len` bytes of ciphertext (tag included) into `dst` (len - 16 bytes);
// may equal `src`.
bool AeadOpen(uint8_t* dst, const Key& key, uint64_t counter, const uint8_t* src, size_t len,
              Bytes_ ad);

// The ChaCha20-Poly1305 key of one direction of a session, for the data
// path: cipher contexts of OpenSSL's provider, keyed once and reused and
// called without the EVP layer, so a packet pays only for its nonce, its data
// and its tag (no key set-up, no per-call checks of the EVP wrappers). A
// context serves one task at a time: Take lends one (made, with the only
// allocation, when every context is lent) until the Lease ends. The key is
// read when the first context is made; the contexts are freed, and their key
// material cleansed, with the object.
class AeadKey {
 public:
  enum class Use { Seal, Open };
  // `key` must outlive this object and hold the key before the first Take.
  AeadKey(const Key& key, Use use) : key_(key), use_(use) {}
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  class Lease {
   public:
    Lease(Lease&& o) noexcept : owner_(o.owner_), ctx_(o.ctx_) { o.ctx_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    // As AeadSeal and AeadOpen, without associated data, with this key.
    bool Seal(uint8_t* dst, uint64_t counter, const uint8_t* src, size_t len);
    bool Open(uint8_t* dst, uint64_t counter, const uint8_t* src, size_t len);

   private:
    friend class AeadKey;
    Lease(AeadKey* owner, void* ctx) : owner_(owner), ctx_(ctx) {}
    AeadKey* owner_;
    void* ctx_;  // the provider's cipher context
  };
  Lease Take();

 private:
  const Key& key_;
  const Use use_;
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
};

// XChaCha20-Poly1305, used only for cookie replies.
bool XAeadSeal(uint8_t* dst, const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* src,
               size_t len, Bytes_ ad);
bool XAeadOpen(uint8_t* dst, const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* src,
               size_t len, Bytes_ ad);

}  // namespace pellux::wgcore::device
