// Session keypairs and the per-peer handshake state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/clock.h"
#include "wgcore/device/crypto.h"
#include "wgcore/replay/replay.h"
#include "wgcore/tai64n/tai64n.h"

namespace pellux::wgcore::device {

struct Keypair {
  ~Keypair() {
    Wipe(send);
    Wipe(receive);
  }

  std::atomic<uint64_t> sendNonce{0};
  Key send{};     // ChaCha20-Poly1305 key for sending
  Key receive{};  // and for receiving
  // The two keys ready for the data path (keyed on first use).
  AeadKey sealer{send, AeadKey::Use::Seal};
  AeadKey opener{receive, AeadKey::Use::Open};
  // Used only by the peer's ordered receive step (one task at a time).
  replay::Filter replayFilter;
  bool isInitiator = false;
  SteadyTime created{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

// current / previous / next session keys of a peer. `next` (a keypair derived
// as responder that has not carried a packet yet) is mirrored in an atomic
// pointer so the receive path can test it without the lock.
struct Keypairs {
  std::shared_ptr<Keypair> Current() {
    std::shared_lock lock(mu);
    return current;
  }

  std::shared_mutex mu;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> next;
  std::atomic<Keypair*> nextRaw{nullptr};
};

enum class HandshakeState : int {
  Zeroed = 0,
  InitiationCreated = 1,
  InitiationConsumed = 2,
  ResponseCreated = 3,
  ResponseConsumed = 4,
};
const char* ToString(HandshakeState s);

struct Handshake {
  // Wipes every secret; the caller removes localIndex from the index table.
  void ClearLocked() {
    ForgetPrivateKey(localEphemeral);
    Wipe(localEphemeral);
    Wipe(remoteEphemeral);
    Wipe(chainKey);
    Wipe(hash);
    localIndex = 0;
    state = HandshakeState::Zeroed;
  }

  std::shared_mutex mu;
  HandshakeState state = HandshakeState::Zeroed;
  Hash hash{};
  Key chainKey{};
  NoisePresharedKey presharedKey{};
  NoisePrivateKey localEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  NoisePublicKey remoteStatic{};
  NoisePublicKey remoteEphemeral{};
  Key precomputedStaticStatic{};
  tai64n::Timestamp lastTimestamp{};
  std::optional<SteadyTime> lastInitiationConsumed;
  SteadyTime lastSentHandshake{};
};

}  // namespace pellux::wgcore::device
