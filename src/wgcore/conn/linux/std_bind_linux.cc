#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "wgcore/conn/std_bind.h"

namespace pellux::wgcore::conn {
namespace {

constexpr size_t kControlSize = 64;     // pktinfo + GRO size
constexpr int kGroMessages = 16;        // coalesced messages per receive call
constexpr size_t kGroBuffer = 65536;    // one coalesced message
constexpr size_t kMaxGsoSegments = 64;  // the kernel's limit per super-datagram
constexpr size_t kMaxGsoBytes = 65000;
constexpr int kStableReceives = 3;      // see Receiver::learn

Error sysError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

bool isMapped4(const Addr& a) {
  if (!a.Is6()) return false;
  auto b = a.Bytes();
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), prefix, 12) == 0;
}

// Destination socket address of an endpoint; IPv4-mapped addresses become
// plain IPv4 (they are sent from the IPv4 socket).
socklen_t toSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  auto b = ap.addr.Bytes();
  if (ap.addr.Is4() || isMapped4(ap.addr)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(ap.port);
    std::memcpy(&in->sin_addr, b.data() + (ap.addr.Is4() ? 0 : 12), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(ap.port);
  std::memcpy(&in6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return {
        Addr::V4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4)),
        ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return {Addr::V6(std::span<const uint8_t, 16>(in6->sin6_addr.s6_addr, 16)),
          ntohs(in6->sin6_port)};
}

// Reads the local destination address and the GRO segment size of one
// received message.
void readControl(msghdr& h, Addr& local, int& segment) {
  local = Addr();
  segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      local = Addr::V4(std::span<const uint8_t, 4>(reinterpret_cast<uint8_t*>(&pi.ipi_addr), 4));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      local = Addr::V6(std::span<const uint8_t, 16>(pi.ipi6_addr.s6_addr, 16));
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
    }
  }
}

}  // namespace

// One socket. Calls that use the descriptor hold a use count, so that Close
// can wake them, wait for them to leave and close the descriptor at once
// (a reopened bind must be able to take the same port straight away).
struct StdNetBind::Family {
  int fd = -1;
  int af = 0;
  bool gro = false;
  std::atomic<bool> closed{false};
  std::atomic<int> users{0};
  std::atomic<uint64_t> inPlace{0};  // see StdNetBind::ReceivedInPlace

  // False once closed; otherwise the caller must call leave().
  bool enter() {
    users.fetch_add(1);
    if (closed.load()) {
      users.fetch_sub(1);
      return false;
    }
    return true;
  }
  void leave() { users.fetch_sub(1); }

  void close() {
    if (closed.exchange(true)) return;
    ::shutdown(fd, SHUT_RDWR);  // wakes blocked receives
    while (users.load() != 0) std::this_thread::yield();
    ::close(fd);
  }
  ~Family() { close(); }
};

// Holds a use of a family's descriptor for one system call.
class Use {
 public:
  explicit Use(StdNetBind::Family& f) : f_(f), ok_(f.enter()) {}
  ~Use() {
    if (ok_) f_.leave();
  }
  explicit operator bool() const { return ok_; }

 private:
  StdNetBind::Family& f_;
  bool ok_;
};

namespace {

// Per receive function; used by one thread at a time.
//
// With UDP GRO a receive returns coalesced messages: runs of equal-sized
// datagrams (the last may be shorter) back to back. Once the segment size
// is known, each message is scattered straight into the caller's buffers,
// one datagram per buffer, with a spill region behind them for whatever does
// not fit; the kernel's copy is then the only one. A message whose segment
// size differs from the expected one is gathered into its spill region and
// split by copying, as are all messages until the size is stable again.
class Receiver {
 public:
  Receiver(std::shared_ptr<StdNetBind::Family> fam, int batch)
      : fam_(std::move(fam)), batch_(std::max(batch, 1)) {
    int n = fam_->gro ? kGroMessages : batch_;
    msgs_.resize(n);
    iovs_.resize(static_cast<size_t>(fam_->gro ? batch_ + kGroMessages : batch_));
    names_.resize(n);
    control_.resize(n);
    segments_.resize(n);
    spillLen_.resize(n);
    locals_.resize(n);
    if (fam_->gro) gro_.resize(static_cast<size_t>(kGroMessages) * kGroBuffer);
  }

