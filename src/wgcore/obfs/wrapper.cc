#include "wgcore/obfs/wrapper.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pellux::wgcore::obfs {

struct Wrapper::Session {
  obfs::Mode mode{};
  uint32_t version = 0;  // 0: the profile's
  std::array<uint8_t, kMaxCIDLen> dcid{};
  int cidN = 0;
  std::array<uint8_t, kMaxCIDLen> scid{};
  int scidN = 0;                          // 0: unknown
  std::array<uint8_t, kMaxCIDLen> own{};  // node role: the node's own identifier
  std::array<uint8_t, kMaxCIDLen>
      prev{};  // node role: the client's previous destination identifier
  int prevN = 0;
  const ProfileState* prof = nullptr;  // the profile state the session was made for
  std::array<uint8_t, 12> txid{};
  std::array<uint8_t, 6> peer{};
  SessionCounters ctr;
  std::atomic<int64_t> seen{0};   // node role: last use, Unix seconds
  std::atomic<uint32_t> hits{0};  // node role: uses

  // Marks `uses` uses. Node sessions change only under their shard's lock,
  // so plain loads and stores of the atomics suffice.
  void markUsed(int64_t now, uint32_t uses = 1) {
    seen.store(now, std::memory_order_relaxed);
    hits.store(hits.load(std::memory_order_relaxed) + uses, std::memory_order_relaxed);
  }
};

