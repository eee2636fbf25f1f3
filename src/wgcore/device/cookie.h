// Load protection of the handshake: MAC1 and MAC2 and cookie replies.
//
// The CookieChecker (one per device) verifies the MACs of incoming handshake
// messages and builds cookie replies; the CookieGenerator (one per peer) adds
// MACs to outgoing messages and keeps the last cookie the peer sent us.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/clock.h"
#include "wgcore/device/crypto.h"
#include "wgcore/device/noise.h"

namespace pellux::wgcore::device {

class CookieChecker {
 public:
  explicit CookieChecker(const Clock& clock) : clock_(clock) {}

  // Keys the checker to the device's public key (and forgets the secret).
  void Init(const NoisePublicKey& pk);
  // `msg` is a whole handshake message; MAC1 sits 32 bytes before its end.
  bool CheckMAC1(std::span<const uint8_t> msg);
  // MAC2 (the last 16 bytes) keyed with the cookie for `src`.
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // A cookie reply to `msg` (whose sender index is `recv`) from `src`.
  bool CreateReply(std::span<const uint8_t> msg, uint32_t recv, std::span<const uint8_t> src,
                   MessageCookieReply& out);

 private:
  const Clock& clock_;
  std::shared_mutex mu_;
  Hash mac1Key_{};
  Key secret_{};
  std::optional<SteadyTime> secretSet_;
  Key encryptionKey_{};
};

class CookieGenerator {
 public:
  explicit CookieGenerator(const Clock& clock) : clock_(clock) {}

  // Keys the generator to the peer's public key.
  void Init(const NoisePublicKey& pk);
  // Stores the cookie if the reply answers the MAC1 we sent last.
  bool ConsumeReply(const MessageCookieReply& msg);
  // Writes MAC1 and (with a cookie younger than 120 s) MAC2 into the last 32
  // bytes of `msg`.
  void AddMacs(std::span<uint8_t> msg);

 private:
  const Clock& clock_;
  std::shared_mutex mu_;
  Hash mac1Key_{};
  Key encryptionKey_{};
  Mac cookie_{};
  std::optional<SteadyTime> cookieSet_;
  bool hasLastMAC1_ = false;
  Mac lastMAC1_{};
};

}  // namespace pellux::wgcore::device
