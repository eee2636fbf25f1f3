/*
 * Carries the device's datagrams over the wrapped UDP bind or over a packet path of the proxy
 * engine, as active_ says at each Send. SetTCPPath starts a path, publishes it under mu_ with a
 * new generation and spawns a reader, which fills a fixed ring that the extra receive function
 * from Open drains. The generation ties a queued datagram to its path, so leftovers of a replaced
 * path are discarded. Receivers compare changed_ and openEpoch_ with their own snapshots to tell a
 * path switch from a close or reopen.
 */
#include "core/tunnel/reality_bind.h"

#include <cstring>

#include "base/json.h"
#include "platform/socket.h"
#include "reality/vless.h"
#include "wgcore/conn/std_bind.h"

namespace pellux::core {

using wgcore::conn::Addr;
using wgcore::conn::AddrPort;
using wgcore::conn::Endpoint;
using wgcore::conn::kNetClosed;

namespace {

Error netClosed() {
  return Error(kNetClosed, kNetClosed.name);
}

// The address every datagram goes to on the node: its own loopback.
reality::UdpAddr nodeLoopback(uint16_t port) {
  // Written in the IPv4-mapped IPv6 form: ten zero bytes, two of 0xff, then the four IPv4 bytes,
  // hence the length of 16.
  reality::UdpAddr a;
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::memcpy(a.ip.data(), mapped, 16);
  a.len = 16;
  a.port = port;
  return a;
}

// Process-wide, like the dialer it guards: concurrent first starts install it once, and each waits
// until it is in place.
std::once_flag gDialerOnce;

}  // namespace

std::string realityEngineConfig(const std::string& address, const std::string& publicKey,
                                const std::string& shortId, const std::string& serverName,
                                int64_t port, const std::string& clientId) {
  Json user = {{"id", clientId}, {"encryption", "none"}, {"flow", "xtls-rprx-vision"}};
  Json server = {{"address", address}, {"port", port}, {"users", Json::array({user})}};
  Json realitySettings = {{"serverName", serverName},
                          {"publicKey", publicKey},
                          {"shortId", shortId},
                          {"fingerprint", "ios"}};
  Json outbound = {
      {"tag", "relay"},
      {"protocol", "vless"},
      {"settings", {{"vnext", Json::array({server})}}},
      {"streamSettings",
       {{"network", "tcp"}, {"security", "reality"}, {"realitySettings", realitySettings}}}};
  Json doc = {{"log", {{"loglevel", "none"}}}, {"outbounds", Json::array({outbound})}};
  return jsonCompact(doc);
}

Result<std::unique_ptr<reality::Stream>> dialRealitySystem(std::string_view address,
                                                           Duration timeout) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), timeout);
  auto s = platform::dialIP(*ctx, "tcp", address, 0);
  // The timeout bounds only the connect; the stream returned below lives on without it.
  cancel();
  if (!s.ok()) return s.error();
  // release() gives up the descriptor, so the socket object does not close it when this function
  // returns.
  return reality::streamFromFd(s->release());
}

Result<realityPath> startRealityUDP(const std::string& address, const std::string& publicKey,
                                    const std::string& shortId, const std::string& serverName,
                                    int64_t port, const std::string& clientId) {
  std::call_once(gDialerOnce, [] { reality::setSystemDialer(dialRealitySystem); });
  auto inst = reality::Instance::start(
      realityEngineConfig(address, publicKey, shortId, serverName, port, clientId));
  if (!inst.ok()) return Error::wrap("start TCP/REALITY client", inst.error());
  // The path lives until it is closed: no deadline of ours bounds it.
  auto pc = (*inst)->openPacketPath(*Context::background());
  if (!pc.ok()) {
    (*inst)->close();
    // The caller receives only an error and no handle, so the engine has to be closed before
    // returning.
    return Error::wrap("open TCP/REALITY packet path", pc.error());
  }
  return realityPath{*inst, *pc};
}

realityBind::realityBind(std::shared_ptr<wgcore::conn::Bind> udp, realityStarter start)
    : udp_(std::move(udp)), start_(start ? std::move(start) : realityStarter(startRealityUDP)) {
  // Sized once and never grown; head_ and count_ wrap modulo kQueue within it.
  ring_.resize(kQueue);
}

// The order matters: closing the path is what ends a reader's blocking read, so joining first
// could wait forever. The join also keeps readers from touching members that are being destroyed.
realityBind::~realityBind() {
  clearTCPPath(true);
  readers_.join();
}

