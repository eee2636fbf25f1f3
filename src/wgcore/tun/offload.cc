#include "wgcore/tun/offload.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

uint64_t halves(uint64_t v) {
  return (v & 0xffffffff) + (v >> 32);
}

// The one's complement sum does not depend on byte order (RFC 1071) and may
// be taken over 32-bit words, folded at the end (2^16 = 1 modulo 0xffff).
// Native 32-bit halves of 64-bit loads go into independent 64-bit
// accumulators, which cannot carry out for any packet size; the caller folds
// the result and swaps it to network order once. With kCopy the bytes read
// are also stored at `dst` (the copy and the sum in one pass).
template <bool kCopy>
uint64_t sumWords(uint8_t* dst, const uint8_t* p, size_t n) {
  auto load64 = [](const uint8_t* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  auto store64 = [](uint8_t* q, uint64_t v) { std::memcpy(q, &v, 8); };
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (; n >= 32; p += 32, n -= 32) {
    const uint64_t w0 = load64(p), w1 = load64(p + 8), w2 = load64(p + 16), w3 = load64(p + 24);
    if constexpr (kCopy) {
      store64(dst, w0);
      store64(dst + 8, w1);
      store64(dst + 16, w2);
      store64(dst + 24, w3);
      dst += 32;
    }
    a0 += halves(w0);
    a1 += halves(w1);
    a2 += halves(w2);
    a3 += halves(w3);
  }
  for (; n >= 8; p += 8, n -= 8) {
    const uint64_t w = load64(p);
    if constexpr (kCopy) {
      store64(dst, w);
      dst += 8;
    }
    a0 += halves(w);
  }
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (kCopy) {
      std::memcpy(dst, &v, 4);
      dst += 4;
    }
    a1 += v;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (kCopy) {
      std::memcpy(dst, &v, 2);
      dst += 2;
    }
    a2 += v;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    if constexpr (kCopy) dst[0] = p[0];
    // The odd byte is the high half of a big-endian word padded with zero.
    uint8_t pad[2] = {p[0], 0};
    uint16_t v;
    std::memcpy(&v, pad, 2);
    a3 += v;
  }
  return halves(a0) + halves(a1) + halves(a2) + halves(a3);
}

#if defined(__x86_64__)
// The same over 64-byte blocks with AVX2: the 32-bit words are widened to
// 64-bit lanes and added (a lane takes 2^32 blocks before it could carry
// out). The tail goes through sumWords.
template <bool kCopy>
__attribute__((target("avx2"))) uint64_t sumWordsAvx2(uint8_t* dst, const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  for (; n >= 64; p += 64, n -= 64) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if constexpr (kCopy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), v1);
      dst += 64;
    }
    acc0 = _mm256_add_epi64(acc0, _mm256_unpacklo_epi32(v0, zero));
    acc1 = _mm256_add_epi64(acc1, _mm256_unpackhi_epi32(v0, zero));
    acc2 = _mm256_add_epi64(acc2, _mm256_unpacklo_epi32(v1, zero));
    acc3 = _mm256_add_epi64(acc3, _mm256_unpackhi_epi32(v1, zero));
  }
  const __m256i acc = _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3));
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint64_t total = halves(lanes[0]) + halves(lanes[1]) + halves(lanes[2]) + halves(lanes[3]);
  return total + sumWords<kCopy>(dst, p, n);
}

// Read once, at start-up (before any constructor may run it, the CPU model
// must be initialised).
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

template <bool kCopy>
uint32_t checksumOf(uint32_t sum, uint8_t* dst, const uint8_t* p, size_t n) {
  uint64_t acc;
#if defined(__x86_64__)
  if (n >= 64 && kHaveAvx2) {
    acc = sumWordsAvx2<kCopy>(dst, p, n);
  } else {
    acc = sumWords<kCopy>(dst, p, n);
  }
#else
  acc = sumWords<kCopy>(dst, p, n);
#endif
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto word = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap16(word);
  uint64_t total = uint64_t{sum} + word;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<uint32_t>(total);
}

}  // namespace

uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  return checksumOf<false>(sum, nullptr, data.data(), data.size());
}

uint32_t checksumCopy(uint32_t sum, uint8_t* dst, std::span<const uint8_t> src) {
  return checksumOf<true>(sum, dst, src.data(), src.size());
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
  // Segments differ from the super-packet's headers only in lengths, IPv4
  // id, TCP sequence and flags, and checksums: the rest of the headers is
  // summed once here, with those fields counted as zero, and each segment
  // adds its own values (one's complement sums are order-free, RFC 1624).
  uint32_t ipBase = 0;          // IPv4 header without length, id and checksum
  uint32_t pseudoBase = proto;  // pseudo-header without the transport length
  uint32_t l4Base = 0;          // transport header without the varying fields
  if (version == 4) {
    ipBase = checksumAdd(0, {p, 2});
    ipBase = checksumAdd(ipBase, {p + 6, 4});
    ipBase = checksumAdd(ipBase, {p + 12, ipLen - 12});
    pseudoBase = checksumAdd(pseudoBase, {p + 12, 8});
  } else {
    pseudoBase = checksumAdd(pseudoBase, {p + 8, 32});
  }
  const uint8_t* l4In = p + ipLen;
  if (tcp) {
    // Ports, acknowledgement, data offset (flags counted per segment),
    // window, urgent pointer and options.
    l4Base = checksumAdd(0, {l4In, 4});
    l4Base = checksumAdd(l4Base, {l4In + 8, 4});
    l4Base += static_cast<uint32_t>(l4In[12]) << 8;
    l4Base = checksumAdd(l4Base, {l4In + 14, 2});
    l4Base = checksumAdd(l4Base, {l4In + 18, l4Len - 18});
  } else {
    l4Base = checksumAdd(0, {l4In, 4});  // ports; length and checksum per segment
  }
  for (size_t i = 0; i < count; ++i) {
    size_t take = std::min(mss, payload - i * mss);
    size_t len = hdrsLen + take;
    if (out[i].size() < offset + len) return Error("segment buffer too small");
    uint8_t* s = out[i].data() + offset;
    std::memcpy(s, p, hdrsLen);
    // The payload is summed as it is copied; its sum joins the transport
    // header's below (it starts at an even offset of the segment).
    const uint32_t payloadSum = checksumCopy(0, s + hdrsLen, {p + hdrsLen + i * mss, take});
    uint8_t* l4 = s + ipLen;
    if (version == 4) {
      const auto id = static_cast<uint16_t>(ipId + i);
      put16(s + 2, static_cast<uint16_t>(len));
      put16(s + 4, id);
      put16(s + 10, static_cast<uint16_t>(~checksumFold(ipBase + static_cast<uint32_t>(len) + id)));
    } else {
      put16(s + 4, static_cast<uint16_t>(len - 40));
    }
    const auto l4Total = static_cast<uint16_t>(len - ipLen);
    // Each term is below 2^17: the sum of a few cannot overflow 32 bits.
    uint32_t sum = pseudoBase + l4Total + l4Base + payloadSum;
    if (tcp) {
      const uint32_t segSeq = seq + static_cast<uint32_t>(i * mss);
      put32(l4 + 4, segSeq);
      uint8_t f = tcpFlags;
      if (i + 1 < count) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) f &= static_cast<uint8_t>(~kTcpCwr);
      l4[13] = f;
      sum += (segSeq >> 16) + (segSeq & 0xffff) + f;
      put16(l4 + 16, static_cast<uint16_t>(~checksumFold(sum)));
    } else {
      put16(l4 + 4, l4Total);
      sum += l4Total;
      uint16_t c = static_cast<uint16_t>(~checksumFold(sum));
      put16(l4 + 6, c == 0 ? 0xffff : c);
    }
    sizes[i] = static_cast<int>(len);
  }
  return count;
}

}  // namespace pellux::wgcore::tun

