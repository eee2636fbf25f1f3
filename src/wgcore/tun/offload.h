// Packet offloads between the kernel's TUN device and the engine: the
// kernel hands over large TCP/UDP "super-packets" (segmentation offload) and
// packets with an unfinished checksum; the engine needs ordinary packets of
// at most the link MTU with correct checksums. These functions do that work
// on plain byte buffers, independent of the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
