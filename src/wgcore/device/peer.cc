/*
 * Holds a peer's lifecycle, its paths to the bind and the rotation of its keypairs. Start opens
 * the two ordered queues and Stop closes and drains them before the keys are wiped, both under
 * stateMu. Finished containers pass through the Complete methods into the ordered steps, and
 * datagrams leave through SendBuffers or SendWire, which share one endpoint lookup. Handshake,
 * keypairs and endpoint each have their own lock, and no method here holds two of these at once.
 */
#include "wgcore/device/peer.h"

#include "base/encoding.h"
#include "wgcore/device/device.h"

namespace pellux::wgcore::device {

bool StagedQueue::TryPush(OutboundContainer* c) {
  std::lock_guard lock(mu_);
  // When full, the new container is refused and stays with the caller, who can pop the oldest one
  // and try again.
  if (count_ == QueueStagedSize) return false;
  ring_[(head_ + count_) % QueueStagedSize] = c;
  ++count_;
  return true;
}

OutboundContainer* StagedQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return nullptr;
  OutboundContainer* c = ring_[head_];
  head_ = (head_ + 1) % QueueStagedSize;
  --count_;
  return c;
}

bool StagedQueue::Empty() {
  std::lock_guard lock(mu_);
  return count_ == 0;
}

Peer::Peer(Device* d, const NoisePublicKey& publicKey)
    : device(d), timers(d->timers_, this), cookieGenerator(d->clock()), publicKey_(publicKey) {
  cookieGenerator.Init(publicKey);
  handshake.remoteStatic = publicKey;
  sendScratch_.reserve(MaxContainerPackets);
  writeScratch_.reserve(MaxContainerPackets);
}

Peer::~Peer() = default;

std::string Peer::String() const {
  std::string b64 = base64Encode(publicKey_);
  // A 32-byte key encodes to 44 characters, the last being '=' padding, so offset 39 takes the
  // final four that carry key data (39 to 42).
  return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

void Peer::Start() {
  if (device->isClosed()) return;
  std::lock_guard lock(stateMu);
  if (isRunning.load()) return;
  device->log().Verbosef("{} - Starting", String());
  {
    std::unique_lock hs(handshake.mu);
    // Backdated one second beyond RekeyTimeout, so that interval already counts as elapsed for a
    // fresh start.
    handshake.lastSentHandshake = device->clock().steadyNow() - RekeyTimeout() - 1s;
  }
  timersStart();
  queue.outbound.Reopen();
  queue.inbound.Reopen();
  // Set after the queues reopen, so a task that sees the peer running does not find them still
  // closed from an earlier Stop.
  isRunning.store(true);
}

// Waits for containers in flight, so a task that holds an unfinished container of this peer must
// not call it: Drain would wait for that container forever.
void Peer::Stop() {
  std::lock_guard lock(stateMu);
  if (!isRunning.load()) return;
  device->log().Verbosef("{} - Stopping", String());
  timersStop();
  isRunning.store(false);
  queue.outbound.Close();
  queue.inbound.Close();
  // Containers in flight are finished by whoever holds them and then
  // dropped by the ordered steps (the peer is not running); nothing leaves
  // for this peer once Stop returns.
  queue.outbound.Drain([this](OutboundContainer* c) { SendContainer(c); });
  queue.inbound.Drain([this](InboundContainer* c) { ReceiveContainer(c); });
  ZeroAndFlushAll();
}

void Peer::CompleteOutbound(OutboundContainer* c) {
  // The step may run on other containers than `c`, or not on this task at all: `c` waits if an
  // earlier one is unfinished.
  queue.outbound.Complete(c, [this](OutboundContainer* x) { SendContainer(x); });
}

void Peer::CompleteInbound(InboundContainer* c) {
  queue.inbound.Complete(c, [this](InboundContainer* x) { ReceiveContainer(x); });
}

Result<conn::Endpoint> Peer::SendEndpoint() {
  std::lock_guard lock(endpoint.mu);
  if (!endpoint.val.IsValid()) return Error("no known endpoint for peer");
  // One-shot: the source is cleared in the stored endpoint too, so later sends keep it cleared
  // until a new one is set.
  if (endpoint.clearSrcOnTx) {
    endpoint.val.ClearSrc();
    endpoint.clearSrcOnTx = false;
  }
  return endpoint.val;
}

Result<void> Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs) {
  // Held across the send, so the bind cannot be swapped or closed by a holder of the exclusive
  // lock meanwhile. A closed device reports success with nothing sent.
  std::shared_lock net(device->netLock());
  if (device->isClosed()) return {};
  auto ep = SendEndpoint();
  if (!ep.ok()) return ep.error();
  conn::Bind* bind = device->bindLocked();
  if (!bind) return Error(conn::kNetClosed, conn::kNetClosed.name);
  if (auto w = device->packetWrapper()) {
    auto r = device->wrapAndSend(*w, bufs, *ep);
    if (!r.ok()) return r.error();
    txBytes.fetch_add(*r, std::memory_order_relaxed);
    return {};
  }
  auto r = bind->Send(bufs, *ep);
  if (r.ok()) {
    uint64_t total = 0;
    for (const auto& b : bufs) total += b.size();
    txBytes.fetch_add(total, std::memory_order_relaxed);
  }
  return r;
}

