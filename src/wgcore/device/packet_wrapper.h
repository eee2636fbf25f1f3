// The device's packet-wrapper hook and its link read-outs, as plain
// declarations: whatever rewrites datagrams at the bind boundary (the masking
// wrapper) implements PacketWrapper without the device linking it, and the
// device implements the hook without linking any wrapper.
//
// Every datagram the device sends goes through Wrap just before it reaches the
// bind, every datagram it receives goes through Unwrap just after it leaves
// the bind; the WireGuard layer never sees wrapped bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/result.h"

namespace pellux::wgcore::device {

// Size of the device's pooled message buffers, the destination of Wrap.
inline constexpr size_t kWrapBufferSize = 2016;

// The remote side of a datagram as a wrapper sees it.
struct PeerAddr {
  std::array<uint8_t, 16> ip{};  // IPv6, or an IPv4 address in its IPv4-mapped form
  uint16_t port = 0;

  static PeerAddr V4(std::array<uint8_t, 4> a, uint16_t port) {
    PeerAddr p;
    p.ip[10] = 0xff;
    p.ip[11] = 0xff;
    for (size_t i = 0; i < 4; ++i) p.ip[12 + i] = a[i];
    p.port = port;
    return p;
  }
  bool operator==(const PeerAddr&) const = default;
};

// One outgoing transport message to be wrapped where it lies: the message is
// room[off, off + len), and all of `room` (in front of the message and
// behind it) may be written.
struct WrapSlot {
  std::span<uint8_t> room;
  size_t off = 0;
  size_t len = 0;
  // Set by WrapInPlace: the datagram to send, a view into `room`, or empty
  // with `error` set when the message was refused.
  ByteView out;
  std::optional<Error> error;

  ByteView Message() const { return {room.data() + off, len}; }
};

// One received datagram to be unwrapped where it lies: the datagram is
// room[0, len), and all of `room` may be written.
struct UnwrapSlot {
  std::span<uint8_t> room;
  size_t len = 0;
  PeerAddr from;
  // Set by UnwrapMany: the WireGuard message, a view into `room`, or empty
  // when the datagram is refused.
  ByteView out;
};

// Called concurrently: Wrap from every task that sends (the tasks that seal
// data, the handshake workers, timer callbacks), Unwrap from every receive
// task.
class PacketWrapper {
 public:
  virtual ~PacketWrapper() = default;

  // Turns one received datagram back into a WireGuard message. May rewrite
  // `datagram` in place; the result is a view into it or into memory of the
  // wrapper's that stays valid until the same task calls Unwrap again. An
  // error means "drop this datagram".
  virtual Result<ByteView> Unwrap(std::span<uint8_t> datagram, const PeerAddr& from) = 0;

  // Unwraps the datagrams of one receive call, in the order they came. The
  // default unwraps them one by one through Unwrap and keeps each result in
  // its own room (copied to the room's start when it lies elsewhere).
  virtual void UnwrapMany(std::span<UnwrapSlot> slots) {
    for (UnwrapSlot& s : slots) {
      s.out = {};
      auto r = Unwrap(s.room.first(s.len), s.from);
      if (!r.ok()) continue;
      const uint8_t* b = r->data();
      if (r->empty() || (b >= s.room.data() && b + r->size() <= s.room.data() + s.room.size())) {
        s.out = *r;
      } else {
        const size_t n = std::min(r->size(), s.room.size());
        std::memmove(s.room.data(), b, n);
        s.out = ByteView(s.room.data(), n);
      }
    }
  }

  // Turns one outgoing WireGuard message into the bytes to send. `out` is a
  // kWrapBufferSize-byte buffer the result may be written into; the result is
  // a part of `out` or other memory that stays valid until the same task
  // calls Wrap again. The device hands the result to the bind at once and
  // never keeps it. An error means "drop this message".
  virtual Result<ByteView> Wrap(std::span<uint8_t> out, ByteView datagram, const PeerAddr& to) = 0;

  // Wraps transport messages to one peer, in the order they will leave,
  // each inside its own buffer (so no copy is needed where the format
  // allows). The default wraps them one by one through Wrap and copies each
  // result to the start of its room.
  virtual void WrapInPlace(std::span<WrapSlot> slots, const PeerAddr& to) {
    for (WrapSlot& s : slots) Place(s, Wrap(Scratch(), s.Message(), to));
  }

 protected:
  // A kWrapBufferSize-byte buffer of the calling task's for WrapInPlace.
  static std::span<uint8_t> Scratch() {
    thread_local std::array<uint8_t, kWrapBufferSize> scratch;
    return scratch;
  }
  // Records the result of wrapping one message of `s`: kept where it lies
  // inside the room, else copied to the room's start.
  static void Place(WrapSlot& s, Result<ByteView> r) {
    if (!r.ok()) {
      s.out = {};
      s.error = r.error();
      return;
    }
    Place(s, *r);
  }
  // As above for a message that was wrapped.
  static void Place(WrapSlot& s, ByteView r) {
    s.out = {};
    if (s.error) s.error.reset();
    const uint8_t* b = r.data();
    if (r.empty() || (b >= s.room.data() && b + r.size() <= s.room.data() + s.room.size())) {
      s.out = r;
    } else if (r.size() <= s.room.size()) {
      std::memmove(s.room.data(), b, r.size());
      s.out = ByteView(s.room.data(), r.size());
    } else {
      s.error = Error("wrapped datagram of " + std::to_string(r.size()) + " bytes is too long");
    }
  }
};

// What the link supervision reads from the device about its peer.
// A SystemTime{} (the Unix epoch) stands for "never".
struct LinkState {
  SystemTime LastHandshake{};  // last completed handshake
  SystemTime LastReceived{};   // last authenticated message from the peer
  SystemTime LastDataSent{};   // last batch with data (not only keepalives) handed to the send path
  uint32_t HandshakeAttempts =
      0;  // current handshake retry count; 0 after success or a fresh start
};

}  // namespace pellux::wgcore::device
