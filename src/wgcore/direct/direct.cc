#include "wgcore/direct/direct.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "wgcore/direct/payment.h"
#include "wgcore/tun/offload.h"
#include "wgcore/vodudeve/dns.h"
#include "wgcore/vodudeve/router.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/udp.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

extern "C" uint32_t pellux_lwip_rand(void) {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

extern "C" uint16_t pellux_lwip_chksum(const void* data, int len) {
  namespace tun = pellux::wgcore::tun;
  uint16_t sum = tun::checksumFold(
      tun::checksumAdd(0, {static_cast<const uint8_t*>(data), static_cast<size_t>(len)}));
  return lwip_htons(sum);  // lwIP sums words as loaded from memory
}

extern "C" uint16_t pellux_lwip_chksum_copy(void* dst, const void* src, uint16_t len) {
  namespace tun = pellux::wgcore::tun;
  uint16_t sum = tun::checksumFold(
      tun::checksumCopy(0, static_cast<uint8_t*>(dst), {static_cast<const uint8_t*>(src), len}));
  return lwip_htons(sum);
}

extern "C" u32_t sys_now(void) {
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                pellux::SteadyClock::now().time_since_epoch())
                                .count());
}

namespace pellux::wgcore::vodudeve {
namespace {

constexpr uint32_t kIn = EPOLLIN;
constexpr uint32_t kOut = EPOLLOUT;
constexpr size_t kQueue = 1024;         // packets waiting for the stack
constexpr size_t kChunk = 65536;        // bytes read from an upstream at once
constexpr size_t kUDPQueued = 8;        // datagrams held while an association dials
constexpr size_t kMaxDatagram = 65535;  // largest UDP payload relayed
constexpr size_t kOutBatch = 64;        // packets to the adapter per write call
constexpr size_t kHead = Router::kHeadroom;
constexpr size_t kAckLookBack = 32;  // packets searched for an ACK a newer one replaces
constexpr size_t kOutRefMin = 256;   // smaller packets to the adapter are copied, not held
// lwIP's checksum work on the interface: everything, or (for packets whose
// checksums the adapter computed) generating only.
constexpr u16_t kSumsAll = NETIF_CHECKSUM_ENABLE_ALL;
constexpr u16_t kSumsGenerate =
    NETIF_CHECKSUM_GEN_IP | NETIF_CHECKSUM_GEN_UDP | NETIF_CHECKSUM_GEN_TCP;

// Work a connection has waiting for the end of the stack's turn.
enum : uint8_t {
  kFlushToUp = 1,  // the application sent data or its FIN
  kFillToApp = 2,  // the application acknowledged data: room to send more
};

std::atomic<bool> stackInUse{false};

std::string destText(uint32_t addr, uint16_t port) {
  return ipv4Text(addr) + ":" + std::to_string(port);
}

ip4_addr_t lwipAddr(uint32_t hostOrder) {
  ip4_addr_t a;
  ip4_addr_set_u32(&a, lwip_htonl(hostOrder));
  return a;
}

uint32_t hostAddr(const ip_addr_t* a) {
  return lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(a)));
}

void setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Closes `fd` so that the peer sees a reset rather than an orderly end.
void closeWithReset(OwnedFd& fd) {
  if (!fd.valid()) return;
  linger l{1, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

// Whether a TCP segment's checksum (over the pseudo-header) holds. lwIP
// checks every segment itself, but a SYN is held and dialled before lwIP
// sees it: one with a wrong checksum must not cost a connection upstream.
bool tcpChecksumOK(std::span<const uint8_t> ip) {
  size_t ihl = size_t(ip[0] & 15) * 4;
  if (ip.size() < ihl + 20) return false;
  uint32_t sum = 0;
  auto add = [&sum](const uint8_t* b, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
    if (n & 1) sum += uint32_t(b[n - 1]) << 8;
  };
  add(ip.data() + 12, 8);
  sum += kProtoTCP + static_cast<uint32_t>(ip.size() - ihl);
  add(ip.data() + ihl, ip.size() - ihl);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

class directStack;

// What an application sent that its upstream has not taken yet: lwIP's
// pbufs in arrival order. Appending is O(1): pbuf_cat would walk the whole
// chain and rewrite every pbuf's tot_len per segment, a cost that grows
// with the window. The chain is linked by hand, so the tot_len fields of
// its pbufs are not kept up to date: only `len` and `next` are used, and
// the byte count is `bytes`.
struct appBytes {
  pbuf* head = nullptr;
  pbuf* tail = nullptr;  // the chain's last pbuf
  size_t off = 0;        // bytes of `head` already taken
  size_t bytes = 0;      // bytes not yet taken

  bool empty() const { return head == nullptr; }

  // Takes over the caller's reference to `p` (a chain lwIP delivered).
  void push(pbuf* p) {
    bytes += p->tot_len;
    pbuf* last = p;
    while (last->next != nullptr) last = last->next;
    if (head == nullptr) {
      head = p;
      off = 0;
    } else {
      tail->next = p;
    }
    tail = last;
  }

  // Up to `max` pieces of what is waiting, in order; how many.
  size_t gather(iovec* iov, size_t max) const {
    size_t k = 0, skip = off;
    for (pbuf* q = head; q != nullptr && k < max; q = q->next) {
      if (q->len > skip) iov[k++] = {static_cast<uint8_t*>(q->payload) + skip, q->len - skip};
      skip = 0;
    }
    return k;
  }

  // Copies up to `n` waiting bytes to `dst` without taking them; how many.
  size_t peek(uint8_t* dst, size_t n) const {
    size_t done = 0, skip = off;
    for (pbuf* q = head; q != nullptr && done < n; q = q->next) {
      size_t take = std::min<size_t>(q->len - skip, n - done);
      std::memcpy(dst + done, static_cast<uint8_t*>(q->payload) + skip, take);
      done += take;
      skip = 0;
    }
    return done;
  }

  // Takes `n` bytes (at most `bytes`) and frees the pbufs they emptied.
  void take(size_t n) {
    bytes -= n;
    off += n;
    while (head != nullptr && off >= head->len) {
      off -= head->len;
      pbuf* done = std::exchange(head, head->next);
      done->next = nullptr;  // freed alone: the rest of the chain stays
      pbuf_free(done);
    }
    if (head == nullptr) {
      tail = nullptr;
      off = 0;
    }
  }

  void clear() {
    if (head != nullptr) pbuf_free(head);
    head = tail = nullptr;
    off = bytes = 0;
  }
};

// Where a connection to port 443 stands with the payment ClientHello check.
enum class hello : uint8_t {
  none,    // an ordinary relay
  peek,    // waiting (up to 750 ms) for the application's first record
  await,   // a payment ClientHello was sent; waiting (2 s) for an answer
  lookup,  // no answer: looking for another address of the host
};

// One direct TCP connection. Owned by the stack's thread.
struct tcpConn {
  directStack* s = nullptr;
  uint64_t id = 0;
  flowKey key;
  OwnedFd up;
  tcp_pcb* pcb = nullptr;
  SteadyTime born;
  SteadyTime closeAt = SteadyTime::max();  // lingering after the upstream finished
  SteadyTime moved;            // the application's FIN, or bytes to or from the upstream since
  appBytes toUp;               // received from the app, not yet written upstream
  std::vector<uint8_t> toApp;  // read from upstream, not yet taken by the stack
  size_t toAppOff = 0;
  bool appFin = false;  // the application has closed its sending side
  bool upShut = false;  // we have closed the upstream's sending side
  bool upDone = false;  // the upstream has finished (EOF)
  uint32_t events = 0;  // epoll interest now registered
  hello h = hello::none;
  SteadyTime helloUntil;
  Bytes record;  // the payment ClientHello sent upstream
  std::string sni;
  bool helloFailed = false;  // sending the ClientHello failed
  uint8_t pending = 0;       // kFlushToUp | kFillToApp, queued in the stack's pending list
  bool accepted = false;     // the application completed the handshake
};

// One direct UDP association. Owned by the stack's thread.
struct udpAssoc {
  uint64_t id = 0;
  flowKey key;
  OwnedFd up;
  SteadyTime last;
  std::vector<std::vector<uint8_t>> held;  // datagrams waiting for the dial
};

// A pbuf over bytes lwIP did not allocate: a packet where the router handed
// it over (a slot, or the router's own buffer), or its copy once the turn is
// over (`owned`). `pc` comes first: lwIP's pbuf pointer is this object's.
struct slotRef {
  pbuf_custom pc{};
  directStack* s = nullptr;
  uint8_t* base = nullptr;  // the packet's first byte
  size_t len = 0;
  bool live = false;         // lwIP or the connection still holds it
  uint8_t* owned = nullptr;  // the copy, once made
  ~slotRef() { delete[] owned; }
};
static_assert(std::is_standard_layout_v<slotRef>);

// A packet from the router, waiting for the stack's thread.
struct slot {
  size_t len = 0;
  bool sums = false;  // checksums computed by the adapter: lwIP need not check them
  std::unique_ptr<uint8_t[]> b;
};

struct dialJob {
  flowKey key;
  uint64_t id = 0;
  SteadyTime deadline;
  std::function<void()> task;  // other blocking work, run instead of a dial
};

class directStack final : public directPath {
 public:
  directStack(Router& r, int mtu, DirectLimits limits, std::shared_ptr<DirectStats> stats,
              paymentResolver* payment)
      : r_(r),
        payment_(payment),
        mtu_(static_cast<size_t>(std::max(mtu, 576))),
        lim_(limits),
        stats_(stats ? std::move(stats) : std::make_shared<DirectStats>()) {
    std::tie(ctx_, cancel_) = Context::withCancel(r.ctx());
    for (auto* q : {&in_, &work_}) {
      q->resize(kQueue);
      for (auto& s : *q) s.b = std::make_unique_for_overwrite<uint8_t[]>(mtu_);
    }
    outArena_ = std::make_unique_for_overwrite<uint8_t[]>(kOutBatch * (kHead + mtu_));
    pending_.reserve(256);
    running_.reserve(256);
  }

  ~directStack() override {
    close();
    stackInUse.store(false);
  }

  Result<void> start() {
    efd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ep_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!efd_.valid() || !ep_.valid())
      return Error(fmt::format("direct stack: {}", std::strerror(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, efd_.get(), &ev) != 0) {
      return Error(fmt::format("direct stack: {}", std::strerror(errno)));
    }
    // The stack is built on its own thread, which owns it from then on.
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    Result<void> built;
    loop_ = std::thread([&] {
      auto b = build();
      {
        // Notified under the lock: the waiter's stack frame, which holds
        // the condition variable, may end as soon as the lock is released.
        std::lock_guard lock(m);
        built = b;
        ready = true;
        cv.notify_one();
      }
      if (b.ok()) run();
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return ready; });
    }
    if (!built.ok()) {
      loop_.join();
      return built.error();
    }
    for (int i = 0; i < lim_.dialWorkers; ++i) dialers_.emplace_back([this] { dialLoop(); });
    return {};
  }

  // A batch whose first packet carries data (an application sending) is
  // taken in on the caller's thread when the stack is free (the stack stays
  // the caller's until its flush()); other batches, above all the bare ACKs
  // of an application receiving, are queued for the stack's thread, which
  // reads the upstreams those ACKs make room for. A batch that has begun
  // queueing queues to its end, and one taken inline first takes what is
  // queued: a flow's packets keep their order.
  void inject(const pkt& p) override {
    if (p.b.size() > mtu_) {
      stats_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (holding_ != this && queuing_ != this) {
      if (!p.data.empty() && smu_.try_lock()) {
        now_ = SteadyClock::now();
        if (down_ || drain()) {
          smu_.unlock();
          stats_->dropped.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        holding_ = this;
      } else {
        queuing_ = this;
      }
    }
    if (holding_ == this) {
      input(p.b, p.sumsComputed);
      return;
    }
    {
      std::lock_guard lock(qmu_);
      if (!stopping_ && inN_ < kQueue) {
        slot& s = in_[inN_++];
        std::memcpy(s.b.get(), p.b.data(), p.b.size());
        s.len = p.b.size();
        s.sums = p.sumsComputed;
        return;  // the stack's thread is woken by flush(), once per batch
      }
    }
    stats_->dropped.fetch_add(1, std::memory_order_relaxed);
    wake();
  }

  // The batch's writes upstream and output are done here; reading the
  // upstreams (for what the application acknowledged) is left to the
  // stack's thread, which is woken for it: two threads reading the same
  // upstreams would only contend for the stack.
  void flush() override {
    bool fills = false;
    if (holding_ == this) {
      runPending(kFlushToUp);
      flushOut();
      keepInPlace();
      fills = !pending_.empty();
      holding_ = nullptr;
      smu_.unlock();
    }
    if (queuing_ == this || fills) {
      queuing_ = nullptr;
      wake();
    }
  }

  void close() override {
    std::call_once(closed_, [&] {
      cancel_();
      {
        std::lock_guard lock(qmu_);
        stopping_ = true;
      }
      {
        std::lock_guard lock(dmu_);
        dialStop_ = true;
      }
      dcv_.notify_all();
      wake();
      for (auto& t : dialers_) t.join();
      if (loop_.joinable()) loop_.join();
    });
  }

 private:
  // ---- Threads other than the stack's --------------------------------

  void wake() {
    if (!wakePending_.exchange(true)) {
      uint64_t one = 1;
      (void)!write(efd_.get(), &one, sizeof one);
    }
  }

  // Runs `fn` on the stack's thread; dropped once the stack stops.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(qmu_);
      if (stopping_) return;
      cmds_.push_back(std::move(fn));
    }
    wake();
  }

  void dialLoop() {
    for (;;) {
      dialJob job;
      {
        std::unique_lock lock(dmu_);
        dcv_.wait(lock, [&] { return dialStop_ || !dials_.empty(); });
        if (dialStop_) return;
        job = std::move(dials_.front());
        dials_.pop_front();
      }
      if (job.task) {
        job.task();
        continue;
      }
      Result<OwnedFd> fd = Error("no physical path");
      if (Physical* ph = r_.phys(); ph != nullptr && SteadyClock::now() < job.deadline) {
        auto [c, cancel] = Context::withDeadline(ctx_, job.deadline);
        fd = ph->DialContext(*c, job.key.proto == kProtoTCP ? "tcp4" : "udp4",
                             destText(job.key.dst, job.key.dport));
        cancel();
      }
      auto shared = std::make_shared<Result<OwnedFd>>(std::move(fd));
      post([this, job, shared] { dialed(job, std::move(*shared)); });
    }
  }

  void queueDial(const flowKey& key, uint64_t id) {
    {
      std::lock_guard lock(dmu_);
      dials_.push_back({key, id, SteadyClock::now() + lim_.dialTimeout, {}});
    }
    dcv_.notify_one();
  }

  // ---- The stack's thread ---------------------------------------------

  Result<void> build() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { lwip_init(); });
    // lwIP routes nothing through an interface without an address; this one
    // (192.0.0.8/32, reserved) is never the source of anything sent: every
    // pcb sends from the address the application connected to.
    ip4_addr_t own = lwipAddr(0xc0000008), mask = lwipAddr(0xffffffff), any = lwipAddr(0);
    if (netif_add(&nif_, &own, &mask, &any, this, &directStack::nifInit, ip4_input) == nullptr) {
      return Error("direct stack: cannot add the interface");
    }
    netif_set_default(&nif_);
    netif_set_up(&nif_);
    netif_set_link_up(&nif_);
    tcp_pcb* l = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (l == nullptr) return Error("direct stack: out of memory");
    err_t err = ERR_OK;
    listener_ = tcp_listen_with_backlog_and_err(l, 255, &err);
    if (listener_ == nullptr) {
      tcp_abort(l);
      return Error(fmt::format("direct stack: listen: error {}", static_cast<int>(err)));
    }
    tcp_arg(listener_, this);
    tcp_accept(listener_, &directStack::onAccept);
    udp_ = udp_new_ip_type(IPADDR_TYPE_V4);
    if (udp_ == nullptr) return Error("direct stack: out of memory");
    udp_recv(udp_, &directStack::onUDP, this);
    udp_catchall_pcb = udp_;
    return {};
  }

  static err_t nifInit(netif* n) {
    auto* s = static_cast<directStack*>(n->state);
    n->name[0] = 'd';
    n->name[1] = 'p';
    n->mtu = static_cast<u16_t>(std::min<size_t>(s->mtu_, 65535));
    n->output = &directStack::onOutput;
    n->flags = NETIF_FLAG_LINK_UP;
    NETIF_SET_CHECKSUM_CTRL(n, kSumsAll);
    return ERR_OK;
  }

  // What the stack sends to an application: to the adapter, in batches
  // written once per turn of the loop (or when full).
  static err_t onOutput(netif* n, pbuf* p, const ip4_addr_t*) {
    static_cast<directStack*>(n->state)->emit(p);
    return ERR_OK;
  }

  void emit(pbuf* p) {
    const size_t len = p->tot_len;
    if (len > mtu_) {
      // A datagram above the adapter's MTU (lwIP does not fragment here):
      // written alone, after what is queued before it.
      flushOut();
      u16_t n = pbuf_copy_partial(p, out_.data(), static_cast<u16_t>(len), 0);
      r_.writeSys(ByteView(out_.data(), n));
      return;
    }
    if (outN_ == kOutBatch) flushOut();
    if (len >= kOutRefMin && p->next == nullptr && roomBefore(p) >= kHead) {
      // Written from lwIP's own buffer, held until the batch is out. A
      // segment lwIP sends again meanwhile is rewritten in place: both
      // copies then carry the newer headers, which is harmless.
      pbuf_ref(p);
      outRefs_[outN_] = p;
      outPkts_[outN_++] =
          std::span<uint8_t>(static_cast<uint8_t*>(p->payload) - kHead, kHead + len);
      return;
    }
    uint8_t* slot = outArena_.get() + outN_ * (kHead + mtu_);
    u16_t n = pbuf_copy_partial(p, slot + kHead, static_cast<u16_t>(len), 0);
    if (replacesAck(slot + kHead, n)) return;
    outRefs_[outN_] = nullptr;
    outPkts_[outN_++] = std::span<uint8_t>(slot, kHead + n);
  }

  // Bytes of a pbuf's own buffer in front of its payload (0 when its data
  // does not follow the pbuf).
  static size_t roomBefore(const pbuf* p) {
    if (!(p->type_internal & PBUF_TYPE_FLAG_STRUCT_DATA_CONTIGUOUS)) return 0;
    const auto* data = reinterpret_cast<const uint8_t*>(p) + LWIP_MEM_ALIGN_SIZE(sizeof(pbuf));
    const auto* at = static_cast<const uint8_t*>(p->payload);
    return at >= data ? static_cast<size_t>(at - data) : 0;
  }

  // Pure ACKs (no data, no other flag, no options) of one flow, back to
  // back in a batch, say nothing the last of them does not: a newer one
  // that acknowledges more replaces the older in place. Duplicate ACKs
  // (the same number) are kept: they signal loss to the sender.
  static bool pureAck(const uint8_t* b, size_t n) {
    return n == 40 && b[0] == 0x45 && b[9] == kProtoTCP && (b[32] >> 4) == 5 && b[33] == 0x10;
  }
  static uint32_t ackNo(const uint8_t* b) {
    return uint32_t{b[28]} << 24 | uint32_t{b[29]} << 16 | uint32_t{b[30]} << 8 | b[31];
  }
  bool replacesAck(const uint8_t* b, size_t n) {
    if (!pureAck(b, n)) return false;
    for (size_t i = outN_, seen = 0; i-- > 0 && seen < kAckLookBack; ++seen) {
      uint8_t* o = outPkts_[i].data() + kHead;
      size_t on = outPkts_[i].size() - kHead;
      if (on < 24 || o[9] != kProtoTCP || std::memcmp(o + 12, b + 12, 12) != 0) continue;
      if (!pureAck(o, on) || static_cast<int32_t>(ackNo(b) - ackNo(o)) <= 0) return false;
      std::memcpy(o, b, n);
      return true;
    }
    return false;
  }

  void flushOut() {
    if (outN_ == 0) return;
    r_.writeSys(std::span<const std::span<uint8_t>>(outPkts_.data(), outN_));
    for (size_t i = 0; i < outN_; ++i) {
      if (outRefs_[i] != nullptr) pbuf_free(std::exchange(outRefs_[i], nullptr));
    }
    outN_ = 0;
  }

  void run() {
    std::array<epoll_event, 256> evs;
    SteadyTime nextSweep = SteadyClock::now() + 1s;
    std::unique_lock turn(smu_);
    for (;;) {
      wakePending_.store(false);
      now_ = SteadyClock::now();
      bool stop = drain();
      if (stop) break;
      sys_check_timeouts();
      SteadyTime now = now_ = SteadyClock::now();
      if (now >= nextSweep) {
        sweep(now);
        nextSweep = now + 1s;
      }
      checkHellos(now);
      runPending();
      flushOut();
      keepInPlace();
      u32_t sleep = sys_timeouts_sleeptime();
      int timeout = static_cast<int>(std::min<u32_t>(sleep, helloWatch_.empty() ? 250 : 20));
      if (wakePending_.load()) timeout = 0;
      turn.unlock();
      int n = epoll_wait(ep_.get(), evs.data(), static_cast<int>(evs.size()), timeout);
      turn.lock();
      if (n > 0) now_ = SteadyClock::now();
      for (int i = 0; i < n; ++i) {
        uint64_t tag = evs[i].data.u64;
        if (tag == 0) {
          uint64_t v;
          (void)!read(efd_.get(), &v, sizeof v);
          continue;
        }
        if (tag & kUDPTag) {
          if (auto it = udpByID_.find(tag & ~kUDPTag); it != udpByID_.end()) fromUpUDP(*it->second);
        } else if (auto it = tcpByID_.find(tag); it != tcpByID_.end()) {
          tcpConn* c = it->second;
          bool alive = !(evs[i].events & EPOLLOUT) || flushToUp(*c);
          if (alive && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) (void)fromUp(*c);
        }
      }
      runPending();
    }
    shutdown();
    flushOut();
    down_ = true;
  }

  // Queues work for the end of the stack's turn: lwIP calls back once per
  // segment, but the upstream is written (and the application's window
  // opened) once per batch of segments, and read once per batch of ACKs.
  void later(tcpConn& c, uint8_t what) {
    if (c.pending == 0) pending_.push_back(c.id);
    c.pending |= what;
  }

  // Runs the work of `kinds` that connections have waiting; other work stays
  // pending.
  void runPending(uint8_t kinds = kFlushToUp | kFillToApp) {
    if (pending_.empty()) return;
    running_.swap(pending_);
    SteadyTime now = now_;
    for (uint64_t id : running_) {
      auto it = tcpByID_.find(id);
      if (it == tcpByID_.end()) continue;  // freed meanwhile
      tcpConn& c = *it->second;
      uint8_t what = c.pending & kinds;
      c.pending &= static_cast<uint8_t>(~kinds);
      if (c.pending != 0) pending_.push_back(id);
      if (what & kFlushToUp) {
        if (c.h == hello::peek && !peekHello(c, now)) continue;
        if (!flushToUp(c)) continue;
      }
      if (what & kFillToApp) (void)fromUp(c);
    }
    running_.clear();
  }

  // Takes the packets and commands waiting; true when the stack stops.
  bool drain() {
    keepInPlace();  // the slots about to be swapped may be written again
    size_t n;
    std::vector<std::function<void()>> cmds;
    bool stop;
    {
      std::lock_guard lock(qmu_);
      std::swap(in_, work_);
      n = std::exchange(inN_, 0);
      cmds.swap(cmds_);
      stop = stopping_;
    }
    if (stop) return true;
    for (size_t i = 0; i < n; ++i) input({work_[i].b.get(), work_[i].len}, work_[i].sums);
    for (auto& fn : cmds) fn();
    return false;
  }

  // One packet from the router, in a slot or (handed over inline) where the
  // router read it.
  void input(std::span<uint8_t> bytes, bool sums) {
    auto p = parse(bytes);
    if (!p) return;
    p->sumsComputed = sums;
    flowKey key = flowKey::of(*p);
    if (p->tcp() && p->has(kTCPSyn) && !p->has(kTCPAck)) {
      auto it = tcpByKey_.find(key);
      if (it != tcpByKey_.end() && (it->second->appFin || it->second->upDone)) {
        // The application reuses the ports of a connection that is ending:
        // that one is over (its last data had a second to go).
        finishTCP(*it->second, false);
        it = tcpByKey_.end();
      }
      if (it == tcpByKey_.end()) {
        newTCP(*p, key);
        return;
      }
    }
    if (p->tcp() && !held_.empty() && held_.count(key)) return;  // still dialling
    pbuf* b = inPlace(*p, key);
    if (b == nullptr) {
      b = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(p->b.size()), PBUF_RAM);
      if (b == nullptr) {
        stats_->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::memcpy(b->payload, p->b.data(), p->b.size());
    }
    // Checksums the adapter computed itself are not checked again; lwIP
    // handles the packet before input returns.
    NETIF_SET_CHECKSUM_CTRL(&nif_, p->sumsComputed ? kSumsGenerate : kSumsAll);
    if (nif_.input(b, &nif_) != ERR_OK) pbuf_free(b);
    NETIF_SET_CHECKSUM_CTRL(&nif_, kSumsAll);
  }

  // In-order data of an established connection goes to lwIP where it lies
  // (the turn's slot, or the router's buffer), without a copy into lwIP's
  // heap: lwIP hands such a segment straight to onRecv (its out-of-order
  // queue, whose segments point into their bytes, never sees it), and
  // keepInPlace() copies what the upstream has not taken by the end of the
  // turn, before those bytes are reused. Null for every other packet, which
  // is copied.
  pbuf* inPlace(const pkt& p, const flowKey& key) {
    if (!p.tcp() || p.data.empty() || p.has(kTCPSyn | kTCPRst)) return nullptr;
    auto it = tcpByKey_.find(key);
    if (it == tcpByKey_.end()) return nullptr;
    const tcp_pcb* pcb = it->second->pcb;
    if (pcb == nullptr || p.seq != pcb->rcv_nxt ||
        (pcb->state != ESTABLISHED && pcb->state != FIN_WAIT_1 && pcb->state != FIN_WAIT_2)) {
      return nullptr;
    }
    slotRef* r;
    if (freeRefs_.empty()) {
      refs_.push_back(std::make_unique<slotRef>());
      r = refs_.back().get();
      r->s = this;
      r->pc.custom_free_function = &directStack::freeSlotRef;
    } else {
      r = freeRefs_.back();
      freeRefs_.pop_back();
    }
    r->base = p.b.data();
    r->len = p.b.size();
    r->live = true;
    turnRefs_.push_back(r);
    return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(r->len), PBUF_REF, &r->pc, r->base,
                               static_cast<u16_t>(r->len));
  }

  static void freeSlotRef(pbuf* p) {
    auto* r = reinterpret_cast<slotRef*>(p);
    r->live = false;
    delete[] std::exchange(r->owned, nullptr);
    r->s->freeRefs_.push_back(r);
  }

  // The end of a turn: pbufs still pointing into the slots (what the
  // upstream could not take yet) get copies of their bytes.
  void keepInPlace() {
    for (slotRef* r : turnRefs_) {
      if (!r->live || r->owned != nullptr) continue;
      r->owned = new uint8_t[r->len];
      std::memcpy(r->owned, r->base, r->len);
      pbuf& pb = r->pc.pbuf;
      pb.payload = r->owned + (static_cast<uint8_t*>(pb.payload) - r->base);
      r->base = r->owned;
    }
    turnRefs_.clear();
  }

  void refuse(const pkt& p) {
    stats_->tcpRefused.fetch_add(1, std::memory_order_relaxed);
    std::array<uint8_t, kRSTSize> rst;
    rstFor(p, rst);
    r_.writeSys(rst);
    r_.forget(flowKey::of(p));
  }

  // A SYN for a connection the stack does not hold: hold it and dial.
  void newTCP(const pkt& p, const flowKey& key) {
    if (held_.count(key)) return;  // a retransmitted SYN while dialling
    if (!p.sumsComputed && !tcpChecksumOK(p.b)) {
      stats_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (held_.size() >= lim_.maxDialing || tcpByKey_.size() >= lim_.maxConns) {
      refuse(p);
      return;
    }
    uint64_t id = ++nextID_;
    held_.emplace(key, heldSyn{id, std::vector<uint8_t>(p.b.begin(), p.b.end())});
    stats_->tcpLive.fetch_add(1, std::memory_order_relaxed);
    queueDial(key, id);
  }

  void dialed(const dialJob& job, Result<OwnedFd> fd) {
    if (job.key.proto == kProtoUDP) {
      udpDialed(job, std::move(fd));
      return;
    }
    auto it = held_.find(job.key);
    if (it == held_.end() || it->second.id != job.id) return;
    heldSyn syn = std::move(it->second);
    held_.erase(it);
    auto p = parse(syn.b);
    if (!fd.ok()) {
      stats_->tcpLive.fetch_sub(1, std::memory_order_relaxed);
      if (p) refuse(*p);
      return;
    }
    auto c = std::make_unique<tcpConn>();
    c->s = this;
    c->id = syn.id;
    c->key = job.key;
    c->up = std::move(*fd);
    c->born = c->moved = now_;
    setNonBlocking(c->up.get());
    int one = 1;
    (void)setsockopt(c->up.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tcpConn* raw = c.get();
    tcpByKey_[job.key] = raw;
    tcpByID_[raw->id] = raw;
    conns_.emplace(raw->id, std::move(c));
    uint64_t id = raw->id;
    r_.registerAbort(job.key, [this, id] { post([this, id] { abortTCP(id); }); });
    // Now the stack may answer the application's SYN.
    purgeEarlier(job.key);
    pbuf* b = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(syn.b.size()), PBUF_RAM);
    if (b == nullptr) {
      finishTCP(*raw, true);
      return;
    }
    std::memcpy(b->payload, syn.b.data(), syn.b.size());
    if (nif_.input(b, &nif_) != ERR_OK) pbuf_free(b);
  }

  // A pcb the stack has let go of (closing, or in TIME_WAIT) or never
  // accepted, with the addresses and ports of a new connection, would take
  // the new SYN for itself and stall it for as long as it lives. The
  // application has moved on from it: it goes, without a reset.
  void purgeEarlier(const flowKey& key) {
    auto same = [&](const tcp_pcb* q) {
      return q->remote_port == key.sport && q->local_port == key.dport &&
             hostAddr(&q->remote_ip) == key.src && hostAddr(&q->local_ip) == key.dst &&
             (q->callback_arg == nullptr || q->callback_arg == this);
    };
    for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
      for (tcp_pcb* q = *list; q != nullptr;) {
        tcp_pcb* next = q->next;
        if (same(q)) tcp_abandon(q, 0);
        q = next;
      }
    }
  }

  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* s = static_cast<directStack*>(arg);
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    flowKey key{kProtoTCP, hostAddr(&pcb->remote_ip), hostAddr(&pcb->local_ip), pcb->remote_port,
                pcb->local_port};
    auto it = s->tcpByKey_.find(key);
    if (it == s->tcpByKey_.end() || it->second->pcb != nullptr) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    tcpConn& c = *it->second;
    c.pcb = pcb;
    c.accepted = true;
    tcp_arg(pcb, &c);
    tcp_recv(pcb, &directStack::onRecv);
    tcp_sent(pcb, &directStack::onSent);
    tcp_err(pcb, &directStack::onErr);
    tcp_nagle_disable(pcb);
    ip_set_option(pcb, SOF_KEEPALIVE);
    s->stats_->tcpOpened.fetch_add(1, std::memory_order_relaxed);
    s->watch(c, kIn);
    if (key.dport == 443 && s->payment_ != nullptr) {
      c.h = hello::peek;
      c.helloUntil = SteadyClock::now() + s->lim_.helloWait;
      s->helloWatch_.push_back(c.id);
    }
    return ERR_OK;
  }

  // lwIP's callbacks only record what arrived; the work (which may free
  // the connection and abort its pcb) runs at the end of the turn, outside
  // lwIP.
  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto& c = *static_cast<tcpConn*>(arg);
    if (p == nullptr) {
      c.appFin = true;
      c.moved = c.s->now_;
      // Both sides have closed and the application acknowledged our FIN:
      // lwIP frees the pcb when this returns.
      if (pcb->state == LAST_ACK) {
        tcp_arg(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        c.pcb = nullptr;
      }
    } else {
      c.toUp.push(p);
    }
    c.s->later(c, kFlushToUp);
    return ERR_OK;
  }

  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    auto& c = *static_cast<tcpConn*>(arg);
    c.moved = c.s->now_;
    c.s->later(c, kFillToApp);
    return ERR_OK;
  }

  // The application reset the connection, or the stack gave up on it; the
  // pcb is already freed.
  static void onErr(void* arg, err_t) {
    auto& c = *static_cast<tcpConn*>(arg);
    c.pcb = nullptr;
    closeWithReset(c.up);
    c.s->finishTCP(c, false);
  }

  void watch(tcpConn& c, uint32_t events) {
    if (!c.up.valid() || events == c.events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    int op = c.events == 0 ? EPOLL_CTL_ADD : (events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
    (void)epoll_ctl(ep_.get(), op, c.up.get(), &ev);
    c.events = events;
  }

  // Application -> upstream: writes what the stack received, opening the
  // application's window only for what the upstream took. False when the
  // connection was aborted (and freed).
  bool flushToUp(tcpConn& c) {
    while (c.h == hello::none && !c.toUp.empty() && c.up.valid()) {
      std::array<iovec, 64> iov;
      size_t k = c.toUp.gather(iov.data(), iov.size());
      // sendmsg rather than writev: a reset upstream answers EPIPE here, never
      // a SIGPIPE that would end the process.
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = k;
      ssize_t w = sendmsg(c.up.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        // The upstream is gone: the application sees a reset.
        abortTCP(c.id);
        return false;
      }
      takeToUp(c, static_cast<size_t>(w));
      c.moved = now_;
    }
    uint32_t want = c.upDone ? 0u : kIn;
    if (!c.toUp.empty()) want |= kOut;
    if (c.h != hello::none) want &= ~kOut;
    if (c.h == hello::none && c.toUp.empty() && c.appFin && !c.upShut && c.up.valid()) {
      (void)::shutdown(c.up.get(), SHUT_WR);
      c.upShut = true;
    }
    if (c.pcb != nullptr && !c.toApp.empty()) want &= ~kIn;
    watch(c, want);
    return !bothDone(c);
  }

  // Both sides have finished and everything for the upstream is written:
  // nothing is left to linger for (lwIP still delivers what it holds for
  // the application, then its FIN). Frees the connection; true then.
  bool bothDone(tcpConn& c) {
    if (!c.upDone || !c.upShut || !c.toApp.empty()) return false;
    finishTCP(c, true);
    return true;
  }

  // Upstream -> application: reads only what the stack can send now. False
  // when the connection was aborted (and freed).
  bool fromUp(tcpConn& c) {
    if (c.pcb == nullptr) return true;
    if (c.h == hello::await || c.h == hello::lookup) {
      // The server answered the ClientHello: an ordinary relay from now on.
      c.h = hello::none;
      if (!flushToUp(c)) return false;
    }
    bool wrote = false;
    // Hands bytes to the stack as far as its send buffer and queue allow;
    // how many it took.
    auto give = [&](const uint8_t* b, size_t len) {
      size_t done = 0;
      while (done < len) {
        size_t n = std::min({size_t{tcp_sndbuf(c.pcb)}, len - done, size_t{32768}});
        if (n == 0 || tcp_sndqueuelen(c.pcb) >= TCP_SNDQUEUELOWAT ||
            tcp_write(c.pcb, b + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
          break;
        }
        done += n;
        wrote = true;
      }
      return done;
    };
    for (;;) {
      if (c.toApp.size() > c.toAppOff) {
        c.toAppOff += give(c.toApp.data() + c.toAppOff, c.toApp.size() - c.toAppOff);
        if (c.toAppOff < c.toApp.size()) break;
        // Leftovers are rare: their buffer is not kept per connection.
        c.toApp = {};
        c.toAppOff = 0;
        continue;
      }
      if (c.upDone || !c.up.valid()) break;
      size_t room = tcp_sndbuf(c.pcb);
      if (room == 0) break;
      // Read into the stack's one scratch buffer; only what the stack cannot
      // take now is kept with the connection.
      ssize_t n = read(c.up.get(), in1_.data(), std::min(room, kChunk));
      if (n > 0) {
        c.moved = now_;
        size_t took = give(in1_.data(), static_cast<size_t>(n));
        if (took < static_cast<size_t>(n)) {
          c.toApp.assign(in1_.begin() + long(took), in1_.begin() + n);
          c.toAppOff = 0;
          break;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (n < 0) {
        // The server reset the connection: so does the application's.
        abortTCP(c.id);
        return false;
      }
      // End of stream from the server: FIN to the application, then the
      // connection lingers a second for the application's last data.
      c.upDone = true;
      tcp_shutdown(c.pcb, 0, 1);
      c.closeAt = SteadyClock::now() + lim_.linger;
      break;
    }
    if (wrote) tcp_output(c.pcb);
    uint32_t want = (c.upDone || !c.toApp.empty()) ? 0u : kIn;
    if (!c.toUp.empty()) want |= kOut;
    watch(c, want);
    return !bothDone(c);
  }

  // ---- Payment ClientHello ------------------------------------------------

  // Looks at what the application sent so far on a port-443 connection:
  // a payment ClientHello filling exactly one record is sent upstream and
  // answered within 2 seconds, or moved to another address; anything else,
  // or nothing within 750 ms, makes an ordinary relay. False when the
  // connection was aborted.
  bool peekHello(tcpConn& c, SteadyTime now) {
    std::array<uint8_t, 4096 + 5> rec;
    size_t got = c.toUp.peek(rec.data(), rec.size());
    bool waiting = now < c.helloUntil && !c.appFin;
    auto ordinary = [&] {
      c.h = hello::none;
      return true;
    };
    if (got < 5) return waiting ? true : ordinary();
    size_t L = size_t{rec[3]} << 8 | rec[4];
    if (rec[0] != 22 || rec[1] != 3 || L < 4 || L > 4091) return ordinary();
    if (got < L + 5) return waiting ? true : ordinary();
    size_t hsLen = size_t{rec[6]} << 16 | size_t{rec[7]} << 8 | rec[8];
    if (rec[5] != 1 || hsLen + 4 != L) return ordinary();
    std::string sni = clientHelloSNI(ByteView(rec.data(), L + 5));
    if (!isPaymentHost(sni, payment_->settings().domain)) return ordinary();
    // The record is taken from the application's data now; it is sent
    // again to another address if the first one stays silent.
    c.record.assign(rec.begin(), rec.begin() + long(L + 5));
    c.sni = std::move(sni);
    takeToUp(c, L + 5);
    ssize_t w = send(c.up.get(), c.record.data(), c.record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    c.helloFailed = w != static_cast<ssize_t>(c.record.size());
    c.h = hello::await;
    c.helloUntil = c.helloFailed ? now : now + lim_.helloAnswerWait;
    helloWatch_.push_back(c.id);
    return true;
  }

  // Drops `n` bytes from the head of what waits for the upstream (it took
  // them), and opens the application's window by as much.
  void takeToUp(tcpConn& c, size_t n) {
    if (c.pcb != nullptr) {
      for (size_t done = n; done > 0;) {
        u16_t step = static_cast<u16_t>(std::min<size_t>(done, 0xffff));
        tcp_recved(c.pcb, step);
        done -= step;
      }
    }
    c.toUp.take(n);
  }

  void checkHellos(SteadyTime now) {
    if (helloWatch_.empty()) return;
    std::vector<uint64_t> due;
    std::erase_if(helloWatch_, [&](uint64_t id) {
      auto it = tcpByID_.find(id);
      if (it == tcpByID_.end()) return true;
      tcpConn& c = *it->second;
      if (c.h != hello::peek && c.h != hello::await) return true;
      if (now < c.helloUntil) return false;
      due.push_back(id);
      return true;
    });
    for (uint64_t id : due) {
      auto it = tcpByID_.find(id);
      if (it == tcpByID_.end()) continue;
      tcpConn& c = *it->second;
      if (c.h == hello::peek) {
        if (peekHello(c, now)) (void)flushToUp(c);
      } else if (c.h == hello::await) {
        lookAside(c);
      }
    }
  }

  // No answer to the payment ClientHello: look for another address of the
  // host and dial it, off the stack's thread.
  void lookAside(tcpConn& c) {
    c.h = hello::lookup;
    uint64_t id = c.id;
    std::string sni = c.sni;
    uint32_t current = c.key.dst;
    uint16_t port = c.key.dport;
    dialJob job;
    job.task = [this, id, sni, current, port] {
      std::optional<uint32_t> alt = payment_->alternateAddress(*ctx_, sni, current);
      auto fd = std::make_shared<Result<OwnedFd>>(Error("no alternate address"));
      if (alt && r_.phys() != nullptr) {
        auto [dc, cancel] = Context::withTimeout(ctx_, lim_.helloAnswerWait);
        *fd = r_.phys()->DialContext(*dc, "tcp4", destText(*alt, port));
        cancel();
      }
      post([this, id, fd] { lookedAside(id, std::move(*fd)); });
    };
    {
      std::lock_guard lock(dmu_);
      dials_.push_back(std::move(job));
    }
    dcv_.notify_one();
  }

  void lookedAside(uint64_t id, Result<OwnedFd> fd) {
    auto it = tcpByID_.find(id);
    if (it == tcpByID_.end()) return;  // aborted meanwhile: the new socket closes
    tcpConn& c = *it->second;
    if (c.h != hello::lookup) return;  // the first address answered after all
    if (fd.ok()) {
      watch(c, 0);
      c.up = std::move(*fd);
      setNonBlocking(c.up.get());
      (void)send(c.up.get(), c.record.data(), c.record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      stats_->paymentRetry.fetch_add(1, std::memory_order_relaxed);
      r_.logf("vodudeve: payment TLS received no reply; retrying with alternate DNS address");
    } else if (c.helloFailed) {
      abortTCP(id);
      return;
    }
    c.h = hello::none;
    if (flushToUp(c)) (void)fromUp(c);
  }

  // Cuts a connection at once: a reset to the application, the upstream
  // closed.
  void abortTCP(uint64_t id) {
    auto it = tcpByID_.find(id);
    if (it == tcpByID_.end()) return;
    tcpConn& c = *it->second;
    if (c.pcb != nullptr) {
      tcp_pcb* pcb = std::exchange(c.pcb, nullptr);
      tcp_arg(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_abort(pcb);
    }
    closeWithReset(c.up);
    finishTCP(c, false);
  }

  // Frees the connection. `graceful` closes the application side with FIN
  // (or a reset when the stack cannot).
  void finishTCP(tcpConn& c, bool graceful) {
    if (c.pcb != nullptr) {
      tcp_pcb* pcb = std::exchange(c.pcb, nullptr);
      tcp_arg(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      if (!graceful || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
    // A handshake the application never completed leaves lwIP's half-open
    // pcb retransmitting its SYN-ACK: it goes with the connection.
    if (!c.accepted) purgeEarlier(c.key);
    c.toUp.clear();
    if (c.up.valid()) {
      watch(c, 0);
      c.up.reset();
    }
    flowKey key = c.key;
    uint64_t id = c.id;
    if (auto k = tcpByKey_.find(key); k != tcpByKey_.end() && k->second == &c) tcpByKey_.erase(k);
    tcpByID_.erase(id);
    conns_.erase(id);
    r_.forget(key);
    stats_->tcpLive.fetch_sub(1, std::memory_order_relaxed);
    stats_->tcpClosed.fetch_add(1, std::memory_order_relaxed);
  }

  // ---- UDP --------------------------------------------------------------

  static constexpr uint64_t kUDPTag = uint64_t{1} << 63;

  static void onUDP(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* src, u16_t sport) {
    auto* s = static_cast<directStack*>(arg);
    const auto* iph = static_cast<const ip_hdr*>(ip4_current_header());
    const auto* uh =
        reinterpret_cast<const udp_hdr*>(reinterpret_cast<const uint8_t*>(iph) + IPH_HL_BYTES(iph));
    flowKey key{kProtoUDP, hostAddr(src), lwip_ntohl(ip4_addr_get_u32(ip4_current_dest_addr())),
                sport, lwip_ntohs(uh->dest)};
    s->fromApp(key, p);
    pbuf_free(p);
  }

  void fromApp(const flowKey& key, pbuf* p) {
    auto it = udpByKey_.find(key);
    if (it == udpByKey_.end()) {
      if (udpByKey_.size() >= lim_.maxUDP) {
        stats_->dropped.fetch_add(1, std::memory_order_relaxed);
        r_.forget(key);
        return;
      }
      auto a = std::make_unique<udpAssoc>();
      a->id = ++nextID_;
      a->key = key;
      a->last = SteadyClock::now();
      udpAssoc* raw = a.get();
      udpByKey_[key] = raw;
      udps_.emplace(raw->id, std::move(a));
      stats_->udpLive.fetch_add(1, std::memory_order_relaxed);
      queueDial(key, raw->id);
      it = udpByKey_.find(key);
    }
    udpAssoc& a = *it->second;
    a.last = SteadyClock::now();
    if (!a.up.valid()) {
      if (a.held.size() >= kUDPQueued) {
        stats_->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::vector<uint8_t> d(p->tot_len);
      pbuf_copy_partial(p, d.data(), p->tot_len, 0);
      a.held.push_back(std::move(d));
      return;
    }
    u16_t n = pbuf_copy_partial(p, out_.data(), p->tot_len, 0);
    // A datagram the socket cannot take now is dropped, as a network would.
    if (send(a.up.get(), out_.data(), n, MSG_DONTWAIT) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK && errno != ECONNREFUSED) {
      closeUDP(a);
    }
  }

  void udpDialed(const dialJob& job, Result<OwnedFd> fd) {
    auto it = udps_.find(job.id);
    if (it == udps_.end()) return;
    udpAssoc& a = *it->second;
    if (!fd.ok()) {
      closeUDP(a);
      return;
    }
    a.up = std::move(*fd);
    setNonBlocking(a.up.get());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = a.id | kUDPTag;
    (void)epoll_ctl(ep_.get(), EPOLL_CTL_ADD, a.up.get(), &ev);
    udpByID_[a.id] = &a;
    stats_->udpOpened.fetch_add(1, std::memory_order_relaxed);
    uint64_t id = a.id;
    r_.registerAbort(a.key, [this, id] { post([this, id] { abortUDP(id); }); });
    for (auto& d : a.held) (void)send(a.up.get(), d.data(), d.size(), MSG_DONTWAIT);
    a.held.clear();
  }

  void fromUpUDP(udpAssoc& a) {
    for (int i = 0; i < 64; ++i) {
      ssize_t n = recv(a.up.get(), in1_.data(), in1_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        closeUDP(a);  // e.g. the server's port is closed
        return;
      }
      a.last = SteadyClock::now();
      ByteView d(in1_.data(), static_cast<size_t>(n));
      if (a.key.dport == 53) r_.learnDNS(d);
      toAppUDP(a.key, d);
    }
  }

  // A datagram to the application, from the address and port it addressed.
  void toAppUDP(const flowKey& key, ByteView d) {
    if (d.size() > 0xffff - 28) return;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(d.size()), PBUF_RAM);
    if (p == nullptr) {
      stats_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pbuf_take(p, d.data(), static_cast<u16_t>(d.size()));
    ip_addr_t to, from;
    ip_addr_copy_from_ip4(to, lwipAddr(key.src));
    ip_addr_copy_from_ip4(from, lwipAddr(key.dst));
    // The catch-all pcb is never bound: its port is the source of this one
    // datagram only.
    udp_->local_port = key.dport;
    (void)udp_sendto_if_src(udp_, p, &to, key.sport, &nif_, &from);
    udp_->local_port = 0;
    pbuf_free(p);
  }

  void abortUDP(uint64_t id) {
    if (auto it = udps_.find(id); it != udps_.end()) closeUDP(*it->second);
  }

  void closeUDP(udpAssoc& a) {
    if (a.up.valid()) {
      (void)epoll_ctl(ep_.get(), EPOLL_CTL_DEL, a.up.get(), nullptr);
      a.up.reset();
      stats_->udpClosed.fetch_add(1, std::memory_order_relaxed);
    }
    flowKey key = a.key;
    uint64_t id = a.id;
    if (auto k = udpByKey_.find(key); k != udpByKey_.end() && k->second == &a) udpByKey_.erase(k);
    udpByID_.erase(id);
    udps_.erase(id);
    r_.forget(key);
    stats_->udpLive.fetch_sub(1, std::memory_order_relaxed);
  }

  // Once a second: lingering connections whose second is up, connections
  // the application never completed or finished with nothing moving
  // upstream since, idle associations; and connections with data for the
  // application that the stack refused while its heap was full and that
  // have nothing in flight (no acknowledgement will ask for it again).
  void sweep(SteadyTime now) {
    std::vector<uint64_t> done, stale, idle;
    for (auto& [id, c] : conns_) {
      if (!c->toApp.empty() && c->pcb != nullptr && c->pcb->unsent == nullptr &&
          c->pcb->unacked == nullptr) {
        later(*c, kFillToApp);
      }
      if (c->closeAt <= now) {
        done.push_back(id);
      } else if (c->pcb == nullptr && now - c->born >= lim_.acceptTimeout) {
        stale.push_back(id);
      } else if (c->appFin && !c->upDone && now - c->moved >= lim_.finishedIdle &&
                 waitsOnUpstream(*c)) {
        stale.push_back(id);
      }
    }
    for (auto& [id, a] : udps_) {
      if (a->up.valid() && now - a->last >= lim_.udpIdle) idle.push_back(id);
    }
    for (uint64_t id : done) {
      if (auto it = conns_.find(id); it != conns_.end()) finishTCP(*it->second, true);
    }
    for (uint64_t id : stale) abortTCP(id);
    for (uint64_t id : idle) abortUDP(id);
  }

  // Whether a connection's stall is the upstream's: nothing it sent waits
  // for the application (an application that reads slowly holds the
  // connection as long as it lives; lwIP gives up on one that is gone).
  static bool waitsOnUpstream(const tcpConn& c) {
    return c.toApp.empty() &&
           (c.pcb == nullptr || (c.pcb->unsent == nullptr && c.pcb->unacked == nullptr));
  }

  // Frees everything: applications get resets, upstreams are closed, and
  // lwIP's global lists are left empty for the next stack of the process.
  void shutdown() {
    while (!conns_.empty()) abortTCP(conns_.begin()->first);
    while (!udps_.empty()) closeUDP(*udps_.begin()->second);
    stats_->tcpLive.fetch_sub(static_cast<int64_t>(held_.size()), std::memory_order_relaxed);
    held_.clear();
    if (listener_ != nullptr) tcp_close(std::exchange(listener_, nullptr));
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
    if (udp_ != nullptr) {
      udp_catchall_pcb = nullptr;
      udp_remove(std::exchange(udp_, nullptr));
    }
    netif_remove(&nif_);
  }

  struct heldSyn {
    uint64_t id = 0;
    std::vector<uint8_t> b;
  };

  Router& r_;
  paymentResolver* const payment_;  // may be null
  const size_t mtu_;
  const DirectLimits lim_;
  std::shared_ptr<DirectStats> stats_;
  ContextPtr ctx_;
  CancelFunc cancel_;

  // Shared with the router's and the dialers' threads.
  std::mutex qmu_;
  std::vector<slot> in_, work_;
  size_t inN_ = 0;
  std::vector<std::function<void()>> cmds_;
  bool stopping_ = false;
  std::atomic<bool> wakePending_{false};
  OwnedFd efd_, ep_;

  std::mutex dmu_;
  std::condition_variable dcv_;
  std::deque<dialJob> dials_;
  bool dialStop_ = false;
  std::vector<std::thread> dialers_;

  // The stack: lwIP and the connections. Its thread holds smu_ for each
  // turn; a thread that injects takes it when free, for one batch.
  std::mutex smu_;
  static thread_local directStack* holding_;  // the stack this thread holds for a batch
  static thread_local directStack* queuing_;  // the stack this thread's batch queues to
  bool down_ = false;                         // torn down: nothing is taken in any more
  netif nif_{};
  tcp_pcb* listener_ = nullptr;
  udp_pcb* udp_ = nullptr;
  uint64_t nextID_ = 0;
  std::unordered_map<flowKey, heldSyn, flowKeyHash> held_;
  std::unordered_map<uint64_t, std::unique_ptr<tcpConn>> conns_;
  std::unordered_map<flowKey, tcpConn*, flowKeyHash> tcpByKey_;
  std::unordered_map<uint64_t, tcpConn*> tcpByID_;
  std::unordered_map<uint64_t, std::unique_ptr<udpAssoc>> udps_;
  std::unordered_map<flowKey, udpAssoc*, flowKeyHash> udpByKey_;
  std::unordered_map<uint64_t, udpAssoc*> udpByID_;
  std::vector<uint64_t> helloWatch_;  // connections with a ClientHello deadline
  std::array<uint8_t, kMaxDatagram> out_{};
  std::array<uint8_t, kChunk> in1_{};    // reads from upstreams
  std::unique_ptr<uint8_t[]> outArena_;  // kOutBatch slots of kHead + mtu_ bytes
  std::array<std::span<uint8_t>, kOutBatch> outPkts_{};
  std::array<pbuf*, kOutBatch> outRefs_{};  // the pbuf an out packet lies in, if not copied
  size_t outN_ = 0;
  std::vector<uint64_t> pending_, running_;     // connections with work for the end of the turn
  std::vector<std::unique_ptr<slotRef>> refs_;  // every in-place pbuf made so far
  std::vector<slotRef*> freeRefs_;              // of those, the ones lwIP let go of
  std::vector<slotRef*> turnRefs_;              // made in this turn

  SteadyTime now_;  // when the stack's turn began (or its last wake-up)

  std::thread loop_;
  std::once_flag closed_;
};

thread_local directStack* directStack::holding_ = nullptr;
thread_local directStack* directStack::queuing_ = nullptr;

}  // namespace

Result<std::unique_ptr<directPath>> newDirectStack(Router& r, int mtu, DirectLimits limits,
                                                   std::shared_ptr<DirectStats> stats,
                                                   paymentResolver* payment) {
  if (stackInUse.exchange(true)) return Error("direct stack: one is already running");
  auto s = std::make_unique<directStack>(r, mtu, limits, std::move(stats), payment);
  if (auto started = s->start(); !started.ok()) return started.error();
  return std::unique_ptr<directPath>(std::move(s));
}

}  // namespace pellux::wgcore::vodudeve