  Result<int> operator()(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                         std::span<Endpoint> eps) {
    if (bufs.empty()) return 0;
    if (bufs.size() > static_cast<size_t>(batch_)) bufs = bufs.first(static_cast<size_t>(batch_));
    for (;;) {
      if (fam_->closed.load()) return Error(kNetClosed, kNetClosed.name);
      int filled = fam_->gro ? drain(bufs, sizes, eps) : 0;
      if (filled > 0) return filled;
      const bool scatter = fam_->gro && canScatter(bufs);
      int want = 0;
      if (scatter) {
        want = layoutScatter(bufs);
      } else {
        want = fam_->gro ? kGroMessages : static_cast<int>(bufs.size());
        for (int i = 0; i < want; ++i) {
          if (fam_->gro) {
            iovs_[i] = {gro_.data() + static_cast<size_t>(i) * kGroBuffer, kGroBuffer};
          } else {
            iovs_[i] = {bufs[i].data(), bufs[i].size()};
          }
          prepare(i, &iovs_[i], 1);
        }
      }
      int n = -1;
      int err = 0;
      {
        Use use(*fam_);
        if (!use) return Error(kNetClosed, kNetClosed.name);
        n = ::recvmmsg(fam_->fd, msgs_.data(), static_cast<unsigned>(want), MSG_WAITFORONE,
                       nullptr);
        err = errno;
      }
      if (n < 0) {
        if (err == EINTR) continue;
        if (fam_->closed.load()) return Error(kNetClosed, kNetClosed.name);
        if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == ENOBUFS ||
            err == ENOMEM) {
          return Error(kTemporary, fmt::format("read udp: {}", std::strerror(err)));
        }
        return sysError("read udp", err);
      }
      if (scatter) {
        int out = placeScattered(n, bufs, sizes, eps);
        if (out > 0) return out;
        continue;  // everything went to the spill regions: drained at the top
      }
      if (fam_->gro) {
        pendingCount_ = n;
        pendingMsg_ = 0;
        pendingOff_ = 0;
        int seg = 0;
        bool stable = true;
        for (int i = 0; i < n; ++i) {
          readControl(msgs_[i].msg_hdr, locals_[i], segments_[i]);
          spillLen_[i] = msgs_[i].msg_len;
          if (segments_[i] <= 0) continue;
          if (seg != 0 && segments_[i] != seg) stable = false;
          seg = segments_[i];
        }
        learn(stable ? static_cast<size_t>(seg) : 0);
        continue;  // drained at the top of the loop
      }
      int out = 0;
      for (int i = 0; i < n; ++i) {
        msghdr& h = msgs_[i].msg_hdr;
        // Zero length: a wake-up from shutdown, or a useless datagram.
        if ((h.msg_flags & MSG_TRUNC) || msgs_[i].msg_len == 0) continue;
        readControl(h, locals_[i], segments_[i]);
        if (out != i) std::memcpy(bufs[out].data(), bufs[i].data(), msgs_[i].msg_len);
        sizes[out] = static_cast<int>(msgs_[i].msg_len);
        eps[out] = Endpoint(fromSockaddr(names_[i]), locals_[i]);
        ++out;
      }
      if (out > 0) return out;
    }
  }

 private:
  void prepare(int i, iovec* iov, size_t iovlen) {
    msghdr& h = msgs_[i].msg_hdr;
    h = {};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = iov;
    h.msg_iovlen = iovlen;
    h.msg_control = control_[i].data();
    h.msg_controllen = kControlSize;
  }

  // Scatters once a few receives in a row saw coalesced messages of one
  // segment size (0: none, or sizes that differed).
  void learn(size_t seg) {
    streak_ = seg != 0 && seg == seen_ ? streak_ + 1 : (seg != 0 ? 1 : 0);
    seen_ = seg;
    if (streak_ >= kStableReceives) expect_ = seg;
  }
  void unlearn() {
    expect_ = seen_ = 0;
    streak_ = 0;
  }

