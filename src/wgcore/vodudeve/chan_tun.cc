/*
 * Packets cross in two different ways: toTunnel copies them into a ring under mu_ and Read copies
 * them out, while Write hands its buffers straight to the attached receiver on the calling thread,
 * without that lock. Close ends the ring and the event queue but leaves the receiver attached, so
 * detach is a separate step.
 */
#include "wgcore/vodudeve/chan_tun.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace pellux::wgcore::vodudeve {

ChanTUN::ChanTUN(size_t capacity, int mtu) : slots_(std::max<size_t>(capacity, 1)), mtu_(mtu) {
  events_.Push(tun::EventUp);
}

ChanTUN::~ChanTUN() {
  (void)Close();
}

bool ChanTUN::toTunnel(std::span<const uint8_t> packet) {
  return toTunnel(std::span<const std::span<const uint8_t>>(&packet, 1)) == 1;
}

size_t ChanTUN::toTunnel(std::span<const std::span<const uint8_t>> packets) {
  size_t queued = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queued = std::min(packets.size(), slots_.size() - count_);
      for (size_t i = 0; i < queued; ++i) {
        // The tail follows from head_ and count_: with 4 slots, head_ 3 and count_ 2, the packet
        // goes into slot 1.
        slots_[(head_ + count_) % slots_.size()].assign(packets[i].begin(), packets[i].end());
        ++count_;
      }
    }
    // Read raises waiting_ under mu_ before it sleeps, so no sleeping reader is missed here.
    wake = queued > 0 && waiting_ > 0;
  }
  if (queued < packets.size()) {
    dropped_.fetch_add(packets.size() - queued, std::memory_order_relaxed);
  }
  if (wake) readable_.notify_one();
  return queued;
}

Result<int> ChanTUN::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  if (bufs.empty() || sizes.empty()) return 0;
  std::unique_lock lock(mu_);
  if (count_ == 0 && !closed_) {
    ++waiting_;
    readable_.wait(lock, [&] { return count_ > 0 || closed_; });
    --waiting_;
  }
  // Close wins over packets still queued: they are never handed out.
  if (closed_) return Error(tun::kClosed, tun::kClosed.name);
  size_t n = std::min({count_, bufs.size(), sizes.size()});
  for (size_t i = 0; i < n; ++i) {
    auto& slot = slots_[head_];
    auto room = bufs[i].size() > static_cast<size_t>(offset) ? bufs[i].size() - offset : 0;
    size_t len = std::min(slot.size(), room);
    if (len > 0) std::memcpy(bufs[i].data() + offset, slot.data(), len);
    sizes[i] = static_cast<int>(len);
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  // A batch wakes one reader; what this one left is for the next.
  if (count_ > 0 && waiting_ > 0) readable_.notify_one();
  return static_cast<int>(n);
}

Result<int> ChanTUN::Write(std::span<const std::span<uint8_t>> bufs, int offset) {
  // Sequentially consistent with detach(): either detach sees this writer,
  // or this writer sees the receiver gone.
  writers_.fetch_add(1);
  if (TunnelReceiver* r = router_.load(); r != nullptr) r->fromTunnel(this, bufs, offset);
  writers_.fetch_sub(1);
  return static_cast<int>(bufs.size());
}

void ChanTUN::detach(TunnelReceiver* r) {
  TunnelReceiver* expected = r;
  // Cleared before the wait, so later Writes find no receiver and the count can drain. Calling
  // this from inside fromTunnel would spin forever, as that Write is itself counted.
  router_.compare_exchange_strong(expected, nullptr);
  while (writers_.load() != 0) std::this_thread::yield();
}

Result<void> ChanTUN::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  readable_.notify_all();
  events_.Close();
  return {};
}

}  // namespace pellux::wgcore::vodudeve
