/*
 * Turns a raw IPv4 packet from the adapter into one of four outcomes: queued for the tunnel,
 * injected into the direct path, refused with a reset or ICMP, or dropped. readSys feeds batches
 * through fromApp, which offers DNS queries to the payment path first, and then routeFromApp,
 * which finds or creates the flow under mu_. Packets coming back enter through fromTunnel, which
 * learns names from DNS answers that later decisions use. SetConfig and SetTunnel only publish new
 * values and stamp or abort flows; the remaining flows are corrected lazily, when their next
 * packet shows an old generation or epoch.
 */
#include "wgcore/vodudeve/router.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace pellux::wgcore::vodudeve {
namespace {

pktInfo infoOf(const pkt& p) {
  return {p.proto, p.dst, p.dport};
}

// A QUIC long-header packet: first byte with both top bits, a version that
// is not zero (zero marks version negotiation, not a new connection).
bool quicLong(const pkt& p) {
  const auto& d = p.data;
  // More than six bytes guarantees that the version in bytes 1 to 4 can be read. First bytes c0 00
  // 00 00 01 carry version 1 and match; c0 00 00 00 00 does not.
  return p.udp() && d.size() > 6 && (d[0] & 0xc0) == 0xc0 && (d[1] | d[2] | d[3] | d[4]) != 0;
}

// A QUIC short-header packet to port 443 (fixed bit set).
bool quicShort443(const pkt& p) {
  // The protocol is not checked here: the one caller asks about dead flows, and TCP flows are
  // erased rather than marked dead. Long headers usually have this bit too, so that caller tests
  // quicLong first.
  return p.dport == 443 && !p.data.empty() && (p.data[0] & 0x40) != 0;
}

bool isDNSServer(const rules& R, uint32_t addr) {
  return std::find(R.dns.begin(), R.dns.end(), addr) != R.dns.end();
}

}  // namespace

// Must be called without mu_, because forget takes it. Dropping the flow after each refusal means
// that the next packet is decided as a new flow instead of meeting an old record.
void unreachableDirect::inject(const pkt& p) {
  std::call_once(logged_,
                 [&] { r_.logf("vodudeve: direct path not built yet; direct flows are refused"); });
  refused_.fetch_add(1, std::memory_order_relaxed);
  if (p.tcp()) {
    // A reset is not answered with another reset; the flow is still forgotten below.
    if (!p.has(kTCPRst)) {
      std::array<uint8_t, kRSTSize> rst;
      rstFor(p, rst);
      r_.writeSys(rst);
    }
  } else {
    std::array<uint8_t, kICMPMaxSize> icmp;
    r_.writeSys(ByteView(icmp.data(), icmpUnreachable(p, icmp)));
  }
  r_.forget(flowKey::of(p));
}

bool isPaymentResolver(uint32_t addr) {
  return addr == 0x4d585808 || addr == 0x4d585801;  // 77.88.8.8, 77.88.8.1
}

Router::Router(tun::Device& sys, uint32_t sysAddr, Physical* phys, Logf logf, RouterOptions opts)
    : sys_(sys),
      sysAddr_(sysAddr),
      phys_(phys),
      logf_(std::move(logf)),
      clock_(*opts.clock),
      maxFlows_(std::max<size_t>(opts.maxFlows, 1)),
      learn_(*opts.clock),
      flows_(maxFlows_),
      wbuf_(std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer)) {
  std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
  // Generation 0 is published before anyone can load, so readers dereference the rules without a
  // null check. The first SetConfig makes generation 1.
  rules_.store(std::make_shared<const rules>(compile(0, Config{})));
}

Result<std::unique_ptr<Router>> Router::New(tun::Device& sys, uint32_t sysAddr, Physical* phys,
                                            Logf logf, RouterOptions opts) {
  auto mtu = sys.MTU();
  if (!mtu.ok()) return mtu.error();
  // Both factories are taken out before the options are moved into the constructor. They run once
  // the router exists, since each is given a reference to it.
  auto direct = std::move(opts.direct);
  auto payment = std::move(opts.payment);
  std::unique_ptr<Router> r(new Router(sys, sysAddr, phys, std::move(logf), std::move(opts)));
  if (payment) r->payment_ = payment(*r);
  if (!r->payment_) r->payment_ = std::make_unique<noPaymentPath>();
  if (direct) {
    auto d = direct(*r, *mtu);
    if (!d.ok()) {
      r->cancel_();
      return d.error();
    }
    r->direct_ = std::move(*d);
  } else {
    r->direct_ = std::make_unique<unreachableDirect>(*r);
  }
  return r;
}

