// The device's network edge: the Bind that sends and receives datagrams and
// the Endpoint that names a remote peer's address.
//
// Endpoint is a value (destination address and port plus an optional sticky
// source address) rather than a polymorphic object, so that the receive path
// can report a source endpoint per datagram without allocating. Every bind of
// this program addresses its peers by IP address and port.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "wgcore/conn/addr.h"

namespace pellux::wgcore::conn {

// The bind or socket was closed; receive functions end quietly on it.
extern const ErrorTag kNetClosed;  // "use of closed network connection"
// A failure worth retrying after a short pause.
extern const ErrorTag kTemporary;

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(AddrPort dst, Addr src = Addr()) : dst_(dst), src_(src) {}

  bool IsValid() const { return dst_.addr.IsValid(); }

  // Forgets the sticky source address.
  void ClearSrc() { src_ = Addr(); }
  std::string SrcToString() const { return src_.IsValid() ? src_.String() : ""; }
  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string DstToString() const { return dst_.String(); }
  // Address bytes then the port in little-endian order (6 or 18 bytes) into
  // `out`; returns the length. The address input of cookies.
  size_t DstToBytes(std::span<uint8_t, 18> out) const;
  Addr DstIP() const { return dst_.addr; }
  Addr SrcIP() const { return src_; }
  const AddrPort& Dst() const { return dst_; }

  bool operator==(const Endpoint&) const = default;

 private:
  AddrPort dst_;
  Addr src_;
};

// Fills at most one datagram per buffer (up to bufs.size()), setting its size
// and source endpoint; returns n such that the datagrams are in the first n
// buffers, in the order they arrived. A buffer among those n may have been
// left unused: its size is then 0. Blocks until at least one datagram arrives
// or the bind closes (kNetClosed).
using ReceiveFn = std::function<Result<int>(std::span<std::span<uint8_t>> bufs,
                                            std::span<int> sizes, std::span<Endpoint> eps)>;

struct ReceiveFunc {
  std::string name;  // e.g. "receiveIPv4"
  ReceiveFn fn;
};

// "v4" / "v6" for functions whose name ends in "IPv4" / "IPv6", otherwise the name.
std::string PrettyName(const ReceiveFunc& f);

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;  // the port actually bound
};

// Thread-safety: Send and the receive functions may be called concurrently
// with each other; Open and Close are serialized by the caller.
class Bind {
 public:
  virtual ~Bind() = default;
  // Listens on `port` (0 = any); the returned functions stay valid until Close.
  virtual Result<OpenResult> Open(uint16_t port) = 0;
  // Wakes every blocked receive function with kNetClosed.
  virtual Result<void> Close() = 0;
  virtual Result<void> SetMark(uint32_t mark) = 0;
  // Sends every datagram to `ep`, in order.
  virtual Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  // How many datagrams one Send or receive call should carry at most.
  virtual int BatchSize() = 0;
};

}  // namespace pellux::wgcore::conn
