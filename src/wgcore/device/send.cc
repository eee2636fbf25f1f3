// The outbound pipeline: TUN reader -> staged queue -> sealed (and wrapped)
// on the task that sends the staged packets, or by a worker when that task
// has more than one container's worth -> the peer's ordered queue -> bind.
#include <algorithm>
#include <cstring>

#include "wgcore/device/device.h"

namespace pellux::wgcore::device {
namespace {

// Zero padding up to a multiple of 16, never beyond the MTU (and never
// shorter than the packet).
size_t PaddedSize(size_t len, int mtu) {
  size_t padded = (len + 15) & ~size_t{15};
  if (mtu > 0 && padded > static_cast<size_t>(mtu))
    padded = std::max(len, static_cast<size_t>(mtu));
  return padded;
}

// Moves the elements of `c` past the first MaxContainerPackets into a new
// container; null when there are none.
template <class Container, class Pool>
Container* SplitOff(Container* c, Pool& pool) {
  if (c->elems.size() <= MaxContainerPackets) return nullptr;
  Container* rest = pool.Get();
  rest->elems.assign(c->elems.begin() + MaxContainerPackets, c->elems.end());
  c->elems.resize(MaxContainerPackets);
  return rest;
}

}  // namespace

void Peer::StagePackets(OutboundContainer* c) {
  while (!queue.staged.TryPush(c)) {
    if (OutboundContainer* old = queue.staged.TryPop()) device->PutOutboundContainer(old);
  }
}

void Peer::FlushStagedPackets() {
  while (OutboundContainer* c = queue.staged.TryPop()) device->PutOutboundContainer(c);
}

void Peer::SendKeepalive() {
  if (queue.staged.Empty() && isRunning.load()) {
    OutboundElement* e = device->pool().outboundElements.Get();
    e->len = 0;
    OutboundContainer* c = device->pool().outboundContainers.Get();
    c->elems.push_back(e);
    if (!queue.staged.TryPush(c)) device->PutOutboundContainer(c);
  }
  SendStagedPackets();
}

void Peer::SendStagedPackets() {
  for (;;) {
    if (queue.staged.Empty() || !device->isUp()) return;
    std::shared_ptr<Keypair> kp = keypairs.Current();
    if (!kp || kp->sendNonce.load() >= RejectAfterMessages ||
        device->clock().steadyNow() - kp->created >= RejectAfterTime) {
      (void)SendHandshakeInitiation(false);
      return;
    }
    bool retry = false;
    OutboundContainer* c = queue.staged.TryPop();
    while (c) {
      OutboundContainer* rest = SplitOff(c, device->pool().outboundContainers);
      c->keypair = kp;
      c->peer = this;
      c->MarkBusy();  // before it is queued: the ordered step must wait for the seal
      // Nonces in queue order; elements whose nonce reaches the limit wait
      // for the next keypair.
      OutboundContainer* overflow = nullptr;
      const bool queued = queue.outbound.Push(c, [&] {
        size_t keep = 0;
        for (OutboundElement* e : c->elems) {
          e->nonce = kp->sendNonce.fetch_add(1);
          if (e->nonce >= RejectAfterMessages) {
            kp->sendNonce.store(RejectAfterMessages);
            if (!overflow) overflow = device->pool().outboundContainers.Get();
            overflow->elems.push_back(e);
            continue;
          }
          c->elems[keep++] = e;
        }
        c->elems.resize(keep);
        return keep > 0;
      });
      if (overflow) StagePackets(overflow);
      if (!queued) {
        c->MarkDone();
        device->PutOutboundContainer(c);
        if (rest) StagePackets(rest);
        if (!queue.outbound.IsClosed()) retry = true;  // out of nonces: a new keypair
        break;
      }
      // The last container of what is staged is sealed here and sent right
      // away; those before it go to the workers. A worker is only woken
      // when there is more than this task can take on at once.
      OutboundContainer* next = rest ? rest : queue.staged.TryPop();
      if (!next) {
        device->SealContainer(c);
        CompleteOutbound(c);
      } else if (!device->encryptionQueue().Push(c)) {  // the device is closing
        c->dropped = true;
        CompleteOutbound(c);
      }
      c = next;
    }
    if (!retry) return;
  }
}

void Device::SealContainer(OutboundContainer* c) {
  const Keypair& kp = *c->keypair;
  const int mtu = tun_.mtu.load(std::memory_order_relaxed);
  {
    AeadKey::Lease key = c->keypair->sealer.Take();
    for (OutboundElement* e : c->elems) {
      uint8_t* b = e->Header();
      WriteLE32(b, MessageTransportType);
      WriteLE32(b + 4, kp.remoteIndex);
      WriteLE64(b + 8, e->nonce);
      size_t padded = PaddedSize(e->len, mtu);
      uint8_t* content = b + MessageTransportOffsetContent;
      std::fill(content + e->len, content + padded, 0);
      e->len = padded;
      if (!key.Seal(content, e->nonce, content, padded)) {
        e->len = 0;  // cannot happen with a valid context; sends a keepalive-sized datagram
      }
      e->wire = e->Datagram();
    }
  }
  // Masked here, beside the seal, with the wrapper installed now: datagrams
  // in flight keep the wrapper they picked up.
  PacketWrapper* w = packetWrapper();
  if (!w || c->elems.empty()) return;
  PeerAddr to;
  {
    std::lock_guard lock(c->peer->endpoint.mu);
    to = PeerAddrOf(c->peer->endpoint.val);
  }
  // Per sealing task, grown once to the largest container.
  thread_local std::vector<WrapSlot> slots;
  slots.resize(c->elems.size());
  for (size_t i = 0; i < c->elems.size(); ++i) {
    OutboundElement* e = c->elems[i];
    slots[i].room = e->Room();
    slots[i].off = OutboundElement::kHeadroom;
    slots[i].len = e->wire.size();
  }
  w->WrapInPlace(slots, to);
  for (size_t i = 0; i < c->elems.size(); ++i) {
    c->elems[i]->wire = slots[i].out;
    if (slots[i].error) log_.Verbosef("wrap: {}", slots[i].error->text());
  }
}

void Device::RoutineEncryption(int id) {
  (void)id;
  while (auto next = queue_.encryption.Pop()) {
    OutboundContainer* c = *next;
    SealContainer(c);
    c->peer->CompleteOutbound(c);
  }
}

void Peer::SendContainer(OutboundContainer* c) {
  if (c->dropped || !isRunning.load()) {
    device->PutOutboundContainer(c);
    return;
  }
  sendScratch_.clear();
  uint64_t bytes = 0;
  bool dataSent = false;
  for (OutboundElement* e : c->elems) {
    if (e->len != 0) dataSent = true;
    if (e->wire.empty()) continue;  // refused by the wrapper
    sendScratch_.push_back(e->wire);
    bytes += e->wire.size();
  }
  // The hooks run before the datagrams leave so that an answer handled
  // before this task gets back finds its timers armed (and disarms them).
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  if (dataSent) timersDataSent();
  auto r = SendWire(sendScratch_, bytes);
  device->PutOutboundContainer(c);
  if (!r.ok()) {
    device->log().Errorf("{} - Failed to send data packets: {}", String(), r.error().text());
    return;
  }
  keepKeyFreshSending();
}

void Device::RoutineReadFromTUN() {
  const int batch = BatchSize();
  std::vector<OutboundElement*> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch);
  pool_.outboundElements.GetMany(elems);
  // Packets of one read, grouped per peer.
  std::vector<std::pair<std::shared_ptr<Peer>, OutboundContainer*>> groups;
  groups.reserve(8);
  std::vector<OutboundElement*> refill(batch);

