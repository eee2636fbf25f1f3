// The inbound pipeline: bind receive task -> opened there, or by a worker
// when the task has more than one container's worth -> the peer's ordered
// queue -> TUN; handshake messages go to the handshake workers.
#include <cstring>
#include <optional>

#include "wgcore/device/device.h"

namespace pellux::wgcore::device {
namespace {

// Turns received datagrams into plaintext IP packets for the TUN device and acts on handshake
// messages. The receive loop sorts each batch by message type: handshake messages are copied to a
// queue of their own, while transport messages are matched to a keypair and grouped per peer in
// containers. A container enters the peer's ordered queue before it is decrypted, so containers
// may be opened in parallel and still reach ReceiveContainer in arrival order. Opening only marks
// elements as good or bad; the replay, session and source address checks wait for that ordered
// step.
uint16_t ReadBE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

// Runs until the bind is closed or fails for good. Each read needs a buffer in every slot of
// elems: a slot whose element joined a container is set to null and refilled at the end of the
// round, while the others are reused without going through the pool.
void Device::RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv) {
  const std::string name = conn::PrettyName(recv);
  const size_t batch = static_cast<size_t>(std::max(maxBatchSize, 1));
  std::vector<InboundElement*> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch);
  std::vector<conn::Endpoint> eps(batch);
  std::vector<InboundElement*> refill(batch);
  std::vector<UnwrapSlot> unwraps(batch);
  std::vector<int> unwrapOf(batch);
  pool_.inboundElements.GetMany(elems);
  // The shared pointer keeps the peer alive while its container, which holds only a raw pointer to
  // it, is filled and queued.
  std::vector<std::pair<std::shared_ptr<Peer>, InboundContainer*>> groups;
  groups.reserve(8);
  int tempErrors = 0;