  uint8_t* spill(int i) { return gro_.data() + static_cast<size_t>(i) * kGroBuffer; }

  bool canScatter(std::span<std::span<uint8_t>> bufs) const {
    if (expect_ == 0) return false;
    for (const auto& b : bufs) {
      if (b.size() < expect_) return false;
    }
    return true;
  }

  // Message i takes `per` buffers of the expected segment size, then its
  // spill region; as many messages as there are whole sets of buffers (at
  // least one). Returns the number of messages.
  int layoutScatter(std::span<std::span<uint8_t>> bufs) {
    const size_t per = std::min(bufs.size(), (kGroBuffer + expect_ - 1) / expect_);
    const int count = std::clamp(static_cast<int>(bufs.size() / per), 1, kGroMessages);
    per_ = per;
    size_t v = 0;
    for (int i = 0; i < count; ++i) {
      const size_t base = static_cast<size_t>(i) * per;
      const size_t k = i + 1 == count ? bufs.size() - base : per;
      iovec* first = &iovs_[v];
      for (size_t j = 0; j < k; ++j) iovs_[v++] = {bufs[base + j].data(), expect_};
      iovs_[v++] = {spill(i), kGroBuffer};
      prepare(i, first, k + 1);
    }
    return count;
  }

  // After a scattered receive of n messages: reports the datagrams that
  // landed in the caller's buffers (a size of 0 marks a buffer left unused)
  // and leaves the rest, in order, to drain().
  int placeScattered(int n, std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                     std::span<Endpoint> eps) {
    const size_t seg = expect_;
    int out = 0;
    uint64_t placed = 0;
    int spillFrom = -1;  // the first message not wholly in the caller's buffers
    for (int i = 0; i < n; ++i) {
      const size_t base = static_cast<size_t>(i) * per_;
      const size_t k = msgs_[i].msg_hdr.msg_iovlen - 1;
      msghdr& h = msgs_[i].msg_hdr;
      const size_t len = msgs_[i].msg_len;
      readControl(h, locals_[i], segments_[i]);
      spillLen_[i] = 0;
      if ((h.msg_flags & MSG_TRUNC) || len == 0) {
        for (size_t j = base; j < base + k; ++j) sizes[j] = 0;
        continue;
      }
      // Aligned: datagrams of the expected size, or one datagram that fit
      // into the first buffer.
      const size_t got = segments_[i] > 0 ? static_cast<size_t>(segments_[i]) : len;
      const bool aligned = got == seg || (len <= got && len <= seg);
      if (spillFrom < 0 && aligned) {
        // In place up to k datagrams; what follows lies in the spill region
        // from its start, in datagrams of the same size.
        const size_t inPlace = std::min(len, k * seg);
        const size_t used = (inPlace + seg - 1) / seg;
        const Endpoint from(fromSockaddr(names_[i]), locals_[i]);
        for (size_t j = 0; j < k; ++j) {
          sizes[base + j] = j < used ? static_cast<int>(std::min(seg, len - j * seg)) : 0;
          if (j < used) eps[base + j] = from;
        }
        out = static_cast<int>(base + used);
        placed += used;
        if (len > inPlace) {
          spillLen_[i] = len - inPlace;
          segments_[i] = static_cast<int>(seg);
          spillFrom = i;
        }
        continue;
      }
      if (spillFrom < 0) spillFrom = i;
      // Gathered: the buffers' part moves in front of what spilled, so
      // that the whole message lies in its spill region.
      const size_t front = std::min(len, k * seg);
      if (len > front) std::memmove(spill(i) + front, spill(i), len - front);
      for (size_t off = 0, j = base; off < front; off += seg, ++j) {
        std::memcpy(spill(i) + off, bufs[j].data(), std::min(seg, front - off));
      }
      spillLen_[i] = len;
      if (!aligned) unlearn();  // split by copying until the size is stable again
    }
    // Trailing unused buffers of the messages that were reported need no
    // size; buffers of later messages are not reported at all.
    if (spillFrom >= 0) {
      pendingCount_ = n;
      pendingMsg_ = spillFrom;
      pendingOff_ = msgs_[spillFrom].msg_len - spillLen_[spillFrom];
    }
    fam_->inPlace.fetch_add(placed, std::memory_order_relaxed);
    return out;
  }

