/*
 * Provides the hashes, MACs, key derivation, X25519 and AEAD operations of the device on top of
 * OpenSSL and libsodium. Algorithms are looked up once per process, and hashing, MACs and one-off
 * AEAD calls reuse contexts that belong to the calling thread. AeadKey instead keeps a pool of
 * contexts already set up with its key, and a Lease borrows one and calls the provider's functions
 * directly. Failures that input cannot explain, such as a failed allocation, abort the process,
 * while a failed exchange or a message that does not authenticate returns false.
 */
#include "wgcore/device/crypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace pellux::wgcore::device {
namespace {

[[noreturn]] void Fatal(const char* what) {
  // Only reachable when the crypto library itself is broken or out of memory.
  std::fprintf(stderr, "wgcore: %s failed\n", what);
  std::abort();
}

// Algorithms are fetched once per process.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);

  // The data path's ChaCha20-Poly1305, called straight through the functions
  // of the provider that `chacha` came from. The EVP wrappers re-check the
  // context, the cipher and the provider on every call (about 7 % of a
  // 1420-byte seal); the provider functions do the same work without them.
  struct Direct {
    void* provctx = nullptr;
    OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* final = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
  } direct;

  Algorithms() {
    // The member initialisers have already run the fetches, so one check here covers them, and
    // FindDirect can rely on `chacha`.
    if (!blake2s || !hmac || !blake2smac || !chacha) Fatal("crypto algorithm fetch");
    if (sodium_init() < 0) Fatal("sodium_init");
    if (!FindDirect()) Fatal("ChaCha20-Poly1305 provider functions");
  }

 private:
  // Finds the cipher in the provider's algorithm list by name, then picks the needed entry points
  // out of its dispatch table by function id.
  bool FindDirect() {
    // The provider stays loaded while `chacha`, fetched for the process's
    // lifetime, holds it; so do the function pointers taken from it.
    OSSL_PROVIDER* prov = const_cast<OSSL_PROVIDER*>(EVP_CIPHER_get0_provider(chacha));
    if (!prov) return false;
    direct.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    int noCache = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
    const OSSL_ALGORITHM* found = nullptr;
    for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names && !found; ++a) {
      // algorithm_names is a colon-separated list of the algorithm's names.
      for (const char* n = a->algorithm_names; n && *n;) {
        const char* end = std::strchr(n, ':');
        const size_t len = end ? static_cast<size_t>(end - n) : std::strlen(n);
        // The name has 17 characters; comparing the length first keeps a shorter name such as
        // ChaCha20 from matching.
        if (len == 17 && strncasecmp(n, "ChaCha20-Poly1305", len) == 0) found = a;
        n = end ? end + 1 : nullptr;
      }
    }
    // The table ends at function id 0; if the cipher was not found the loop is skipped and the
    // check below fails.
    for (const OSSL_DISPATCH* f = found ? found->implementation : nullptr; f && f->function_id;
         ++f) {
      switch (f->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
          direct.newctx = OSSL_FUNC_cipher_newctx(f);
          break;
        case OSSL_FUNC_CIPHER_FREECTX:
          direct.freectx = OSSL_FUNC_cipher_freectx(f);
          break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
          direct.einit = OSSL_FUNC_cipher_encrypt_init(f);
          break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
          direct.dinit = OSSL_FUNC_cipher_decrypt_init(f);
          break;
        case OSSL_FUNC_CIPHER_UPDATE:
          direct.update = OSSL_FUNC_cipher_update(f);
          break;
        case OSSL_FUNC_CIPHER_FINAL:
          direct.final = OSSL_FUNC_cipher_final(f);
          break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          direct.getParams = OSSL_FUNC_cipher_get_ctx_params(f);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          direct.setParams = OSSL_FUNC_cipher_set_ctx_params(f);
          break;
        default:
          break;
      }
    }
    OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    const Direct& d = direct;
    // One missing function fails the whole lookup and aborts start-up, which is why the later
    // callers use these pointers without testing them.
    return d.provctx && d.newctx && d.freectx && d.einit && d.dinit && d.update && d.final &&
           d.getParams && d.setParams;
  }
};

