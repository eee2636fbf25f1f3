// The request envelope: every exchange with the backend API travels as one
// sealed byte string. Authenticity and confidentiality of API traffic rest on
// it, not on TLS.
//
//   offset  size    field
//   0       1       format version, 0x01
//   1       1       kind: 0x01 registration, 0x02 request, 0x03 response
//   2       h - 14  clear fields of the kind (below)
//   h - 12  12      nonce, fresh per message
//   h       n + 16  AES-256-GCM ciphertext of the plaintext, tag included
//   h+n+16  32      HMAC-SHA-256 over bytes 0 .. h+n+15
//
//   registration  h = 46  ephemeral X25519 public key (32)
//   request       h = 38  device id (16), timestamp (8)
//   response      h = 22  timestamp (8)
//
// Timestamps are whole Unix seconds, signed 64-bit big-endian. The AES-GCM
// associated data is the header; for a response it is followed by the nonce
// of the request or registration it answers, which binds each answer to its
// question. The HMAC is always checked (in constant time) before any
// decryption is tried.
//
// The library holds both sides: the device seals registrations and requests
// and opens responses; the backend opens requests (and registrations) and
// seals responses. Keys values are immutable and may be shared by threads.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/result.h"

namespace pellux::envelope {

// The three fixed errors, compared by identity with Error::is().
extern const ErrorTag kMalformed;            // "envelope: malformed"
extern const ErrorTag kAuthFailed;           // "envelope: authentication failed"
extern const ErrorTag kTimestampOutOfRange;  // "envelope: timestamp out of range"
Error malformed();
Error authFailed();
Error timestampOutOfRange();

inline constexpr uint8_t kVersion = 0x01;
inline constexpr uint8_t kKindRegister = 0x01;
inline constexpr uint8_t kKindRequest = 0x02;
inline constexpr uint8_t kKindResponse = 0x03;

inline constexpr size_t kRegisterHeaderLen = 46;
inline constexpr size_t kRequestHeaderLen = 38;
inline constexpr size_t kResponseHeaderLen = 22;
inline constexpr size_t kTagLen = 16;  // AES-GCM
inline constexpr size_t kMacLen = 32;  // HMAC-SHA-256
// Smallest envelopes (empty plaintext).
inline constexpr size_t kMinRegisterLen = kRegisterHeaderLen + kTagLen + kMacLen;  // 94
inline constexpr size_t kMinRequestLen = kRequestHeaderLen + kTagLen + kMacLen;    // 86
inline constexpr size_t kMinResponseLen = kResponseHeaderLen + kTagLen + kMacLen;  // 70

// Requests are accepted when now - timestamp lies within this window
// (inclusive on both ends, now at full clock resolution).
inline constexpr std::chrono::seconds kTimestampWindow{300};

inline constexpr size_t kDeviceSecretLen = 32;
inline constexpr size_t kSaltLen = 6;  // device-key salt: 6 ASCII bytes
inline constexpr std::string_view kDeviceLabel = "pellux envelope v1";
inline constexpr std::string_view kRegisterLabel = "pellux register v1";

using Nonce = std::array<uint8_t, 12>;
using DeviceId = std::array<uint8_t, 16>;   // raw bytes of the UUID the backend assigned
using PublicKey = std::array<uint8_t, 32>;  // X25519

// The nonce of a sealed registration (bytes 34..45) or request (bytes
// 26..37): the caller keeps its sealed envelope and reads the nonce back
// to open the answer. Malformed when the envelope is too short for its
// kind or is not a registration or request.
Result<Nonce> nonceOf(ByteView sealed);

// A request as the backend opened it.
struct OpenedRequest {
  DeviceId device{};
  int64_t timestamp = 0;  // Unix seconds of the sender's clock
  Nonce nonce{};          // seal the answer with it
  Bytes plaintext;
};

// A registration as the backend opened it.
struct OpenedRegister {
  PublicKey ephemeral{};  // the sender's ephemeral public key
  Nonce nonce{};          // seal the answer (with the device keys) with it
  Bytes plaintext;
};

// An AES-256-GCM key and an HMAC-SHA-256 key. Never changed after creation.
class Keys {
 public:
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;
  ~Keys();

  // HKDF-SHA-256 of `secret` with `salt` and the info texts
  // label + " enc" and label + " mac", 32 bytes each.
  static Result<Keys> derive(ByteView secret, ByteView salt, std::string_view label);

  // Device side.
  Bytes SealRequest(const DeviceId& device, SystemTime now, ByteView plaintext) const;
  Result<Bytes> OpenResponse(ByteView envelope, const Nonce& requestNonce) const;

  // Backend side.
  Bytes SealResponse(const Nonce& requestNonce, SystemTime now, ByteView plaintext) const;
  // Refused with kTimestampOutOfRange unless now - timestamp is within
  // [-300 s, +300 s].
  Result<OpenedRequest> OpenRequest(ByteView envelope, SystemTime now) const;

  // Lower layer: `header` ends with the 12-byte nonce; `extra` follows the
  // header in the AES-GCM associated data.
  Bytes seal(ByteView header, ByteView extra, ByteView plaintext) const;
  Result<Bytes> open(ByteView message, size_t headerLen, ByteView extra) const;

 private:
  Keys() = default;

  std::array<uint8_t, 32> enc_{};
  std::array<uint8_t, 32> mac_{};
};

// The device keys: `secret` must be the 32-byte device secret, else
// kMalformed; `salt` is the deployment's 6-byte envelope salt.
Result<Keys> DeviceKeys(ByteView secret, ByteView salt);

// A registration envelope for the backend's registration public key:
// ephemeral X25519 exchange, keys from HKDF over the shared secret with
// salt = ephemeral public key || backend key and the register label.
// Errors of the key parse, key generation and exchange are returned.
Result<Bytes> SealRegister(ByteView backendPublicKey, ByteView plaintext);

// Backend side of registration: opens with the backend's X25519 private key.
Result<OpenedRegister> OpenRegister(ByteView backendPrivateKey, ByteView envelope);

// Timestamp field of an envelope: Unix seconds, rounded down.
int64_t timestampOf(SystemTime t);

}  // namespace pellux::envelope