Result<void> Peer::SendWire(std::span<const std::span<const uint8_t>> bufs, uint64_t bytes) {
  std::shared_lock net(device->netLock());
  if (device->isClosed()) return {};
  auto ep = SendEndpoint();
  if (!ep.ok()) return ep.error();
  conn::Bind* bind = device->bindLocked();
  if (!bind) return Error(conn::kNetClosed, conn::kNetClosed.name);
  // Checked last, so a missing endpoint or bind is still reported for an empty batch.
  if (bufs.empty()) return {};  // the wrapper refused every datagram
  auto r = bind->Send(bufs, *ep);
  if (r.ok()) txBytes.fetch_add(bytes, std::memory_order_relaxed);
  return r;
}

void Peer::SetEndpointFromPacket(const conn::Endpoint& ep) {
  std::lock_guard lock(endpoint.mu);
  if (endpoint.disableRoaming) return;
  endpoint.val = ep;
}

Peer::Stats Peer::TransferStats() const {
  return Stats{lastHandshakeNano.load(), rxBytes.load(), txBytes.load()};
}

void Peer::ZeroAndFlushAll() {
  {
    std::unique_lock lock(keypairs.mu);
    device->DeleteKeypair(keypairs.previous);
    device->DeleteKeypair(keypairs.current);
    device->DeleteKeypair(keypairs.next);
    keypairs.previous.reset();
    keypairs.current.reset();
    keypairs.next.reset();
    keypairs.nextRaw.store(nullptr);
  }
  {
    std::unique_lock lock(handshake.mu);
    // Index 0 means that no index is held.
    if (handshake.localIndex != 0) device->indexTable().Delete(handshake.localIndex);
    handshake.ClearLocked();
  }
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock lock(handshake.mu);
    if (handshake.localIndex != 0) device->indexTable().Delete(handshake.localIndex);
    handshake.ClearLocked();
    handshake.lastSentHandshake = device->clock().steadyNow() - RekeyTimeout() - 1s;
  }
  std::unique_lock lock(keypairs.mu);
  // The keypairs stay in place, but their send counter is put at its limit, which marks them as
  // used up for sending; `previous` is left alone.
  if (keypairs.current) keypairs.current->sendNonce.store(RejectAfterMessages);
  if (keypairs.next) keypairs.next->sendNonce.store(RejectAfterMessages);
}

bool Peer::ReceivedWithKeypair(Keypair* kp) {
  // A cheap test without the lock for the usual packet; it is repeated under the lock because
  // another task may have promoted `kp` in between.
  if (keypairs.nextRaw.load(std::memory_order_acquire) != kp) return false;
  std::unique_lock lock(keypairs.mu);
  if (keypairs.next.get() != kp) return false;
  // With previous A, current B and next C, A is deleted and the result is previous B, current C
  // and no next. The order of the moves matters: each slot is saved before it is overwritten.
  device->DeleteKeypair(keypairs.previous);
  keypairs.previous = std::move(keypairs.current);
  keypairs.current = std::move(keypairs.next);
  keypairs.next.reset();
  keypairs.nextRaw.store(nullptr);
  return true;
}

}  // namespace pellux::wgcore::device
