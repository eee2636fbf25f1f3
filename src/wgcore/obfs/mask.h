// The masking primitives: the ChaCha20 key stream that masks handshake
// messages, the AES-128 header mask of transport messages, and the random
// numbers the formats draw.
//
// Cipher contexts are kept per thread (a few keys per thread, keyed once), so
// masking a packet neither allocates nor takes a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pellux::wgcore::obfs {

// One 32-byte masking key: ChaCha20 key of the handshake mask; its first 16
// bytes are the AES-128 key of the header mask. Immutable; thread-safe.
class MaskKey {
 public:
  explicit MaskKey(const std::array<uint8_t, 32>& key);
  ~MaskKey();
  MaskKey(const MaskKey&) = delete;
  MaskKey& operator=(const MaskKey&) = delete;

  // XORs the ChaCha20 key stream (RFC 8439; this key, `nonce`, block counter
  // 0) over data[0..n). Masking and unmasking are the same operation.
  void keyStream(const uint8_t* nonce12, uint8_t* data, size_t n) const;

  // XORs the header mask over block[0..12): AES-128 of block[12..28), first
  // 12 bytes. The block must hold at least 28 bytes.
  void headerMask(uint8_t* block) const;
  // headerMask over each of `n` blocks, with one cipher call per 64 blocks.
  void headerMasks(uint8_t* const* blocks, size_t n) const;

  uint64_t id() const { return id_; }
  const std::array<uint8_t, 32>& bytes() const { return key_; }

 private:
  uint64_t id_;  // distinguishes keys in the per-thread context cache
  std::array<uint8_t, 32> key_;
};

// Random bytes from the system's cryptographic generator (through a small
// per-thread buffer). Aborts if the generator fails.
void randomBytes(uint8_t* out, size_t n);
uint32_t random32();
uint8_t random8();
// a when a >= b, else a + (a random 32-bit number mod (b - a + 1)).
int randIn(int a, int b);

}  // namespace pellux::wgcore::obfs