  for (;;) {
    for (size_t i = 0; i < batch; ++i) bufs[i] = std::span<uint8_t>(elems[i]->buffer.data);
    auto r = recv.fn(bufs, sizes, eps);
    if (!r.ok()) {
      if (r.error().is(conn::kNetClosed)) break;
      log_.Verbosef("Failed to receive {} packet: {}", name, r.error().text());
      // Ten temporary failures in a row are each retried after a third of a second; the eleventh
      // ends the loop, as does an error of another kind at once. A good read starts the count
      // again.
      if (r.error().is(conn::kTemporary) && tempErrors++ < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000) / 3);
        continue;
      }
      break;
    }
    tempErrors = 0;
    // Wrapped datagrams are restored in their own buffers before their size
    // is checked and their type dispatched; those the wrapper refuses are
    // dropped without a word.
    for (int i = 0; i < *r; ++i) elems[i]->off = 0;
    if (auto w = packetWrapper()) {
      size_t k = 0;
      for (int i = 0; i < *r; ++i) {
        // Empty datagrams are skipped, so unwraps has no gaps and unwrapOf maps back to the batch.
        // Sizes 148, 0, 96 give unwraps 0 and 1 for slots 0 and 2.
        if (sizes[i] <= 0) continue;
        unwraps[k] = {std::span<uint8_t>(elems[i]->buffer.data),
                      static_cast<size_t>(sizes[i]),
                      PeerAddrOf(eps[i]),
                      {}};
        unwrapOf[k++] = i;
      }
      w->UnwrapMany(std::span(unwraps.data(), k));
      // The message stays inside its buffer where the wrapper left it.
      for (size_t j = 0; j < k; ++j) {
        const int i = unwrapOf[j];
        const ByteView m = unwraps[j].out;
        // A refused datagram comes back as an empty view, whose pointer must not be used for the
        // offset. Its size becomes 0, so the size check below drops it.
        elems[i]->off = m.empty() ? 0 : static_cast<size_t>(m.data() - elems[i]->buffer.data);
        sizes[i] = static_cast<int>(m.size());
      }
    }

    const SteadyTime now = clock_.steadyNow();
    uint32_t cachedIndex = 0;
    std::shared_ptr<Keypair> cachedKeypair;
    std::shared_ptr<Peer> cachedPeer;
    for (int i = 0; i < *r; ++i) {
      size_t size = static_cast<size_t>(sizes[i]);
      if (size < MinMessageSize) continue;
      const uint8_t* data = elems[i]->Message();
      uint32_t type = ReadLE32(data);
      switch (type) {
        case MessageInitiationType:
        case MessageResponseType:
        case MessageCookieReplyType: {
          size_t want = type == MessageInitiationType ? MessageInitiationSize
                        : type == MessageResponseType ? MessageResponseSize
                                                      : MessageCookieReplySize;
          if (size != want) continue;
          HandshakeElement* hs = pool_.handshakeElements.Get();
          hs->type = type;
          hs->size = size;
          std::memcpy(hs->packet, data, size);
          hs->endpoint = eps[i];
          // A full queue drops the message instead of blocking, so handshakes cannot hold up the
          // data packets of the same batch.
          if (!queue_.handshake.TryPush(hs)) pool_.handshakeElements.Put(hs);
          continue;
        }
        case MessageTransportType: {
          uint32_t receiver = ReadLE32(data + 4);
          // A run of packets for one session costs a single table lookup. An index that was not
          // found is not remembered: the null keypair forces a new lookup for the next packet.
          if (!cachedKeypair || receiver != cachedIndex) {
            IndexTable::Entry entry = indexTable_.Lookup(receiver);
            cachedIndex = receiver;
            cachedKeypair = std::move(entry.keypair);
            cachedPeer = std::move(entry.peer);
          }
          if (!cachedKeypair) continue;
          if (now - cachedKeypair->created >= RejectAfterTime) continue;
          InboundElement* e = elems[i];
          e->size = size;
          e->ok = false;
          e->counter = ReadLE64(data + 8);
          e->keypair = cachedKeypair;
          e->endpoint = eps[i];
          // The peer's latest container, or a new one when it is full.
          InboundContainer* c = nullptr;
          for (auto& [p, pc] : groups) {
            // The search goes on after a match because the newest container is the last one.
            // Stopping at the first would keep finding a full container and start a new one for
            // each further packet.
            if (p == cachedPeer) c = pc;
          }
          if (!c || c->elems.size() == MaxContainerPackets) {
            c = pool_.inboundContainers.Get();
            c->peer = cachedPeer.get();
            groups.emplace_back(cachedPeer, c);
          }
          c->elems.push_back(e);
          elems[i] = nullptr;
          continue;
        }
        default:
          log_.Verbosef("Received message with unknown type");
          continue;
      }
    }
    cachedKeypair.reset();
    cachedPeer.reset();
    // The last container is opened here and written out right away; those
    // before it go to the workers.
    for (size_t g = 0; g < groups.size(); ++g) {
      auto& [peer, c] = groups[g];
      c->MarkBusy();  // before it is queued: the ordered step must wait for it
      // The callback can refuse a container while it is being queued; the outbound side assigns
      // nonces there, but inbound has nothing to decide. If the push fails, the container is still
      // owned here and goes straight back to the pool.
      if (!peer->isRunning.load() || !peer->queue.inbound.Push(c, [] { return true; })) {
        c->MarkDone();
        PutInboundContainer(c);
        continue;
      }
      // With three containers, 0 and 1 go to the workers and 2 is opened here; a batch that fills
      // just one wakes no worker.
      if (g + 1 == groups.size()) {
        OpenContainer(c);
        peer->CompleteInbound(c);
      } else if (!queue_.decryption.Push(c)) {  // the device is closing
        // The container is already in the peer's ordered queue, so it cannot be returned to the
        // pool from here. It is completed as dropped, and ReceiveContainer puts it back.
        c->dropped = true;
        peer->CompleteInbound(c);
      }
    }
    groups.clear();
    size_t missing = 0;
    for (auto* e : elems) missing += e == nullptr;
    if (missing) {
      pool_.inboundElements.GetMany(std::span(refill.data(), missing));
      size_t k = 0;
      for (auto*& e : elems) {
        if (!e) e = refill[k++];
      }
    }
  }
  // Both exits from the loop come right after a read, before a slot is emptied, so elems holds no
  // null here.
  pool_.inboundElements.PutMany(elems);
}

// Decrypts each element in place and records the result in ok; one failure does not stop the rest.
// It runs on the receive task or on a worker, outside the peer's order, so order-dependent state
// such as the replay filter must not be touched here.
void Device::OpenContainer(InboundContainer* c) {
  // Elements of one container may carry different keypairs (around a key
  // rotation): one lease per run of the same keypair.
  const Keypair* leased = nullptr;
  std::optional<AeadKey::Lease> key;
  for (InboundElement* e : c->elems) {
    if (e->keypair.get() != leased) {
      // The old lease is given back before the next is taken, so a task never holds two at once.
      key.reset();
      key.emplace(e->keypair->opener.Take());
      leased = e->keypair.get();
    }
    uint8_t* content = e->Message() + MessageTransportOffsetContent;
    e->ok = key->Open(content, e->counter, content, e->size - MessageTransportHeaderSize);
  }
}

void Device::RoutineDecryption(int id) {
  (void)id;
  while (auto next = queue_.decryption.Pop()) {
    InboundContainer* c = *next;
    OpenContainer(c);
    // Completed even when elements failed to open, because the ordered queue waits for this
    // container before it can pass on later ones.
    c->peer->CompleteInbound(c);
  }
}