// A function-local static is initialised once even when several threads arrive together.
const Algorithms& Algo() {
  static const Algorithms a;
  return a;
}

// Contexts reused by one thread.
struct ThreadContexts {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MAC_CTX* hmac = EVP_MAC_CTX_new(Algo().hmac);
  EVP_MAC_CTX* kmac = EVP_MAC_CTX_new(Algo().blake2smac);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();

  ThreadContexts() {
    if (!md || !hmac || !kmac || !seal || !open) Fatal("crypto context allocation");
    char digest[] = "BLAKE2S-256";
    // The digest is set once here; MacRun passes no parameters at init, so the setting has to
    // persist in the context.
    OSSL_PARAM hp[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                       OSSL_PARAM_construct_end()};
    if (!EVP_MAC_CTX_set_params(hmac, hp)) Fatal("HMAC digest");
    size_t macSize = kMacSize;
    // BLAKE2 mixes the output size into its starting state, so a 16-byte MAC is not a cut-off
    // 32-byte one and the size must be set before keying.
    OSSL_PARAM kp[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &macSize),
                       OSSL_PARAM_construct_end()};
    if (!EVP_MAC_CTX_set_params(kmac, kp)) Fatal("BLAKE2s MAC size");
    // This selects the cipher without key or nonce; AeadSeal and AeadOpen later supply just those
    // two.
    if (!EVP_EncryptInit_ex2(seal, Algo().chacha, nullptr, nullptr, nullptr) ||
        !EVP_DecryptInit_ex2(open, Algo().chacha, nullptr, nullptr, nullptr)) {
      Fatal("AEAD context");
    }
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_CTX_free(kmac);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

ThreadContexts& Ctx() {
  thread_local ThreadContexts c;
  return c;
}

// The nonce is four zero bytes and then the counter in little-endian order: counter 0x0102 puts 02
// in byte 4 and 01 in byte 5. Reusing a counter under the same key would repeat the key stream.
void MakeNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void MacRun(EVP_MAC_CTX* ctx, uint8_t* out, size_t outLen, Bytes_ key,
            std::initializer_list<Bytes_> parts) {
  if (!EVP_MAC_init(ctx, key.data(), key.size(), nullptr)) Fatal("MAC init");
  for (auto p : parts) {
    // Empty parts are skipped because their data pointer may be null; they would not change the
    // result.
    if (!p.empty() && !EVP_MAC_update(ctx, p.data(), p.size())) Fatal("MAC update");
  }
  size_t n = 0;
  // A length other than the one asked for means the context is set up wrongly, so it is fatal
  // rather than a short MAC.
  if (!EVP_MAC_final(ctx, out, &n, outLen) || n != outLen) Fatal("MAC final");
}

}  // namespace

void Blake2s(Hash& out, std::initializer_list<Bytes_> parts) {
  EVP_MD_CTX* ctx = Ctx().md;
  if (!EVP_DigestInit_ex2(ctx, Algo().blake2s, nullptr)) Fatal("digest init");
  for (auto p : parts) {
    if (!p.empty() && !EVP_DigestUpdate(ctx, p.data(), p.size())) Fatal("digest update");
  }
  unsigned n = 0;
  if (!EVP_DigestFinal_ex(ctx, out.data(), &n) || n != out.size()) Fatal("digest final");
}

void KeyedMac(Mac& out, Bytes_ key, std::initializer_list<Bytes_> parts) {
  MacRun(Ctx().kmac, out.data(), out.size(), key, parts);
}

void Hmac(Hash& out, Bytes_ key, std::initializer_list<Bytes_> parts) {
  MacRun(Ctx().hmac, out.data(), out.size(), key, parts);
}

// HKDF with empty info: the first HMAC condenses `input` under `key` into prk, and the second
// expands prk. `key` and `input` are used up before t0 is written, so t0 may be the same object as
// `key`.
void Kdf1(Key& t0, const Key& key, Bytes_ input) {
  Hash prk;
  Hmac(prk, key, {input});
  const uint8_t one = 1;
  Hmac(t0, prk, {{&one, 1}});
  Wipe(prk);
}

