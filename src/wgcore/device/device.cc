/*
 * Builds a tunnel device and runs its life: the worker and reader threads, the Down/Up/Closed
 * state, the UDP bind, the peer table and our own key pair. State changes pass through
 * changeState, which opens or closes the bind and starts or stops the peers; Close is final and
 * joins the threads before firing closed_. Each group of members has its own mutex, and work on
 * peers that may block is done on copied shared pointers after the peers lock is released. The
 * rest supports the packet path: returning pooled containers, wrapping datagrams before the bind
 * sends them, detecting handshake load, and following MTU and link events of the TUN device.
 */
#include "wgcore/device/device.h"

#include <algorithm>

namespace pellux::wgcore::device {

const char* ToString(DeviceState s) {
  switch (s) {
    case DeviceState::Down:
      return "Down";
    case DeviceState::Up:
      return "Up";
    case DeviceState::Closed:
      return "Closed";
  }
  // Reached only when the value matches no enumerator, for instance one made by a cast.
  return "Unknown";
}

const char* ToString(HandshakeState s) {
  switch (s) {
    case HandshakeState::Zeroed:
      return "handshakeZeroed";
    case HandshakeState::InitiationCreated:
      return "handshakeInitiationCreated";
    case HandshakeState::InitiationConsumed:
      return "handshakeInitiationConsumed";
    case HandshakeState::ResponseCreated:
      return "handshakeResponseCreated";
    case HandshakeState::ResponseConsumed:
      return "handshakeResponseConsumed";
  }
  return "handshakeUnknown";
}

// The clock is kept by reference and shared with the timers, the rate limiter and the cookie
// checker, so a clock given in `opts` must outlive the device.
Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger log,
               DeviceOptions opts)
    : clock_(opts.clock ? *opts.clock : realClock()),
      log_(std::move(log)),
      timers_(std::make_shared<TimerQueue>(clock_, opts.manualTimers)),
      rate_(clock_),
      cookieChecker_(clock_) {
  tun_.device = std::move(tun);
  net_.bind = std::move(bind);
}

std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun,
                                  std::shared_ptr<conn::Bind> bind, Logger logger,
                                  DeviceOptions opts) {
  // The constructor is private, so std::make_unique cannot reach it; this friend calls new
  // directly.
  std::unique_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), opts));
  auto mtu = d->tun_.device->MTU();
  if (!mtu.ok()) {
    d->log_.Errorf("Trouble determining MTU, assuming default: {}", mtu.error().text());
    d->tun_.mtu.store(DefaultMTU);
  } else {
    // An MTU above MaxContentSize is capped here, and the event reader applies the same cap to
    // later updates.
    d->tun_.mtu.store(static_cast<int32_t>(std::min<int>(*mtu, MaxContentSize)));
  }
  // Gives the cookie checker a defined state before the handshake workers start; SetPrivateKey
  // initializes it again with the real public key.
  d->cookieChecker_.Init(NoisePublicKey{});
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one. Each slot
  // starts three threads, so 4 workers make 12 threads besides the two TUN readers.
  int workers = opts.workers > 0
                    ? opts.workers
                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i <= workers; ++i) {
    // The threads hold a plain pointer to the device. That is valid because the destructor runs
    // Close, and waits for one already running, before the members go away.
    Device* dev = d.get();
    d->workers_.emplace_back([dev, i] { dev->RoutineEncryption(i); });
    d->workers_.emplace_back([dev, i] { dev->RoutineDecryption(i); });
    d->workers_.emplace_back([dev, i] { dev->RoutineHandshake(i); });
  }
  Device* dev = d.get();
  d->tunReader_ = std::thread([dev] { dev->RoutineReadFromTUN(); });
  d->tunEventReader_ = std::thread([dev] { dev->RoutineTUNEventReader(); });
  return d;
}

Device::~Device() {
  Close();
  // Another task may be closing: wait until it is done.
  closed_.waitUntil(SteadyTime::max());
  // Close may have run on closer_ itself. It has fired closed_ by now, so the join is short, and a
  // std::thread destroyed while joinable would terminate the process.
  std::lock_guard lock(closerMu_);
  if (closer_.joinable()) closer_.join();
}

