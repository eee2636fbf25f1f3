// The device's side of the handshake: creating and consuming messages against
// the peers' handshake state, deriving keypairs and rotating them.
#include <ctime>

#include "wgcore/device/device.h"

namespace pellux::wgcore::device {
namespace {

// A TAI64N stamp is 8 bytes of big-endian seconds, then 4 of nanoseconds. Seconds are stored with
// an offset of 2^62 + 10, so a stored 2^62 + 11 gives Unix second 1; with nanos 5 the result is
// 1970-01-01T00:00:01.000000005Z.
std::string TimestampString(const tai64n::Timestamp& ts) {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  for (int i = 0; i < 8; ++i) secs = secs << 8 | ts.bytes[i];
  for (int i = 8; i < 12; ++i) nanos = nanos << 8 | ts.bytes[i];
  std::time_t t = static_cast<std::time_t>(secs - ((uint64_t{1} << 62) + 10));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:09}Z", buf, nanos);  // RFC 3339, UTC
}

}  // namespace

// Takes the keypair out of receive lookups only; the object lives on for whoever still holds a
// reference. Null is accepted, so rotation can pass empty slots.
void Device::DeleteKeypair(const std::shared_ptr<Keypair>& kp) {
  if (kp) indexTable_.Delete(kp->localIndex);
}

Result<MessageInitiation> Device::CreateMessageInitiation(Peer& peer) {
  // The identity lock comes before the handshake lock, here and in both consume functions. Keep
  // that order, or two tasks can deadlock.
  std::shared_lock identity(staticIdentity_.mu);
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mu);
  if (IsZero(hs.precomputedStaticStatic)) return Error("invalid public key");

  noise::State st = noise::InitialState(hs.remoteStatic);
  ForgetPrivateKey(hs.localEphemeral);  // an initiation this one replaces
  hs.localEphemeral = NewPrivateKey();
  MessageInitiation msg;
  if (!noise::CreateInitiation(st, hs.localEphemeral, staticIdentity_.publicKey, hs.remoteStatic,
                               hs.precomputedStaticStatic, tai64n::Now(clock_), msg)) {
    return Error("invalid public key");
  }
  // Drop the index of a superseded attempt first. Left in the table, it would still lead a late
  // response to this handshake, and nothing would remember it for removal.
  if (hs.localIndex != 0) indexTable_.Delete(hs.localIndex);
  hs.localIndex = indexTable_.NewIndexForHandshake(peer.shared_from_this(), &hs);
  msg.Sender = hs.localIndex;
  hs.chainKey = st.chainKey;
  hs.hash = st.hash;
  hs.state = HandshakeState::InitiationCreated;
  Wipe(st.chainKey);
  return msg;
}

// Works on a local noise state and commits to the handshake only after the static key and the
// timestamp have both authenticated, so a forged message leaves the peer's handshake untouched.
// The sender is known only once its static key is decrypted, hence the peer lookup between the two
// steps.
std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const MessageInitiation& msg) {
  if (msg.Type != MessageInitiationType) return nullptr;
  std::shared_lock identity(staticIdentity_.mu);
  if (IsZero(staticIdentity_.privateKey)) return nullptr;
  noise::State st = noise::InitialState(staticIdentity_.publicKey);
  NoisePublicKey peerKey;
  if (!noise::ConsumeInitiationStatic(st, staticIdentity_.privateKey, staticIdentity_.publicKey,
                                      msg, peerKey)) {
    return nullptr;
  }
  std::shared_ptr<Peer> peer = LookupPeer(peerKey);
  if (!peer || !peer->isRunning.load()) return nullptr;

  Handshake& hs = peer->handshake;
  tai64n::Timestamp ts;
  bool replay, flood;
  {
    std::shared_lock lock(hs.mu);
    if (IsZero(hs.precomputedStaticStatic)) return nullptr;
    if (!noise::ConsumeInitiationTimestamp(st, hs.precomputedStaticStatic, msg, ts)) {
      return nullptr;
    }
    // The stamp must be strictly newer: one equal to the last accepted counts as a replay.
    replay = !ts.After(hs.lastTimestamp);
    flood = hs.lastInitiationConsumed &&
            clock_.steadyNow() - *hs.lastInitiationConsumed <= HandshakeInitationRate;
  }
  if (replay) {
    log_.Verbosef("{} - ConsumeMessageInitiation: handshake replay @ {}", peer->String(),
                  TimestampString(ts));
    return nullptr;
  }
  if (flood) {
    log_.Verbosef("{} - ConsumeMessageInitiation: handshake flood", peer->String());
    return nullptr;
  }

  // The lock was released after the checks, so another initiation from this peer may have been
  // committed meanwhile. The two comparisons below keep the timestamp and the consumption time
  // from moving backwards.
  std::unique_lock lock(hs.mu);
  hs.hash = st.hash;
  hs.chainKey = st.chainKey;
  hs.remoteIndex = msg.Sender;
  hs.remoteEphemeral = msg.Ephemeral;
  if (ts.After(hs.lastTimestamp)) hs.lastTimestamp = ts;
  SteadyTime now = clock_.steadyNow();
  if (!hs.lastInitiationConsumed || now > *hs.lastInitiationConsumed) {
    hs.lastInitiationConsumed = now;
  }
  // This also abandons an initiation of our own in progress: a response to it now fails the state
  // check in ConsumeMessageResponse.
  hs.state = HandshakeState::InitiationConsumed;
  Wipe(st.chainKey);
  Wipe(st.hash);
  return peer;
}

