// The two side paths of the router: the direct path, which carries flows
// decided "direct" around the tunnel, and the payment DNS path, which may
// answer some DNS questions itself. Each is an interface so that the router
// does not depend on how they are built.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "wgcore/vodudeve/packet.h"

namespace pellux::wgcore::vodudeve {

class Router;

class directPath {
 public:
  virtual ~directPath() = default;
  // One packet of a flow decided direct. `p` views the router's buffer:
  // copy what is kept beyond the call. Called without router locks held.
  virtual void inject(const pkt& p) = 0;
  // Hands over what inject() queued since the last call: the router calls
  // it once per batch of packets (and after a packet handled alone), so a
  // path that works on another thread wakes it once per batch.
  virtual void flush() {}
  // Tears the path down; nothing is injected afterwards.
  virtual void close() = 0;
};

// The direct path until one that re-originates connections over the
// physical interface exists: every direct flow is answered as unreachable
// (a TCP segment with a reset, a UDP datagram with ICMP port unreachable)
// and forgotten, so that applications fail at once instead of waiting. Logs
// once that direct flows are refused.
class unreachableDirect final : public directPath {
 public:
  explicit unreachableDirect(Router& r) : r_(r) {}
  void inject(const pkt& p) override;
  void close() override {}
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  Router& r_;  // owner
  std::atomic<uint64_t> refused_{0};
  std::once_flag logged_;
};

// The public resolvers whose payment-host questions the router may answer
// itself (77.88.8.8 and 77.88.8.1).
bool isPaymentResolver(uint32_t addr);

class paymentPath {
 public:
  virtual ~paymentPath() = default;
  // Offered a UDP DNS query an application sent to port 53 of a tunnel DNS
  // server or a payment resolver. True when it takes the query over (it
  // then answers the application itself); false leaves the packet to the
  // normal route. `p` views the router's buffer.
  virtual bool forwardPaymentDNS(const pkt& p) = 0;
  // Whether `addr` (host order) is a payment resolver, whose port-53
  // queries are offered as well as those to the tunnel's DNS servers.
  virtual bool isResolver(uint32_t addr) const { return isPaymentResolver(addr); }
  // Ends lookups and drops idle connections; nothing is offered afterwards.
  virtual void close() = 0;
};

// Takes nothing: every query is routed normally.
class noPaymentPath final : public paymentPath {
 public:
  bool forwardPaymentDNS(const pkt&) override { return false; }
  void close() override {}
};

}  // namespace pellux::wgcore::vodudeve