// The caller starts lastLen at 0, which matches no 4 or 16 byte address, so the first packet is
// looked up. Comparing lengths first keeps an IPv4 address from matching the start of an IPv6 one.
// Only allowed addresses are remembered.
bool Peer::SourceAllowed(std::span<const uint8_t> src, uint8_t (&last)[16], size_t& lastLen) {
  if (src.size() == lastLen && std::memcmp(src.data(), last, lastLen) == 0) return true;
  if (!device->allowedips().LookupIs(src, this)) return false;
  std::memcpy(last, src.data(), src.size());
  lastLen = src.size();
  return true;
}

// Handles one container in the peer's order and hands its accepted packets to the TUN device in
// one write. The spans in writes point into the elements' buffers, so the container may go back to
// the pool only after that write. The scratch vector belongs to the peer, so two containers of one
// peer must not be handled at the same time.
void Peer::ReceiveContainer(InboundContainer* c) {
  const Logger& log = device->log();
  if (c->dropped || !isRunning.load()) {
    device->PutInboundContainer(c);
    return;
  }
  InboundElement* validTail = nullptr;
  bool dataReceived = false;
  // The last source address found to be this peer's: packets of a
  // container mostly share it, so it is looked up once per run.
  uint8_t allowedSrc[16];
  size_t allowedLen = 0;
  std::vector<std::span<uint8_t>>& writes = writeScratch_;
  writes.clear();
  for (InboundElement* e : c->elems) {
    if (!e->ok) continue;
    // Asked only after decryption succeeded, so a packet that failed to open cannot use up a
    // counter.
    if (!e->keypair->replayFilter.ValidateCounter(e->counter, RejectAfterMessages)) continue;
    if (ReceivedWithKeypair(e->keypair.get())) {
      // The endpoint is set before the staged packets are sent, since sending uses the peer's
      // current endpoint.
      SetEndpointFromPacket(e->endpoint);
      timersHandshakeComplete();
      SendStagedPackets();
    }
    // Set before the content is looked at: a keepalive, or a packet refused below, was still
    // authenticated and so counts for the endpoint and the timers.
    validTail = e;
    rxBytes.fetch_add(e->size, std::memory_order_relaxed);
    std::span<uint8_t> p = e->Plaintext();
    if (p.empty()) continue;  // keepalive
    dataReceived = true;
    size_t total;
    std::span<const uint8_t> src;
    switch (p[0] >> 4) {
      case 4:
        if (p.size() < 20) continue;
        // The sender pads its packets, so the true length comes from the IP header. A 61 byte
        // packet normally arrives as 64 bytes and is cut back to 61 here.
        total = ReadBE16(p.data() + 2);
        if (total < 20 || total > p.size()) continue;
        src = p.subspan(12, 4);
        if (!SourceAllowed(src, allowedSrc, allowedLen)) {
          log.Verbosef("IPv4 packet with disallowed source address from {}", String());
          continue;
        }
        break;
      case 6:
        if (p.size() < 40) continue;
        // The IPv6 field leaves out the 40 byte header: a value of 60 means 100 bytes in total.
        total = 40 + size_t{ReadBE16(p.data() + 4)};
        if (total > p.size()) continue;
        src = p.subspan(8, 16);
        if (!SourceAllowed(src, allowedSrc, allowedLen)) {
          log.Verbosef("IPv6 packet with disallowed source address from {}", String());
          continue;
        }
        break;
      default:
        log.Verbosef("Packet with invalid IP version from {}", String());
        continue;
    }
    // The span begins at the message header, which leaves the packet at the offset that Write is
    // given below.
    writes.emplace_back(e->Message(), MessageTransportOffsetContent + total);
  }
  if (validTail) {
    SetEndpointFromPacket(validTail->endpoint);
    keepKeyFreshReceiving();
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
  }
  if (dataReceived) timersDataReceived();
  if (!writes.empty()) {
    auto r = device->tunDevice().Write(writes, MessageTransportOffsetContent);
    if (!r.ok() && !device->isClosed()) {
      log.Errorf("Failed to write packets to TUN device: {}", r.error().text());
    }
  }
  device->PutInboundContainer(c);
}

void Device::RoutineHandshake(int id) {
  (void)id;
  while (auto next = queue_.handshake.Pop()) {
    handleHandshake(**next);
    pool_.handshakeElements.Put(*next);
  }
}

