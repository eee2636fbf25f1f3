/*
 * Moves packets between callers and a non-blocking TUN descriptor, and turns link changes into
 * events on a separate thread. Create configures the descriptor and starts that thread. Read
 * drains the kernel through readOnce and sleeps in waitReadable only while it has no packet to
 * return; Write hands packets, merged where possible, to writev. Close sets closed_, signals the
 * wake_ eventfd, waits for users_ to reach zero and joins the thread, and only then closes the
 * descriptors.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "wgcore/tun/native_tun.h"
#include "wgcore/tun/offload.h"

namespace pellux::wgcore::tun {
namespace {

constexpr unsigned kIffRunning = 0x40;
// UDP segmentation offload flags (kernel 6.2; older headers lack them).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif
constexpr size_t kMaxSuperPacket = 65536;
// readOnce: the kernel has nothing for us now (0 means a packet was read and
// dropped).
constexpr int kNothingWaiting = -1;

// Takes the errno value as an argument because a close in between may overwrite errno; callers
// that close first save it.
Error sysError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// ICMPv6 link control from a link-local or unspecified source: what a new
// interface sends by itself.
bool isLinkControl(const uint8_t* p, size_t n) {
  // Needs a whole 40-byte IPv6 header. Byte 6 is its next-header field, where 58 means ICMPv6.
  if (n < 40 || (p[0] >> 4) != 6 || p[6] != 58) return false;
  const uint8_t* src = p + 8;
  // Matches fe80::/10: only the top two bits of the second byte count, so fe80 through febf pass.
  bool linkLocal = src[0] == 0xfe && (src[1] & 0xc0) == 0x80;
  bool unspecified = true;
  for (int i = 0; i < 16; ++i) unspecified = unspecified && src[i] == 0;
  return linkLocal || unspecified;
}

Result<void> setMTU(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sysError("socket", errno);
  ifreq req{};
  // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::memcpy(req.ifr_name, name.c_str(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
  req.ifr_mtu = mtu;
  int rc = ::ioctl(s, SIOCSIFMTU, &req);
  int err = errno;
  ::close(s);
  if (rc != 0) return sysError("set MTU", err);
  return {};
}

// Users of the descriptor (reads, writes) hold a count so that Close can
// wait for them before closing it.
class Use {
 public:
  Use(std::atomic<int>& users, const std::atomic<bool>& closed) : users_(users) {
    // Count first, then look at closed_. Close does the reverse, setting closed_ before it reads
    // the count, so either this user sees the close or Close sees this user. Checking first would
    // let the descriptor be closed between the check and the count. A refused user is counted too,
    // until its destructor runs.
    users_.fetch_add(1);
    ok_ = !closed.load();
  }
  ~Use() { users_.fetch_sub(1); }
  explicit operator bool() const { return ok_; }

 private:
  std::atomic<int>& users_;
  bool ok_;
};

}  // namespace

Result<std::unique_ptr<NativeTun>> NativeTun::Create(const std::string& name, int mtu,
                                                     NativeTunOptions opts) {
  if (mtu <= 0) mtu = 1420;
  // A name of IFNAMSIZ bytes would leave no room for the terminator in ifr_name.
  if (name.size() >= IFNAMSIZ) return Error("Error creating interface: name too long");
  std::unique_ptr<NativeTun> t(new NativeTun());
  t->opts_ = opts;
  // The first pass tries the virtio-net header if offloads are wanted, the second goes without.
  // With offloads off, the first pass either succeeds or returns an error, so the second never
  // runs.
  for (bool vnet : {opts.offloads, false}) {
    // Non-blocking mode lets Read collect packets until EAGAIN and return what it has; a blocking
    // read would hold back a partly filled batch.
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      return Error::wrap("Error creating interface", sysError("open /dev/net/tun", errno));
    ifreq req{};
    std::memcpy(req.ifr_name, name.c_str(), name.size());
    req.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
    if (::ioctl(fd, TUNSETIFF, &req) != 0) {
      int err = errno;
      ::close(fd);
      if (vnet) continue;
      return Error::wrap("Error creating interface", sysError("TUNSETIFF", err));
    }
    if (vnet) {
      int hdr = VirtioNetHdr::kSize;
      unsigned all = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6;
      unsigned tcpOnly = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      // A kernel that refuses the UDP segmentation flags is asked again for checksum and TCP
      // offloads only.
      if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 ||
          (::ioctl(fd, TUNSETOFFLOAD, all) != 0 && ::ioctl(fd, TUNSETOFFLOAD, tcpOnly) != 0)) {
        ::close(fd);
        continue;  // try again without the header
      }
    }
    t->fd_ = fd;
    t->vnet_ = vnet;
    // The kernel writes the final name back into the request: a pattern such as tun%d comes back
    // as tun0.
    t->name_ = req.ifr_name;
    break;
  }
  t->index_ = if_nametoindex(t->name_.c_str());
  t->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // From here on an early return destroys t, and its destructor closes the descriptor through
  // Close.
  if (t->wake_ < 0) return sysError("eventfd", errno);
  if (auto r = setMTU(t->name_, mtu); !r.ok())
    return Error::wrap("Error creating interface", r.error());
  t->mtu_.store(mtu);
  if (t->vnet_) t->scratch_.resize(VirtioNetHdr::kSize + kMaxSuperPacket);

  // Link state changes arrive over rtnetlink.
  t->linkSock_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  // Link watching is optional: if the socket or bind fails, Create still succeeds, but no up or
  // down events are sent and MTU changes made outside this object go unnoticed.
  if (t->linkSock_ >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (::bind(t->linkSock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(t->linkSock_);
      t->linkSock_ = -1;
    }
  }
  // The thread holds a plain pointer to the object, which stays valid because the destructor calls
  // Close, and Close joins the thread.
  if (t->linkSock_ >= 0) t->linkWatcher_ = std::thread([p = t.get()] { p->watchLink(); });
  return t;
}

NativeTun::~NativeTun() {
  (void)Close();
  // Closed here and not in Close, after the threads that poll it are done.
  if (wake_ >= 0) ::close(wake_);
}

// Runs until closed_ is set or poll fails. One receive may hold several netlink messages, each
// with a list of attributes; both levels are walked by offset with lengths checked before use.
void NativeTun::watchLink() {
  std::vector<uint8_t> buf(8192);
  bool wasRunning = false;
  bool first = true;
  for (;;) {
    // Rebuilt on each turn, so after an interrupted poll revents is still zero and the loop simply
    // starts over.
    pollfd fds[2] = {{linkSock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (closed_.load()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::recv(linkSock_, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    // Walked by offset: the header macros trip sign and alignment warnings.
    const size_t total = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= total;) {
      const auto* h = static_cast<const nlmsghdr*>(static_cast<const void*>(buf.data() + off));
      // A length below the header size could keep the offset from advancing, and one past the end
      // would read beyond the received bytes.
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > total) break;
      const size_t end = off + h->nlmsg_len;
      const size_t body = off + NLMSG_HDRLEN;
      // Moved on before the checks below, so that each continue reaches the next message. Lengths
      // are padded to 4: 45 advances by 48.
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type != RTM_NEWLINK || end < body + sizeof(ifinfomsg)) continue;
      ifinfomsg info;
      std::memcpy(&info, buf.data() + body, sizeof info);
      if (static_cast<uint32_t>(info.ifi_index) != index_) continue;
      bool running = (info.ifi_flags & kIffRunning) != 0;
      // The first message for this interface is reported whatever its state; later ones only when
      // the running flag flips.
      if (first || running != wasRunning) events_.Push(running ? EventUp : EventDown);
      first = false;
      wasRunning = running;
      for (size_t at = body + NLMSG_ALIGN(sizeof(ifinfomsg)); at + sizeof(rtattr) <= end;) {
        rtattr a;
        std::memcpy(&a, buf.data() + at, sizeof a);
        if (a.rta_len < sizeof(rtattr) || at + a.rta_len > end) break;
        // RTA_LENGTH(4) is 8: a 4-byte attribute header and the 4-byte value.
        if (a.rta_type == IFLA_MTU && a.rta_len >= RTA_LENGTH(4)) {
          int m = 0;
          std::memcpy(&m, buf.data() + at + RTA_LENGTH(0), 4);
          // The swap makes one thread the announcer. If ForceMTU has already stored 1380, the
          // kernel's message about 1380 finds it there and pushes nothing.
          if (m != mtu_.exchange(m)) events_.Push(EventMTUUpdate);
        }
        at += RTA_ALIGN(a.rta_len);
      }
    }
  }
}

// Returns success once poll reports something, without promising a packet: the next read may still
// find nothing, and Read then waits again.
Result<void> NativeTun::waitReadable() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (closed_.load()) return Error(kClosed, kClosed.name);
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("Read failed: poll", errno);
    // A signal on wake_ also ends the poll, so closed_ is checked again before the caller goes
    // back to reading.
    if (closed_.load()) return Error(kClosed, kClosed.name);
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error(kClosed, kClosed.name);
    return {};
  }
}

Result<int> NativeTun::readOnce(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                int offset) {
  if (!vnet_) {
    std::span<uint8_t> b = bufs[0].subspan(static_cast<size_t>(offset));
    ssize_t n = ::read(fd_, b.data(), b.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return kNothingWaiting;
      if (errno == EBADFD || errno == EBADF) return Error(kClosed, kClosed.name);
      return Error(fmt::format("Read failed: {}", std::strerror(errno)));
    }
    if (isLinkControl(b.data(), static_cast<size_t>(n))) {
      droppedControl_.fetch_add(1);
      return 0;
    }
    sizes[0] = static_cast<int>(n);
    return 1;
  }
  // With the header enabled, the read goes to scratch_ first, since one super-packet may be larger
  // than any single caller buffer.
  ssize_t n = ::read(fd_, scratch_.data(), scratch_.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return kNothingWaiting;
    if (errno == EBADFD || errno == EBADF) return Error(kClosed, kClosed.name);
    return Error(fmt::format("Read failed: {}", std::strerror(errno)));
  }
  if (n < static_cast<ssize_t>(VirtioNetHdr::kSize)) return 0;
  auto hdr = VirtioNetHdr::decode(
      std::span<const uint8_t, VirtioNetHdr::kSize>(scratch_.data(), VirtioNetHdr::kSize));
  std::span<uint8_t> packet(scratch_.data() + VirtioNetHdr::kSize,
                            static_cast<size_t>(n) - VirtioNetHdr::kSize);
  if (isLinkControl(packet.data(), packet.size())) {
    droppedControl_.fetch_add(1);
    return 0;
  }
  // The ECN bit is masked off because it only qualifies the segmentation type.
  if ((hdr.gsoType & ~VirtioNetHdr::kGsoEcn) != VirtioNetHdr::kGsoNone) {
    auto count = segment(hdr, packet, bufs, sizes, static_cast<size_t>(offset));
    if (!count.ok()) return 0;  // a packet we cannot split is dropped
    // The byte just before each packet carries the checksum mark, so it is written only when the
    // offset leaves room for it.
    if (offset > 0) {
      for (size_t i = 0; i < *count; ++i)
        bufs[i][static_cast<size_t>(offset) - 1] = kChecksumsComputed;
    }
    return static_cast<int>(*count);
  }
  bool computed = false;
  // The packet came with its transport checksum unfinished, so it is completed here before the
  // packet is passed on.
  if (hdr.flags & VirtioNetHdr::kNeedsCsum) {
    if (!completeChecksum(packet, hdr.csumStart, hdr.csumOffset).ok()) return 0;
    // The kernel filled the IP header's checksum; this one we just did.
    computed = (packet[0] >> 4) == 4;
  }
  std::span<uint8_t> b = bufs[0].subspan(static_cast<size_t>(offset));
  if (packet.size() > b.size()) return 0;
  std::memcpy(b.data(), packet.data(), packet.size());
  if (computed && offset > 0) bufs[0][static_cast<size_t>(offset) - 1] = kChecksumsComputed;
  sizes[0] = static_cast<int>(packet.size());
  return 1;
}

Result<int> NativeTun::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  if (bufs.empty()) return 0;
  Use use(users_, closed_);
  if (!use) return Error(kClosed, kClosed.name);
  int filled = 0;
  for (;;) {
    // A super-packet needs room for all its segments: read only while the
    // rest of the buffers can take the largest one.
    size_t room = bufs.size() - static_cast<size_t>(filled);
    // With a batch of 128 and single packets, reading goes on at 64 filled, where 64 buffers
    // remain, and stops at 65. The first read is exempt, so a batch smaller than 64 still makes
    // progress.
    if (room == 0 || (filled > 0 && vnet_ && room < 64)) break;
    auto got = readOnce(bufs.subspan(static_cast<size_t>(filled)),
                        sizes.subspan(static_cast<size_t>(filled)), offset);
    if (!got.ok()) {
      // Packets already collected are returned instead of the error, which would otherwise lose
      // them.
      if (filled > 0) break;
      return got.error();
    }
    if (*got == kNothingWaiting) {
      if (filled > 0) break;
      auto w = waitReadable();
      if (!w.ok()) return w.error();
      continue;
    }
    // A dropped packet adds 0 and the loop reads on, so Read does not return 0 for it.
    filled += *got;
  }
  return filled;
}

Result<int> NativeTun::Write(std::span<const std::span<uint8_t>> bufs, int offset) {
  Use use(users_, closed_);
  if (!use) return Error(kClosed, kClosed.name);
  std::optional<Error> failed;
  // One write per packet: the virtio-net header (when the device takes
  // one), then the packet's parts gathered from where they lie.
  auto emit = [this, &failed](const VirtioNetHdr& hdr, Coalescer::Parts parts) {
    // After one failure the remaining packets are skipped, while the coalescer is still fed and
    // flushed.
    if (failed) return;
    uint8_t h[VirtioNetHdr::kSize];
    hdr.encode(h);
    std::array<iovec, 1 + Coalescer::kMaxParts> iov;
    int iovcnt = 0;
    if (vnet_) iov[iovcnt++] = {h, sizeof h};
    for (const auto& part : parts) {
      iov[iovcnt++] = {const_cast<uint8_t*>(part.data()), part.size()};
    }
    for (;;) {
      ssize_t n = ::writev(fd_, iov.data(), iovcnt);
      if (n >= 0) return;
      if (errno == EINTR) continue;
      // Queue full, or a packet the kernel refuses: this one is dropped.
      if (errno == EAGAIN || errno == ENOBUFS || errno == EINVAL) return;
      if (closed_.load()) {
        failed = Error(kClosed, kClosed.name);
      } else {
        failed = Error(fmt::format("Write failed: {}", std::strerror(errno)));
      }
      return;
    }
  };
  if (vnet_) {
    // Consecutive segments of a TCP flow go to the kernel as one packet.
    thread_local Coalescer coalescer;
    for (const auto& b : bufs) coalescer.add(b.subspan(static_cast<size_t>(offset)), emit);
    coalescer.flush(emit);
  } else {
    for (const auto& b : bufs) {
      const std::span<const uint8_t> whole[] = {b.subspan(static_cast<size_t>(offset))};
      emit(VirtioNetHdr{}, whole);
    }
  }
  if (failed) return *failed;
  // Counts the packets handed in, including those the kernel refused and emit dropped.
  return static_cast<int>(bufs.size());
}

Result<int> NativeTun::MTU() {
  if (closed_.load()) return Error(kClosed, kClosed.name);
  return mtu_.load();
}

void NativeTun::ForceMTU(int mtu) {
  if (closed_.load()) return;
  // The stored value changes only after the kernel has accepted the new MTU.
  if (setMTU(name_, mtu).ok() && mtu != mtu_.exchange(mtu)) events_.Push(EventMTUUpdate);
}

Result<void> NativeTun::Close() {
  std::lock_guard lock(closeMu_);
  // A second caller waits on the mutex until the first has finished, then returns here without
  // closing anything twice.
  if (closed_.exchange(true)) return {};
  // Nothing reads the eventfd, so it stays readable and wakes both a waiting reader and the link
  // watcher.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  while (users_.load() != 0) std::this_thread::yield();
  if (linkWatcher_.joinable()) linkWatcher_.join();
  if (linkSock_ >= 0) ::close(linkSock_);
  ::close(fd_);
  // By now the link watcher, which pushes events, has ended.
  events_.Close();
  return {};
}

}  // namespace pellux::wgcore::tun
