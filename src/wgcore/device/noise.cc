/*
 * Implements the WireGuard message layouts and the Noise IKpsk2 key schedule. Each side keeps a
 * running chain key and transcript hash, and must mix in the same values in the same order, or the
 * next AEAD open fails. The initiator runs InitialState and CreateInitiation, later
 * ConsumeResponse; the responder runs InitialState, the two ConsumeInitiation steps and
 * CreateResponse. DeriveTransportKeys then splits the final chain key. The functions take no locks
 * and touch only their arguments, so callers own the state and its protection.
 */
#include "wgcore/device/noise.h"

#include <cstring>
#include <string_view>

namespace pellux::wgcore::device {
namespace {

// Both strings are hashed into the starting state, so changing a single byte breaks the handshake
// with every other implementation.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes_ B(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Initial {
  Key chainKey;
  Hash hash;  // HASH(chainKey || identifier)
  Initial() {
    Blake2s(chainKey, {B(kConstruction)});
    Blake2s(hash, {chainKey, B(kIdentifier)});
  }
};

// Computed once, on first use; initialization of a local static is thread-safe.
const Initial& Init() {
  static const Initial i;
  return i;
}

// The hash is both input and output, so Blake2s has to absorb it before writing the result.
void MixHash(Hash& h, Bytes_ data) {
  Blake2s(h, {h, data});
}

void MixKey(Key& ck, Bytes_ data) {
  Kdf1(ck, ck, data);
}

// ck, key = KDF2(ck, DH(priv, pub)); false when the DH result is zero.
bool MixDH(Key& ck, Key& key, const Key& priv, const Key& pub) {
  Key dh;
  bool ok = SharedSecret(dh, priv, pub);
  if (ok) Kdf2(ck, key, ck, dh);
  Wipe(dh);
  return ok;
}

// As MixDH, but only the chain key advances; the response needs no cipher key until the preshared
// key is mixed in.
bool MixDH1(Key& ck, const Key& priv, const Key& pub) {
  Key dh;
  bool ok = SharedSecret(dh, priv, pub);
  if (ok) MixKey(ck, dh);
  Wipe(dh);
  return ok;
}

}  // namespace

// Fields are packed by fixed offsets with little-endian integers. The sealed ones carry a 16-byte
// tag: Static is 32 + 16 = 48, Timestamp 12 + 16 = 28. The last field ends at 132 + 16 = 148.
void MessageInitiation::Marshal(std::span<uint8_t, MessageInitiationSize> out) const {
  uint8_t* p = out.data();
  WriteLE32(p, Type);
  WriteLE32(p + 4, Sender);
  std::memcpy(p + 8, Ephemeral.data(), 32);
  std::memcpy(p + 40, Static.data(), 48);
  std::memcpy(p + 88, Timestamp.data(), 28);
  std::memcpy(p + 116, MAC1.data(), 16);
  std::memcpy(p + 132, MAC2.data(), 16);
}

// Checks the length only; the type is left to the caller, and the MACs are copied without being
// verified.
bool MessageInitiation::Unmarshal(std::span<const uint8_t> in, MessageInitiation& m) {
  if (in.size() != MessageInitiationSize) return false;
  const uint8_t* p = in.data();
  m.Type = ReadLE32(p);
  m.Sender = ReadLE32(p + 4);
  std::memcpy(m.Ephemeral.data(), p + 8, 32);
  std::memcpy(m.Static.data(), p + 40, 48);
  std::memcpy(m.Timestamp.data(), p + 88, 28);
  std::memcpy(m.MAC1.data(), p + 116, 16);
  std::memcpy(m.MAC2.data(), p + 132, 16);
  return true;
}