  // Splits the pending coalesced messages into the caller's buffers.
  int drain(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, std::span<Endpoint> eps) {
    int filled = 0;
    while (pendingMsg_ < pendingCount_ && filled < static_cast<int>(bufs.size())) {
      const mmsghdr& m = msgs_[pendingMsg_];
      const size_t len = m.msg_len;
      const size_t spilled = spillLen_[pendingMsg_];
      const size_t head = len - spilled;  // bytes of the message not in its spill region
      size_t seg = segments_[pendingMsg_] > 0 ? static_cast<size_t>(segments_[pendingMsg_]) : len;
      if (spilled == 0 || (m.msg_hdr.msg_flags & MSG_TRUNC) || pendingOff_ >= len) {
        ++pendingMsg_;
        pendingOff_ = pendingMsg_ < pendingCount_ ? msgs_[pendingMsg_].msg_len -
                                                        spillLen_[pendingMsg_]
                                                  : 0;
        continue;
      }
      size_t take = std::min(seg, len - pendingOff_);
      const uint8_t* src = spill(pendingMsg_) + (pendingOff_ - head);
      pendingOff_ += take;
      if (take > bufs[filled].size()) continue;  // larger than any message we accept
      std::memcpy(bufs[filled].data(), src, take);
      sizes[filled] = static_cast<int>(take);
      eps[filled] = Endpoint(fromSockaddr(names_[pendingMsg_]), locals_[pendingMsg_]);
      ++filled;
    }
    return filled;
  }

  std::shared_ptr<StdNetBind::Family> fam_;
  int batch_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<std::array<uint8_t, kControlSize>> control_;
  std::vector<int> segments_;
  std::vector<size_t> spillLen_;  // per message: its bytes left in its spill region
  std::vector<Addr> locals_;
  std::vector<uint8_t> gro_;      // the messages' spill regions
  size_t expect_ = 0;             // segment size to scatter with; 0 = receive into gro_
  size_t seen_ = 0;               // segment size of the last receive into gro_
  int streak_ = 0;                // receives in a row that saw seen_
  size_t per_ = 0;                // buffers per message of the last scattered receive
  int pendingCount_ = 0;
  int pendingMsg_ = 0;
  size_t pendingOff_ = 0;  // offset in the pending message; its part before the spill counts
};

// Send scratch space, one per sending thread; grows to the largest batch and
// is then reused without allocation.
struct SendScratch {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<std::array<uint8_t, kControlSize>> control;
  void reserve(size_t n) {
    if (msgs.size() < n) {
      msgs.resize(n);
      iovs.resize(n);
      control.resize(n);
    }
  }
};
thread_local SendScratch t_send;