void Kdf2(Key& t0, Key& t1, const Key& key, Bytes_ input) {
  Hash prk;
  Hmac(prk, key, {input});
  const uint8_t one = 1, two = 2;
  Hmac(t0, prk, {{&one, 1}});
  // Each further output hashes the previous one and a counter byte, so t0 must be complete here
  // and must not share storage with t1.
  Hmac(t1, prk, {t0, {&two, 1}});
  Wipe(prk);
}

void Kdf3(Key& t0, Key& t1, Key& t2, const Key& key, Bytes_ input) {
  Hash prk;
  Hmac(prk, key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hmac(t0, prk, {{&one, 1}});
  Hmac(t1, prk, {t0, {&two, 1}});
  Hmac(t2, prk, {t1, {&three, 1}});
  // prk would let its holder recompute the three outputs, so it does not stay on the stack.
  Wipe(prk);
}

namespace {

// Private-key objects of the last few keys used. Making one from raw bytes
// derives its public key (a full scalar multiplication), so the device's
// static key and a fresh ephemeral key (used for its public key and then for
// two exchanges) are made once each rather than per operation. Whoever wipes
// a key also drops it here (ForgetPrivateKey); freeing an object wipes it.
class PrivateKeyCache {
 public:
  ~PrivateKeyCache() {
    for (auto& e : entries_) Drop(e);
  }
  // A new reference; the caller frees it.
  EVP_PKEY* Get(const Key& priv) {
    std::lock_guard lock(mu_);
    // The victim is the entry with the lowest use tick; empty entries have tick 0 and so are taken
    // before a live key is evicted.
    Entry* victim = &entries_[0];
    for (auto& e : entries_) {
      // The comparison takes the same time wherever the keys differ, so it does not reveal how
      // much of a private key matched.
      if (e.pkey && CRYPTO_memcmp(e.priv.data(), priv.data(), priv.size()) == 0) {
        e.used = ++tick_;
        // The caller gets its own reference, so the object outlives an eviction or Forget by
        // another thread.
        EVP_PKEY_up_ref(e.pkey);
        return e.pkey;
      }
      if (e.used < victim->used) victim = &e;
    }
    Drop(*victim);
    victim->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
    // Drop has already emptied the entry, so a failure here leaves it free and not half filled.
    if (!victim->pkey) return nullptr;
    victim->priv = priv;
    victim->used = ++tick_;
    EVP_PKEY_up_ref(victim->pkey);
    return victim->pkey;
  }
  // This gives up the cache's reference; an object still in use by a caller is freed when that
  // caller releases it.
  void Forget(const Key& priv) {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e.pkey && CRYPTO_memcmp(e.priv.data(), priv.data(), priv.size()) == 0) Drop(e);
    }
  }

 private:
  struct Entry {
    Key priv{};
    EVP_PKEY* pkey = nullptr;
    uint64_t used = 0;
  };
  // Works on an empty entry too, since EVP_PKEY_free accepts null. Tick 0 makes the entry the
  // first to be reused.
  static void Drop(Entry& e) {
    EVP_PKEY_free(e.pkey);
    e.pkey = nullptr;
    e.used = 0;
    OPENSSL_cleanse(e.priv.data(), e.priv.size());
  }
  std::mutex mu_;
  std::array<Entry, 8> entries_{};
  uint64_t tick_ = 0;
};

// Algo() runs first so that OpenSSL is initialised before the cache is built; exit handlers run in
// reverse order, so the cached keys are freed before OpenSSL cleans up.
PrivateKeyCache& KeyCache() {
  (void)Algo();
  static PrivateKeyCache cache;
  return cache;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

}  // namespace

void ForgetPrivateKey(const NoisePrivateKey& priv) {
  if (!IsZero(priv)) KeyCache().Forget(priv);
}

