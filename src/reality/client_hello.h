// ClientHello messages shaped like those of mainstream clients, so that the
// REALITY handshake blends in with ordinary HTTPS. Every template offers the
// three TLS 1.3 cipher suites and one X25519 key share, the only shapes the
// REALITY server and its real site answer without a HelloRetryRequest.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "reality/tls_crypto.h"

namespace pellux::reality {

enum class Fingerprint {
  Ios,     // Safari on iOS: fixed extension order, padding to 512 bytes
  Chrome,  // Chrome: shuffled extensions, GREASE encrypted-hello, ALPS
};

// "ios" and "safari" name the Safari shape, "chrome" the Chrome one.
std::optional<Fingerprint> fingerprintFor(std::string_view name);

// Supplies every random byte of a hello (tests pass a fixed source).
using RandomFn = std::function<void(std::span<uint8_t>)>;

struct ClientHello {
  Bytes msg;                                  // the handshake message, 4-byte header included
  static constexpr size_t kSessionIdAt = 39;  // offset of the 32-byte session id in msg
  Key32 random{};
  Key32 keySharePrivate{};  // X25519 private key of the key share
};

// The session id is left as 32 zero bytes for the REALITY seal to fill.
ClientHello buildClientHello(Fingerprint fp, std::string_view serverName, const RandomFn& rand);

}  // namespace pellux::reality