Result<void> Device::Up() {
  return changeState(DeviceState::Up);
}
Result<void> Device::Down() {
  return changeState(DeviceState::Down);
}

// Holds the state mutex for the whole transition, so concurrent Up, Down and Close calls run one
// after another. Asking for the current state succeeds without doing anything, and a closed device
// ignores requests and reports success.
Result<void> Device::changeState(DeviceState want) {
  std::lock_guard lock(state_.mu);
  DeviceState old = state_.state.load();
  if (old == DeviceState::Closed) {
    log_.Verbosef("Interface closed, ignored requested state {}", ToString(want));
    return {};
  }
  if (old == want) return {};
  Result<void> err;
  if (want == DeviceState::Up) {
    // Set before upLocked because bindUpdateLocked opens the bind only when isUp() is true.
    state_.state.store(DeviceState::Up);
    err = upLocked();
  }
  if (want == DeviceState::Down || !err.ok()) {
    // A failed Up goes all the way back down.
    state_.state.store(DeviceState::Down);
    Result<void> errDown = downLocked();
    // The error of the failed Up wins over one from going down: if the bind cannot open, the
    // caller gets that error and the state ends as Down.
    if (err.ok()) err = errDown;
  }
  log_.Verbosef("Interface state was {}, requested {}, now {}", ToString(old), ToString(want),
                ToString(state_.state.load()));
  return err;
}

Result<void> Device::upLocked() {
  auto r = BindUpdate();
  if (!r.ok()) {
    log_.Errorf("Unable to update bind: {}", r.error().text());
    return r;
  }
  std::unique_lock ipc(ipcMutex_);
  // Not under the peers lock: a keepalive may start a handshake, which takes
  // the identity lock that comes before it.
  for (auto& peer : peerList()) {
    peer->Start();
    if (peer->persistentKeepaliveInterval.load() > 0) peer->SendKeepalive();
  }
  return {};
}

// Returns a snapshot whose shared pointers keep the peers alive, so callers can work on them
// without the peers lock. A peer removed in the meantime may still be visited.
std::vector<std::shared_ptr<Peer>> Device::peerList() {
  std::shared_lock lock(peers_.mu);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers_.keyMap.size());
  for (auto& [key, peer] : peers_.keyMap) out.push_back(peer);
  return out;
}

Result<void> Device::downLocked() {
  auto r = BindClose();
  if (!r.ok()) log_.Errorf("Bind close failed: {}", r.error().text());
  // Stopping waits for the peer's timer callbacks, which may need the
  // identity lock: never under the peers lock.
  for (auto& peer : peerList()) peer->Stop();
  return r;
}

// The first caller does the work; a later one returns at once, possibly before the first has
// finished. Callers that need completion wait on the signal from Wait(), as the destructor does.
void Device::Close() {
  {
    std::lock_guard state(state_.mu);
    std::unique_lock ipc(ipcMutex_);
    if (state_.state.load() == DeviceState::Closed) return;
    // Set first: from here changeState ignores requests, NewPeer refuses, and a bind update closes
    // the bind without opening it again.
    state_.state.store(DeviceState::Closed);
    log_.Verbosef("Device closing");
    (void)tun_.device->Close();
    (void)downLocked();
    RemoveAllPeers();
    queue_.encryption.Close();
    queue_.decryption.Close();
    queue_.handshake.Close();
    if (tunReader_.joinable() && tunReader_.get_id() != std::this_thread::get_id()) {
      tunReader_.join();
    }
  }
  // Joined after the state and ipc locks are released. The event reader in particular may be
  // blocked on the state mutex inside Up or Down, so joining it under that lock would deadlock.
  // The id checks keep a thread from joining itself.
  for (auto& t : workers_) t.join();
  workers_.clear();
  if (tunEventReader_.joinable() && tunEventReader_.get_id() != std::this_thread::get_id()) {
    tunEventReader_.join();
  }
  // Handshake elements the workers did not take.
  while (auto e = queue_.handshake.TryPop()) pool_.handshakeElements.Put(*e);
  timers_->Stop();
  rate_.limiter.Close();
  {
    std::shared_lock identity(staticIdentity_.mu);
    // A shared lock is enough, as the stored key is only read here.
    ForgetPrivateKey(staticIdentity_.privateKey);
  }
  log_.Verbosef("Device closed");
  // Must stay last: the destructor waits for this signal and then lets the members be destroyed.
  closed_.fire();
}

