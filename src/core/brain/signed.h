// Records signed by the backend (node configurations, API fronts, update
// manifests): a base64 payload that is itself a JSON document, and a plain
// Ed25519 signature over the decoded payload bytes, checked with the
// deployment's signing key.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/json_decode.h"
#include "base/result.h"
#include "core/host/state.h"

namespace pellux::core {

// "signature does not verify": bad base64 in either member, or the
// signature does not verify.
extern const ErrorTag kBadSignature;

using SigningKey = std::array<uint8_t, 32>;  // Ed25519 public key

// Plain Ed25519 (no pre-hashing, no context string).
bool ed25519Verify(const SigningKey& key, ByteView message, ByteView signature);

// The payload bytes when the signature verifies.
Result<Bytes> verifySigned(const SignedBlob& blob, const SigningKey& key);

// Verifies the blob and decodes its payload JSON into `out` (unknown keys
// ignored); the decoder's error is returned as it is.
template <class T>
Result<void> openSigned(const SignedBlob& blob, const SigningKey& key, T& out) {
  auto payload = verifySigned(blob, key);
  if (!payload.ok()) return payload.error();
  return decodeJsonText(asChars(*payload), out);
}

}  // namespace pellux::core
