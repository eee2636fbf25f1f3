// Sockets with context-bounded waits, optionally pinned to one interface so
// that traffic leaves through it whatever the routing table prefers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace pellux::platform {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

  // Writes all of `data` unless `ctx` ends or the socket fails.
  Result<void> sendAll(const Context& ctx, std::span<const uint8_t> data);
  // Reads what is available (at least one byte; 0 at end of stream) unless
  // `ctx` ends first.
  Result<size_t> recvSome(const Context& ctx, std::span<uint8_t> buf);

  // Address of the local end ("ip:port").
  std::string localAddress() const;

 private:
  int fd_ = -1;
};

// Opens a socket of `family` (AF_INET/AF_INET6) and `type` (SOCK_STREAM or
// SOCK_DGRAM), pinned to `ifIndex` when it is not 0. Pinning failures fail.
Result<Socket> openSocket(int family, int type, uint32_t ifIndex);

// Connects to an IP literal address with port ("1.2.3.4:53", "[::1]:443")
// over `network` ("tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"). The
// connection is pinned to `ifIndex` when it is not 0. Bounded only by `ctx`.
Result<Socket> dialIP(const Context& ctx, std::string_view network, std::string_view address,
                      uint32_t ifIndex);

}  // namespace pellux::platform
