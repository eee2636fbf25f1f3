/*
 * Carries datagrams between in-process binds through bounded queues instead of sockets. Opening a
 * bind registers a queue under an address and port in the shared network; sending looks up the
 * destination there and copies the datagrams into its ring, where the receive function handed out
 * by Open picks them up. Three kinds of mutex are involved: a bind's lock may be held while taking
 * the network's, and a queue's lock is taken with neither of them held. Keep that order, because
 * senders can sleep on a full queue.
 */
#include "wgcore/conn/memory_bind.h"

#include <cstring>

namespace pellux::wgcore::conn {

// Bounded FIFO shared by the bind, the network map and the receive closure. The live entries are
// the count slots starting at head, wrapping around the ring.
struct MemoryBind::Port {
  struct Slot {
    uint16_t size = 0;
    AddrPort src;
    uint8_t data[kMaxDatagram];
  };

  explicit Port(size_t slots) : ring(slots) {}

  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::vector<Slot> ring;
  size_t head = 0;  // next slot to read
  size_t count = 0;
  bool closed = false;
  uint16_t boundPort = 0;  // set once by the network at registration

  // Copies as many datagrams as fit; returns how many. Caller holds mu.
  size_t PushLocked(const AddrPort& src, std::span<const std::span<const uint8_t>> bufs) {
    size_t n = 0;
    for (; n < bufs.size() && count < ring.size(); ++n) {
      // With 4 slots, head 3 and count 2, the next write goes to index (3 + 2) % 4 = 1.
      Slot& s = ring[(head + count) % ring.size()];
      s.size = static_cast<uint16_t>(bufs[n].size());
      s.src = src;
      // No bounds check here: callers must already have rejected anything larger than
      // kMaxDatagram.
      std::memcpy(s.data, bufs[n].data(), bufs[n].size());
      ++count;
    }
    return n;
  }

  Result<int> Receive(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                      std::span<Endpoint> eps) {
    std::unique_lock lock(mu);
    notEmpty.wait(lock, [&] { return count > 0 || closed; });
    // Closed alone is not the end: datagrams queued before the close are still handed out, and the
    // error comes only once the ring is empty.
    if (count == 0) return Error(kNetClosed, kNetClosed.name);
    size_t n = 0;
    for (; n < bufs.size() && count > 0; ++n) {
      Slot& s = ring[head];
      // A datagram longer than the caller's buffer is cut to fit, and the rest is lost when the
      // slot is released.
      size_t len = std::min<size_t>(s.size, bufs[n].size());
      std::memcpy(bufs[n].data(), s.data, len);
      sizes[n] = static_cast<int>(len);
      eps[n] = Endpoint(s.src);
      head = (head + 1) % ring.size();
      --count;
    }
    lock.unlock();
    notFull.notify_all();
    return static_cast<int>(n);
  }
};

MemoryBind::MemoryBind(std::shared_ptr<MemoryNetwork> net, Addr local, MemoryBindOptions opts)
    : net_(std::move(net)), opts_(opts), local_(local) {}

MemoryBind::~MemoryBind() {
  (void)Close();
}

Result<OpenResult> MemoryBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (port_) return Error("bind is already open");
  // port_ is assigned only after registration succeeds, so a failed Open leaves the bind closed
  // and can be retried.
  auto p = std::make_shared<Port>(opts_.queueSlots);
  auto bound = net_->Register(local_, port, p);
  if (!bound.ok()) return bound.error();
  port_ = p;
  OpenResult r;
  r.port = *bound;
  r.fns.push_back(ReceiveFunc{
      "receiveMemory", [p](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                           std::span<Endpoint> eps) { return p->Receive(bufs, sizes, eps); }});
  return r;
}

Result<void> MemoryBind::Close() {
  std::shared_ptr<Port> p;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer out under the lock lets just one caller do the teardown; a repeated
    // Close, or the destructor after it, finds null and succeeds.
    p = std::move(port_);
    port_.reset();
    if (!p) return {};
  }
  {
    std::lock_guard pl(p->mu);
    // Set under the queue's mutex so that a waiter cannot test the flag, miss the change and then
    // sleep through the notification.
    p->closed = true;
  }
  p->notEmpty.notify_all();
  p->notFull.notify_all();
  net_->Unregister(p.get());
  return {};
}

Result<void> MemoryBind::SetMark(uint32_t mark) {
  mark_.store(mark);
  return {};
}

Result<void> MemoryBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  AddrPort src;
  {
    // The lock covers only the snapshot of the source address. Deliver may block on a full queue,
    // and holding mu_ there would stall Close.
    std::lock_guard lock(mu_);
    if (!port_) return Error(kNetClosed, kNetClosed.name);
    src = LocalAddrPortLocked();
  }
  sends_.fetch_add(1);
  net_->Deliver(src, ep.Dst(), bufs, opts_.blockWhenFull, opts_.blockTimeout);
  // Success means the bind was open, not that anything arrived; drops show up only in the
  // network's counters.
  return {};
}

Result<Endpoint> MemoryBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return Error("invalid endpoint address " + std::string(text));
  return Endpoint(*ap);
}

void MemoryBind::SetLocalAddr(Addr local) {
  std::lock_guard lock(mu_);
  if (port_) {
    // Must run before local_ changes, since the old address is the key the network still holds.
    // The port number and queued datagrams carry over.
    AddrPort from = LocalAddrPortLocked();
    net_->Move(from, AddrPort{local, from.port});
  }
  local_ = local;
}