// ---- bind ----------------------------------------------------------------

std::shared_ptr<conn::Bind> Device::Bind() {
  std::shared_lock lock(net_.mu);
  return net_.bind;
}

uint16_t Device::ListenPort() {
  std::shared_lock lock(net_.mu);
  return net_.port;
}

// The larger of the two batch sizes, so one buffer set serves both sides: a TUN batch of 1 and a
// bind batch of 128 give 128. The result is at least 1.
int Device::BatchSize() {
  int size = tun_.device->BatchSize();
  std::shared_lock lock(net_.mu);
  if (net_.bind) size = std::max(size, net_.bind->BatchSize());
  return std::max(size, 1);
}

// The caller holds net_.stopping, which guards the receivers. The bind object itself is kept, so
// bindUpdateLocked can open it again.
void Device::closeBind() {
  {
    std::unique_lock lock(net_.mu);
    if (net_.bind) (void)net_.bind->Close();
  }
  // Outside the lock: a receive task answering a handshake needs its read side.
  for (auto& t : net_.receivers) t.join();
  net_.receivers.clear();
}

Result<void> Device::BindClose() {
  std::lock_guard lock(net_.stopping);
  closeBind();
  return {};
}

Result<void> Device::BindUpdate() {
  std::lock_guard lock(net_.stopping);
  return bindUpdateLocked();
}

Result<void> Device::bindUpdateLocked() {
  closeBind();
  std::unique_lock lock(net_.mu);
  // When the device is not up, the configured port and mark stay stored and take effect at the
  // next Up.
  if (!isUp() || !net_.bind) return {};
  auto opened = net_.bind->Open(net_.port);
  if (!opened.ok()) {
    // The next attempt then asks for port 0 instead of the one that just failed; on success the
    // port the bind reports is stored.
    net_.port = 0;
    return opened.error();
  }
  net_.port = opened->port;
  if (net_.fwmark != 0) {
    auto r = net_.bind->SetMark(net_.fwmark);
    if (!r.ok()) return r;
  }
  {
    // Done while the net lock is held exclusively. Senders take its read side, so none can use the
    // new socket before its peer's flag is set.
    std::shared_lock peers(peers_.mu);
    for (auto& [key, peer] : peers_.keyMap) {
      std::lock_guard ep(peer->endpoint.mu);
      peer->endpoint.clearSrcOnTx = true;
    }
  }
  int batch = net_.bind->BatchSize();
  for (auto& fn : opened->fns) {
    net_.receivers.emplace_back([this, batch, fn] { RoutineReceiveIncoming(batch, fn); });
  }
  log_.Verbosef("UDP bind has been updated");
  return {};
}

Result<void> Device::BindSetMark(uint32_t mark) {
  std::lock_guard lock(net_.stopping);
  std::unique_lock netLock(net_.mu);
  // Stored even when the device is down; bindUpdateLocked applies a nonzero mark each time it
  // opens the bind.
  net_.fwmark = mark;
  if (isUp() && net_.bind) {
    auto r = net_.bind->SetMark(mark);
    if (!r.ok()) return r;
  }
  std::shared_lock peers(peers_.mu);
  for (auto& [key, peer] : peers_.keyMap) {
    std::lock_guard ep(peer->endpoint.mu);
    peer->endpoint.clearSrcOnTx = true;
  }
  return {};
}

// ---- peers and keys ------------------------------------------------------

NoisePublicKey Device::PublicKey() {
  std::shared_lock lock(staticIdentity_.mu);
  return staticIdentity_.publicKey;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
  std::shared_lock lock(peers_.mu);
  auto it = peers_.keyMap.find(pk);
  return it == peers_.keyMap.end() ? nullptr : it->second;
}