bool SharedSecret(Key& out, const Key& priv, const Key& pub) {
  PkeyPtr sk(KeyCache().Get(priv), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  if (!sk || !pk) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, sk.get(), nullptr), EVP_PKEY_CTX_free);
  // `n` goes in as the room in `out` and comes back as the length written.
  size_t n = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
            EVP_PKEY_derive_set_peer_ex(ctx.get(), pk.get(), 0) > 0 &&
            EVP_PKEY_derive(ctx.get(), out.data(), &n) > 0 && n == out.size();
  // A public key of low order yields an all-zero secret whatever the private key is, so that
  // result is refused. `out` is cleared so that a failure leaves no partial secret.
  if (!ok || IsZero(out)) {
    out.fill(0);
    return false;
  }
  return true;
}

NoisePublicKey PublicKeyOf(const NoisePrivateKey& priv) {
  NoisePublicKey pub{};
  PkeyPtr sk(KeyCache().Get(priv), EVP_PKEY_free);
  size_t n = pub.size();
  // The return type has no way to report failure, so it aborts instead of handing out a zero key.
  if (!sk || EVP_PKEY_get_raw_public_key(sk.get(), pub.data(), &n) <= 0) Fatal("X25519 public");
  return pub;
}

NoisePrivateKey NewPrivateKey() {
  NoisePrivateKey k;
  RandomBytes(k);
  // X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set, so a last
  // byte of 0xFF becomes 0x7F and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

void RandomBytes(std::span<uint8_t> out) {
  // Keys and nonces come from here, so carrying on with an unfilled buffer is not an option.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) Fatal("random source");
}

uint32_t RandomUint32() {
  uint8_t b[4];
  RandomBytes(b);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

bool IsZero(Bytes_ b) {
  uint8_t acc = 0;
  // The bytes are ORed together without an early exit, so the time does not depend on where a
  // nonzero byte sits.
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

bool ConstantTimeEqual(Bytes_ a, Bytes_ b) {
  // CRYPTO_memcmp needs equal lengths; a length mismatch returns early and reveals just the sizes.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<uint8_t> b) {
  // A plain memset before the end of a buffer's life may be optimised away; this call is not.
  OPENSSL_cleanse(b.data(), b.size());
}

// `dst` needs room for len + kTagSize bytes: the ciphertext and then the tag.
bool AeadSeal(uint8_t* dst, const Key& key, uint64_t counter, const uint8_t* src, size_t len,
              Bytes_ ad) {
  EVP_CIPHER_CTX* ctx = Ctx().seal;
  uint8_t nonce[12];
  MakeNonce(nonce, counter);
  int n = 0;
  if (!EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce)) return false;
  // A null output pointer makes OpenSSL authenticate the data without encrypting it; this has to
  // precede the payload.
  if (!ad.empty() && !EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())))
    return false;
  if (len > 0 && !EVP_EncryptUpdate(ctx, dst, &n, src, static_cast<int>(len))) return false;
  if (!EVP_EncryptFinal_ex(ctx, dst + len, &n)) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + len) == 1;
}

bool AeadOpen(uint8_t* dst, const Key& key, uint64_t counter, const uint8_t* src, size_t len,
              Bytes_ ad) {
  if (len < kTagSize) return false;
  EVP_CIPHER_CTX* ctx = Ctx().open;
  uint8_t nonce[12];
  MakeNonce(nonce, counter);
  size_t plain = len - kTagSize;
  uint8_t tag[kTagSize];
  // The tag is copied because OpenSSL's control call takes a non-const pointer, while `src` is
  // const.
  std::memcpy(tag, src + plain, kTagSize);
  int n = 0;
  if (!EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce)) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  if (!ad.empty() && !EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())))
    return false;
  // Plaintext reaches `dst` before the tag is checked by the final call, so callers must ignore
  // `dst` when this returns false.
  if (plain > 0 && !EVP_DecryptUpdate(ctx, dst, &n, src, static_cast<int>(plain))) return false;
  return EVP_DecryptFinal_ex(ctx, dst + plain, &n) == 1;
}

// Frees the contexts in the pool; a lease still out would return its context to a destroyed
// object, so leases must end first.
AeadKey::~AeadKey() {
  for (void* c : free_) Algo().direct.freectx(c);
}

