// The protocol timers of a peer and the hooks the pipelines call.
#include "wgcore/device/device.h"

namespace pellux::wgcore::device {
namespace {

// Runs a peer's handshake, keepalive and key-erasure deadlines on five timers. The timers... hooks
// arm or cancel a timer as packets pass and handshakes progress; when one runs out, its Expired...
// method sends something or discards packets or keys. Arming and expiry both test timersActive(),
// so a stopped peer or a device that is down neither arms timers here nor acts on a late expiry.
// Timestamps and handshake counters are updated regardless of that test.
Duration Jitter() {
  // The + 1 makes the maximum itself reachable: a maximum of 300 ms gives modulus 301 and results
  // from 0 to 300 ms.
  return std::chrono::milliseconds(RandomUint32() % (MaxRetransmitJitter / 1ms + 1));
}

int64_t UnixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t WholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// The callbacks hold a bare Peer pointer, so the peer must outlive any callback that can still
// run.
Peer::Timers::Timers(std::shared_ptr<TimerQueue> q, Peer* p)
    : retransmitHandshake(q, [p] { p->ExpiredRetransmitHandshake(); }),
      sendKeepalive(q, [p] { p->ExpiredSendKeepalive(); }),
      newHandshake(q, [p] { p->ExpiredNewHandshake(); }),
      zeroKeyMaterial(q, [p] { p->ExpiredZeroKeyMaterial(); }),
      persistentKeepalive(q, [p] { p->ExpiredPersistentKeepalive(); }) {}

bool Peer::timersActive() const {
  return isRunning.load() && device->isUp();
}

void Peer::ExpiredRetransmitHandshake() {
  if (!timersActive()) return;
  const uint32_t maxRetries = MaxHandshakeRetries();
  // The counter holds retries, not the first initiation. With a limit of 3, expiries at counts 0
  // to 3 retry and the one at 4 gives up, after five initiations: the maxRetries + 2 in the log.
  if (timers.handshakeAttempts.load() > maxRetries) {
    device->log().Verbosef("{} - Handshake did not complete after {} attempts, giving up", String(),
                           maxRetries + 2);
    timers.sendKeepalive.Del();
    // Nothing staged can be sent before a new handshake; drop it.
    FlushStagedPackets();
    // A deadline already running is kept, so repeated failures cannot postpone the erasure of old
    // keys.
    if (!timers.zeroKeyMaterial.IsPending()) timers.zeroKeyMaterial.Mod(ZeroKeyMaterialAfter);
    return;
  }
  uint32_t attempts = timers.handshakeAttempts.fetch_add(1) + 1;
  device->log().Verbosef("{} - Handshake did not complete after {} seconds, retrying (try {})",
                         String(), WholeSeconds(RekeyTimeout()), attempts + 1);
  {
    std::lock_guard lock(endpoint.mu);
    endpoint.clearSrcOnTx = true;
  }
  (void)SendHandshakeInitiation(true);
}

void Peer::ExpiredSendKeepalive() {
  if (!timersActive()) return;
  SendKeepalive();
  // Data that arrived while the timer was pending earns one more round. Arming comes after the
  // send because the hook for sent packets cancels this timer.
  if (timers.needAnotherKeepalive.exchange(false)) timers.sendKeepalive.Mod(KeepaliveTimeout);
}

void Peer::ExpiredNewHandshake() {
  if (!timersActive()) return;
  device->log().Verbosef("{} - Retrying handshake because we stopped hearing back after {} seconds",
                         String(), WholeSeconds(KeepaliveTimeout + RekeyTimeout()));
  {
    std::lock_guard lock(endpoint.mu);
    endpoint.clearSrcOnTx = true;
  }
  (void)SendHandshakeInitiation(false);
}

void Peer::ExpiredZeroKeyMaterial() {
  if (!timersActive()) return;
  device->log().Verbosef(
      "{} - Removing all keys, since we haven't received a new one in {} seconds", String(),
      WholeSeconds(ZeroKeyMaterialAfter));
  ZeroAndFlushAll();
}

void Peer::ExpiredPersistentKeepalive() {
  if (!timersActive()) return;
  // The interval may have been set to 0 since the timer was armed. Rearming is left to
  // timersAnyAuthenticatedPacketTraversal.
  if (persistentKeepaliveInterval.load() > 0) SendKeepalive();
}

void Peer::timersDataSent() {
  lastDataSentNano.store(UnixNanos(device->clock().now()), std::memory_order_relaxed);
  // A pending deadline is not moved, so it counts from the first unanswered packet; steady sending
  // cannot keep pushing it back.
  if (timersActive() && !timers.newHandshake.IsPending()) {
    timers.newHandshake.Mod(KeepaliveTimeout + RekeyTimeout() + Jitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!timers.sendKeepalive.IsPending()) {
    timers.sendKeepalive.Mod(KeepaliveTimeout);
  } else {
    timers.needAnotherKeepalive.store(true);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) timers.sendKeepalive.Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  lastRecvNano.store(UnixNanos(device->clock().now()), std::memory_order_relaxed);
  if (timersActive()) timers.newHandshake.Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) timers.retransmitHandshake.Mod(RekeyTimeout() + Jitter());
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) timers.retransmitHandshake.Del();
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  lastHandshakeNano.store(UnixNanos(device->clock().now()));
}

void Peer::timersSessionDerived() {
  if (timersActive()) timers.zeroKeyMaterial.Mod(ZeroKeyMaterialAfter);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  // Read once, so the test and the armed delay use the same value even if a configuration change
  // comes between.
  uint32_t interval = persistentKeepaliveInterval.load();
  if (interval > 0 && timersActive())
    timers.persistentKeepalive.Mod(std::chrono::seconds(interval));
}

void Peer::timersStart() {
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  timers.needAnotherKeepalive.store(false);
}

void Peer::timersStop() {
  timers.retransmitHandshake.DelSync();
  timers.sendKeepalive.DelSync();
  timers.newHandshake.DelSync();
  timers.zeroKeyMaterial.DelSync();
  timers.persistentKeepalive.DelSync();
}

}  // namespace pellux::wgcore::device
