// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake as the protocol uses
// it: message layouts and the pure computations of each step. These functions
// take every input explicitly (ephemeral keys, timestamps) and touch no device
// state, so they can be checked against independently computed vectors; the
// device's handshake code drives them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "wgcore/device/constants.h"
#include "wgcore/device/crypto.h"
#include "wgcore/tai64n/tai64n.h"

namespace pellux::wgcore::device {

struct MessageInitiation {
  uint32_t Type = MessageInitiationType;
  uint32_t Sender = 0;
  NoisePublicKey Ephemeral{};
  std::array<uint8_t, kKeySize + kTagSize> Static{};
  std::array<uint8_t, tai64n::kTimestampSize + kTagSize> Timestamp{};
  Mac MAC1{};
  Mac MAC2{};

  void Marshal(std::span<uint8_t, MessageInitiationSize> out) const;
  static bool Unmarshal(std::span<const uint8_t> in, MessageInitiation& out);
};

struct MessageResponse {
  uint32_t Type = MessageResponseType;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  NoisePublicKey Ephemeral{};
  std::array<uint8_t, kTagSize> Empty{};
  Mac MAC1{};
  Mac MAC2{};

  void Marshal(std::span<uint8_t, MessageResponseSize> out) const;
  static bool Unmarshal(std::span<const uint8_t> in, MessageResponse& out);
};

struct MessageCookieReply {
  uint32_t Type = MessageCookieReplyType;
  uint32_t Receiver = 0;
  std::array<uint8_t, kXNonceSize> Nonce{};
  std::array<uint8_t, kMacSize + kTagSize> Cookie{};

  void Marshal(std::span<uint8_t, MessageCookieReplySize> out) const;
  static bool Unmarshal(std::span<const uint8_t> in, MessageCookieReply& out);
};

inline uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t ReadLE64(const uint8_t* p) {
  return uint64_t{ReadLE32(p)} | uint64_t{ReadLE32(p + 4)} << 32;
}
inline void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteLE64(uint8_t* p, uint64_t v) {
  WriteLE32(p, static_cast<uint32_t>(v));
  WriteLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

namespace noise {

// The running symmetric state of a handshake.
struct State {
  Key chainKey{};
  Hash hash{};
};

// The state both sides start from, bound to the responder's static key.
State InitialState(const NoisePublicKey& responderStatic);

// Initiator: writes Ephemeral, Static and Timestamp of `msg` (not Sender, not
// the MACs). `ss` is the precomputed static-static secret. Fails (leaving
// `st` unspecified) when a Diffie-Hellman result is zero.
bool CreateInitiation(State& st, const NoisePrivateKey& ephemeralPriv,
                      const NoisePublicKey& localStatic, const NoisePublicKey& remoteStatic,
                      const Key& ss, const tai64n::Timestamp& ts, MessageInitiation& msg);

// Responder, first half: recovers the initiator's static key.
bool ConsumeInitiationStatic(State& st, const NoisePrivateKey& localPriv,
                             const NoisePublicKey& localStatic, const MessageInitiation& msg,
                             NoisePublicKey& initiatorStatic);
// Responder, second half, once the peer is known: recovers the timestamp.
bool ConsumeInitiationTimestamp(State& st, const Key& ss, const MessageInitiation& msg,
                                tai64n::Timestamp& ts);

// Responder: writes Ephemeral and Empty of `msg`.
bool CreateResponse(State& st, const NoisePrivateKey& ephemeralPriv,
                    const NoisePublicKey& remoteEphemeral, const NoisePublicKey& remoteStatic,
                    const NoisePresharedKey& psk, MessageResponse& msg);

// Initiator: checks the response against its ephemeral and static keys.
bool ConsumeResponse(State& st, const NoisePrivateKey& localEphemeralPriv,
                     const NoisePrivateKey& localStaticPriv, const NoisePresharedKey& psk,
                     const MessageResponse& msg);

// The two transport keys: the initiator sends with `first`.
void DeriveTransportKeys(const Key& chainKey, Key& first, Key& second);

}  // namespace noise
}  // namespace pellux::wgcore::device
