// REALITY authentication, client side. The ClientHello's session id carries
// a sealed token that only the holder of the server's static X25519 key can
// open; the server proves itself with a temporary Ed25519 certificate whose
// signature field holds an HMAC under the same shared key.
#pragma once

#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/result.h"
#include "reality/client_hello.h"
#include "reality/tls_crypto.h"

namespace pellux::reality {

using ShortId = std::array<uint8_t, 8>;
using ClientVersion = std::array<uint8_t, 3>;

// The client version written into the token; servers refuse old versions.
inline constexpr ClientVersion kClientVersion = {26, 3, 27};

// "" .. 16 hex digits, left-aligned in 8 bytes; odd length or other
// characters fail.
std::optional<ShortId> parseShortId(std::string_view hex);

// The 32-byte base64url (unpadded) public key of the configuration.
std::optional<Key32> parseRealityPublicKey(std::string_view text);

// The 16-byte token: version, a zero byte, Unix time (32 bits), short id.
std::array<uint8_t, 16> realityToken(const ClientVersion& v, uint32_t unixTime, const ShortId& sid);

// auth_key = HKDF-SHA256(X25519(key share, server key), random[0..20), "REALITY").
Result<Key32> realityAuthKey(const Key32& keySharePrivate, const Key32& serverPublic,
                             const Key32& random);

// Seals `token` into the zeroed session id of `hello` (AES-256-GCM under
// auth_key, nonce random[20..32), the whole hello as associated data).
void sealSessionId(ClientHello& hello, const Key32& authKey, const std::array<uint8_t, 16>& token);

// True when `der` is an Ed25519 certificate whose signature is
// HMAC-SHA512(auth_key, its public key); the key is stored in `publicKey`.
bool verifyRealityCertificate(ByteView der, const Key32& authKey, Key32& publicKey);

}  // namespace pellux::reality
