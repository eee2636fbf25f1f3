// In-memory binds for tests and benchmarks: a MemoryNetwork connects any
// number of MemoryBinds by address and port, inside one process. Datagrams are
// copied into a fixed ring of slots at the receiving bind (no allocation per
// datagram); a full ring drops, like a socket buffer, unless the bind was made
// with `blockWhenFull`, which holds the sender for up to `blockTimeout`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "wgcore/conn/conn.h"

namespace pellux::wgcore::conn {

class MemoryNetwork;

struct MemoryBindOptions {
  int batchSize = 1;
  size_t queueSlots = 1024;
  bool blockWhenFull = false;
  std::chrono::milliseconds blockTimeout{200};
};

class MemoryBind final : public Bind {
 public:
  static constexpr size_t kMaxDatagram = 2048;

  MemoryBind(std::shared_ptr<MemoryNetwork> net, Addr local, MemoryBindOptions opts = {});
  ~MemoryBind() override;

  Result<OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  int BatchSize() override { return opts_.batchSize; }

  // Moves this bind to another local address (a roaming host): later sends
  // come from it and the open port listens there instead.
  void SetLocalAddr(Addr local);
  // The address and port sends come from (port 0 when not open).
  AddrPort LocalAddrPort() const;
  uint32_t Mark() const { return mark_.load(); }
  // Send calls that reached the network.
  uint64_t Sends() const { return sends_.load(); }

  struct Port;

 private:
  AddrPort LocalAddrPortLocked() const;

  std::shared_ptr<MemoryNetwork> net_;
  MemoryBindOptions opts_;
  mutable std::mutex mu_;
  Addr local_;
  std::shared_ptr<Port> port_;
  std::atomic<uint32_t> mark_{0};
  std::atomic<uint64_t> sends_{0};
};

class MemoryNetwork {
 public:
  // Sees every datagram before delivery (under the network's read lock, so it
  // must not call back into the network); false drops it.
  using Filter = std::function<bool(const AddrPort& src, const AddrPort& dst,
                                    std::span<const uint8_t> datagram)>;

  void SetFilter(Filter f);
  // Delivers a datagram as if `src` had sent it to `dst`; false when nobody
  // listens there or its queue is full.
  bool Inject(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> datagram);

  uint64_t Delivered() const { return delivered_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  friend class MemoryBind;
  Result<uint16_t> Register(const Addr& addr, uint16_t port, std::shared_ptr<MemoryBind::Port> p);
  void Unregister(const MemoryBind::Port* p);
  void Move(const AddrPort& from, const AddrPort& to);
  void Deliver(const AddrPort& src, const AddrPort& dst,
               std::span<const std::span<const uint8_t>> bufs, bool block,
               std::chrono::milliseconds timeout);

  std::shared_mutex mu_;
  std::map<AddrPort, std::shared_ptr<MemoryBind::Port>> ports_;
  Filter filter_;
  uint16_t nextPort_ = 40000;
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace pellux::wgcore::conn
