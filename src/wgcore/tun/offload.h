// Packet offloads between the kernel's TUN device and the engine: the
// kernel hands over large TCP/UDP "super-packets" (segmentation offload) and
// packets with an unfinished checksum; the engine needs ordinary packets of
// at most the link MTU with correct checksums. These functions do that work
// on plain byte buffers, independent of the device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/result.h"

namespace pellux::wgcore::tun {

// The header the kernel puts in front of every packet of a TUN device opened
// with a virtio-net header (10 bytes, little-endian fields).
struct VirtioNetHdr {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoUdp = 3, kGsoTcp6 = 4, kGsoUdpL4 = 5;
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr decode(std::span<const uint8_t, kSize> b);
  void encode(std::span<uint8_t, kSize> b) const;
};

// Internet checksum helpers.
uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> data);
uint16_t checksumFold(uint32_t sum);
// Copies `src` to `dst` (which must not overlap it) and returns
// checksumAdd(sum, src): the copy and the sum in one pass over the bytes.
uint32_t checksumCopy(uint32_t sum, uint8_t* dst, std::span<const uint8_t> src);

// Completes a checksum the kernel left partial: the one's complement sum of
// the bytes from `start` to the end (the checksum field holds the
// pseudo-header sum) goes into the field at `start + offset`.
Result<void> completeChecksum(std::span<uint8_t> packet, size_t start, size_t offset);

// Splits one super-packet described by `hdr` into packets, writing each at
// `out[i].subspan(offset)` and its size into `sizes[i]`. Returns the number
// of packets. Each packet gets its own IP length, IPv4 id and header
// checksum, TCP sequence number and flags, and a full transport checksum.
// Fails when the packet is malformed or `out` has too few or too small
// buffers.
Result<size_t> segment(const VirtioNetHdr& hdr, std::span<const uint8_t> packet,
                       std::span<std::span<uint8_t>> out, std::span<int> sizes, size_t offset);

}  // namespace pellux::wgcore::tun

namespace pellux::wgcore::tun {

// Joins consecutive TCP segments of one flow into super-packets that the
// kernel takes in one write (the reverse of segment()). Feed the packets of
// one batch in order with add(); each finished output is passed to `emit`
// as (virtio-net header, the packet's bytes as consecutive parts): the joined
// headers, kept by the coalescer, then each segment's payload where it lies,
// so nothing is copied and the parts go to the kernel as one gathered write.
// A packet given to add() must therefore stay as it is until flush().
// Packets that cannot be joined pass through unchanged (one part) with an
// empty header. Ordering within every flow is kept. Owns its buffers; reuse
// one per writing thread.
class Coalescer {
 public:
  using Parts = std::span<const std::span<const uint8_t>>;
  using Emit = std::function<void(const VirtioNetHdr& hdr, Parts parts)>;
  static constexpr size_t kMaxSuper = 65535;
  static constexpr size_t kSlots = 8;             // flows joined at the same time
  static constexpr size_t kMaxParts = 1 + 64;     // joined headers and up to 64 payloads
  static constexpr size_t kMaxHeaders = 40 + 60;  // IPv6 and the longest TCP header

  Coalescer();
  void add(std::span<const uint8_t> packet, const Emit& emit);
  // Emits everything still open.
  void flush(const Emit& emit);

 private:
  struct Item {
    bool open = false;
    int version = 0;
    size_t ipLen = 0, hdrsLen = 0, mss = 0;
    uint32_t nextSeq = 0;
    std::span<const uint8_t> first;               // the first segment as it was given
    std::array<uint8_t, kMaxHeaders> headers{};   // the first segment's headers, rewritten
    std::vector<std::span<const uint8_t>> parts;  // headers, then each payload
    size_t len = 0;                               // of the joined packet
  };
  void close(Item& it, const Emit& emit);
  std::vector<Item> items_;
};

}  // namespace pellux::wgcore::tun
