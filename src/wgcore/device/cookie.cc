/*
 * Computes and checks the two MACs that end a handshake message, and carries the cookie between
 * the two sides. The checker derives a cookie from a random secret and the source address, so it
 * stores nothing per sender, and sends it encrypted by CreateReply. The generator opens that reply
 * in ConsumeReply, and AddMacs then keys MAC2 with the cookie. Init must run before the other
 * methods, as it derives the keys they use.
 */
#include "wgcore/device/cookie.h"

#include <cstring>
#include <string_view>

#include "wgcore/device/constants.h"

namespace pellux::wgcore::device {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes_ B(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void CookieChecker::Init(const NoisePublicKey& pk) {
  std::unique_lock lock(mu_);
  Blake2s(mac1Key_, {B(kLabelMac1), pk});
  Blake2s(encryptionKey_, {B(kLabelCookie), pk});
  Wipe(secret_);
  secretSet_.reset();
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) {
  if (msg.size() < 2 * kMacSize) return false;
  // In a 148-byte message MAC1 starts at 116 and MAC2 at 132; MAC1 covers the first 116 bytes.
  size_t macAt = msg.size() - 2 * kMacSize;
  Mac mac;
  {
    std::shared_lock lock(mu_);
    KeyedMac(mac, mac1Key_, {msg.first(macAt)});
  }
  return ConstantTimeEqual(mac, msg.subspan(macAt, kMacSize));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  if (msg.size() < 2 * kMacSize) return false;
  Mac cookie;
  {
    std::shared_lock lock(mu_);
    // Without a current secret no cookie can be recomputed, so MAC2 counts as wrong.
    if (!secretSet_ || clock_.steadyNow() - *secretSet_ > CookieRefreshTime) return false;
    KeyedMac(cookie, secret_, {src});
  }
  size_t macAt = msg.size() - kMacSize;
  Mac mac;
  KeyedMac(mac, cookie, {msg.first(macAt)});
  return ConstantTimeEqual(mac, msg.subspan(macAt, kMacSize));
}

bool CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                std::span<const uint8_t> src, MessageCookieReply& out) {
  if (msg.size() < 2 * kMacSize) return false;
  Mac cookie;
  Key encKey;
  {
    // Exclusive, because the secret may be replaced here.
    std::unique_lock lock(mu_);
    SteadyTime now = clock_.steadyNow();
    if (!secretSet_ || now - *secretSet_ > CookieRefreshTime) {
      RandomBytes(secret_);
      secretSet_ = now;
    }
    KeyedMac(cookie, secret_, {src});
    encKey = encryptionKey_;
  }
  out.Type = MessageCookieReplyType;
  out.Receiver = recv;
  RandomBytes(out.Nonce);
  // The message's MAC1 is the associated data, so the reply opens only for a sender that remembers
  // that MAC1.
  auto mac1 = msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
  bool ok =
      XAeadSeal(out.Cookie.data(), encKey, out.Nonce.data(), cookie.data(), cookie.size(), mac1);
  Wipe(encKey);
  return ok;
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  std::unique_lock lock(mu_);
  Blake2s(mac1Key_, {B(kLabelMac1), pk});
  Blake2s(encryptionKey_, {B(kLabelCookie), pk});
  cookieSet_.reset();
  hasLastMAC1_ = false;
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& msg) {
  std::unique_lock lock(mu_);
  if (!hasLastMAC1_) return false;
  // Decrypting into a local leaves the stored cookie as it was when the reply fails to open.
  Mac cookie;
  if (!XAeadOpen(cookie.data(), encryptionKey_, msg.Nonce.data(), msg.Cookie.data(),
                 msg.Cookie.size(), lastMAC1_)) {
    return false;
  }
  cookie_ = cookie;
  cookieSet_ = clock_.steadyNow();
  return true;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  // `msg` must already include the 32 bytes for the MACs, since the offsets are subtracted
  // unchecked.
  size_t mac1At = msg.size() - 2 * kMacSize;
  size_t mac2At = msg.size() - kMacSize;
  std::unique_lock lock(mu_);
  Mac mac1;
  KeyedMac(mac1, mac1Key_, {msg.first(mac1At)});
  std::memcpy(msg.data() + mac1At, mac1.data(), kMacSize);
  lastMAC1_ = mac1;
  hasLastMAC1_ = true;
  if (!cookieSet_ || clock_.steadyNow() - *cookieSet_ > CookieRefreshTime) {
    std::memset(msg.data() + mac2At, 0, kMacSize);
    return;
  }
  Mac mac2;
  // MAC2 also covers MAC1, so MAC1 has to be in the message by now.
  KeyedMac(mac2, cookie_, {msg.first(mac2At)});
  std::memcpy(msg.data() + mac2At, mac2.data(), kMacSize);
}

}  // namespace pellux::wgcore::device
