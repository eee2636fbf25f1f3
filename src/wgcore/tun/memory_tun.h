// An in-memory TUN device for tests and benchmarks. Packets handed to Inject
// are what the WireGuard device reads; packets the device writes go to the
// sink when one is set, otherwise into a queue that WaitWritten drains.
// A generator, when set, makes reads produce packets on demand (benchmarks).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "wgcore/tun/tun.h"

namespace pellux::wgcore::tun {

class MemoryTun final : public Device {
 public:
  // Fills `buf` with one packet and returns its size, or 0 for "no packet now".
  using Generator = std::function<size_t(std::span<uint8_t> buf)>;
  // Sees each written packet; must not keep the span.
  using Sink = std::function<void(std::span<const uint8_t> packet)>;

  explicit MemoryTun(std::string name = "mem0", int mtu = 1420, int batchSize = 1);
  ~MemoryTun() override;

  int File() override { return -1; }
  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, int offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override { return name_; }
  EventQueue& Events() override { return events_; }
  Result<void> Close() override;
  int BatchSize() override { return batchSize_; }

  // Queues a packet for the device to read.
  void Inject(std::span<const uint8_t> packet);
  void SetGenerator(Generator g);
  void SetSink(Sink s);
  // The next written packet (without a sink), or nothing after `timeout`.
  std::optional<std::vector<uint8_t>> WaitWritten(std::chrono::milliseconds timeout);
  // Sets the MTU the device reports; `fail` makes MTU() return an error.
  void SetMTU(int mtu, bool fail = false);

  uint64_t WrittenPackets() const { return writtenPackets_.load(); }
  uint64_t WrittenBytes() const { return writtenBytes_.load(); }

 private:
  std::string name_;
  int batchSize_;
  EventQueue events_;
  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable written_;
  std::deque<std::vector<uint8_t>> in_;
  std::deque<std::vector<uint8_t>> out_;
  Generator generator_;
  Sink sink_;
  int mtu_;
  bool mtuFails_ = false;
  bool closed_ = false;
  std::atomic<uint64_t> writtenPackets_{0};
  std::atomic<uint64_t> writtenBytes_{0};
};

}  // namespace pellux::wgcore::tun
