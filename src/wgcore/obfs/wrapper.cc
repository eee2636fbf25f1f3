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
  std::shared_ptr<const ProfileState> prof;  // the profile state the session was made for
  std::array<uint8_t, 12> txid{};
  std::array<uint8_t, 6> peer{};
  SessionCounters ctr;
  std::atomic<int64_t> seen{0};   // last use, Unix seconds
  std::atomic<uint32_t> hits{0};  // node role: uses
};

namespace {

const Error& notWrapped() {
  static const Error e("obfs: not a wrapped packet");
  return e;
}

bool sameID(const uint8_t* a, int an, const uint8_t* b, int bn) {
  return an == bn && std::memcmp(a, b, size_t(an)) == 0;
}

}  // namespace

size_t Wrapper::PeerHash::operator()(const PeerAddr& p) const {
  // FNV-1a over the address and port.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (uint8_t b : p.ip) mix(b);
  mix(uint8_t(p.port >> 8));
  mix(uint8_t(p.port));
  return size_t(h);
}

size_t Wrapper::shardIndex(const PeerAddr& peer) {
  uint8_t h = uint8_t(peer.port);
  for (uint8_t b : peer.ip) h = uint8_t(h * 31 + b);
  return h % kShards;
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
  profile_.store(std::make_shared<const ProfileState>(p));
  Reset();
  return {};
}

void Wrapper::Reset() {
  std::lock_guard lock(clientMu_);
  client_.reset();
}

Profile Wrapper::Current() const {
  return profile_.load()->profile;
}

obfs::Mode Wrapper::Mode() const {
  return profile_.load()->profile.Mode;
}

int64_t Wrapper::nowSec() const {
  return unixSeconds(clock_.now());
}

size_t Wrapper::shardSize(size_t shard) const {
  if (!shards_ || shard >= kShards) return 0;
  std::lock_guard lock(shards_[shard].mu);
  return shards_[shard].sessions.size();
}

std::shared_ptr<Wrapper::Session> Wrapper::newSession(
    const std::shared_ptr<const ProfileState>& ps) const {
  const Profile& p = ps->profile;
  auto s = std::make_shared<Session>();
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
  s->prof = ps;
  return s;
}

void Wrapper::markUsed(Session& s, int64_t now) const {
  s.seen.store(now, std::memory_order_relaxed);
  s.hits.fetch_add(1, std::memory_order_relaxed);
}

Wrapper::Session& Wrapper::nodeSessionLocked(Shard& sh, const PeerAddr& peer,
                                             const std::shared_ptr<const ProfileState>& ps,
                                             bool learning, bool* created) {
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

Result<ByteView> Wrapper::Wrap(std::span<uint8_t> out, ByteView msg, const PeerAddr& to) {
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

  const std::shared_ptr<const ProfileState> ps = profile_.load();
  const Profile& prof = ps->profile;
  const int64_t now = nowSec();
  PacketIDs ids;
  std::shared_ptr<Session> s;
  if (role_ == Role::Client) {
    std::lock_guard lock(clientMu_);
    if (!client_ || client_->prof != ps) {
      client_ = newSession(ps);
    } else if (type == kTypeInitiation && !prof.KeepConnID) {
      client_->cidN = randIn(prof.DCIDMin, prof.DCIDMax);
      randomBytes(client_->dcid.data(), client_->dcid.size());
    }
    s = client_;
    s->seen.store(now, std::memory_order_relaxed);
    ids.dst = s->dcid;
    ids.dstN = s->cidN;
    ids.src = s->scid;
    ids.srcN = s->scidN;
  } else {
    Shard& sh = shards_[shardIndex(to)];
    std::lock_guard lock(sh.mu);
    auto it = sh.sessions.find(to);
    if (it == sh.sessions.end()) {
      if (sh.sessions.size() >= kMaxSessionsPerShard) evictLocked(sh);
      it = sh.sessions.emplace(to, newSession(ps)).first;
    }
    s = it->second;
    markUsed(*s, now);
    if (s->scidN > 0) {
      ids.dst = s->scid;
      ids.dstN = s->scidN;
    } else {
      ids.dst = s->dcid;
      ids.dstN = s->cidN;
    }
    std::copy_n(s->own.begin(), prof.CIDLen, ids.src.begin());
    ids.srcN = prof.CIDLen;
  }
  ids.txid = s->txid;
  ids.peer = s->peer;
  ids.version = s->version;
  const obfs::Mode mode = s->mode;
  // Identifiers are copied; only the atomic counters of the session are used
  // from here on, outside the locks.

  size_t n = 0;
  if (mode == obfs::Mode::STUN) {
    n = buildStun(out, msg, ids, s->ctr, *ps, role_);
  } else if (type == kTypeTransport) {
    n = buildShort(out, msg, ids, s->ctr, *ps);
  } else {
    n = buildLong(out, msg, ids, s->ctr, *ps);
  }
  if (n == 0) return Error("obfs: message too long");
  return ByteView(out.data(), n);
}

Result<ByteView> Wrapper::Unwrap(std::span<uint8_t> pkt, const PeerAddr& from) {
  const std::shared_ptr<const ProfileState> ps = profile_.load();
  if (role_ == Role::Client) return unwrapClient(pkt, *ps);
  return unwrapNode(pkt, from, ps);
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
      int cidLen = ps.profile.CIDLen;
      {
        std::lock_guard lock(clientMu_);
        if (client_ && client_->scidN > 0) cidLen = client_->scidN;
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

Result<ByteView> Wrapper::unwrapNode(std::span<uint8_t> pkt, const PeerAddr& from,
                                     const std::shared_ptr<const ProfileState>& ps) {
  const Profile& prof = ps->profile;
  Shard& sh = shards_[shardIndex(from)];
  std::optional<ByteView> msg;
  switch (classify(pkt)) {
    case Shape::Long: {
      LongInfo info;
      msg = parseLong(pkt, *ps, &info);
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
      markUsed(s, now);
      sweepLocked(sh, now);
      break;
    }
    case Shape::Stun: {
      StunInfo info;
      msg = parseStun(pkt, *ps, Role::Node, &info);
      if (!msg) break;
      const int64_t now = nowSec();
      std::lock_guard lock(sh.mu);
      Session& s = nodeSessionLocked(sh, from, ps, true, nullptr);
      s.mode = obfs::Mode::STUN;
      s.txid = info.txid;
      s.peer = info.peer;
      markUsed(s, now);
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
        const bool known = !created;
        const uint8_t* id = pkt.data() + 1;
        const size_t len = pkt.size();
        if (known && s.cidN > 0 && len > size_t(s.cidN) + 1 &&
            std::memcmp(id, s.dcid.data(), size_t(s.cidN)) == 0) {
          cidLen = s.cidN;
        } else if (known && s.prevN > 0 && len > size_t(s.prevN) + 1 &&
                   std::memcmp(id, s.prev.data(), size_t(s.prevN)) == 0) {
          cidLen = s.prevN;
        } else if (len > size_t(prof.CIDLen) + 1) {
          std::copy_n(id, prof.CIDLen, s.dcid.begin());
          s.cidN = prof.CIDLen;
        }
        s.mode = obfs::Mode::QUIC;
        if (s.version == 0) s.version = prof.Version;
        markUsed(s, now);
        sweepLocked(sh, now);
      }
      msg = parseShort(pkt, cidLen, *ps);
      break;
    }
    case Shape::None:
      break;
  }
  if (!msg) return notWrapped();
  return *msg;
}

}  // namespace pellux::wgcore::obfs