uint64_t realityBind::generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

bool realityBind::isActive() const {
  std::lock_guard lk(mu_);
  return active_;
}

// The caller holds mu_. A counter rather than a flag lets several receivers each notice the same
// change against their own snapshot.
void realityBind::renewChangedLocked() {
  ++changed_;
  cv_.notify_all();
}

Result<void> realityBind::SetTCPPath(const nodeConfig& cfg, const AddrPort& ep, bool active) {
  if (!active) {
    clearTCPPath(false);
    return {};
  }
  if (!cfg.TCPReality) return Error("no signed TCP/REALITY settings for this relay");
  if (!reality::parseUuid(cfg.AltID)) return Error("invalid signed VLESS client id");
  const tcpRealityConfig& r = *cfg.TCPReality;
  if (r.PubKey.empty() || r.ShortID.empty() || r.SNI.empty() || r.Port < 1 || r.Port > 65535) {
    return Error("incomplete signed TCP/REALITY settings");
  }
  // The engine gets the public key without base64 padding, while the comparison key below keeps it
  // as configured.
  std::string pub = r.PubKey;
  while (!pub.empty() && pub.back() == '=') pub.pop_back();
  std::string address = ep.addr.String();
  // JSON quoting keeps the field boundaries, so "a", "bc" and "ab", "c" give different keys.
  std::string key = jsonCompact(
      Json::array({address, std::to_string(r.Port), r.PubKey, r.ShortID, r.SNI, cfg.AltID}));

  uint64_t noted = 0;
  {
    std::lock_guard lk(mu_);
    if (disposed_) return netClosed();
    // A repair of the step with the same settings keeps a path that still
    // works; a path whose connection failed is replaced.
    if (key == key_ && pc_ && pc_->alive()) {
      active_ = true;
      renewChangedLocked();
      return {};
    }
    noted = gen_;
  }
  // Runs without mu_, because starting a path may take long and Send and receive need the lock.
  // The generation noted above reveals whether the path was replaced or cleared meanwhile.
  auto path = start_(address, pub, r.ShortID, r.SNI, r.Port, cfg.AltID);
  if (!path.ok()) return path.error();

  std::shared_ptr<reality::PacketConn> oldPc;
  std::shared_ptr<reality::Instance> oldInst;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    if (!disposed_ && gen_ == noted) {
      gen = ++gen_;
      oldPc = std::move(pc_);
      oldInst = std::move(instance_);
      pc_ = path->pc;
      instance_ = path->instance;
      key_ = key;
      active_ = true;
      renewChangedLocked();
    }
  }
  // Zero marks a lost race, since an installed path has a generation of at least 1. The path just
  // started was never published, so it is closed here.
  if (gen == 0) {
    path->pc->close();
    path->instance->close();
    return netClosed();
  }
  // Closed only after the new path is published, so a Send in between finds the new one rather
  // than none.
  if (oldPc) oldPc->close();
  if (oldInst) oldInst->close();
  readers_.spawn([this, pc = path->pc, gen] { readerTask(pc, gen); });
  return {};
}

// The generation is bumped even when no path is installed, which cancels a SetTCPPath still
// starting one: it noted 4, finds 5, and closes its own result. disposed_ is never reset, so after
// disposal neither Open nor a new path succeeds.
void realityBind::clearTCPPath(bool disposeToo) {
  std::shared_ptr<reality::PacketConn> pc;
  std::shared_ptr<reality::Instance> inst;
  {
    std::lock_guard lk(mu_);
    if (disposeToo) disposed_ = true;
    pc = std::move(pc_);
    inst = std::move(instance_);
    key_.clear();
    active_ = false;
    ++gen_;
    renewChangedLocked();
  }
  // Closed outside mu_, which the path's reader may be waiting for.
  if (pc) pc->close();
  if (inst) inst->close();
}

void realityBind::readerTask(std::shared_ptr<reality::PacketConn> pc, uint64_t gen) {
  Bytes buf(kReadBuffer);
  for (;;) {
    reality::UdpAddr from;
    auto n = pc->readFrom(buf, from);
    if (!n.ok()) return;
    if (*n == 0 || (from.len != 4 && from.len != 16)) continue;
    std::lock_guard lk(mu_);
    if (count_ == kQueue) continue;  // full: dropped, as a UDP socket would
    // The first free slot after the queued ones: with head_ 126 and count_ 5 it is 131 % 128 = 3.
    proxyPacket& p = ring_[(head_ + count_) % kQueue];
    // assign copies out of the shared read buffer and can reuse the capacity the slot already has.
    p.data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    p.addr = from;
    p.gen = gen;
    // Receivers wait only on an empty queue: the first datagram wakes them.
    if (++count_ == 1) cv_.notify_all();
  }
}