Result<std::shared_ptr<StdNetBind::Family>> openFamily(int af, uint16_t port, bool wantGro,
                                                       uint32_t mark) {
  int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return sysError("socket", errno);
  auto fam = std::make_shared<StdNetBind::Family>();
  fam->fd = fd;
  fam->af = af;
  int size = StdNetBind::kSocketBuffer;
  // The forced variants pass the system's limit when running privileged.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  int one = 1;
  if (af == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
  if (mark != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (wantGro) fam->gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (af == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return sysError(fmt::format("listen udp{}", af == AF_INET ? "4" : "6"), errno);
  }
  return fam;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return fromSockaddr(ss).port;
}

}  // namespace

StdNetBind::StdNetBind(StdNetBindOptions opts) : opts_(opts) {}

StdNetBind::~StdNetBind() {
  (void)Close();
}

bool StdNetBind::GROActive() const {
  auto fam = v4_ ? v4_ : v6_;
  return fam && fam->gro;
}

uint64_t StdNetBind::ReceivedInPlace() const {
  uint64_t n = 0;
  for (const auto* fam : {&v4_, &v6_}) {
    if (*fam) n += (*fam)->inPlace.load(std::memory_order_relaxed);
  }
  return n;
}

Result<OpenResult> StdNetBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (v4_ || v6_) return Error("bind is already open");
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::shared_ptr<Family> v4, v6;
    uint16_t actual = port;
    auto r4 = openFamily(AF_INET, port, opts_.gro, 0);
    if (r4.ok()) {
      v4 = *r4;
      actual = boundPort(v4->fd);
    } else if (!r4.error().text().ends_with(std::strerror(EAFNOSUPPORT))) {
      return r4.error();
    }
    auto r6 = openFamily(AF_INET6, actual, opts_.gro, 0);
    if (r6.ok()) {
      v6 = *r6;
      if (!v4) actual = boundPort(v6->fd);
    } else if (port == 0 && v4 && r6.error().text().ends_with(std::strerror(EADDRINUSE))) {
      continue;  // the IPv4 port is taken for IPv6: pick another pair
    } else if (!r6.error().text().ends_with(std::strerror(EAFNOSUPPORT)) &&
               !r6.error().text().ends_with(std::strerror(EADDRNOTAVAIL))) {
      return r6.error();
    }
    if (!v4 && !v6) return Error(std::strerror(EAFNOSUPPORT));
    v4_ = v4;
    v6_ = v6;
    gso_.store(opts_.gso);
    OpenResult out;
    out.port = actual;
    for (auto& [fam, name] : {std::pair{v4, "receiveIPv4"}, std::pair{v6, "receiveIPv6"}}) {
      if (!fam) continue;
      auto receiver = std::make_shared<Receiver>(fam, opts_.batchSize);
      out.fns.push_back(
          {name, [receiver](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                            std::span<Endpoint> eps) { return (*receiver)(bufs, sizes, eps); }});
    }
    return out;
  }
  return Error("listen udp: no free port pair after 100 attempts");
}

Result<void> StdNetBind::Close() {
  std::lock_guard lock(mu_);
  for (auto* fam : {&v4_, &v6_}) {
    if (!*fam) continue;
    (*fam)->close();
    fam->reset();
  }
  blackhole4_.store(false);
  blackhole6_.store(false);
  return {};
}

Result<void> StdNetBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  for (auto& fam : {v4_, v6_}) {
    if (fam && setsockopt(fam->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return sysError("set mark", errno);
    }
  }
  return {};
}

Result<void> StdNetBind::BindSocketToInterface4(uint32_t ifIndex, bool blackhole) {
  std::lock_guard lock(mu_);
  if (!v4_) return Error(kNetClosed, kNetClosed.name);
  uint32_t be = htonl(ifIndex);
  if (setsockopt(v4_->fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be) != 0) {
    return sysError("bind to interface", errno);
  }
  blackhole4_.store(blackhole);
  return {};
}

Result<void> StdNetBind::BindSocketToInterface6(uint32_t ifIndex, bool blackhole) {
  std::lock_guard lock(mu_);
  if (!v6_) return Error(kNetClosed, kNetClosed.name);
  // Linux takes this index in network byte order too (Windows: host order).
  uint32_t be = htonl(ifIndex);
  if (setsockopt(v6_->fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &be, sizeof be) != 0) {
    return sysError("bind to interface", errno);
  }
  blackhole6_.store(blackhole);
  return {};
}

Result<Endpoint> StdNetBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return Error(fmt::format("invalid endpoint {:?}", std::string(text)));
  return Endpoint(*ap);
}