// Empty is the tag of a zero-length plaintext, hence 16 bytes. The message ends at 76 + 16 = 92.
void MessageResponse::Marshal(std::span<uint8_t, MessageResponseSize> out) const {
  uint8_t* p = out.data();
  WriteLE32(p, Type);
  WriteLE32(p + 4, Sender);
  WriteLE32(p + 8, Receiver);
  std::memcpy(p + 12, Ephemeral.data(), 32);
  std::memcpy(p + 44, Empty.data(), 16);
  std::memcpy(p + 60, MAC1.data(), 16);
  std::memcpy(p + 76, MAC2.data(), 16);
}

bool MessageResponse::Unmarshal(std::span<const uint8_t> in, MessageResponse& m) {
  if (in.size() != MessageResponseSize) return false;
  const uint8_t* p = in.data();
  m.Type = ReadLE32(p);
  m.Sender = ReadLE32(p + 4);
  m.Receiver = ReadLE32(p + 8);
  std::memcpy(m.Ephemeral.data(), p + 12, 32);
  std::memcpy(m.Empty.data(), p + 44, 16);
  std::memcpy(m.MAC1.data(), p + 60, 16);
  std::memcpy(m.MAC2.data(), p + 76, 16);
  return true;
}

void MessageCookieReply::Marshal(std::span<uint8_t, MessageCookieReplySize> out) const {
  uint8_t* p = out.data();
  WriteLE32(p, Type);
  WriteLE32(p + 4, Receiver);
  std::memcpy(p + 8, Nonce.data(), 24);
  std::memcpy(p + 32, Cookie.data(), 32);
}

bool MessageCookieReply::Unmarshal(std::span<const uint8_t> in, MessageCookieReply& m) {
  if (in.size() != MessageCookieReplySize) return false;
  const uint8_t* p = in.data();
  m.Type = ReadLE32(p);
  m.Receiver = ReadLE32(p + 4);
  std::memcpy(m.Nonce.data(), p + 8, 24);
  std::memcpy(m.Cookie.data(), p + 32, 32);
  return true;
}