Router::~Router() {
  // Covers an owner that did not call Close, and the router that New discards when the direct path
  // fails to build. The join then waits for readSys, which can be blocked in Read.
  Close();
  tasks_.join();
}

void Router::Start() {
  std::call_once(started_, [&] {
    tasks_.spawn([this] { readSys(); });
    tasks_.spawn([this] { gc(); });
  });
}

void Router::Close() {
  std::call_once(closed_, [&] {
    // The read loop raises inBatch_ before it checks ctx_, and Close cancels before it checks
    // inBatch_. Either the loop sees the cancellation and only drains, or Close sees the batch and
    // waits. Calling Close from within a batch would therefore make it wait for itself.
    cancel_();
    // A batch the read loop is handling finishes first: nothing reaches the
    // side paths after they are closed.
    while (inBatch_.load() != 0) std::this_thread::yield();
    payment_->close();
    // Null when New gave up because the direct path could not be built.
    if (direct_) direct_->close();
    // With setMu_ held, a concurrent SetTunnel has either finished, and its device is detached
    // here, or runs later and returns on seeing the cancelled context.
    std::lock_guard lock(setMu_);
    if (auto T = tunnel_.exchange(nullptr)) T->dev->detach(this);
    currentDev_.store(nullptr);
  });
}

void Router::readSys() {
  const size_t batch = static_cast<size_t>(std::max(sys_.BatchSize(), 1));
  // Never touched beyond what packets fill: pages stay unbacked until used.
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < batch; ++i) {
    storage.push_back(std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer));
    bufs.emplace_back(storage.back().get(), kReadBuffer);
  }
  std::vector<int> sizes(batch);
  tunnelBatch forTunnel;
  forTunnel.reserve(batch);
  for (;;) {
    // The buffers are reused, so a mark left from the last batch would make a new packet claim
    // checksums that were not computed. The mark is byte 15, and the packet starts at byte 16.
    for (auto& b : bufs) b[kHeadroom - 1] = 0;  // the adapter's mark, see below
    auto n = sys_.Read(bufs, sizes, kHeadroom);
    if (!n.ok()) {
      // An error after Close is the expected end and is not logged. Too many segments costs only
      // this read; any other error ends the loop for good and raises done_. No batch has been
      // counted yet, so leaving here needs no decrement.
      if (ctx_->done() || n.error().is(tun::kClosed)) break;
      if (n.error().is(tun::kTooManySegments)) continue;
      logf("vodudeve: read: {}", n.error().text());
      break;
    }
    // One batch is decided under one view of the rules and the tunnel;
    // after Close, packets are only drained.
    inBatch_.fetch_add(1);
    if (!ctx_->done()) {
      auto R = rules_.load();
      auto T = tunnel_.load();
      // The flow table's lock is taken once for a run of packets that need
      // only the table (see routeFromApp) and released before the hand-off.
      std::unique_lock lock(mu_, std::defer_lock);
      for (int i = 0; i < *n; ++i) {
        fromApp(bufs[i].subspan(kHeadroom, static_cast<size_t>(sizes[i])),
                bufs[i][kHeadroom - 1] == tun::kChecksumsComputed, *R, T.get(), &forTunnel, lock);
      }
      // The direct path may call registerAbort or forget, which lock mu_ themselves, so the lock
      // cannot be held across flush.
      if (lock.owns_lock()) lock.unlock();
      direct_->flush();
      // One hand-off and at most one wake-up of the tunnel per batch.
      if (!forTunnel.empty()) {
        stats_.toTunnel.fetch_add(forTunnel.size(), std::memory_order_relaxed);
        (void)T->dev->toTunnel(forTunnel);
        // The spans point into buffers that the next Read overwrites, so none may carry over.
        // Clearing keeps the reserved capacity.
        forTunnel.clear();
      }
      // Comes last and with release order, so a thread that loads this count with acquire also
      // sees the batch's other counters. Packets drained after Close are not counted.
      stats_.fromApp.fetch_add(static_cast<uint64_t>(*n), std::memory_order_release);
    }
    inBatch_.fetch_sub(1);
  }
  done_.fire();
}

