/*
 * Obtains a node configuration together with the keys it is used with. fetchConfig loads or makes
 * an X25519 private key, sends its public half through the Brain, opens the signed answer, then
 * writes keys to Secrets and the signed blob to the Store. If the call itself fails, a fetch that
 * is not fresh opens the saved blob instead. A new key made for a server change reaches Secrets
 * only after the answer has been opened.
 */
#include "core/brain/fetch.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/engine/coded_errors.h"
#include "platform/system.h"

namespace pellux::core {

namespace {

// The "data" of a configuration answer: the signed blob and the preshared key.
struct configAnswer {
  std::string payload;
  std::string sig;
  std::string preshared_key;
};
void decodeJson(const Json& j, configAnswer& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "payload", out.payload);
  d.field(j, "sig", out.sig);
  d.field(j, "preshared_key", out.preshared_key);
}

// An absent key, a failed read and a wrong size all give nullopt. So does the empty value that
// fetchConfig stores when an answer has no usable preshared key, since 0 is not 32.
std::optional<WgKey> readKey(Secrets& sec, std::string_view name) {
  auto got = sec.Get(name);
  if (!got.ok() || got->size() != WgKey{}.size()) return std::nullopt;
  WgKey key{};
  std::copy(got->begin(), got->end(), key.begin());
  return key;
}

}  // namespace

WgKey newWgKey() {
  WgKey key{};
  platform::randomBytes(key);
  // X25519 clamping: clears the low three bits of the first byte and the top bit of the last, then
  // sets bit 254. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  key[0] &= 248;
  key[31] = static_cast<uint8_t>((key[31] & 127) | 64);
  return key;
}

Result<WgKey> wgPublicKey(const WgKey& privateKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()),
      EVP_PKEY_free);
  WgKey pub{};
  size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 ||
      len != pub.size()) {
    return Error("X25519: cannot derive the public key");
  }
  return pub;
}

Result<WgKey> wgKey(Secrets& sec) {
  auto got = sec.Get("wg-private");
  if (got.ok()) {
    // A key that can be read but has the wrong length is an error, not a reason to make a new one.
    if (got->size() != WgKey{}.size()) {
      return Error(fmt::format("wg-private: key of {} bytes, want 32", got->size()));
    }
    WgKey key{};
    std::copy(got->begin(), got->end(), key.begin());
    return key;
  }
  // Missing, unreadable or no longer unsealable: a new key pair; the backend
  // learns its public half with the next request.
  WgKey key = newWgKey();
  auto stored = sec.Set("wg-private", key);
  if (!stored.ok()) return stored.error();
  return key;
}

Result<FetchedConfig> fetchConfig(const Context& ctx, bool fresh, Brain& brain, Store& st,
                                  Secrets& sec, Ring& log, const ConnectSteps::ReachFunc& reached) {
  FetchedConfig out;
  if (fresh) {
    out.privateKey = newWgKey();  // stored only once the backend accepts it
  } else {
    auto key = wgKey(sec);
    if (!key.ok()) return key.error();
    out.privateKey = *key;
  }
  auto pub = wgPublicKey(out.privateKey);
  if (!pub.ok()) return pub.error();
  OrderedJson args = OrderedJson::object();
  args["pubkey"] = base64Encode(*pub);

  auto result = brain.Call(ctx, fresh ? "change_server" : "get_key", args);
  if (!result.ok()) {
    reached(false);
    std::optional<SignedBlob> saved;
    // A server change has no fallback: the saved configuration was not issued for the key just
    // made.
    if (!fresh) saved = st.Read([](const State& s) { return s.Config; });
    // The saved configuration is checked again on every use.
    if (!saved || !brain.open(*saved, out.config).ok()) {
      return codedError(Failure::BrainUnreachable, result.error());
    }
    log.Add("API unreachable, using the saved config");
  } else {
    reached(true);
    // A refusal is an answer, so the saved configuration is not tried here.
    if (!result->OK) {
      if (result->Error.empty()) {
        return Error(fmt::format("backend refused without a code: {}", result->Message));
      }
      return backendError(result->Error, result->Message);
    }
    configAnswer answer;
    auto decoded = result->Data ? decodeJsonText(*result->Data, answer)
                                : Result<void>(Error("configuration answer without data"));
    if (!decoded.ok()) return Error::wrap("configuration answer", decoded.error());
    SignedBlob blob{answer.payload, answer.sig};
    if (auto opened = brain.open(blob, out.config); !opened.ok()) {
      return codedError(Failure::BadSignature, opened.error());
    }
    // Waiting until the blob has opened keeps the old key in place when a change is refused or
    // badly signed.
    if (fresh) {
      if (auto stored = sec.Set("wg-private", out.privateKey); !stored.ok()) {
        return stored.error();
      }
    }
    auto psk = base64Decode(answer.preshared_key);
    if (psk && psk->size() == WgKey{}.size()) {
      if (auto stored = sec.Set("wg-psk", *psk); !stored.ok()) return stored.error();
    } else if (auto removed = sec.Set("wg-psk", {}); !removed.ok()) {
      // A stale preshared key must not be used with this configuration.
      return removed.error();
    }
    // A failed save is only logged, because the configuration in hand is still usable; what
    // suffers is a later fallback.
    auto saved = st.Update([&blob](State& s) { s.Config = blob; });
    if (!saved.ok()) log.Add("state: {}", saved.error().text());
  }
  out.presharedKey = readKey(sec, "wg-psk");
  return out;
}

}  // namespace pellux::core
