// Wrapper: the masking layer the WireGuard device calls for every datagram it
// sends (Wrap) and receives (Unwrap) through its packet-wrapper hook. It holds
// the installed profile, keeps the masking sessions (connection identifiers,
// STUN transaction identifier and peer address, counters), picks the wire
// shape of each message and calls the builders and parsers of wire.h.
//
// Roles: the client keeps one session for its node; the node keeps one
// session per client address and port, learned from what it receives, in 16
// independently locked shards.
//
// Thread-safety: Wrap and Unwrap may run on any number of tasks at once and
// concurrently with SetProfile and Reset. A packet is built entirely with the
// profile it started with. A session's packets are built under its lock (the
// client's lock, or the node's shard lock), so building costs no reference
// counting per packet; a batch of transport messages (WrapInPlace) takes the
// lock once, copies the session's identifiers and takes a run of counter
// values, and is built outside it. Unwrap of the client role takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "wgcore/device/packet_wrapper.h"
#include "wgcore/obfs/profile.h"
#include "wgcore/obfs/wire.h"

namespace pellux::wgcore::obfs {

using device::PeerAddr;

struct WrapperOptions {
  const Clock* clock = nullptr;  // the real clock when null
};

class Wrapper final : public device::PacketWrapper {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kMaxSessionsPerShard = 2048;
  static constexpr size_t kEvictionSample = 32;
  static constexpr int64_t kSweepEverySec = 60;
  static constexpr int64_t kIdleFewHitsSec = 60;  // sessions with fewer than 3 uses
  static constexpr int64_t kIdleSec = 600;        // the others

  // A wrapper with `profile` installed, or the profile's rejection.
  static Result<std::shared_ptr<Wrapper>> New(Role role, const Profile& profile,
                                              WrapperOptions opts = {});

  // Fills the defaults, checks the profile and installs it, then Reset. On
  // error the installed profile stays.
  Result<void> SetProfile(const Profile& profile);
  // Drops the client session: the next message starts a new one.
  void Reset();
  // The installed profile (defaults filled) and its wire family.
  Profile Current() const;
  obfs::Mode Mode() const;
  Role role() const { return role_; }

  // Errors: "obfs: not a WireGuard message", "obfs: bad handshake message",
  // "obfs: short transport message", "obfs: message too long" (the dressed
  // packet would not fit in `out`).
  Result<ByteView> Wrap(std::span<uint8_t> out, ByteView msg, const PeerAddr& to) override;
  // As Wrap for each message, with one padding-bucket draw for the batch.
  void WrapInPlace(std::span<device::WrapSlot> slots, const PeerAddr& to) override;
  // Undresses in place; the error is always "obfs: not a wrapped packet".
  Result<ByteView> Unwrap(std::span<uint8_t> pkt, const PeerAddr& from) override;
  // As Unwrap for each datagram, with one header-mask call for the short
  // packets of the batch and one for each run of STUN transport messages.
  void UnwrapMany(std::span<device::UnwrapSlot> slots) override;

  // Node role: the shard a peer's session lives in, and how many sessions a
  // shard holds.
  static size_t shardIndex(const PeerAddr& peer);
  size_t shardSize(size_t shard) const;

  ~Wrapper() override;

 private:
  struct Session;
  struct PeerHash {
    size_t operator()(const PeerAddr& p) const;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<PeerAddr, std::unique_ptr<Session>, PeerHash> sessions;
    int64_t lastSweep = 0;
  };

  Wrapper(Role role, WrapperOptions opts);
  int64_t nowSec() const;

  std::unique_ptr<Session> newSession(const ProfileState& ps) const;
  // Under clientMu_: the client session for a message of `type`, made anew
  // for a new profile, its destination identifier redrawn for an initiation
  // when the profile does not keep it.
  Session& clientSessionLocked(const ProfileState& ps, uint8_t type);
  // The identifiers this role's packets to the session's peer carry.
  void fillIDs(const Session& s, const Profile& prof, PacketIDs& ids) const;
  // Under the shard's lock: the peer's session, made (after an eviction when
  // the shard is full) when there is none; `learning` for sessions made from
  // what the peer sent.
  Session& nodeSessionLocked(Shard& sh, const PeerAddr& peer, const ProfileState& ps, bool learning,
                             bool* created);
  void evictLocked(Shard& sh);
  void sweepLocked(Shard& sh, int64_t now);

  // Wrap with a given bucket draw (below 0: one per message); with `slot`,
  // a transport message is dressed inside the slot's room where it lies.
  Result<ByteView> wrap(std::span<uint8_t> out, ByteView msg, const PeerAddr& to, int bucketDraw,
                        const device::WrapSlot* slot = nullptr);
  // Under the shard lock: the identifier length of a short packet from the
  // session's peer (`created`: the session was made for this packet), and
  // what the node learns from it.
  static int shortCIDLenLocked(Session& s, bool created, ByteView pkt, const Profile& prof);
  Result<ByteView> unwrapClient(std::span<uint8_t> pkt, const ProfileState& ps);
  Result<ByteView> unwrapNode(std::span<uint8_t> pkt, const PeerAddr& from, const ProfileState& ps);

  const Role role_;
  const Clock& clock_;
  // The installed profile state. Every state ever installed stays in
  // `states_` (equal profiles share one), so a reader needs no reference
  // count to use the one it loaded; a tunnel only ever installs its modes.
  std::atomic<const ProfileState*> profile_{nullptr};
  std::mutex statesMu_;
  std::vector<std::unique_ptr<const ProfileState>> states_;  // guarded by statesMu_
  // The client session; packets of the client role are built under the lock.
  std::mutex clientMu_;
  std::unique_ptr<Session> client_;    // guarded by clientMu_
  std::atomic<int> clientSCIDLen_{0};  // the session's source identifier length, 0 without one
  std::unique_ptr<Shard[]> shards_;    // node role only
};

}  // namespace pellux::wgcore::obfs