// Reuses a pooled context if there is one, otherwise makes another, so the pool grows to the
// number of leases held at once.
AeadKey::Lease AeadKey::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      void* c = free_.back();
      free_.pop_back();
      return Lease(this, c);
    }
  }
  const auto& d = Algo().direct;
  // Creation and key set-up run outside the lock, so other threads can take or return contexts
  // meanwhile.
  void* c = d.newctx(d.provctx);
  if (!c) Fatal("AEAD context allocation");
  // Key without nonce: Seal and Open later pass a nonce without a key. The direction is fixed by
  // use_, so a lease must be used for that operation alone.
  int ok = use_ == Use::Seal ? d.einit(c, key_.data(), key_.size(), nullptr, 0, nullptr)
                             : d.dinit(c, key_.data(), key_.size(), nullptr, 0, nullptr);
  if (!ok) Fatal("AEAD key set-up");
  return Lease(this, c);
}

AeadKey::Lease::~Lease() {
  if (!ctx_) return;
  std::lock_guard lock(owner_->mu_);
  // The context goes back with its key still set, which spares the next Take the key set-up.
  owner_->free_.push_back(ctx_);
}

bool AeadKey::Lease::Seal(uint8_t* dst, uint64_t counter, const uint8_t* src, size_t len) {
  const auto& d = Algo().direct;
  uint8_t nonce[12];
  MakeNonce(nonce, counter);
  size_t n = 0;
  // A new nonce restarts the stream and the authenticator; the key stays.
  if (!d.einit(ctx_, nullptr, 0, nonce, sizeof nonce, nullptr)) return false;
  // The first `len` is the room for output and the second the input length; they are equal because
  // a stream cipher does not change the size.
  if (len > 0 && !d.update(ctx_, dst, &n, len, src, len)) return false;
  // The final step computes the tag inside the context and writes no output.
  if (!d.final(ctx_, dst + len, &n, 0)) return false;
  // The parameter points at dst + len, so getParams writes the tag straight behind the ciphertext
  // and `dst` must hold len + kTagSize bytes.
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst + len, kTagSize),
      OSSL_PARAM_construct_end()};
  return d.getParams(ctx_, tag) == 1;
}

bool AeadKey::Lease::Open(uint8_t* dst, uint64_t counter, const uint8_t* src, size_t len) {
  if (len < kTagSize) return false;
  const auto& d = Algo().direct;
  uint8_t nonce[12];
  MakeNonce(nonce, counter);
  const size_t plain = len - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, src + plain, kTagSize);
  size_t n = 0;
  OSSL_PARAM expect[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
      OSSL_PARAM_construct_end()};
  // The expected tag is handed over together with the nonce, ready for the final step to compare.
  if (!d.dinit(ctx_, nullptr, 0, nonce, sizeof nonce, expect)) return false;
  // As in AeadOpen, `dst` holds unauthenticated plaintext until the final step succeeds.
  if (plain > 0 && !d.update(ctx_, dst, &n, plain, src, plain)) return false;
  // The tag is compared in constant time by the final step.
  return d.final(ctx_, dst + plain, &n, 0) == 1;
}

// The Algo() call makes sure sodium_init has run. The output is `len` bytes followed by the tag,
// and the 24-byte nonce is long enough to be picked at random.
bool XAeadSeal(uint8_t* dst, const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* src,
               size_t len, Bytes_ ad) {
  (void)Algo();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(dst, &n, src, len, ad.data(), ad.size(),
                                                    nullptr, nonce, key.data()) == 0;
}

// `len` counts the tag as well, and input shorter than a tag fails like a wrong one.
bool XAeadOpen(uint8_t* dst, const Key& key, const uint8_t nonce[kXNonceSize], const uint8_t* src,
               size_t len, Bytes_ ad) {
  (void)Algo();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(dst, &n, nullptr, src, len, ad.data(),
                                                    ad.size(), nonce, key.data()) == 0;
}

}  // namespace pellux::wgcore::device
