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
  // Whether `dev` is the tunnel currently attached to the receiver.
  virtual bool isCurrentTunnel(const ChanTUN* dev) const = 0;
  // One packet that came out of the tunnel; the receiver may change it in
  // place but must not keep the span.
  virtual void fromTunnel(std::span<uint8_t> packet) = 0;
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
  // Passes each packet to the attached receiver while it still has this
  // ChanTUN as its tunnel; the first packet that finds it replaced (or
  // detached) ends the batch, which is discarded. Always reports the whole
  // batch as written.
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, int offset) override;
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("vodudeve"); }
  tun::EventQueue& Events() override { return events_; }
  // Once only: wakes readers with kClosed and closes the event queue.
  Result<void> Close() override;
  int BatchSize() override { return 1; }

  // The receiver for what the device writes; null detaches. The receiver
  // must stay alive while the device can still write, or be detached first.
  void attach(TunnelReceiver* r) { router_.store(r, std::memory_order_release); }
  // Queues a copy of `packet` for the device without waiting; false when
  // the queue is full or the ChanTUN closed (the packet is dropped).
  bool toTunnel(std::span<const uint8_t> packet);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable readable_;
  // A ring of reusable packet buffers: once every slot has held a packet of
  // the largest size seen, queueing allocates nothing.
  std::vector<std::vector<uint8_t>> slots_;
  size_t head_ = 0;   // next slot to read
  size_t count_ = 0;  // slots holding a packet
  bool closed_ = false;
  int mtu_;
  tun::EventQueue events_;
  std::atomic<TunnelReceiver*> router_{nullptr};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace pellux::wgcore::vodudeve