// Continues from the chain key, hash, remote index and remote ephemeral that
// ConsumeMessageInitiation stored. On failure the state stays InitiationConsumed; the index made
// here stays in localIndex, so the next create call removes it.
Result<MessageResponse> Device::CreateMessageResponse(Peer& peer) {
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mu);
  if (hs.state != HandshakeState::InitiationConsumed) {
    return Error("handshake initiation must be consumed first");
  }
  if (hs.localIndex != 0) indexTable_.Delete(hs.localIndex);
  hs.localIndex = indexTable_.NewIndexForHandshake(peer.shared_from_this(), &hs);
  MessageResponse msg;
  msg.Sender = hs.localIndex;
  msg.Receiver = hs.remoteIndex;
  ForgetPrivateKey(hs.localEphemeral);
  hs.localEphemeral = NewPrivateKey();
  noise::State st{hs.chainKey, hs.hash};
  if (!noise::CreateResponse(st, hs.localEphemeral, hs.remoteEphemeral, hs.remoteStatic,
                             hs.presharedKey, msg)) {
    return Error("invalid ephemeral key");
  }
  hs.chainKey = st.chainKey;
  hs.hash = st.hash;
  hs.state = HandshakeState::ResponseCreated;
  Wipe(st.chainKey);
  return msg;
}

// Finds the handshake by the index we sent as Sender in the initiation, which comes back as
// Receiver. An index already swapped to a keypair has no handshake pointer, so a repeated response
// ends at the lookup.
std::shared_ptr<Peer> Device::ConsumeMessageResponse(const MessageResponse& msg) {
  if (msg.Type != MessageResponseType) return nullptr;
  IndexTable::Entry entry = indexTable_.Lookup(msg.Receiver);
  if (!entry.handshake || !entry.peer) return nullptr;
  Handshake& hs = *entry.handshake;

  noise::State st;
  NoisePrivateKey ephemeral;
  bool ok;
  {
    std::shared_lock identity(staticIdentity_.mu);
    std::shared_lock lock(hs.mu);
    if (hs.state != HandshakeState::InitiationCreated) return nullptr;
    // Work on copies: a response that fails to authenticate must not disturb the handshake, which
    // can still accept the genuine one.
    st = noise::State{hs.chainKey, hs.hash};
    ephemeral = hs.localEphemeral;
    ok = noise::ConsumeResponse(st, ephemeral, staticIdentity_.privateKey, hs.presharedKey, msg);
  }
  // The shared lock had to be dropped to take the exclusive one, and in between a retry may have
  // replaced the ephemeral key or an incoming initiation may have changed the state.
  if (ok) {
    std::unique_lock lock(hs.mu);
    // Accept only if the initiation it answers is still the one in progress.
    ok = hs.state == HandshakeState::InitiationCreated &&
         ConstantTimeEqual(hs.localEphemeral, ephemeral);
    if (ok) {
      hs.hash = st.hash;
      hs.chainKey = st.chainKey;
      hs.remoteIndex = msg.Sender;
      hs.state = HandshakeState::ResponseConsumed;
    }
  }
  Wipe(st.chainKey);
  Wipe(st.hash);
  Wipe(ephemeral);
  return ok ? entry.peer : nullptr;
}

// Turns a finished handshake into a keypair and rotates it in. It works once per handshake: the
// state ends as Zeroed, so a second call returns an error.
Result<void> Peer::BeginSymmetricSession() {
  Handshake& hs = handshake;
  std::unique_lock lock(hs.mu);
  auto kp = std::make_shared<Keypair>();
  if (hs.state == HandshakeState::ResponseConsumed) {
    noise::DeriveTransportKeys(hs.chainKey, kp->send, kp->receive);
    kp->isInitiator = true;
  } else if (hs.state == HandshakeState::ResponseCreated) {
    // The same two keys in swapped order: what the initiator sends with, the responder receives
    // with.
    noise::DeriveTransportKeys(hs.chainKey, kp->receive, kp->send);
    kp->isInitiator = false;
  } else {
    return Error(fmt::format("invalid state for keypair derivation: {}", ToString(hs.state)));
  }
  // With the chain key and ephemeral gone, the session keys cannot be derived again from the
  // handshake.
  Wipe(hs.chainKey);
  Wipe(hs.hash);
  ForgetPrivateKey(hs.localEphemeral);
  Wipe(hs.localEphemeral);
  hs.state = HandshakeState::Zeroed;

  // Fill in the keypair before the swap; from then on a lookup by index can hand it to another
  // task.
  kp->created = device->clock().steadyNow();
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  device->indexTable().SwapIndexForKeypair(hs.localIndex, kp);
  hs.localIndex = 0;  // the index now belongs to the keypair

  // Taken while the handshake lock is still held, so code holding keypairs.mu must not go on to
  // lock the handshake.
  std::unique_lock kl(keypairs.mu);
  if (kp->isInitiator) {
    // The initiator may use the new key K at once. With current A, previous P and no next, the
    // result is current K, previous A, and P leaves the table. With a waiting next N, N becomes
    // previous and both A and P leave the table.
    std::shared_ptr<Keypair> previous = std::move(keypairs.previous);
    if (keypairs.next) {
      keypairs.previous = std::move(keypairs.next);
      keypairs.nextRaw.store(nullptr);
      device->DeleteKeypair(keypairs.current);
    } else {
      keypairs.previous = std::move(keypairs.current);
    }
    device->DeleteKeypair(previous);
    keypairs.current = std::move(kp);
  } else {
    // The responder parks the new key in next and leaves current alone, because the initiator has
    // not yet shown that it holds the key. An older unused next is replaced and previous is given
    // up.
    device->DeleteKeypair(keypairs.next);
    device->DeleteKeypair(keypairs.previous);
    keypairs.previous.reset();
    // Read the raw pointer before the move below empties kp.
    keypairs.nextRaw.store(kp.get(), std::memory_order_release);
    keypairs.next = std::move(kp);
  }
  return {};
}