namespace {

Error notWrapped() {
  return Error("obfs: not a wrapped packet");
}

bool sameID(const uint8_t* a, int an, const uint8_t* b, int bn) {
  return an == bn && std::memcmp(a, b, size_t(an)) == 0;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

size_t Wrapper::PeerHash::operator()(const PeerAddr& p) const {
  // Two multiply-xorshift rounds over the address words and the port.
  uint64_t h = load64(p.ip.data()) * 0x9E3779B97F4A7C15ull;
  h ^= (load64(p.ip.data() + 8) + p.port) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0x94D049BB133111EBull;
  return size_t(h ^ (h >> 32));
}

size_t Wrapper::shardIndex(const PeerAddr& peer) {
  // hash = low byte of the port, then hash * 31 + byte for each address byte
  // (8-bit arithmetic), written out as a sum of independent terms:
  // port * 31^16 + sum of byte[i] * 31^(15 - i).
  static constexpr auto kPow = [] {
    std::array<uint8_t, 17> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = uint8_t(p[i - 1] * 31);
    return p;
  }();
  unsigned h = unsigned(uint8_t(peer.port)) * kPow[16];
  for (size_t i = 0; i < 16; ++i) h += unsigned(peer.ip[i]) * kPow[15 - i];
  return uint8_t(h) % kShards;
}

Wrapper::Wrapper(Role role, WrapperOptions opts)
    : role_(role), clock_(opts.clock ? *opts.clock : realClock()) {
  if (role_ == Role::Node) {
    shards_ = std::make_unique<Shard[]>(kShards);
    const int64_t now = nowSec();
    for (size_t i = 0; i < kShards; ++i) shards_[i].lastSweep = now;
  }
}

Wrapper::~Wrapper() = default;

Result<std::shared_ptr<Wrapper>> Wrapper::New(Role role, const Profile& profile,
                                              WrapperOptions opts) {
  std::shared_ptr<Wrapper> w(new Wrapper(role, opts));
  PELLUX_TRY(w->SetProfile(profile));
  return w;
}

Result<void> Wrapper::SetProfile(const Profile& profile) {
  Profile p = Defaults(profile);
  PELLUX_TRY(CheckProfile(p));
  {
    std::lock_guard lock(statesMu_);
    auto it = std::find_if(states_.begin(), states_.end(),
                           [&p](const auto& s) { return s->profile == p; });
    const ProfileState* ps = nullptr;
    if (it != states_.end()) {
      ps = it->get();
    } else {
      states_.push_back(std::make_unique<const ProfileState>(p));
      ps = states_.back().get();
    }
    profile_.store(ps, std::memory_order_release);
  }
  Reset();
  return {};
}

void Wrapper::Reset() {
  std::lock_guard lock(clientMu_);
  client_.reset();
  clientSCIDLen_.store(0, std::memory_order_relaxed);
}

Profile Wrapper::Current() const {
  return profile_.load(std::memory_order_acquire)->profile;
}

obfs::Mode Wrapper::Mode() const {
  return profile_.load(std::memory_order_acquire)->profile.Mode;
}

int64_t Wrapper::nowSec() const {
  return clock_.unixSecondsCoarse();
}

size_t Wrapper::shardSize(size_t shard) const {
  if (!shards_ || shard >= kShards) return 0;
  std::lock_guard lock(shards_[shard].mu);
  return shards_[shard].sessions.size();
}

std::unique_ptr<Wrapper::Session> Wrapper::newSession(const ProfileState& ps) const {
  const Profile& p = ps.profile;
  auto s = std::make_unique<Session>();
  s->cidN = randIn(p.DCIDMin, p.DCIDMax);
  s->scidN = randIn(p.SCIDMin, p.SCIDMax);
  randomBytes(s->dcid.data(), s->dcid.size());
  randomBytes(s->scid.data(), s->scid.size());
  randomBytes(s->own.data(), size_t(p.CIDLen));
  randomBytes(s->txid.data(), s->txid.size());
  randomBytes(s->peer.data(), s->peer.size());
  s->peer[0] |= 0xC0;  // port 49152 or above
  s->peer[2] = 10;     // address 10.x.y.z
  s->ctr.pn.store(random32() & 0x3fff, std::memory_order_relaxed);
  s->mode = p.Mode;
  s->version = p.Version;
  s->prof = &ps;
  return s;
}

Wrapper::Session& Wrapper::nodeSessionLocked(Shard& sh, const PeerAddr& peer,
                                             const ProfileState& ps, bool learning, bool* created) {
  auto it = sh.sessions.find(peer);
  if (created) *created = it == sh.sessions.end();
  if (it != sh.sessions.end()) return *it->second;
  if (sh.sessions.size() >= kMaxSessionsPerShard) evictLocked(sh);
  auto s = newSession(ps);
  // A session learned from the client's packets knows no source identifier yet.
  if (learning) s->scidN = 0;
  return *sh.sessions.emplace(peer, std::move(s)).first->second;
}

void Wrapper::evictLocked(Shard& sh) {
  const size_t buckets = sh.sessions.bucket_count();
  if (sh.sessions.empty() || buckets == 0) return;
  // Sample from an arbitrary bucket on, so eviction does not always look at
  // the same entries.
  const size_t start = random32() % buckets;
  PeerAddr victim;
  uint32_t victimHits = std::numeric_limits<uint32_t>::max();
  int64_t victimSeen = std::numeric_limits<int64_t>::max();
  size_t looked = 0;
  for (size_t i = 0; i < buckets && looked < kEvictionSample; ++i) {
    const size_t b = (start + i) % buckets;
    for (auto it = sh.sessions.begin(b); it != sh.sessions.end(b) && looked < kEvictionSample;
         ++it, ++looked) {
      const uint32_t hits = it->second->hits.load(std::memory_order_relaxed);
      const int64_t seen = it->second->seen.load(std::memory_order_relaxed);
      if (hits < victimHits || (hits == victimHits && seen < victimSeen)) {
        victim = it->first;
        victimHits = hits;
        victimSeen = seen;
      }
    }
  }
  if (looked > 0) sh.sessions.erase(victim);
}

void Wrapper::sweepLocked(Shard& sh, int64_t now) {
  if (now - sh.lastSweep <= kSweepEverySec) return;
  sh.lastSweep = now;
  std::erase_if(sh.sessions, [now](const auto& kv) {
    const int64_t idle = now - kv.second->seen.load(std::memory_order_relaxed);
    const uint32_t hits = kv.second->hits.load(std::memory_order_relaxed);
    return idle > (hits < 3 ? kIdleFewHitsSec : kIdleSec);
  });
}

namespace {

size_t build(std::span<uint8_t> out, ByteView msg, const PacketIDs& ids, Mode mode,
             SessionCounters& ctr, const ProfileState& ps, Role role, int bucketDraw,
             bool maskHeader = true) {
  if (mode == Mode::STUN) return buildStun(out, msg, ids, ctr, ps, role, bucketDraw, maskHeader);
  if (msg[0] == kTypeTransport) return buildShort(out, msg, ids, ctr, ps, bucketDraw, maskHeader);
  return buildLong(out, msg, ids, ctr, ps);
}

bool isTransport(ByteView msg) {
  return msg.size() >= kMinTransportSize && msg[0] == kTypeTransport && msg[1] == 0 &&
         msg[2] == 0 && msg[3] == 0;
}

// Where a message is dressed: a transport message of an in-place slot is
// dressed around its body where it lies when the room in front of the body
// holds the header; anything else goes to `out`.
std::span<uint8_t> destination(std::span<uint8_t> out, ByteView msg, const PacketIDs& ids,
                               Mode mode, const device::WrapSlot* slot) {
  if (!slot || msg[0] != kTypeTransport) return out;
  const size_t head = transportHeadLen(mode, ids);
  const size_t body = slot->off + 4;
  if (body < head) return out;
  return slot->room.subspan(body - head);
}

}  // namespace

Result<ByteView> Wrapper::Wrap(std::span<uint8_t> out, ByteView msg, const PeerAddr& to) {
  return wrap(out, msg, to, -1);
}

void Wrapper::WrapInPlace(std::span<device::WrapSlot> slots, const PeerAddr& to) {
  // One padding bucket for the batch: messages of equal length (a bulk
  // transfer's) stay equal once dressed, so the bind can hand the batch to
  // the kernel as one segmented send. Each message still falls in each
  // bucket with the profile's probability.
  const int draw = randIn(0, 99);
  const bool allTransport = std::all_of(slots.begin(), slots.end(), [](const device::WrapSlot& s) {
    return isTransport(s.Message());
  });
  if (slots.empty() || !allTransport) {
    for (device::WrapSlot& s : slots) Place(s, wrap(Scratch(), s.Message(), to, draw, &s));
    return;
  }

  // The session is looked up once for the batch: its identifiers are copied
  // and a run of transport counter values taken under its lock; the packets
  // are then built outside it, numbered from that run as one by one.
  const ProfileState& ps = *profile_.load(std::memory_order_acquire);
  const auto n = static_cast<uint32_t>(slots.size());
  PacketIDs ids;
  obfs::Mode mode{};
  SessionCounters ctr;
  auto take = [&](Session& s) {
    fillIDs(s, ps.profile, ids);
    mode = s.mode;
    ctr.data.store(s.ctr.data.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s.ctr.data.store(ctr.data.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  };
  if (role_ == Role::Client) {
    std::lock_guard lock(clientMu_);
    take(clientSessionLocked(ps, kTypeTransport));
  } else {
    const int64_t now = nowSec();
    Shard& sh = shards_[shardIndex(to)];
    std::lock_guard lock(sh.mu);
    Session& s = nodeSessionLocked(sh, to, ps, false, nullptr);
    s.markUsed(now, n);
    take(s);
  }

  // Header masks of the packets dressed where they lie are applied together
  // at the end; a packet copied through scratch space is masked as it is
  // built, since the next one reuses the space.
  thread_local std::vector<uint8_t*> blocks;
  blocks.clear();
  const size_t head = transportHeadLen(mode, ids);
  const std::span<uint8_t> scratch = Scratch();
  for (device::WrapSlot& s : slots) {
    const ByteView msg = s.Message();
    const std::span<uint8_t> out = destination(scratch, msg, ids, mode, &s);
    const bool inPlace = out.data() != scratch.data();
    const size_t len = build(out, msg, ids, mode, ctr, ps, role_, draw, !inPlace);
    if (len == 0) {
      Place(s, Error("obfs: message too long"));
      continue;
    }
    if (inPlace) blocks.push_back(out.data() + head);
    Place(s, ByteView(out.data(), len));
  }
  ps.key.headerMasks(blocks.data(), blocks.size());
}

void Wrapper::fillIDs(const Session& s, const Profile& prof, PacketIDs& ids) const {
  if (role_ == Role::Client) {
    ids.dst = s.dcid;
    ids.dstN = s.cidN;
    ids.src = s.scid;
    ids.srcN = s.scidN;
  } else {
    if (s.scidN > 0) {
      ids.dst = s.scid;
      ids.dstN = s.scidN;
    } else {
      ids.dst = s.dcid;
      ids.dstN = s.cidN;
    }
    std::copy_n(s.own.begin(), prof.CIDLen, ids.src.begin());
    ids.srcN = prof.CIDLen;
  }
  ids.txid = s.txid;
  ids.peer = s.peer;
  ids.version = s.version;
}

Wrapper::Session& Wrapper::clientSessionLocked(const ProfileState& ps, uint8_t type) {
  const Profile& prof = ps.profile;
  if (!client_ || client_->prof != &ps) {
    client_ = newSession(ps);
    clientSCIDLen_.store(client_->scidN, std::memory_order_relaxed);
  } else if (type == kTypeInitiation && !prof.KeepConnID) {
    client_->cidN = randIn(prof.DCIDMin, prof.DCIDMax);
    randomBytes(client_->dcid.data(), client_->dcid.size());
  }
  return *client_;
}

Result<ByteView> Wrapper::wrap(std::span<uint8_t> out, ByteView msg, const PeerAddr& to,
                               int bucketDraw, const device::WrapSlot* slot) {
  if (msg.size() < 4 || msg[1] != 0 || msg[2] != 0 || msg[3] != 0) {
    return Error("obfs: not a WireGuard message");
  }
  const uint8_t type = msg[0];
  if (type == kTypeTransport) {
    if (msg.size() < kMinTransportSize) return Error("obfs: short transport message");
  } else {
    const size_t body = handshakeBodyLen(type);
    if (body == 0 || msg.size() != body + 4) return Error("obfs: bad handshake message");
  }

  const ProfileState& ps = *profile_.load(std::memory_order_acquire);
  PacketIDs ids;
  size_t n = 0;
  if (role_ == Role::Client) {
    // The client session's last-use time is not kept: only the node role
    // sweeps sessions, so the client reads no clock per packet.
    std::lock_guard lock(clientMu_);
    Session& s = clientSessionLocked(ps, type);
    fillIDs(s, ps.profile, ids);
    out = destination(out, msg, ids, s.mode, slot);
    n = build(out, msg, ids, s.mode, s.ctr, ps, role_, bucketDraw);
  } else {
    const int64_t now = nowSec();
    Shard& sh = shards_[shardIndex(to)];
    std::lock_guard lock(sh.mu);
    Session& s = nodeSessionLocked(sh, to, ps, false, nullptr);
    s.markUsed(now);
    fillIDs(s, ps.profile, ids);
    out = destination(out, msg, ids, s.mode, slot);
    n = build(out, msg, ids, s.mode, s.ctr, ps, role_, bucketDraw);
  }
  if (n == 0) return Error("obfs: message too long");
  return ByteView(out.data(), n);
}

Result<ByteView> Wrapper::Unwrap(std::span<uint8_t> pkt, const PeerAddr& from) {
  const ProfileState& ps = *profile_.load(std::memory_order_acquire);
  if (role_ == Role::Client) return unwrapClient(pkt, ps);
  return unwrapNode(pkt, from, ps);
}

int Wrapper::shortCIDLenLocked(Session& s, bool created, ByteView pkt, const Profile& prof) {
  int cidLen = prof.CIDLen;
  const uint8_t* id = pkt.data() + 1;
  const size_t len = pkt.size();
  if (!created && s.cidN > 0 && len > size_t(s.cidN) + 1 &&
      std::memcmp(id, s.dcid.data(), size_t(s.cidN)) == 0) {
    cidLen = s.cidN;
  } else if (!created && s.prevN > 0 && len > size_t(s.prevN) + 1 &&
             std::memcmp(id, s.prev.data(), size_t(s.prevN)) == 0) {
    cidLen = s.prevN;
  } else if (len > size_t(prof.CIDLen) + 1) {
    std::copy_n(id, prof.CIDLen, s.dcid.begin());
    s.cidN = prof.CIDLen;
  }
  s.mode = obfs::Mode::QUIC;
  if (s.version == 0) s.version = prof.Version;
  return cidLen;
}

void Wrapper::UnwrapMany(std::span<device::UnwrapSlot> slots) {
  const ProfileState& ps = *profile_.load(std::memory_order_acquire);
  const Profile& prof = ps.profile;
  // Transport packets (a bulk transfer's) are undressed together. Short
  // packets: first each one's identifier length is found and its data block
  // located (the node does this under the shard lock, taken once for a run of
  // packets from one peer, with the session looked up once for the run),
  // then their header masks are removed with one cipher call, then each
  // block is read. STUN transport messages: their blocks are located as they
  // come and a run of them is finished together (one cipher call, and on the
  // node one session look-up per run of one peer) before the next packet of
  // another kind, so that what each teaches the node stays in the order the
  // packets came. Other packets go one by one, as through Unwrap.
  thread_local std::vector<uint8_t*> blocks;
  thread_local std::vector<std::pair<device::UnwrapSlot*, size_t>> pending;  // slot, block offset
  thread_local std::vector<uint8_t*> stunBlocks;
  thread_local std::vector<std::pair<device::UnwrapSlot*, StunBlock>> stunPending;
  blocks.clear();
  pending.clear();
  stunBlocks.clear();
  stunPending.clear();
  const int clientCIDLen = [&] {
    const int n = clientSCIDLen_.load(std::memory_order_relaxed);
    return n > 0 ? n : prof.CIDLen;
  }();
  std::unique_lock<std::mutex> runLock;  // node role: the shard lock of the run
  const PeerAddr* runPeer = nullptr;
  Session* runSession = nullptr;
  int64_t now = 0;
  auto endRun = [&] {
    if (runLock.owns_lock()) runLock.unlock();
    runPeer = nullptr;
  };
  // Node role: the session of `from`, looked up (under its shard's lock,
  // held until the run ends) only when a new run of packets starts.
  auto sessionOf = [&](const PeerAddr& from, bool* created) -> Session& {
    if (!runPeer || !(*runPeer == from)) {
      endRun();
      Shard& sh = shards_[shardIndex(from)];
      now = nowSec();
      runLock = std::unique_lock(sh.mu);
      runSession = &nodeSessionLocked(sh, from, ps, true, created);
      runSession->markUsed(now);
      sweepLocked(sh, now);  // keeps the session just used
      runPeer = &from;
    } else {
      runSession->markUsed(now);
    }
    return *runSession;
  };
  // Finishes the pending STUN run and records what the node learns from it.
  auto flushStun = [&] {
    if (stunPending.empty()) return;
    endRun();
    ps.key.headerMasks(stunBlocks.data(), stunBlocks.size());
    for (auto& [slot, blk] : stunPending) {
      auto m = finishStun(slot->room.first(slot->len), blk, ps.key);
      if (!m) continue;
      slot->out = *m;
      if (role_ != Role::Node) continue;
      Session& s = sessionOf(slot->from, nullptr);
      s.mode = obfs::Mode::STUN;
      s.txid = blk.info.txid;
      s.peer = blk.info.peer;
    }
    endRun();
    stunBlocks.clear();
    stunPending.clear();
  };
  const Role self = role_ == Role::Client ? Role::Client : Role::Node;
  for (device::UnwrapSlot& slot : slots) {
    slot.out = {};
    const std::span<uint8_t> pkt = slot.room.first(slot.len);
    const Shape shape = classify(pkt);
    if (shape == Shape::Stun) {
      endRun();
      if (auto blk = stunTransportBlock(pkt, self)) {
        stunBlocks.push_back(pkt.data() + blk->off);
        stunPending.emplace_back(&slot, *blk);
        continue;
      }
    }
    flushStun();
    if (shape != Shape::Short) {
      endRun();
      auto r = role_ == Role::Client ? unwrapClient(pkt, ps) : unwrapNode(pkt, slot.from, ps);
      if (r.ok()) slot.out = *r;
      continue;
    }
    int cidLen = clientCIDLen;
    if (role_ == Role::Node) {
      bool created = false;
      Session& s = sessionOf(slot.from, &created);
      cidLen = shortCIDLenLocked(s, created, pkt, prof);
    }
    const size_t off = shortBlockOffset(pkt.size(), cidLen);
    if (off == 0) continue;
    blocks.push_back(pkt.data() + off);
    pending.emplace_back(&slot, off);
  }
  flushStun();
  endRun();
  ps.key.headerMasks(blocks.data(), blocks.size());
  for (auto [slot, off] : pending) {
    if (auto m = finishShort(slot->room.first(slot->len), off, ps.key)) slot->out = *m;
  }
}

Result<ByteView> Wrapper::unwrapClient(std::span<uint8_t> pkt, const ProfileState& ps) {
  std::optional<ByteView> msg;
  switch (classify(pkt)) {
    case Shape::Long:
      msg = parseLong(pkt, ps, nullptr);
      break;
    case Shape::Stun:
      msg = parseStun(pkt, ps, Role::Client, nullptr);
      break;
    case Shape::Short: {
      // The node addresses short packets to the client's source identifier.
      int cidLen = clientSCIDLen_.load(std::memory_order_relaxed);
      if (cidLen <= 0) cidLen = ps.profile.CIDLen;
      msg = parseShort(pkt, cidLen, ps);
      break;
    }
    case Shape::None:
      break;
  }
  if (!msg) return notWrapped();
  return *msg;
}

Result<ByteView> Wrapper::unwrapNode(std::span<uint8_t> pkt, const PeerAddr& from,
                                     const ProfileState& ps) {
  const Profile& prof = ps.profile;
  Shard& sh = shards_[shardIndex(from)];
  std::optional<ByteView> msg;
  switch (classify(pkt)) {
    case Shape::Long: {
      LongInfo info;
      msg = parseLong(pkt, ps, &info);
      if (!msg) break;
      const int64_t now = nowSec();
      std::lock_guard lock(sh.mu);
      Session& s = nodeSessionLocked(sh, from, ps, true, nullptr);
      s.mode = obfs::Mode::QUIC;
      s.version = info.version;
      if (info.type == kTypeInitiation) {
        const int d = int(info.dcid.size()), n = int(info.scid.size());
        if (s.cidN > 0 && !sameID(s.dcid.data(), s.cidN, info.dcid.data(), d)) {
          s.prev = s.dcid;
          s.prevN = s.cidN;
        }
        std::copy(info.dcid.begin(), info.dcid.end(), s.dcid.begin());
        s.cidN = d;
        if (!sameID(s.scid.data(), s.scidN, info.scid.data(), n)) {
          std::copy(info.scid.begin(), info.scid.end(), s.scid.begin());
          s.scidN = n;
          randomBytes(s.own.data(), size_t(n));
        }
      }
      s.markUsed(now);
      sweepLocked(sh, now);
      break;
    }
    case Shape::Stun: {
      StunInfo info;
      msg = parseStun(pkt, ps, Role::Node, &info);
      if (!msg) break;
      const int64_t now = nowSec();
      std::lock_guard lock(sh.mu);
      Session& s = nodeSessionLocked(sh, from, ps, true, nullptr);
      s.mode = obfs::Mode::STUN;
      s.txid = info.txid;
      s.peer = info.peer;
      s.markUsed(now);
      sweepLocked(sh, now);
      break;
    }
    case Shape::Short: {
      int cidLen = prof.CIDLen;
      {
        const int64_t now = nowSec();
        std::lock_guard lock(sh.mu);
        bool created = false;
        Session& s = nodeSessionLocked(sh, from, ps, true, &created);
        cidLen = shortCIDLenLocked(s, created, pkt, prof);
        s.markUsed(now);
        sweepLocked(sh, now);
      }
      msg = parseShort(pkt, cidLen, ps);
      break;
    }
    case Shape::None:
      break;
  }
  if (!msg) return notWrapped();
  return *msg;
}

}  // namespace pellux::wgcore::obfs