// The cheap MAC check comes before the costly key exchange work, and under load a cookie and a
// rate limit are required as well. Cookie replies skip these steps and are checked by
// ConsumeReply.
void Device::handleHandshake(HandshakeElement& elem) {
  std::span<const uint8_t> msg(elem.packet, elem.size);
  if (elem.type == MessageInitiationType || elem.type == MessageResponseType) {
    if (!cookieChecker_.CheckMAC1(msg)) {
      log_.Verbosef("Received packet with invalid mac1");
      return;
    }
    if (IsUnderLoad()) {
      uint8_t src[18];
      size_t n = elem.endpoint.DstToBytes(src);
      // The source address is part of what MAC2 covers. A sender without a valid one gets a cookie
      // to try again with, and this message is dropped.
      if (!cookieChecker_.CheckMAC2(msg, std::span<const uint8_t>(src, n))) {
        (void)SendHandshakeCookie(elem);
        return;
      }
      if (!rate_.limiter.Allow(elem.endpoint.DstIP())) return;
    }
  }

  switch (elem.type) {
    case MessageCookieReplyType: {
      MessageCookieReply reply;
      if (!MessageCookieReply::Unmarshal(msg, reply)) {
        log_.Verbosef("Failed to decode cookie reply");
        return;
      }
      IndexTable::Entry entry = indexTable_.Lookup(reply.Receiver);
      if (!entry.peer || !entry.peer->isRunning.load()) return;
      log_.Verbosef("Receiving cookie response from {}", elem.endpoint.DstToString());
      if (!entry.peer->cookieGenerator.ConsumeReply(reply)) {
        log_.Verbosef("Could not decrypt invalid cookie response");
      }
      return;
    }
    case MessageInitiationType: {
      MessageInitiation m;
      if (!MessageInitiation::Unmarshal(msg, m)) {
        log_.Verbosef("Failed to decode initiation message");
        return;
      }
      std::shared_ptr<Peer> peer = ConsumeMessageInitiation(m);
      if (!peer) {
        log_.Verbosef("Received invalid initiation message from {}", elem.endpoint.DstToString());
        return;
      }
      // The peer's timers and endpoint change only once the initiation has been accepted, so a
      // rejected message leaves them alone.
      peer->timersAnyAuthenticatedPacketTraversal();
      peer->timersAnyAuthenticatedPacketReceived();
      peer->SetEndpointFromPacket(elem.endpoint);
      log_.Verbosef("{} - Received handshake initiation", peer->String());
      peer->rxBytes.fetch_add(elem.size);
      (void)peer->SendHandshakeResponse();
      return;
    }
    case MessageResponseType: {
      MessageResponse m;
      if (!MessageResponse::Unmarshal(msg, m)) {
        log_.Verbosef("Failed to decode response message");
        return;
      }
      std::shared_ptr<Peer> peer = ConsumeMessageResponse(m);
      if (!peer) {
        log_.Verbosef("Received invalid response message from {}", elem.endpoint.DstToString());
        return;
      }
      peer->SetEndpointFromPacket(elem.endpoint);
      log_.Verbosef("{} - Received handshake response", peer->String());
      peer->rxBytes.fetch_add(elem.size);
      peer->timersAnyAuthenticatedPacketTraversal();
      peer->timersAnyAuthenticatedPacketReceived();
      auto r = peer->BeginSymmetricSession();
      if (!r.ok()) {
        log_.Errorf("{} - Failed to derive keypair: {}", peer->String(), r.error().text());
        return;
      }
      peer->timersSessionDerived();
      peer->timersHandshakeComplete();
      // Sends the staged packets, or an empty one if there are none. It has to follow
      // BeginSymmetricSession, which provides the keypair, and it gives the other side its first
      // packet under that keypair.
      peer->SendKeepalive();
      return;
    }
    default:
      return;
  }
}

Result<void> Device::SendHandshakeCookie(const HandshakeElement& elem) {
  log_.Verbosef("Sending cookie response for denied handshake message for {}",
                elem.endpoint.DstToString());
  std::span<const uint8_t> msg(elem.packet, elem.size);
  // The sender's index is read straight from the raw message, which has not been decoded at this
  // point, and is used to address the reply.
  uint32_t sender = ReadLE32(elem.packet + 4);
  uint8_t src[18];
  size_t n = elem.endpoint.DstToBytes(src);
  MessageCookieReply reply;
  if (!cookieChecker_.CreateReply(msg, sender, std::span<const uint8_t>(src, n), reply)) {
    Error err("failed to create cookie reply");
    log_.Errorf("Failed to create cookie reply: {}", err.text());
    return err;
  }
  uint8_t out[MessageCookieReplySize];
  reply.Marshal(out);
  std::span<const uint8_t> one[1] = {std::span<const uint8_t>(out)};
  std::shared_lock net(net_.mu);
  auto r = sendMaybeWrapped(one, elem.endpoint);
  if (!r.ok()) log_.Errorf("Failed to send cookie reply: {}", r.error().text());
  return r;
}

}  // namespace pellux::wgcore::device
