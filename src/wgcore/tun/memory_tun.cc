/*
 * Passes packets through two in-memory queues guarded by one mutex. Inject fills the queue that
 * Read empties, and Write fills the one WaitWritten empties, unless a generator or sink takes over
 * that end. Close marks the device closed and wakes the waiters on both sides.
 */
#include "wgcore/tun/memory_tun.h"

#include <cstring>

namespace pellux::wgcore::tun {

MemoryTun::MemoryTun(std::string name, int mtu, int batchSize)
    : name_(std::move(name)), batchSize_(batchSize), mtu_(mtu) {}

MemoryTun::~MemoryTun() {
  (void)Close();
}

Result<int> MemoryTun::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error(kClosed, kClosed.name);
    int n = 0;
    while (n < static_cast<int>(bufs.size()) && !in_.empty()) {
      auto& p = in_.front();
      // A packet longer than the space after the offset is cut to fit.
      size_t len = std::min(p.size(), bufs[n].size() - offset);
      std::memcpy(bufs[n].data() + offset, p.data(), len);
      sizes[n++] = static_cast<int>(len);
      in_.pop_front();
    }
    // Injected packets come first; the generator runs only when none were queued. It is called
    // with mu_ held, so it must not call methods that lock it.
    if (n == 0 && generator_) {
      Generator& g = generator_;
      while (n < static_cast<int>(bufs.size())) {
        size_t len = g(bufs[n].subspan(offset));
        if (len == 0) break;
        sizes[n++] = static_cast<int>(len);
      }
    }
    if (n > 0) return n;
    // Wakeups carry no promise, so the loop checks closure, queue and generator again.
    readable_.wait(lock);
  }
}

Result<int> MemoryTun::Write(std::span<const std::span<uint8_t>> bufs, int offset) {
  std::unique_lock lock(mu_);
  if (closed_) return Error(kClosed, kClosed.name);
  for (const auto& b : bufs) {
    auto packet = b.subspan(offset);
    // Counted before the split, so packets given to a sink are included.
    writtenPackets_.fetch_add(1, std::memory_order_relaxed);
    writtenBytes_.fetch_add(packet.size(), std::memory_order_relaxed);
    if (sink_) {
      // Also runs under mu_; calling Inject or SetSink from the sink would deadlock.
      sink_(packet);
    } else {
      out_.emplace_back(packet.begin(), packet.end());
    }
  }
  lock.unlock();
  written_.notify_all();
  return static_cast<int>(bufs.size());
}

Result<int> MemoryTun::MTU() {
  std::lock_guard lock(mu_);
  if (mtuFails_) return Error("MTU not available");
  return mtu_;
}

Result<void> MemoryTun::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  readable_.notify_all();
  written_.notify_all();
  events_.Close();
  return {};
}

void MemoryTun::Inject(std::span<const uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    in_.emplace_back(packet.begin(), packet.end());
  }
  // One packet can satisfy only one reader, whereas a new generator can serve all, so SetGenerator
  // wakes everyone.
  readable_.notify_one();
}

void MemoryTun::SetGenerator(Generator g) {
  {
    std::lock_guard lock(mu_);
    generator_ = std::move(g);
  }
  readable_.notify_all();
}

void MemoryTun::SetSink(Sink s) {
  std::lock_guard lock(mu_);
  sink_ = std::move(s);
}

std::optional<std::vector<uint8_t>> MemoryTun::WaitWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Closing ends the wait early, but packets still queued are handed out first.
  if (!written_.wait_for(lock, timeout, [&] { return !out_.empty() || closed_; })) return {};
  if (out_.empty()) return {};
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

void MemoryTun::SetMTU(int mtu, bool fail) {
  std::lock_guard lock(mu_);
  mtu_ = mtu;
  mtuFails_ = fail;
}

}  // namespace pellux::wgcore::tun
