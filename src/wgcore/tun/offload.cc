#include "wgcore/tun/offload.h"

#include <cstring>

namespace pellux::wgcore::tun {
namespace {

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

}  // namespace

VirtioNetHdr VirtioNetHdr::decode(std::span<const uint8_t, kSize> b) {
  VirtioNetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = static_cast<uint16_t>(b[2] | b[3] << 8);
  h.gsoSize = static_cast<uint16_t>(b[4] | b[5] << 8);
  h.csumStart = static_cast<uint16_t>(b[6] | b[7] << 8);
  h.csumOffset = static_cast<uint16_t>(b[8] | b[9] << 8);
  return h;
}

void VirtioNetHdr::encode(std::span<uint8_t, kSize> b) const {
  b[0] = flags;
  b[1] = gsoType;
  b[2] = static_cast<uint8_t>(hdrLen);
  b[3] = static_cast<uint8_t>(hdrLen >> 8);
  b[4] = static_cast<uint8_t>(gsoSize);
  b[5] = static_cast<uint8_t>(gsoSize >> 8);
  b[6] = static_cast<uint8_t>(csumStart);
  b[7] = static_cast<uint8_t>(csumStart >> 8);
  b[8] = static_cast<uint8_t>(csumOffset);
  b[9] = static_cast<uint8_t>(csumOffset >> 8);
}

uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  // 64-bit accumulation of 32-bit big-endian words, folded at the end.
  uint64_t acc = sum;
  size_t i = 0;
  const uint8_t* p = data.data();
  for (; i + 4 <= data.size(); i += 4) acc += be32(p + i);
  if (i + 2 <= data.size()) {
    acc += be16(p + i);
    i += 2;
  }
  if (i < data.size()) acc += uint32_t(p[i]) << 8;
  while (acc >> 32) acc = (acc & 0xffffffff) + (acc >> 32);
  uint32_t s = static_cast<uint32_t>(acc);
  return (s & 0xffff) + (s >> 16);
}

uint16_t checksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

Result<void> completeChecksum(std::span<uint8_t> packet, size_t start, size_t offset) {
  if (start + offset + 2 > packet.size()) return Error("checksum offset beyond the packet");
  uint32_t sum = checksumAdd(0, packet.subspan(start));
  put16(packet.data() + start + offset, static_cast<uint16_t>(~checksumFold(sum)));
  return {};
}

Result<size_t> segment(const VirtioNetHdr& hdr, std::span<const uint8_t> packet,
                       std::span<std::span<uint8_t>> out, std::span<int> sizes, size_t offset) {
  if (packet.empty()) return Error("empty packet");
  const uint8_t* p = packet.data();
  int version = p[0] >> 4;
  size_t ipLen = 0;
  uint8_t proto = 0;
  if (version == 4) {
    if (packet.size() < 20) return Error("short IPv4 header");
    ipLen = static_cast<size_t>(p[0] & 0x0f) * 4;
    proto = p[9];
  } else if (version == 6) {
    ipLen = 40;  // extension headers are not segmented by the kernel here
    if (packet.size() < ipLen) return Error("short IPv6 header");
    proto = p[6];
  } else {
    return Error("not an IP packet");
  }
  uint8_t gso = hdr.gsoType & ~VirtioNetHdr::kGsoEcn;
  bool tcp = gso == VirtioNetHdr::kGsoTcp4 || gso == VirtioNetHdr::kGsoTcp6;
  bool udp = gso == VirtioNetHdr::kGsoUdpL4;
  if ((tcp && proto != 6) || (udp && proto != 17) || (!tcp && !udp)) {
    return Error("unsupported segmentation offload");
  }
  if (packet.size() < ipLen + (tcp ? 20 : 8)) return Error("short transport header");
  size_t l4Len = tcp ? static_cast<size_t>(p[ipLen + 12] >> 4) * 4 : 8;
  size_t hdrsLen = ipLen + l4Len;
  if (l4Len < (tcp ? 20u : 8u) || packet.size() < hdrsLen) return Error("bad transport header");
  size_t mss = hdr.gsoSize;
  if (mss == 0) return Error("segment size 0");
  size_t payload = packet.size() - hdrsLen;
  size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  if (count > out.size()) return Error("too many segments for the buffers");

  uint16_t ipId = version == 4 ? be16(p + 4) : 0;
  uint32_t seq = tcp ? be32(p + ipLen + 4) : 0;
  uint8_t tcpFlags = tcp ? p[ipLen + 13] : 0;
  for (size_t i = 0; i < count; ++i) {
    size_t take = std::min(mss, payload - i * mss);
    size_t len = hdrsLen + take;
    if (out[i].size() < offset + len) return Error("segment buffer too small");
    uint8_t* s = out[i].data() + offset;
    std::memcpy(s, p, hdrsLen);
    std::memcpy(s + hdrsLen, p + hdrsLen + i * mss, take);
    uint8_t* l4 = s + ipLen;
    // Pseudo-header sum for the transport checksum.
    uint32_t pseudo = 0;
    if (version == 4) {
      put16(s + 2, static_cast<uint16_t>(len));
      put16(s + 4, static_cast<uint16_t>(ipId + i));
      put16(s + 10, 0);
      put16(s + 10, static_cast<uint16_t>(~checksumFold(checksumAdd(0, {s, ipLen}))));
      pseudo = checksumAdd(0, {s + 12, 8});
    } else {
      put16(s + 4, static_cast<uint16_t>(len - 40));
      pseudo = checksumAdd(0, {s + 8, 32});
    }
    uint16_t l4Total = static_cast<uint16_t>(len - ipLen);
    pseudo += proto;
    pseudo += l4Total;
    if (tcp) {
      put32(l4 + 4, seq + static_cast<uint32_t>(i * mss));
      uint8_t f = tcpFlags;
      if (i + 1 < count) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) f &= static_cast<uint8_t>(~kTcpCwr);
      l4[13] = f;
      put16(l4 + 16, 0);
      put16(l4 + 16, static_cast<uint16_t>(~checksumFold(checksumAdd(pseudo, {l4, l4Total}))));
    } else {
      put16(l4 + 4, l4Total);
      put16(l4 + 6, 0);
      uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(pseudo, {l4, l4Total})));
      put16(l4 + 6, c == 0 ? 0xffff : c);
    }
    sizes[i] = static_cast<int>(len);
  }
  return count;
}

}  // namespace pellux::wgcore::tun