void Router::gc() {
  while (sleepFor(*ctx_, kCollectEvery)) collect();
}

void Router::fromApp(std::span<uint8_t> packet, bool sumsComputed, const rules& R,
                     const tunnelSide* T, tunnelBatch* batch, std::unique_lock<std::mutex>& lock) {
  auto p = parse(packet);
  if (!p) {
    stats_.unparsed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  p->sumsComputed = sumsComputed;
  // Under strict rules the payment path is not asked at all. When it declines a query, the packet
  // continues on the ordinary route.
  if (p->udp() && p->dport == 53 && !R.strict &&
      (isDNSServer(R, p->dst) || payment_->isResolver(p->dst))) {
    if (lock.owns_lock()) lock.unlock();  // the payment path may call back into the router
    if (payment_->forwardPaymentDNS(*p)) return;
  }
  routeFromApp(*p, R, T, batch, lock);
}

void Router::fromApp(std::span<uint8_t> packet) {
  auto R = rules_.load();
  auto T = tunnel_.load();
  std::unique_lock lock(mu_, std::defer_lock);
  fromApp(packet, false, *R, T.get(), nullptr, lock);
  if (lock.owns_lock()) lock.unlock();
  direct_->flush();
}

// Enters below the DNS check in fromApp, so a query handed in here is not offered to the payment
// path again. With no batch, a tunnel packet is queued at once. The caller must not hold mu_.
void Router::routeFromApp(pkt& p) {
  auto R = rules_.load();
  auto T = tunnel_.load();
  std::unique_lock lock(mu_, std::defer_lock);
  routeFromApp(p, *R, T.get(), nullptr, lock);
  if (lock.owns_lock()) lock.unlock();
  direct_->flush();
}

// Works in three stages: settle the flow's decision under mu_, compare the first TLS payload's
// server name with it unlocked, then deliver. For example, a flow decided in generation 3 meets
// rules of generation 4: if the decision stands, the flow is restamped 4 and the packet goes on;
// if it changed, TCP is reset and UDP is marked dead.
void Router::routeFromApp(pkt& p, const rules& R, const tunnelSide* T, tunnelBatch* batch,
                          std::unique_lock<std::mutex>& lock) {
  const flowKey key = flowKey::of(p);
  const int64_t now = clock_.unixSecondsCoarse();
  hostName name;
  bool firstPayload = false;
  Decision d;
  {
    if (!lock.owns_lock()) lock.lock();
    flow* F = flows_.find(key);
    if (F != nullptr) {
      // Only tunnel flows depend on the epoch. A flow created with no tunnel attached holds epoch
      // 0, so the first attach, epoch 1, counts as new for it.
      bool newEpoch = F->d == Decision::Tunnel && T != nullptr && F->epoch != T->epoch;
      if (F->gen != R.gen || newEpoch) {
        learn_.name(p.dst, name);
        Decision D = R.decide(infoOf(p), name.view());
        // A new epoch cuts the flow even when the decision is unchanged: packets would now leave
        // with another source address, which the remote end cannot match to the old connection.
        if (D != F->d || newEpoch) {
          if (p.tcp()) {
            // Taken out first, because erasing the flow destroys the record that F points to.
            std::unique_ptr<Abort> abort = std::move(F->abort);
            flows_.erase(key);
            lock.unlock();
            reset(p, abort.get());
            return;
          }
          // Unlike TCP, a UDP flow keeps its record, restamped with the new decision, generation
          // and epoch, so that later packets are not treated as another change but meet the dead
          // check below.
          F->d = D;
          F->gen = R.gen;
          std::unique_ptr<Abort> old = std::move(F->abort);
          F->dead = true;
          F->deadAt = now;
          if (T != nullptr) F->epoch = T->epoch;
          F->last = now;
          if (old) (*old)();
          // A long header means the application is already opening a new connection, so the flow
          // is revived and this very packet takes the new path.
          if (quicLong(p)) {
            F->dead = false;
          } else {
            // The clock counts whole seconds, so a flow sending 100 packets within one second gets
            // a single ICMP answer.
            bool send = F->icmpAt != now;
            F->icmpAt = now;
            lock.unlock();
            if (send) writeICMP(p);
            return;
          }
        }
        F->gen = R.gen;
      }
      if (F->dead) {
        // With deadAt 1000, an ordinary UDP packet is refused at 1009 and revives the flow at
        // 1010. Short-header packets on port 443 belong to the connection that was cut and stay
        // refused however long they continue.
        if (quicLong(p) || (!quicShort443(p) && now - F->deadAt >= kDeadRetry)) {
          F->dead = false;
        } else {
          F->last = now;
          bool send = F->icmpAt != now;
          F->icmpAt = now;
          lock.unlock();
          if (send) writeICMP(p);
          return;
        }
      }
    } else {
      // A reset for an unknown flow has nothing to end, and a record for it would only take up
      // room.
      if (p.tcp() && p.has(kTCPRst)) return;
      if (!roomLocked(now)) {
        lock.unlock();
        if (p.tcp()) reset(p, nullptr);
        return;
      }
      learn_.name(p.dst, name);
      flow nf = flow::keyed(key);
      nf.d = R.decide(infoOf(p), name.view());
      nf.gen = R.gen;
      nf.epoch = T != nullptr ? T->epoch : 0;
      F = &flows_.insert(std::move(nf));
    }
    F->last = now;
    // Copied out because the flow may be erased just below, and F must not be used once mu_ is
    // released.
    d = F->d;
    if (p.tcp() && !F->sniffd && !p.data.empty()) {
      F->sniffd = true;
      firstPayload = true;
    }
    // The reset itself is still delivered along the flow's path; only the record goes.
    if (p.tcp() && p.has(kTCPRst)) flows_.erase(key);
    // The common case in a batch: a tunnel packet that needs no server-name
    // check is queued with the lock still held, so that a run of such
    // packets takes the lock once. Everything else runs without it.
    if (batch != nullptr && d == Decision::Tunnel && T != nullptr &&
        !(firstPayload && p.dport == 443)) {
      rewriteAddr(p, true, T->addr);
      batch->push_back(p.b);  // counted when the batch is handed over
      return;
    }
    lock.unlock();
  }

  if (firstPayload && p.dport == 443) {
    std::string sni = clientHelloSNI(p.data);
    if (!sni.empty()) {
      // Stored before the comparison, so that after a reset the application's next connection can
      // be decided by name from its first packet.
      learn_.add(p.dst, sni, learned::kClientHelloTTL);
      if (R.classify(p.dst, sni) != d) {
        std::unique_ptr<Abort> abort;
        {
          std::lock_guard relock(mu_);
          // Looked up again, since another thread may have erased or changed the flow while the
          // lock was released.
          if (flow* F = flows_.find(key)) {
            abort = std::move(F->abort);
            flows_.erase(key);
          }
        }
        reset(p, abort.get());
        return;
      }
    }
  }

  if (d != Decision::Tunnel) {
    stats_.toDirect.fetch_add(1, std::memory_order_relaxed);
    direct_->inject(p);
  } else if (T != nullptr) {
    rewriteAddr(p, true, T->addr);
    // In a batch, only a first payload to port 443 that passed the name check gets here; other
    // tunnel packets were queued above.
    if (batch != nullptr) {
      batch->push_back(p.b);
    } else {
      stats_.toTunnel.fetch_add(1, std::memory_order_relaxed);
      T->dev->toTunnel(p.b);
    }
  } else if (p.udp() && p.dport == 53 && !R.strict && isDNSServer(R, p.dst)) {
    // Name resolution keeps working while no tunnel is attached.
    stats_.toDirect.fetch_add(1, std::memory_order_relaxed);
    direct_->inject(p);
  } else {
    // Traffic meant for the tunnel is dropped rather than sent direct. The application gets no
    // answer, and its flow stays in the table until a tunnel attaches or it goes idle.
    stats_.noTunnel.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Router::roomLocked(int64_t now) {
  if (flows_.size() < maxFlows_) return true;
  if (now != earlyCollectAt_) {  // at most one early scan per second
    earlyCollectAt_ = now;
    collectLocked(now);
    if (flows_.size() < maxFlows_) return true;
  }
  stats_.tableFull.fetch_add(1, std::memory_order_relaxed);
  if (now - fullLoggedAt_ >= kCollectEvery / 1s) {
    fullLoggedAt_ = now;
    logf("vodudeve: flow table full ({} flows); new flows are refused", flows_.size());
  }
  return false;
}

// When the flow has an abort, ending the connection is left to it: no reset is written here and
// the resets counter does not move.
void Router::reset(const pkt& p, Abort* abort) {
  if (abort != nullptr && *abort) {
    (*abort)();
    return;
  }
  if (p.has(kTCPRst)) return;
  std::array<uint8_t, kRSTSize> rst;
  rstFor(p, rst);
  stats_.resets.fetch_add(1, std::memory_order_relaxed);
  writeSys(rst);
}

void Router::writeICMP(const pkt& p) {
  std::array<uint8_t, kICMPMaxSize> icmp;
  size_t n = icmpUnreachable(p, icmp);
  stats_.unreachables.fetch_add(1, std::memory_order_relaxed);
  writeSys(ByteView(icmp.data(), n));
}

void Router::writeSys(ByteView packet) {
  // Anything above 65535 bytes would overrun wbuf_ and is dropped silently. The copy exists to
  // give the adapter its 16 writable bytes before the packet.
  if (packet.size() > kReadBuffer - kHeadroom) return;
  std::lock_guard lock(wmu_);
  std::memcpy(wbuf_.get() + kHeadroom, packet.data(), packet.size());
  std::span<uint8_t> buf(wbuf_.get(), kHeadroom + packet.size());
  (void)sys_.Write(std::span<const std::span<uint8_t>>(&buf, 1), kHeadroom);
}

void Router::writeSys(std::span<const std::span<uint8_t>> packets) {
  if (packets.empty()) return;
  std::lock_guard lock(wmu_);
  (void)sys_.Write(packets, kHeadroom);
}

void Router::fromTunnel(const ChanTUN* dev, std::span<const std::span<uint8_t>> bufs, int offset) {
  const size_t off = static_cast<size_t>(std::max(offset, 0));
  // Written to the adapter in place, a chunk at a time, when the headroom
  // before each packet is enough for the adapter; copied otherwise.
  constexpr size_t kChunk = 64;
  std::array<std::span<uint8_t>, kChunk> out;
  size_t n = 0;
  // Counted once per call: the counters share a cache line with those the
  // read loop writes on another core.
  uint64_t written = 0;
  auto flush = [&] {
    if (n == 0) return;
    std::lock_guard lock(wmu_);
    (void)sys_.Write(std::span<const std::span<uint8_t>>(out.data(), n), offset);
    n = 0;
  };
  for (const auto& b : bufs) {
    if (b.size() <= off) continue;
    // Checked per packet, so that a tunnel swapped in the middle of a call stops the old device's
    // remaining packets.
    if (currentDev_.load(std::memory_order_acquire) != dev) break;  // replaced: drop the rest
    auto p = parse(b.subspan(off));
    if (!p) continue;
    // Learned before the answer reaches the application, so the name is known when the application
    // connects to the address.
    if (p->udp() && p->sport == 53) learnDNS(p->data);
    rewriteAddr(*p, false, sysAddr_);
    ++written;
    if (off < static_cast<size_t>(kHeadroom)) {
      writeSys(p->b);
      continue;
    }
    // The span keeps the headroom and drops bytes after the IP packet: offset 16 and a 60-byte
    // packet give 76 bytes. The offset is the same for the whole call, so copied and in-place
    // writes do not mix and order is kept.
    out[n++] = b.first(off + p->b.size());
    if (n == kChunk) flush();
  }
  // Writes the last partial chunk: 130 packets go out as 64, 64 and 2.
  flush();
  if (written != 0) stats_.fromTunnel.fetch_add(written, std::memory_order_relaxed);
}

void Router::learnDNS(ByteView message) {
  auto set = dnsAnswers(message);
  if (set.names.empty() || set.addrs.empty()) return;
  auto R = rules_.load();
  // An answer can carry several names, such as an alias chain, but each address is stored with
  // one. The first name the rules ask for wins, otherwise the first in the list.
  const std::string* chosen = &set.names.front();
  for (const auto& n : set.names) {
    if (R->wantsDomain(n)) {
      chosen = &n;
      break;
    }
  }
  for (uint32_t a : set.addrs) learn_.add(a, *chosen, set.ttl);
}

void Router::SetConfig(const Config& cfg) {
  std::lock_guard set(setMu_);
  uint64_t g = gen_.fetch_add(1) + 1;
  auto R = std::make_shared<const rules>(compile(g, cfg));
  // Published before the table is scanned, so flows created during the scan by a thread still
  // using the old rules carry an older generation and are checked at their next packet.
  rules_.store(R);
  std::vector<std::unique_ptr<Abort>> aborts;
  {
    std::lock_guard lock(mu_);
    hostName name;
    flows_.eraseIf([&](flow& F) {
      learn_.name(F.dst, name);
      if (R->classify(F.dst, name.view()) == F.d) {
        // Restamping spares an unchanged flow the second decision. A changed flow without an abort
        // keeps its old generation, which is what makes its next packet cut it.
        F.gen = g;
      } else if (F.abort) {
        aborts.push_back(std::move(F.abort));
        return true;
      }
      return false;
    });
  }
  for (auto& a : aborts) {
    if (*a) (*a)();
  }
  logf("vodudeve: rules updated (mode {}), {} direct connections reset", R->mode, aborts.size());
}

void Router::SetTunnel(std::shared_ptr<ChanTUN> dev, uint32_t addr) {
  std::lock_guard set(setMu_);
  if (ctx_->done()) return;  // closed: nothing attaches any more
  auto cur = tunnel_.load();
  if (dev) {
    // Replacing the device but keeping the address leaves the epoch alone, so established tunnel
    // flows carry on.
    if (!cur || cur->addr != addr) ++epoch_;
    dev->attach(this);
    const ChanTUN* raw = dev.get();
    tunnel_.store(std::make_shared<const tunnelSide>(tunnelSide{std::move(dev), addr, epoch_}));
    currentDev_.store(raw, std::memory_order_release);
  } else {
    tunnel_.store(nullptr);
    currentDev_.store(nullptr, std::memory_order_release);
  }
  // Runs last, once the new device is published. The comparison matters when the same device is
  // attached again with another address: it must stay attached.
  if (cur && cur->dev.get() != currentDev_.load()) cur->dev->detach(this);
}

std::pair<size_t, size_t> Router::Flows() const {
  std::lock_guard lock(mu_);
  size_t tunnel = 0;
  flows_.forEach([&](const flow& f) { tunnel += f.d == Decision::Tunnel ? 1 : 0; });
  return {tunnel, flows_.size() - tunnel};
}

void Router::registerAbort(const flowKey& key, Abort abort) {
  std::lock_guard lock(mu_);
  // If the flow has already gone, the abort is discarded without being called.
  if (flow* F = flows_.find(key)) F->abort = std::make_unique<Abort>(std::move(abort));
}

void Router::forget(const flowKey& key) {
  std::lock_guard lock(mu_);
  flows_.erase(key);
}

void Router::collect() {
  int64_t now = clock_.unixSecondsCoarse();
  std::lock_guard lock(mu_);
  collectLocked(now);
}

// Caller holds mu_. A UDP flow silent for 120 seconds stays and goes at 121; other flows go after
// 300. Only packets from the applications refresh the time, as fromTunnel does not touch the
// table.
void Router::collectLocked(int64_t now) {
  flows_.eraseIf([&](const flow& F) {
    int64_t idle = F.proto == kProtoUDP ? kUDPIdle : kOtherIdle;
    return now - F.last > idle;
  });
}

}  // namespace pellux::wgcore::vodudeve