Result<void> StdNetBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  if (bufs.empty()) return {};
  const Addr& dst = ep.DstIP();
  bool v4 = dst.Is4() || isMapped4(dst);
  if (v4 ? blackhole4_.load() : blackhole6_.load()) return {};
  std::shared_ptr<Family> fam;
  {
    std::lock_guard lock(mu_);
    fam = v4 ? v4_ : v6_;
  }
  if (!fam) {
    if (!v4_ && !v6_) return Error(kNetClosed, kNetClosed.name);
    return Error(std::strerror(EAFNOSUPPORT));
  }
  if (fam->closed.load()) return Error(kNetClosed, kNetClosed.name);

  sockaddr_storage to{};
  socklen_t toLen = toSockaddr(ep.Dst(), to);
  Addr src = ep.SrcIP();
  bool withSrc = src.IsValid() && (src.Is4() == v4);

  SendScratch& s = t_send;
  s.reserve(bufs.size());
  bool gso = gso_.load() && bufs.size() > 1;
  size_t count = 0;
  for (size_t i = 0; i < bufs.size();) {
    // One message: a run of datagrams of one size (the last may be
    // shorter) when GSO is on, else a single datagram.
    size_t seg = bufs[i].size();
    size_t j = i + 1, total = seg;
    if (gso) {
      while (j < bufs.size() && j - i < kMaxGsoSegments && total + bufs[j].size() <= kMaxGsoBytes &&
             bufs[j].size() <= seg) {
        total += bufs[j].size();
        bool last = bufs[j].size() < seg;
        ++j;
        if (last) break;
      }
    }
    for (size_t k = i; k < j; ++k) {
      s.iovs[k] = {const_cast<uint8_t*>(bufs[k].data()), bufs[k].size()};
    }
    msghdr& h = s.msgs[count].msg_hdr;
    h = {};
    h.msg_name = &to;
    h.msg_namelen = toLen;
    h.msg_iov = &s.iovs[i];
    h.msg_iovlen = j - i;
    size_t ctl = 0;
    uint8_t* control = s.control[count].data();
    std::memset(control, 0, kControlSize);
    if (withSrc) {
      auto* c = reinterpret_cast<cmsghdr*>(control);
      if (v4) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        std::memcpy(&pi.ipi_spec_dst, src.Bytes().data(), 4);
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        ctl += CMSG_SPACE(sizeof(in_pktinfo));
      } else {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo pi{};
        std::memcpy(&pi.ipi6_addr, src.Bytes().data(), 16);
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        ctl += CMSG_SPACE(sizeof(in6_pktinfo));
      }
    }
    if (j - i > 1) {
      auto* c = reinterpret_cast<cmsghdr*>(control + ctl);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      ctl += CMSG_SPACE(sizeof(uint16_t));
    }
    if (ctl > 0) {
      h.msg_control = control;
      h.msg_controllen = ctl;
    }
    ++count;
    i = j;
  }

  size_t done = 0;
  while (done < count) {
    int n = -1;
    int err = 0;
    {
      Use use(*fam);
      if (!use) return Error(kNetClosed, kNetClosed.name);
      n = ::sendmmsg(fam->fd, s.msgs.data() + done, static_cast<unsigned>(count - done), 0);
      err = errno;
    }
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (err == EINTR) continue;
    if (err == EIO && gso) {
      // The device under the route cannot segment: send without GSO from
      // here on (the datagrams of this call go out one by one).
      gso_.store(false);
      size_t sentDatagrams = 0;
      for (size_t m = 0; m < done; ++m) sentDatagrams += s.msgs[m].msg_hdr.msg_iovlen;
      return Send(bufs.subspan(sentDatagrams), ep);
    }
    if (err == EINVAL && withSrc) {
      // The sticky source is no longer ours: let the kernel choose.
      size_t sentDatagrams = 0;
      for (size_t m = 0; m < done; ++m) sentDatagrams += s.msgs[m].msg_hdr.msg_iovlen;
      return Send(bufs.subspan(sentDatagrams), Endpoint(ep.Dst()));
    }
    if (fam->closed.load()) return Error(kNetClosed, kNetClosed.name);
    return sysError("write udp", err);
  }
  return {};
}

std::shared_ptr<Bind> NewStdNetBind(StdNetBindOptions opts) {
  return std::make_shared<StdNetBind>(opts);
}

}  // namespace pellux::wgcore::conn