size_t Device::PeerCount() {
  std::shared_lock lock(peers_.mu);
  return peers_.keyMap.size();
}

Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (isClosed()) return Error("device closed");
  // Held until the peer is in the map. Otherwise SetPrivateKey could change the key after the
  // shared secret is computed but before the peer is visible to it, leaving the peer with a secret
  // from the old key.
  std::shared_lock identity(staticIdentity_.mu);
  std::unique_lock peers(peers_.mu);
  if (peers_.keyMap.size() >= MaxPeers) return Error("too many peers");
  if (peers_.keyMap.count(pk)) return Error("adding existing peer");
  auto peer = std::make_shared<Peer>(this, pk);
  {
    std::unique_lock hs(peer->handshake.mu);
    if (IsZero(staticIdentity_.privateKey) ||
        !SharedSecret(peer->handshake.precomputedStaticStatic, staticIdentity_.privateKey, pk)) {
      // A missing private key or a failed key agreement does not reject the peer; its secret is
      // cleared, and SetPrivateKey computes it again for peers in the map.
      peer->handshake.precomputedStaticStatic.fill(0);
    }
  }
  peers_.keyMap.emplace(pk, peer);
  return peer;
}

void Device::stopRemovedPeer(const std::shared_ptr<Peer>& peer) {
  peer->Stop();
  peer->FlushStagedPackets();
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lock(peers_.mu);
    auto it = peers_.keyMap.find(pk);
    if (it == peers_.keyMap.end()) return;
    // Moved out before the erase so the peer outlives its map entry and can be stopped after the
    // lock is released.
    peer = std::move(it->second);
    peers_.keyMap.erase(it);
    allowedips_.RemoveByPeer(peer.get());
  }
  stopRemovedPeer(peer);
}

void Device::RemoveAllPeers() {
  std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, KeyHash> removed;
  {
    std::unique_lock lock(peers_.mu);
    // The swap empties the table in one step, so lookups find no peers while the removed ones are
    // being stopped.
    removed.swap(peers_.keyMap);
    for (auto& [key, peer] : removed) allowedips_.RemoveByPeer(peer.get());
  }
  for (auto& [key, peer] : removed) stopRemovedPeer(peer);
}

Result<void> Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::vector<std::shared_ptr<Peer>> removed;
  {
    std::unique_lock identity(staticIdentity_.mu);
    if (ConstantTimeEqual(sk, staticIdentity_.privateKey)) return {};
    std::unique_lock peers(peers_.mu);
    std::vector<std::unique_lock<std::shared_mutex>> locks;
    // With every handshake lock held, no handshake can see a mix of the old and new identity.
    for (auto& [key, peer] : peers_.keyMap) locks.emplace_back(peer->handshake.mu);

    NoisePublicKey pk{};
    if (!IsZero(sk)) pk = PublicKeyOf(sk);
    // A peer with our own public key cannot be talked to: remove it.
    for (auto it = peers_.keyMap.begin(); it != peers_.keyMap.end();) {
      if (!IsZero(pk) && it->second->handshake.remoteStatic == pk) {
        // This reference also keeps alive the handshake mutex that `locks` still holds; erasing
        // the last owner here would destroy a locked mutex.
        removed.push_back(it->second);
        it = peers_.keyMap.erase(it);
      } else {
        ++it;
      }
    }
    // Must come before the assignment, since it is the old key's value that identifies what to
    // drop.
    ForgetPrivateKey(staticIdentity_.privateKey);
    staticIdentity_.privateKey = sk;
    staticIdentity_.publicKey = pk;
    cookieChecker_.Init(pk);
    for (auto& [key, peer] : peers_.keyMap) {
      Key& ss = peer->handshake.precomputedStaticStatic;
      if (IsZero(sk) || !SharedSecret(ss, sk, peer->handshake.remoteStatic)) ss.fill(0);
    }
    locks.clear();
    for (auto& [key, peer] : peers_.keyMap) peer->ExpireCurrentKeypairs();
  }
  // Stopped outside the locks: their timer callbacks may wait for them.
  for (auto& peer : removed) {
    allowedips_.RemoveByPeer(peer.get());
    stopRemovedPeer(peer);
  }
  return {};
}

