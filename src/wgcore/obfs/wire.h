// The masked wire shapes of WireGuard messages:
//
//  - a QUIC-like long-header packet (shaped like an Initial) carrying a
//    handshake message (initiation, response, cookie reply), whose type byte
//    and body are masked with a ChaCha20 key stream;
//  - a QUIC-like short-header packet carrying a transport message, whose
//    receiver index and counter are masked with an AES-128 header mask;
//  - a STUN-like TURN indication (Send from the client, Data from the node)
//    carrying either kind.
//
// Builders write into a caller's buffer; parsers undress a packet in place
// and return a view of the WireGuard message inside it. A parser that rejects
// a packet leaves its bytes unchanged. Nothing here locks or allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "wgcore/obfs/mask.h"
#include "wgcore/obfs/profile.h"

namespace pellux::wgcore::obfs {

enum class Role : uint8_t { Client = 1, Node = 2 };

inline constexpr int kMaxCIDLen = 20;

// WireGuard message types and sizes.
inline constexpr uint8_t kTypeInitiation = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeCookieReply = 3;
inline constexpr uint8_t kTypeTransport = 4;
inline constexpr size_t kMinTransportSize = 32;  // a keepalive
// Body length (after the 4-byte header) of handshake type t, or 0.
size_t handshakeBodyLen(uint8_t type);

inline constexpr uint16_t kStunSendIndication = 0x0016;
inline constexpr uint16_t kStunDataIndication = 0x0017;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;

// An installed profile: the Profile with its defaults filled, and its keys.
struct ProfileState {
  explicit ProfileState(const Profile& p) : profile(p), key(p.Key) {}
  Profile profile;
  MaskKey key;
};

// What one packet is built from: identifiers copied from the session.
struct PacketIDs {
  std::array<uint8_t, kMaxCIDLen> dst{};  // destination connection identifier
  int dstN = 0;
  std::array<uint8_t, kMaxCIDLen> src{};  // source connection identifier (long packets)
  int srcN = 0;
  std::array<uint8_t, 12> txid{};  // STUN transaction identifier
  std::array<uint8_t, 6> peer{};   // STUN peer address: port, IPv4 address
  uint32_t version = 0;            // QUIC version; 0: the profile's
};

// Counters of a session. They are atomics so that anyone may read them at
// any time; the builders of one session are called one at a time (under the
// session's lock), so a builder advances them with a plain load and store.
struct SessionCounters {
  std::atomic<uint32_t> pn{0};    // packet-number counter
  std::atomic<uint32_t> data{0};  // transport messages wrapped so far
};

// Each builder returns the packet's length, or 0 when it would not fit in `out`.
// `bucketDraw` (0..99) stands for the padding bucket draw of a transport
// message, so that a batch can share one; below 0 draws per message.
// Without `maskHeader` a transport message's data block (transportHeadLen
// bytes into the packet) is left without its header mask, for the caller to
// apply it to a whole batch at once (MaskKey::headerMasks).
size_t buildLong(std::span<uint8_t> out, ByteView msg, const PacketIDs& ids, SessionCounters& ctr,
                 const ProfileState& ps);
size_t buildShort(std::span<uint8_t> out, ByteView msg, const PacketIDs& ids, SessionCounters& ctr,
                  const ProfileState& ps, int bucketDraw = -1, bool maskHeader = true);
// `from` is the sending role: Send indications from the client, Data from the node.
size_t buildStun(std::span<uint8_t> out, ByteView msg, const PacketIDs& ids, SessionCounters& ctr,
                 const ProfileState& ps, Role from, int bucketDraw = -1, bool maskHeader = true);

// The bytes in front of a transport message's body (the message without its
// 4-byte type field) in its dressed form, where its data block starts: a
// builder given `out` that many bytes before the body leaves the body where
// it lies.
size_t transportHeadLen(Mode mode, const PacketIDs& ids);

// Padding of a transport message of length m with fixed overhead F, when
// `sent` transport messages were wrapped in the session before it.
int dataPad(size_t m, int F, uint32_t sent, const Profile& p, int bucketDraw = -1);

// What a long packet said besides its message.
struct LongInfo {
  uint32_t version = 0;
  uint8_t type = 0;
  ByteView dcid, scid;  // views into the packet
};
std::optional<ByteView> parseLong(std::span<uint8_t> pkt, const ProfileState& ps, LongInfo* info);

// `cidLen` is the destination identifier length the receiver expects.
std::optional<ByteView> parseShort(std::span<uint8_t> pkt, int cidLen, const ProfileState& ps);

// A short packet in two steps, so that a batch removes its header masks with
// one cipher call (MaskKey::headerMasks): shortBlockOffset gives where the
// data block of a packet of `len` bytes with identifier length `cidLen`
// starts, or 0 when the packet cannot be one; once the block's header mask is
// removed, finishShort gives the message, or nothing when the block is
// invalid, after putting the mask back so that the packet is as it came.
size_t shortBlockOffset(size_t len, int cidLen);
std::optional<ByteView> finishShort(std::span<uint8_t> pkt, size_t off, const MaskKey& key);

// What a STUN message said besides its message.
struct StunInfo {
  std::array<uint8_t, 12> txid{};
  std::array<uint8_t, 6> peer{};  // zero when the message had no XOR-PEER-ADDRESS
  bool handshake = false;
};
// `to` is the receiving role: the client accepts Data indications, the node Send.
std::optional<ByteView> parseStun(std::span<uint8_t> pkt, const ProfileState& ps, Role to,
                                  StunInfo* info);

// A STUN transport message in the same two steps as a short packet:
// stunTransportBlock finds the data block (off, len bytes into the packet)
// of a transport message for `to`, or nothing for anything else (handshake
// messages included, which only parseStun reads); once the block's header
// mask is removed, finishStun gives the message, or nothing when the block is
// invalid, after putting the mask back so that the packet is as it came.
struct StunBlock {
  size_t off = 0, len = 0;
  StunInfo info;
};
std::optional<StunBlock> stunTransportBlock(ByteView pkt, Role to);
std::optional<ByteView> finishStun(std::span<uint8_t> pkt, const StunBlock& blk,
                                   const MaskKey& key);

// The shape of a received packet, from its first bytes.
enum class Shape { None, Long, Short, Stun };
Shape classify(ByteView pkt);

}  // namespace pellux::wgcore::obfs
