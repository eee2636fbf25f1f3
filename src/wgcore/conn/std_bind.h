// StdNetBind: the UDP bind over ordinary sockets, one per address family.
//
// On Linux it is the fast path: receives are batched with recvmmsg and, where
// the kernel offers it, UDP GRO (one system call returns many coalesced
// datagrams); sends are batched with sendmmsg and UDP GSO (a run of
// equal-sized datagrams to one endpoint leaves as one super-datagram). Both
// offloads fall back to plain batching when the kernel refuses them.
//
// Sticky source: a datagram's local destination address is recorded in the
// source endpoint, and replies to that endpoint leave from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "wgcore/conn/conn.h"

namespace pellux::wgcore::conn {

// Binds that can pin their sockets to one interface, so that datagrams leave
// through it whatever the routing table prefers. With `blackhole`, sends of
// that family are dropped silently.
class InterfaceBinder {
 public:
  virtual ~InterfaceBinder() = default;
  virtual Result<void> BindSocketToInterface4(uint32_t ifIndex, bool blackhole) = 0;
  virtual Result<void> BindSocketToInterface6(uint32_t ifIndex, bool blackhole) = 0;
};

struct StdNetBindOptions {
  bool gso = true;  // try UDP GSO on send
  bool gro = true;  // try UDP GRO on receive
  int batchSize = 128;
};

class StdNetBind final : public Bind, public InterfaceBinder {
 public:
  static constexpr int kSocketBuffer = 7 << 20;  // 7 MiB each way

  explicit StdNetBind(StdNetBindOptions opts = {});
  ~StdNetBind() override;

  Result<OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  int BatchSize() override { return opts_.batchSize; }

  Result<void> BindSocketToInterface4(uint32_t ifIndex, bool blackhole) override;
  Result<void> BindSocketToInterface6(uint32_t ifIndex, bool blackhole) override;

  // Whether the offloads are in use on the open sockets.
  bool GSOActive() const { return gso_.load(); }
  bool GROActive() const;
  // Datagrams that coalesced receives placed straight into the caller's
  // buffers (no copy after the kernel's) on the open sockets.
  uint64_t ReceivedInPlace() const;

  struct Family;

 private:
  StdNetBindOptions opts_;
  std::mutex mu_;  // Open, Close and option changes
  std::shared_ptr<Family> v4_, v6_;
  std::atomic<bool> gso_{false};
  std::atomic<bool> blackhole4_{false}, blackhole6_{false};
};

std::shared_ptr<Bind> NewStdNetBind(StdNetBindOptions opts = {});

}  // namespace pellux::wgcore::conn