namespace pellux::wgcore::tun {
namespace {

constexpr uint8_t kTcpAck = 0x10;

struct TcpView {
  int version = 0;
  size_t ipLen = 0, hdrsLen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// A plain TCP segment that may be joined: no IP options or extension
// headers, not a fragment, only ACK (and PSH) set, some payload.
bool joinable(std::span<const uint8_t> p, TcpView& v) {
  if (p.size() < 40) return false;
  v.version = p[0] >> 4;
  if (v.version == 4) {
    if ((p[0] & 0x0f) != 5 || p[9] != 6) return false;
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return false;  // MF or fragment offset
    if (be16(p.data() + 2) != p.size()) return false;
    v.ipLen = 20;
  } else if (v.version == 6) {
    if (p[6] != 6 || p.size() < 60) return false;
    if (size_t{be16(p.data() + 4)} + 40 != p.size()) return false;
    v.ipLen = 40;
  } else {
    return false;
  }
  const uint8_t* t = p.data() + v.ipLen;
  size_t tcpLen = static_cast<size_t>(t[12] >> 4) * 4;
  if (tcpLen < 20 || v.ipLen + tcpLen > p.size()) return false;
  v.flags = t[13];
  if ((v.flags & ~(kTcpAck | kTcpPsh)) != 0 || !(v.flags & kTcpAck)) return false;
  v.hdrsLen = v.ipLen + tcpLen;
  v.payload = p.size() - v.hdrsLen;
  v.seq = be32(t + 4);
  return v.payload > 0;
}

// Same flow and same headers apart from what changes per segment (IPv4
// length, id and checksum; TCP sequence, flags and checksum).
bool sameFlow(std::span<const uint8_t> a, std::span<const uint8_t> b, const TcpView& v) {
  if (v.version == 4) {
    if (a[1] != b[1] || a[8] != b[8]) return false;  // TOS, TTL
    if (std::memcmp(a.data() + 12, b.data() + 12, 8) != 0) return false;
  } else {
    if (std::memcmp(a.data(), b.data(), 4) != 0 || a[7] != b[7]) return false;
    if (std::memcmp(a.data() + 8, b.data() + 8, 32) != 0) return false;
  }
  const uint8_t* ta = a.data() + v.ipLen;
  const uint8_t* tb = b.data() + v.ipLen;
  size_t tcpLen = v.hdrsLen - v.ipLen;
  if (std::memcmp(ta, tb, 4) != 0) return false;            // ports
  if (std::memcmp(ta + 8, tb + 8, 5) != 0) return false;    // ack, data offset
  if (std::memcmp(ta + 14, tb + 14, 2) != 0) return false;  // window
  return std::memcmp(ta + 20, tb + 20, tcpLen - 20) == 0;   // options
}

}  // namespace

Coalescer::Coalescer() : items_(kSlots) {
  for (auto& it : items_) it.parts.reserve(kMaxParts);
}

void Coalescer::close(Item& it, const Emit& emit) {
  if (!it.open) return;
  it.open = false;
  if (it.parts.size() == 2) {  // a single segment goes as it came
    const std::span<const uint8_t> whole[] = {it.first};
    emit(VirtioNetHdr{}, whole);
    return;
  }
  // One super-packet: lengths for the whole, the checksum left to the kernel
  // (pseudo-header sum without the length, as for segmentation).
  uint8_t* p = it.headers.data();
  VirtioNetHdr hdr;
  hdr.flags = VirtioNetHdr::kNeedsCsum;
  hdr.gsoType = it.version == 4 ? VirtioNetHdr::kGsoTcp4 : VirtioNetHdr::kGsoTcp6;
  hdr.hdrLen = static_cast<uint16_t>(it.hdrsLen);
  hdr.gsoSize = static_cast<uint16_t>(it.mss);
  hdr.csumStart = static_cast<uint16_t>(it.ipLen);
  hdr.csumOffset = 16;
  uint32_t pseudo = 0;
  if (it.version == 4) {
    put16(p + 2, static_cast<uint16_t>(it.len));
    put16(p + 10, 0);
    put16(p + 10, static_cast<uint16_t>(~checksumFold(checksumAdd(0, {p, it.ipLen}))));
    pseudo = checksumAdd(0, {p + 12, 8}) + 6;
  } else {
    put16(p + 4, static_cast<uint16_t>(it.len - 40));
    pseudo = checksumAdd(0, {p + 8, 32}) + 6;
  }
  put16(p + it.ipLen + 16, checksumFold(pseudo));
  emit(hdr, it.parts);
}

void Coalescer::add(std::span<const uint8_t> packet, const Emit& emit) {
  TcpView v;
  if (!joinable(packet, v) || v.hdrsLen > kMaxHeaders) {
    // Keep the flow's order: a TCP segment passed through (a FIN, a SYN, an
    // empty ACK) must not overtake the joined segments of its own flow.
    int version = packet.empty() ? 0 : packet[0] >> 4;
    size_t ipLen = version == 4 ? static_cast<size_t>(packet[0] & 0x0f) * 4 : 40;
    bool tcp = (version == 4 || version == 6) && packet.size() >= ipLen + 20 &&
               (version == 4 ? packet[9] : packet[6]) == 6;
    if (tcp) {
      size_t at = version == 4 ? 12 : 8, len = version == 4 ? 8 : 32;
      for (auto& it : items_) {
        if (it.open && it.version == version &&
            std::memcmp(packet.data() + at, it.headers.data() + at, len) == 0 &&
            std::memcmp(packet.data() + ipLen, it.headers.data() + it.ipLen, 4) == 0) {
          close(it, emit);
        }
      }
    }
    const std::span<const uint8_t> whole[] = {packet};
    emit(VirtioNetHdr{}, whole);
    return;
  }
  Item* free = nullptr;
  for (auto& it : items_) {
    if (!it.open) {
      if (free == nullptr) free = &it;
      continue;
    }
    if (it.version != v.version || it.hdrsLen != v.hdrsLen ||
        !sameFlow({it.headers.data(), it.hdrsLen}, packet, v)) {
      continue;
    }
    bool fits = v.seq == it.nextSeq && v.payload <= it.mss && it.len + v.payload <= kMaxSuper &&
                it.parts.size() < kMaxParts;
    if (!fits) {
      close(it, emit);
      free = &it;
      break;
    }
    it.parts.push_back(packet.subspan(v.hdrsLen));
    it.len += v.payload;
    it.nextSeq += static_cast<uint32_t>(v.payload);
    if (v.flags & kTcpPsh) it.headers[it.ipLen + 13] |= kTcpPsh;
    // A shorter segment or a push ends the run.
    if (v.payload < it.mss || (v.flags & kTcpPsh)) close(it, emit);
    return;
  }
  if (free == nullptr) {
    free = &items_[0];
    close(*free, emit);
  }
  Item& it = *free;
  it.open = true;
  it.version = v.version;
  it.ipLen = v.ipLen;
  it.hdrsLen = v.hdrsLen;
  it.mss = v.payload;
  it.nextSeq = v.seq + static_cast<uint32_t>(v.payload);
  it.first = packet;
  std::memcpy(it.headers.data(), packet.data(), v.hdrsLen);
  it.parts.clear();
  it.parts.push_back({it.headers.data(), v.hdrsLen});
  it.parts.push_back(packet.subspan(v.hdrsLen));
  it.len = packet.size();
  if (v.flags & kTcpPsh) close(it, emit);
}

void Coalescer::flush(const Emit& emit) {
  for (auto& it : items_) close(it, emit);
}

}  // namespace pellux::wgcore::tun