// Sends at most one initiation per RekeyTimeout; a call inside that window returns success without
// sending. A call that is not a retry restarts the attempt count, even when nothing is sent.
Result<void> Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) timers.handshakeAttempts.store(0);
  const Clock& clock = device->clock();
  {
    std::shared_lock lock(handshake.mu);
    if (clock.steadyNow() - handshake.lastSentHandshake < RekeyTimeout()) return {};
  }
  {
    // Check again under the exclusive lock, since two tasks can both pass the shared check.
    // Stamping the time here, before the message is built, makes the second one return.
    std::unique_lock lock(handshake.mu);
    SteadyTime now = clock.steadyNow();
    if (now - handshake.lastSentHandshake < RekeyTimeout()) return {};
    handshake.lastSentHandshake = now;
  }
  const Logger& log = device->log();
  log.Verbosef("{} - Sending handshake initiation", String());
  auto msg = device->CreateMessageInitiation(*this);
  if (!msg.ok()) {
    log.Errorf("{} - Failed to create initiation message: {}", String(), msg.error().text());
    return msg.error();
  }
  uint8_t buf[MessageInitiationSize];
  msg->Marshal(buf);
  cookieGenerator.AddMacs(buf);
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  // Armed before the initiation leaves: a response handled before this task
  // gets back must find the timer armed, or a needless retry follows.
  timersHandshakeInitiated();
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(buf)};
  auto r = SendBuffers(one);
  if (!r.ok()) {
    log.Errorf("{} - Failed to send handshake initiation: {}", String(), r.error().text());
  }
  return r;
}

Result<void> Peer::SendHandshakeResponse() {
  {
    std::unique_lock lock(handshake.mu);
    // A response counts as a sent handshake too, so it holds back an initiation of our own for
    // RekeyTimeout.
    handshake.lastSentHandshake = device->clock().steadyNow();
  }
  const Logger& log = device->log();
  log.Verbosef("{} - Sending handshake response", String());
  auto msg = device->CreateMessageResponse(*this);
  if (!msg.ok()) {
    log.Errorf("{} - Failed to create response message: {}", String(), msg.error().text());
    return msg.error();
  }
  uint8_t buf[MessageResponseSize];
  msg->Marshal(buf);
  cookieGenerator.AddMacs(buf);
  // Derive the session before sending: the initiator may answer with data at once, and its index
  // must already lead to the keypair.
  auto s = BeginSymmetricSession();
  if (!s.ok()) {
    log.Errorf("{} - Failed to derive keypair: {}", String(), s.error().text());
    return s;
  }
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(buf)};
  auto r = SendBuffers(one);
  if (!r.ok()) log.Errorf("{} - Failed to send handshake response: {}", String(), r.error().text());
  return r;
}

// Starts a new handshake when the current key has sent too many messages, whichever side we were,
// or has grown too old. Age counts only for the initiator, so the two ends do not both start a
// rekey at the same moment.
void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (!kp) return;
  uint64_t nonce = kp->sendNonce.load();
  if (nonce > RekeyAfterMessages ||
      (kp->isInitiator && device->clock().steadyNow() - kp->created > RekeyAfterTime)) {
    (void)SendHandshakeInitiation(false);
  }
}

// Covers a peer that mostly receives and so seldom reaches the sending check. The threshold lies
// before RejectAfterTime by a keepalive and a rekey timeout, leaving time for a handshake before
// the key expires.
void Peer::keepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load()) return;
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (!kp || !kp->isInitiator) return;
  if (device->clock().steadyNow() - kp->created >
      RejectAfterTime - KeepaliveTimeout - RekeyTimeout()) {
    // Set before sending, so the packets that follow do not each ask for another handshake.
    timers.sentLastMinuteHandshake.store(true);
    (void)SendHandshakeInitiation(false);
  }
}

}  // namespace pellux::wgcore::device