Result<wgcore::conn::OpenResult> realityBind::Open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (disposed_) return netClosed();
  auto r = udp_->Open(port);
  if (!r.ok()) return r.error();
  // Receive functions of an earlier Open hold the old epoch, so one that slept through a Close and
  // this Open still ends with the closed error. A failed UDP open returns before this and leaves
  // the state as it was.
  uint64_t epoch = ++openEpoch_;
  closed_ = false;
  cv_.notify_all();
  wgcore::conn::OpenResult out = std::move(*r);
  out.fns.push_back({"receiveREALITY", [this, epoch](auto bufs, auto sizes, auto eps) {
                       return receive(epoch, bufs, sizes, eps);
                     }});
  return out;
}

// A repeated Close succeeds without reaching the UDP bind again. The REALITY path is left in
// place, so a later Open can go on using it.
Result<void> realityBind::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  cv_.notify_all();
  return udp_->Close();
}

Result<void> realityBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  std::shared_ptr<reality::PacketConn> pc;
  bool active = false;
  {
    std::lock_guard lk(mu_);
    // The copied pointer keeps the path object alive while the batch is written without the lock,
    // even if another thread replaces it.
    pc = pc_;
    active = active_;
  }
  if (!active) return udp_->Send(bufs, ep);
  if (!pc) return Error("TCP/REALITY transport is not ready");
  if (!ep.IsValid()) return Error("wrong endpoint type");
  // The whole batch leaves in as few records and writes as it fits.
  return pc->writeBatch(bufs, nodeLoopback(ep.Dst().port));
}

// Blocks until at least one datagram is delivered or this epoch ends. mu_ is held except while
// waiting, so the ring and the path state stay consistent during a drain.
Result<int> realityBind::receive(uint64_t epoch, std::span<std::span<uint8_t>> bufs,
                                 std::span<int> sizes, std::span<Endpoint> eps) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_ || openEpoch_ != epoch) return netClosed();
    uint64_t gen = gen_;
    uint64_t changed = changed_;
    bool gone = false;
    cv_.wait(lk, [&] {
      gone = closed_ || openEpoch_ != epoch;
      return gone || changed_ != changed || (active_ && count_ > 0);
    });
    // Back to the top, where a close returns the error and a path switch takes fresh snapshots.
    if (gone || changed_ != changed) continue;
    // Every valid datagram waiting, up to the caller's buffers.
    int filled = 0;
    while (count_ > 0 && static_cast<size_t>(filled) < bufs.size()) {
      proxyPacket& p = ring_[head_];
      head_ = (head_ + 1) % kQueue;
      --count_;
      // Already taken off the queue, so a skipped datagram frees its slot: those tagged 4 vanish
      // once gen_ is 5.
      if (p.gen != gen_ || gen != gen_ || !active_ || p.addr.port == 0) continue;
      Addr addr;
      const uint8_t* ip = p.addr.ip.data();
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // Mapped addresses become plain IPv4, read from byte 12 of the 16-byte form or byte 0 of the
      // 4-byte one.
      if (p.addr.len == 4 || (p.addr.len == 16 && std::memcmp(ip, kMapped, 12) == 0)) {
        addr = Addr::V4(std::span<const uint8_t, 4>(ip + (p.addr.len == 16 ? 12 : 0), 4));
      } else if (p.addr.len == 16) {
        addr = Addr::V6(std::span<const uint8_t, 16>(ip, 16));
      } else {
        continue;
      }
      // A datagram longer than the caller's buffer is cut: 1500 bytes into a buffer of 1400
      // deliver 1400.
      size_t n = std::min(bufs[filled].size(), p.data.size());
      std::memcpy(bufs[filled].data(), p.data.data(), n);
      sizes[filled] = static_cast<int>(n);
      eps[filled] = Endpoint(AddrPort{addr, p.addr.port});
      ++filled;
    }
    // If every queued datagram was skipped, wait again instead of returning an empty batch.
    if (filled > 0) return filled;
  }
}

}  // namespace pellux::core
