#include "wgcore/obfs/mask.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellux::wgcore::obfs {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "obfs: %s failed\n", what);
  std::abort();
}

// Fetched once: the implicit fetch behind EVP_chacha20() and friends would
// run on every initialisation.
struct Ciphers {
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  Ciphers() {
    if (!chacha || !aes) fatal("cipher fetch");
  }
};
const Ciphers& ciphers() {
  static const Ciphers c;
  return c;
}

std::atomic<uint64_t> nextKeyID{1};

// A thread's cipher contexts, keyed with the last few keys it used.
class ThreadContexts {
 public:
  struct Slot {
    uint64_t id = 0;
    EVP_CIPHER_CTX* chacha = nullptr;
    EVP_CIPHER_CTX* aes = nullptr;
  };

  ~ThreadContexts() {
    for (auto& s : slots_) {
      EVP_CIPHER_CTX_free(s.chacha);
      EVP_CIPHER_CTX_free(s.aes);
    }
  }

  Slot& get(const MaskKey& key) {
    for (auto& s : slots_) {
      if (s.id == key.id()) return s;
    }
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    if (!s.chacha) s.chacha = EVP_CIPHER_CTX_new();
    if (!s.aes) s.aes = EVP_CIPHER_CTX_new();
    if (!s.chacha || !s.aes) fatal("cipher context");
    const auto& c = ciphers();
    const uint8_t zeroIV[16] = {};
    if (EVP_EncryptInit_ex2(s.chacha, c.chacha, key.bytes().data(), zeroIV, nullptr) != 1 ||
        EVP_EncryptInit_ex2(s.aes, c.aes, key.bytes().data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(s.aes, 0) != 1) {
      fatal("cipher init");
    }
    s.id = key.id();
    return s;
  }

 private:
  static constexpr size_t kSlots = 4;
  Slot slots_[kSlots];
  size_t next_ = 0;
};

thread_local ThreadContexts contexts;

// Random bytes drawn from the generator in blocks. A block serves about a
// hundred padded packets, so the generator's per-call cost stays small.
struct RandomPool {
  uint8_t buf[4096];
  size_t pos = sizeof buf;
  ~RandomPool() { OPENSSL_cleanse(buf, sizeof buf); }
};
thread_local RandomPool pool;

}  // namespace

MaskKey::MaskKey(const std::array<uint8_t, 32>& key) : id_(nextKeyID.fetch_add(1)), key_(key) {}

MaskKey::~MaskKey() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

void MaskKey::keyStream(const uint8_t* nonce12, uint8_t* data, size_t n) const {
  auto& s = contexts.get(*this);
  // OpenSSL's ChaCha20 IV: 32-bit little-endian block counter, then the nonce.
  uint8_t iv[16] = {};
  std::memcpy(iv + 4, nonce12, 12);
  int outl = 0;
  if (EVP_EncryptInit_ex2(s.chacha, nullptr, nullptr, iv, nullptr) != 1 ||
      EVP_EncryptUpdate(s.chacha, data, &outl, data, static_cast<int>(n)) != 1) {
    fatal("ChaCha20");
  }
}

void MaskKey::headerMask(uint8_t* block) const {
  auto& s = contexts.get(*this);
  uint8_t mask[16];
  // One whole block without padding: the cipher call without the update
  // path's buffering.
  if (EVP_Cipher(s.aes, mask, block + 12, 16) <= 0) fatal("AES-128");
  for (int i = 0; i < 12; ++i) block[i] ^= mask[i];
}

void MaskKey::headerMasks(uint8_t* const* blocks, size_t n) const {
  auto& s = contexts.get(*this);
  constexpr size_t kChunk = 64;
  uint8_t samples[kChunk * 16];
  uint8_t masks[kChunk * 16];
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t k = std::min(kChunk, n - at);
    for (size_t i = 0; i < k; ++i) std::memcpy(samples + 16 * i, blocks[at + i] + 12, 16);
    // ECB over the gathered samples: each 16 bytes is one block's mask.
    if (EVP_Cipher(s.aes, masks, samples, static_cast<unsigned>(16 * k)) <= 0) fatal("AES-128");
    for (size_t i = 0; i < k; ++i) {
      uint8_t* b = blocks[at + i];
      const uint8_t* m = masks + 16 * i;
      for (int j = 0; j < 12; ++j) b[j] ^= m[j];
    }
  }
}

void randomBytes(uint8_t* out, size_t n) {
  if (n >= sizeof pool.buf / 4) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) fatal("random generator");
    return;
  }
  if (pool.pos + n > sizeof pool.buf) {
    if (RAND_bytes(pool.buf, sizeof pool.buf) != 1) fatal("random generator");
    pool.pos = 0;
  }
  std::memcpy(out, pool.buf + pool.pos, n);
  std::memset(pool.buf + pool.pos, 0, n);
  pool.pos += n;
}

uint32_t random32() {
  uint8_t b[4];
  randomBytes(b, sizeof b);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint8_t random8() {
  uint8_t b;
  randomBytes(&b, 1);
  return b;
}

int randIn(int a, int b) {
  if (a >= b) return a;
  int64_t span = int64_t(b) - a + 1;
  return static_cast<int>(a + int64_t(random32() % uint64_t(span)));
}

}  // namespace pellux::wgcore::obfs