  for (;;) {
    for (int i = 0; i < batch; ++i) {
      // Room for the largest inner packet plus the tag behind it.
      bufs[i] = std::span<uint8_t>(elems[i]->Header(), MaxMessageSize - kTagSize);
    }
    auto r = tun_.device->Read(bufs, sizes, MessageTransportOffsetContent);
    if (!r.ok()) {
      if (r.error().is(tun::kTooManySegments)) {
        log_.Verbosef("Dropped some packets from multi-segment read: {}", r.error().text());
        continue;
      }
      if (!isClosed()) {
        if (!r.error().is(tun::kClosed)) {
          log_.Errorf("Failed to read packet from TUN device: {}", r.error().text());
        }
        std::lock_guard lock(closerMu_);
        if (!closer_.joinable()) closer_ = std::thread([this] { Close(); });
      }
      break;
    }
    const int n = *r;
    uint8_t lastDst[16];
    size_t lastDstLen = 0;  // none yet
    OutboundContainer* last = nullptr;
    for (int i = 0; i < n; ++i) {
      size_t size = static_cast<size_t>(sizes[i]);
      if (size == 0 || size > MaxContentSize) continue;
      const uint8_t* packet = elems[i]->Header() + MessageTransportOffsetContent;
      std::span<const uint8_t> dst;
      switch (packet[0] >> 4) {
        case 4:
          if (size < 20) continue;
          dst = std::span<const uint8_t>(packet + 16, 4);
          break;
        case 6:
          if (size < 40) continue;
          dst = std::span<const uint8_t>(packet + 24, 16);
          break;
        default:
          log_.Verbosef("Received packet with unknown IP version");
          continue;
      }
      // Packets of one read mostly share their destination: one lookup
      // (and one reference to the peer) per run of them.
      if (dst.size() != lastDstLen || std::memcmp(dst.data(), lastDst, dst.size()) != 0) {
        lastDstLen = dst.size();
        std::memcpy(lastDst, dst.data(), dst.size());
        std::shared_ptr<Peer> peer = allowedips_.Lookup(dst);
        last = nullptr;
        if (peer) {
          for (auto& [p, pc] : groups) {
            if (p == peer) last = pc;
          }
          if (!last) {
            last = pool_.outboundContainers.Get();
            groups.emplace_back(std::move(peer), last);
          }
        }
      }
      OutboundContainer* c = last;
      if (!c) continue;
      elems[i]->len = size;
      c->elems.push_back(elems[i]);
      elems[i] = nullptr;
    }
    for (auto& [peer, c] : groups) {
      if (peer->isRunning.load()) {
        peer->StagePackets(c);
        peer->SendStagedPackets();
      } else {
        PutOutboundContainer(c);
      }
    }
    groups.clear();
    size_t missing = 0;
    for (auto* e : elems) missing += e == nullptr;
    if (missing) {
      pool_.outboundElements.GetMany(std::span(refill.data(), missing));
      size_t k = 0;
      for (auto*& e : elems) {
        if (!e) e = refill[k++];
      }
    }
  }
  pool_.outboundElements.PutMany(elems);
}

}  // namespace pellux::wgcore::device
