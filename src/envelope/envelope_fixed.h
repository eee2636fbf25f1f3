// Deterministic forms of the sealing steps, for known-answer tests: the
// caller supplies what the real operations draw fresh from the random
// source. Never send what they produce: a repeated nonce or ephemeral key
// breaks the cipher.
#pragma once

#include "envelope/envelope.h"

namespace pellux::envelope::fixed {

// 0x01 0x02 device-id timestamp nonce (38 bytes).
Bytes requestHeader(const DeviceId& device, int64_t timestamp, const Nonce& nonce);
// 0x01 0x03 timestamp nonce (22 bytes).
Bytes responseHeader(int64_t timestamp, const Nonce& nonce);

// SealRegister with the given 32-byte X25519 ephemeral private key and nonce.
Result<Bytes> sealRegister(ByteView backendPublicKey, ByteView ephemeralPrivateKey,
                           const Nonce& nonce, ByteView plaintext);

}  // namespace pellux::envelope::fixed
