// NativeTun: the operating system's TUN device (on Linux /dev/net/tun,
// layer 3, no packet information). Where the kernel accepts it, the device
// is opened with a virtio-net header and segmentation offloads, so a single
// read may carry a large TCP/UDP super-packet that is split here into
// MTU-sized packets; without offloads every read is one packet.
//
// The first packets of a new interface are the kernel's own IPv6 link
// control messages (router solicitations, multicast listener reports from
// link-local or unspecified sources); reads drop them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wgcore/tun/tun.h"

namespace pellux::wgcore::tun {

struct NativeTunOptions {
  bool offloads = true;  // virtio-net header with checksum and segmentation offload
  int batchSize = 128;
};

class NativeTun final : public Device {
 public:
  // Creates (or attaches to) the TUN interface `name` with `mtu`; 0 or less
  // means 1420. The interface is not brought up here.
  static Result<std::unique_ptr<NativeTun>> Create(const std::string& name, int mtu,
                                                   NativeTunOptions opts = {});
  ~NativeTun() override;

  int File() override { return fd_; }
  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  Result<int> Write(std::span<const std::span<uint8_t>> bufs, int offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override { return name_; }
  EventQueue& Events() override { return events_; }
  Result<void> Close() override;
  int BatchSize() override { return opts_.batchSize; }

  // Sets the interface MTU; an MTU-update event follows when it changed.
  // Ignored after Close.
  void ForceMTU(int mtu);
  // Interface index; 0 after Close.
  uint32_t Index() const { return closed_.load() ? 0 : index_; }
  bool OffloadsActive() const { return vnet_; }

  uint64_t DroppedControlPackets() const { return droppedControl_.load(); }

 private:
  NativeTun() = default;
  Result<void> waitReadable();
  void watchLink();
  // One read from the kernel into the caller's buffers: the number of
  // packets (a super-packet may fill several buffers), 0 when the packet was
  // dropped, -1 when nothing is waiting.
  Result<int> readOnce(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset);

  NativeTunOptions opts_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd that ends waits at Close
  int linkSock_ = -1;
  std::string name_;
  uint32_t index_ = 0;
  bool vnet_ = false;
  std::atomic<int> mtu_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};
  std::mutex closeMu_;
  EventQueue events_;
  std::thread linkWatcher_;
  std::vector<uint8_t> scratch_;  // one super-packet (reader side only)
  std::atomic<uint64_t> droppedControl_{0};
};

}  // namespace pellux::wgcore::tun