// Load is reported while the handshake queue is at or above the threshold and for
// UnderLoadAfterTime after it was last seen so. The hold time keeps the answer from flipping as
// the queue hovers around the limit.
bool Device::IsUnderLoad() {
  int64_t now = clock_.steadyNow().time_since_epoch().count();
  if (queue_.handshake.Size() >= UnderLoadQueueSize) {
    rate_.underLoadUntil.store(now + Duration(UnderLoadAfterTime).count());
    return true;
  }
  return rate_.underLoadUntil.load() > now;
}

void Device::PutOutboundContainer(OutboundContainer* c) {
  pool_.outboundElements.PutMany(c->elems);
  c->elems.clear();
  // Drops the reference so that a container idle in the pool does not keep a retired keypair
  // alive.
  c->keypair.reset();
  c->peer = nullptr;
  pool_.outboundContainers.Put(c);
}

void Device::PutInboundContainer(InboundContainer* c) {
  // Inbound elements carry their own keypair references. They are dropped before PutMany, after
  // which another task may already own the elements.
  for (InboundElement* e : c->elems) e->keypair.reset();
  pool_.inboundElements.PutMany(c->elems);
  c->elems.clear();
  c->peer = nullptr;
  pool_.inboundContainers.Put(c);
}

// Produces one 16-byte form for both families: IPv4 bytes a, b, c, d land at indexes 12 to 15,
// behind 0xff at 10 and 11, which is the IPv4-mapped IPv6 layout.
PeerAddr PeerAddrOf(const conn::Endpoint& ep) {
  PeerAddr a;
  const conn::AddrPort& dst = ep.Dst();
  auto b = dst.addr.Bytes();
  if (b.size() == 4) {
    a.ip[10] = 0xff;
    a.ip[11] = 0xff;
    std::memcpy(a.ip.data() + 12, b.data(), 4);
  } else if (b.size() == 16) {
    std::memcpy(a.ip.data(), b.data(), 16);
  }
  a.port = dst.port;
  return a;
}

// ---- packet wrapper and link read-outs ------------------------------------

void Device::SetPacketWrapper(std::shared_ptr<PacketWrapper> w) {
  std::lock_guard lock(wrapper_.mu);
  // Taken before `w` is moved from. Installing a wrapper already in `kept` adds no second entry,
  // and the pointer is published only once `kept` owns the object.
  PacketWrapper* raw = w.get();
  if (w && std::find(wrapper_.kept.begin(), wrapper_.kept.end(), w) == wrapper_.kept.end()) {
    wrapper_.kept.push_back(std::move(w));
  }
  wrapper_.cur.store(raw, std::memory_order_release);
}

Result<void> Device::sendMaybeWrapped(std::span<const std::span<const uint8_t>> bufs,
                                      const conn::Endpoint& ep) {
  if (!net_.bind) return Error(conn::kNetClosed, conn::kNetClosed.name);
  if (auto w = packetWrapper()) {
    auto r = wrapAndSend(*w, bufs, ep);
    if (!r.ok()) return r.error();
    return {};
  }
  return net_.bind->Send(bufs, ep);
}