AddrPort MemoryBind::LocalAddrPort() const {
  std::lock_guard lock(mu_);
  return LocalAddrPortLocked();
}

AddrPort MemoryBind::LocalAddrPortLocked() const {
  if (!port_) return AddrPort{local_, 0};
  return AddrPort{local_, port_->boundPort};
}

Result<uint16_t> MemoryNetwork::Register(const Addr& addr, uint16_t port,
                                         std::shared_ptr<MemoryBind::Port> p) {
  std::unique_lock lock(mu_);
  if (port == 0) {
    for (int tries = 0; tries < 65536; ++tries) {
      // Port 0 asks for an automatic choice. The counter is 16 bits wide, so after 65535 it wraps
      // to 0 and restarts at 40000.
      uint16_t candidate = nextPort_++;
      if (nextPort_ == 0) nextPort_ = 40000;
      if (candidate != 0 && !ports_.count(AddrPort{addr, candidate})) {
        port = candidate;
        break;
      }
    }
    if (port == 0) return Error("no free port");
  } else if (ports_.count(AddrPort{addr, port})) {
    return Error("listen udp " + AddrPort{addr, port}.String() + ": address already in use");
  }
  p->boundPort = port;
  ports_[AddrPort{addr, port}] = std::move(p);
  return port;
}

void MemoryNetwork::Unregister(const MemoryBind::Port* p) {
  std::unique_lock lock(mu_);
  // Searches by queue identity rather than by key, because Move may have changed the address since
  // registration.
  for (auto it = ports_.begin(); it != ports_.end(); ++it) {
    if (it->second.get() == p) {
      ports_.erase(it);
      break;
    }
  }
}

void MemoryNetwork::Move(const AddrPort& from, const AddrPort& to) {
  std::unique_lock lock(mu_);
  auto it = ports_.find(from);
  if (it == ports_.end()) return;
  auto p = std::move(it->second);
  ports_.erase(it);
  ports_[to] = std::move(p);
}

void MemoryNetwork::SetFilter(Filter f) {
  std::unique_lock lock(mu_);
  filter_ = std::move(f);
}

// Queues one datagram without consulting the filter or waiting for room; returns true only if it
// was queued.
bool MemoryNetwork::Inject(const AddrPort& src, const AddrPort& dst,
                           std::span<const uint8_t> datagram) {
  std::shared_ptr<MemoryBind::Port> p;
  {
    std::shared_lock lock(mu_);
    auto it = ports_.find(dst);
    if (it == ports_.end()) return false;
    p = it->second;
  }
  if (datagram.size() > MemoryBind::kMaxDatagram) return false;
  std::span<const uint8_t> one[1] = {datagram};
  size_t n;
  {
    std::lock_guard pl(p->mu);
    if (p->closed) return false;
    n = p->PushLocked(src, one);
  }
  p->notEmpty.notify_one();
  (n ? delivered_ : dropped_).fetch_add(1);
  return n == 1;
}

void MemoryNetwork::Deliver(const AddrPort& src, const AddrPort& dst,
                            std::span<const std::span<const uint8_t>> bufs, bool block,
                            std::chrono::milliseconds timeout) {
  // Datagrams the filter or the size check drop are skipped; the rest go in
  // order. The span array is small (one batch), kept on the stack in chunks.
  constexpr size_t kChunk = 64;
  std::span<const uint8_t> pass[kChunk];
  std::shared_ptr<MemoryBind::Port> p;
  size_t i = 0;
  while (i < bufs.size()) {
    size_t n = 0;
    {
      std::shared_lock lock(mu_);
      for (; i < bufs.size() && n < kChunk; ++i) {
        // The filter runs with mu_ held shared, so it must not call anything that locks mu_, such
        // as SetFilter.
        if (bufs[i].size() > MemoryBind::kMaxDatagram || (filter_ && !filter_(src, dst, bufs[i]))) {
          dropped_.fetch_add(1);
          continue;
        }
        pass[n++] = bufs[i];
      }
      // Once found, the destination is kept for later chunks, so a Move midway does not redirect
      // the rest of the batch.
      if (!p) {
        auto it = ports_.find(dst);
        if (it != ports_.end()) p = it->second;
      }
    }
    if (!p) {  // nobody listens there
      dropped_.fetch_add(n);
      continue;
    }
    size_t done = 0;
    std::unique_lock pl(p->mu);
    // The deadline is renewed for each chunk: a batch of 130 passing datagrams forms chunks of 64,
    // 64 and 2, and may wait up to three timeouts.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done < n && !p->closed) {
      done += p->PushLocked(src, std::span(pass + done, n - done));
      if (done == n || !block) break;
      // Wake a reader before sleeping; otherwise one waiting on the formerly empty queue would
      // never drain it and this wait would run to the deadline.
      p->notEmpty.notify_one();
      if (!p->notFull.wait_until(pl, deadline,
                                 [&] { return p->count < p->ring.size() || p->closed; }))
        break;
    }
    pl.unlock();
    if (done) p->notEmpty.notify_one();
    delivered_.fetch_add(done);
    // Whatever did not fit, through a full ring, a timeout or a close, counts as dropped. With n =
    // 64 and done = 50, that is 14.
    dropped_.fetch_add(n - done);
  }
}

}  // namespace pellux::wgcore::conn