namespace noise {

// Starts from the responder's static key on both sides: the initiator passes its peer's key, the
// responder its own. An initiation meant for another key therefore fails to open.
State InitialState(const NoisePublicKey& responderStatic) {
  State st;
  st.chainKey = Init().chainKey;
  st.hash = Init().hash;
  MixHash(st.hash, responderStatic);
  return st;
}

bool CreateInitiation(State& st, const NoisePrivateKey& ephemeralPriv,
                      const NoisePublicKey& localStatic, const NoisePublicKey& remoteStatic,
                      const Key& ss, const tai64n::Timestamp& ts, MessageInitiation& msg) {
  msg.Ephemeral = PublicKeyOf(ephemeralPriv);
  MixHash(st.hash, msg.Ephemeral);
  MixKey(st.chainKey, msg.Ephemeral);
  Key key;
  if (!MixDH(st.chainKey, key, ephemeralPriv, remoteStatic)) return false;
  // Nonce 0 is sound because each derived key seals a single message. The hash so far is the
  // associated data; the ciphertext is mixed in only afterwards, and the consumer follows the same
  // order.
  bool ok = AeadSeal(msg.Static.data(), key, 0, localStatic.data(), localStatic.size(), st.hash);
  MixHash(st.hash, msg.Static);
  // The static-static secret enters here, so only a holder of one of the two static private keys
  // can produce a timestamp that opens.
  Kdf2(st.chainKey, key, st.chainKey, ss);
  ok = ok && AeadSeal(msg.Timestamp.data(), key, 0, ts.bytes.data(), ts.bytes.size(), st.hash);
  MixHash(st.hash, msg.Timestamp);
  Wipe(key);
  return ok;
}

// First half of consuming an initiation: recovers who claims to be calling. The key is not yet
// proven to belong to the sender; that takes ConsumeInitiationTimestamp with the same state.
bool ConsumeInitiationStatic(State& st, const NoisePrivateKey& localPriv,
                             const NoisePublicKey& localStatic, const MessageInitiation& msg,
                             NoisePublicKey& initiatorStatic) {
  (void)localStatic;
  MixHash(st.hash, msg.Ephemeral);
  MixKey(st.chainKey, msg.Ephemeral);
  Key key;
  if (!MixDH(st.chainKey, key, localPriv, msg.Ephemeral)) return false;
  bool ok = AeadOpen(initiatorStatic.data(), key, 0, msg.Static.data(), msg.Static.size(), st.hash);
  Wipe(key);
  if (!ok) return false;
  MixHash(st.hash, msg.Static);
  return true;
}

// Second half, run on the state ConsumeInitiationStatic left behind, with the secret of the peer
// it named. The chain key advances even on failure, so a failed state must be discarded.
bool ConsumeInitiationTimestamp(State& st, const Key& ss, const MessageInitiation& msg,
                                tai64n::Timestamp& ts) {
  Key key;
  Kdf2(st.chainKey, key, st.chainKey, ss);
  bool ok = AeadOpen(ts.bytes.data(), key, 0, msg.Timestamp.data(), msg.Timestamp.size(), st.hash);
  Wipe(key);
  if (!ok) return false;
  MixHash(st.hash, msg.Timestamp);
  return true;
}

bool CreateResponse(State& st, const NoisePrivateKey& ephemeralPriv,
                    const NoisePublicKey& remoteEphemeral, const NoisePublicKey& remoteStatic,
                    const NoisePresharedKey& psk, MessageResponse& msg) {
  msg.Ephemeral = PublicKeyOf(ephemeralPriv);
  MixHash(st.hash, msg.Ephemeral);
  MixKey(st.chainKey, msg.Ephemeral);
  if (!MixDH1(st.chainKey, ephemeralPriv, remoteEphemeral)) return false;
  if (!MixDH1(st.chainKey, ephemeralPriv, remoteStatic)) return false;
  Key tau, key;
  // One derivation gives the next chain key, a value for the hash and the sealing key, binding all
  // three to the preshared key. With different preshared keys on the two ends, the tag does not
  // open.
  Kdf3(st.chainKey, tau, key, st.chainKey, psk);
  MixHash(st.hash, tau);
  bool ok = AeadSeal(msg.Empty.data(), key, 0, nullptr, 0, st.hash);
  MixHash(st.hash, msg.Empty);
  Wipe(tau);
  Wipe(key);
  return ok;
}

// Mirrors CreateResponse with the private and public halves exchanged: ephemeral with ephemeral,
// then our static with the responder's ephemeral. The order of the two must match. The state is
// changed even on failure, so pass a copy.
bool ConsumeResponse(State& st, const NoisePrivateKey& localEphemeralPriv,
                     const NoisePrivateKey& localStaticPriv, const NoisePresharedKey& psk,
                     const MessageResponse& msg) {
  MixHash(st.hash, msg.Ephemeral);
  MixKey(st.chainKey, msg.Ephemeral);
  if (!MixDH1(st.chainKey, localEphemeralPriv, msg.Ephemeral)) return false;
  if (!MixDH1(st.chainKey, localStaticPriv, msg.Ephemeral)) return false;
  Key tau, key;
  Kdf3(st.chainKey, tau, key, st.chainKey, psk);
  MixHash(st.hash, tau);
  // The plaintext is empty; the array only supplies a valid output pointer.
  uint8_t none[1];
  bool ok = AeadOpen(none, key, 0, msg.Empty.data(), msg.Empty.size(), st.hash);
  Wipe(tau);
  Wipe(key);
  if (!ok) return false;
  MixHash(st.hash, msg.Empty);
  return true;
}

// The order of the outputs carries the direction: first is initiator to responder, second the
// reverse. The responder must therefore pass its receive key as first.
void DeriveTransportKeys(const Key& chainKey, Key& first, Key& second) {
  Kdf2(first, second, chainKey, {});
}

}  // namespace noise
}  // namespace pellux::wgcore::device