Result<uint64_t> Device::wrapAndSend(PacketWrapper& w,
                                     std::span<const std::span<const uint8_t>> bufs,
                                     const conn::Endpoint& ep) {
  // Per sending task, grown once to the largest batch it has seen.
  thread_local std::vector<MessageBuffer*> borrowed;
  thread_local std::vector<std::span<const uint8_t>> wrapped;
  const size_t n = bufs.size();
  if (n == 0) return uint64_t{0};
  borrowed.resize(n);
  wrapped.clear();
  pool_.messageBuffers.GetMany(borrowed);
  const PeerAddr to = PeerAddrOf(ep);
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    std::span<uint8_t> out(borrowed[i]->data, kWrapBufferSize);
    auto r = w.Wrap(out, bufs[i], to);
    if (!r.ok()) {
      log_.Verbosef("wrap: {}", r.error().text());
      continue;
    }
    ByteView res = *r;
    // A result in the wrapper's own memory may not outlive its next call:
    // move it into the borrowed buffer, which lives until the send is done.
    const uint8_t* b = res.data();
    // True when any part of the result lies outside the borrowed buffer. A result starting 8 bytes
    // into the buffer and ending within it is sent from where it is, without a copy.
    if (res.size() != 0 && (b < out.data() || b + res.size() > out.data() + out.size())) {
      if (res.size() > out.size()) {
        log_.Verbosef("wrap: wrapped datagram of {} bytes is too long", res.size());
        continue;
      }
      std::memcpy(out.data(), b, res.size());
      res = ByteView(out.data(), res.size());
    }
    wrapped.push_back(res);
    total += res.size();
  }
  Result<uint64_t> out = uint64_t{0};
  // If the middle one of three datagrams is refused, the other two go out in order and the total
  // counts their wrapped sizes. If all are refused, the bind is not called and the result is a
  // successful 0.
  if (!wrapped.empty()) {
    auto r = net_.bind->Send(wrapped, ep);
    out = r.ok() ? Result<uint64_t>(total) : Result<uint64_t>(r.error());
  }
  // Returned only after Send, because the spans in `wrapped` point into these buffers.
  pool_.messageBuffers.PutMany(borrowed);
  return out;
}

std::optional<LinkState> Device::LinkState() {
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(peers_.mu);
    if (peers_.keyMap.empty()) return std::nullopt;
    peer = peers_.keyMap.begin()->second;
  }
  // Zero stands for an event that has not happened and becomes a default SystemTime; other values
  // are converted to the system clock's tick, which may drop the finest digits.
  auto at = [](int64_t nanos) {
    return nanos == 0 ? SystemTime{}
                      : SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                            std::chrono::nanoseconds(nanos)));
  };
  // Qualified because inside this method the plain name LinkState finds the method, not the
  // struct. The fields are read one by one, so they may come from slightly different moments.
  device::LinkState s;
  s.LastHandshake = at(peer->lastHandshakeNano.load());
  s.LastReceived = at(peer->lastRecvNano.load());
  s.LastDataSent = at(peer->lastDataSentNano.load());
  s.HandshakeAttempts = peer->timers.handshakeAttempts.load();
  return s;
}

void Device::Rehandshake() {
  for (auto& peer : peerList()) {
    {
      std::unique_lock lock(peer->handshake.mu);
      // Dates the last initiation one second further back than RekeyTimeout, so the minimum
      // interval counts as elapsed. The lock is released before sending, which works on the same
      // handshake.
      peer->handshake.lastSentHandshake = clock_.steadyNow() - RekeyTimeout() - 1s;
    }
    (void)peer->SendHandshakeInitiation(false);
  }
}

// ---- TUN events ----------------------------------------------------------

void Device::RoutineTUNEventReader() {
  // Runs until Pop yields nothing. One event may carry several bits, handled in the order MTU, up,
  // down, so an event with both up and down leaves the interface down.
  while (auto ev = tun_.device->Events().Pop()) {
    if (*ev & tun::EventMTUUpdate) {
      auto mtu = tun_.device->MTU();
      if (!mtu.ok()) {
        log_.Errorf("Failed to load updated MTU of device: {}", mtu.error().text());
      } else if (*mtu < 0) {
        log_.Errorf("MTU not updated to negative value: {}", *mtu);
      } else {
        int value = *mtu;
        std::string tooLarge;
        if (value > static_cast<int>(MaxContentSize)) {
          tooLarge = fmt::format(" (too large, capped at {})", MaxContentSize);
          value = MaxContentSize;
        }
        // The exchange yields the previous value, so repeated reports of the same MTU are not
        // logged.
        int old = tun_.mtu.exchange(value);
        if (old != value) log_.Verbosef("MTU updated: {}{}", value, tooLarge);
      }
    }
    if (*ev & tun::EventUp) {
      log_.Verbosef("Interface up requested");
      (void)Up();
    }
    if (*ev & tun::EventDown) {
      log_.Verbosef("Interface down requested");
      (void)Down();
    }
  }
}

}  // namespace pellux::wgcore::device
