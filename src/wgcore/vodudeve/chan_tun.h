// ChanTUN: the TUN device a tunnel's WireGuard device runs on. The router
// puts packets for the tunnel into its bounded queue (never waiting: a full
// queue drops), the device reads them from there; what the device writes
// (decrypted packets from the node) goes to the router the ChanTUN is
// attached to, as long as the router still has this ChanTUN as its tunnel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "wgcore/tun/tun.h"

namespace pellux::wgcore::vodudeve {

class ChanTUN;

// The router as a ChanTUN sees it.
class TunnelReceiver {
 public:
  virtual ~TunnelReceiver() = default;
  // A batch of packets that came out of the tunnel `dev`, each starting at
  // `offset` in its buffer (the bytes before it are free headroom). The
  // receiver takes them only while `dev` is its current tunnel, stopping at
  // the first packet that finds it replaced; it may change the buffers in
  // place but must not keep them.
  virtual void fromTunnel(const ChanTUN* dev, std::span<const std::span<uint8_t>> bufs,
                          int offset) = 0;
};

class ChanTUN final : public tun::Device {
 public:
  static constexpr size_t kQueuePackets = 1024;
  static constexpr int kMTU = 1280;

  // `capacity` packets may wait for the device; the "up" event is queued.
  explicit ChanTUN(size_t capacity = kQueuePackets, int mtu = kMTU);
  ~ChanTUN() override;
  ChanTUN(const ChanTUN&) = delete;
  ChanTUN& operator=(const ChanTUN&) = delete;

  int File() override { return -1; }
  // Waits for at least one packet (or Close: kClosed) and hands out as many
  // as are queued, up to bufs.size(); a packet longer than the room after
  // `offset` is cut to that room.
  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  // Passes the batch to the attached receiver (which takes packets only
  // while it still has this ChanTUN as its tunnel). Always reports the
  // whole batch as written.
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, int offset) override;
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("vodudeve"); }
  tun::EventQueue& Events() override { return events_; }
  // Once only: wakes readers with kClosed and closes the event queue.
  Result<void> Close() override;
  int BatchSize() override { return 1; }

  // The receiver for what the device writes.
  void attach(TunnelReceiver* r) { router_.store(r); }
  // Detaches `r` if it is the receiver, and returns once no Write is still
  // passing packets to it: after this the receiver may go away.
  void detach(TunnelReceiver* r);
  // Queues a copy of `packet` for the device without waiting; false when
  // the queue is full or the ChanTUN closed (the packet is dropped).
  bool toTunnel(std::span<const uint8_t> packet);
  // The same for a batch, in order, under one lock and with at most one
  // wake-up of the device; returns how many were queued (those that found
  // the queue full or the ChanTUN closed are dropped).
  size_t toTunnel(std::span<const std::span<const uint8_t>> packets);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Packets waiting for the device.
  size_t queued() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable readable_;
  // A ring of reusable packet buffers: once every slot has held a packet of
  // the largest size seen, queueing allocates nothing.
  std::vector<std::vector<uint8_t>> slots_;
  size_t head_ = 0;   // next slot to read
  size_t count_ = 0;  // slots holding a packet
  bool closed_ = false;
  int waiting_ = 0;  // readers asleep in Read: only they need a wake-up
  int mtu_;
  tun::EventQueue events_;
  std::atomic<TunnelReceiver*> router_{nullptr};
  std::atomic<int> writers_{0};  // Writes between loading router_ and finishing
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace pellux::wgcore::vodudeve
