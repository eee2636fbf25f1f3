/*
 * Gives nonblocking sockets calls that wait until they succeed, fail or the caller's Context ends.
 * Sending and receiving try the system call first and go to waitFor only when the kernel would
 * block; connecting uses the same wait. Descriptors must therefore be nonblocking, as openSocket
 * makes them, or a call would sit in the kernel and miss the end of the context. A Socket owns its
 * descriptor and closes it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/netaddr.h"
#include "platform/socket.h"

namespace pellux::platform {
namespace {

Error errnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Waits until `fd` has `events` or `ctx` ends. The context's end is seen
// through an eventfd written by a stop callback, so the wait needs no polling.
Result<void> waitFor(const Context& ctx, int fd, short events) {
  if (auto e = ctx.err()) return *e;
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return errnoError("eventfd", errno);
  {
    // If a stop was already requested, the callback runs right here and the first poll returns at
    // once. When the loop breaks, leaving this block destroys the callback, waiting for one still
    // running, before `efd` is closed.
    std::stop_callback wake(ctx.token(), [efd] {
      uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
      int timeout = -1;
      if (auto dl = ctx.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - SteadyClock::now());
        // The cast drops fractions, so 1 is added: with 0.4 ms left the timeout is 1, not 0, which
        // would spin. A deadline 5 ms past gives max(0, -4) = 0. Without a deadline -1 waits
        // indefinitely.
        timeout = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(efd);
        return errnoError("poll", err);
      }
      // Errors and hang-ups also count as ready; the caller's next system call then reports what
      // happened.
      if (fds[0].revents != 0) break;
      if (ctx.done()) break;
    }
  }
  ::close(efd);
  // The context is asked again, so its end wins even when the descriptor became ready at the same
  // time.
  if (auto e = ctx.err()) return *e;
  return {};
}

struct Parsed {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = 0;
};

// Takes numeric addresses only; host names are not looked up.
Result<Parsed> parseAddress(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return Error(fmt::format("address {}: missing port", address));
  char* end = nullptr;
  unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
  if (hp->port.empty() || *end != '\0' || port > 65535) {
    return Error(fmt::format("address {}: invalid port", address));
  }
  Parsed p;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&p.sa);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&p.sa);
  // IPv4 is tried first and IPv6 next, both written into the same storage. `len` and `family`
  // record which one fits, for connect and socket.
  if (inet_pton(AF_INET, hp->host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    p.len = sizeof(sockaddr_in);
    p.family = AF_INET;
  } else if (inet_pton(AF_INET6, hp->host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    p.len = sizeof(sockaddr_in6);
    p.family = AF_INET6;
  } else {
    return Error(fmt::format("address {}: not an IP address", address));
  }
  return p;
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a move onto itself would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Result<void> Socket::sendAll(const Context& ctx, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE for the
    // process. The kernel may take only part of the data, so `done` marks where to go on.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("write", errno);
    // After an error here or above, a part of the data may already have been sent, and the caller
    // is not told how much.
    PELLUX_TRY(waitFor(ctx, fd_, POLLOUT));
  }
  return {};
}

Result<size_t> Socket::recvSome(const Context& ctx, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // On a stream, 0 for a non-empty buffer means that the peer has closed its side; it is passed
    // on as a success.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("read", errno);
    auto w = waitFor(ctx, fd_, POLLIN);
    if (!w.ok()) return w.error();
  }
}

std::string Socket::localAddress() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // An empty string is the sign of failure.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa.ss_family == AF_INET) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    port = ntohs(in4->sin_port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return joinHostPort(host, std::to_string(port));
}

Result<Socket> openSocket(int family, int type, uint32_t ifIndex) {
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errnoError("socket", errno);
  // The Socket takes the descriptor at once, so a failing option below closes it on return.
  Socket s(fd);
  // An index of 0 leaves the choice of interface to routing.
  if (ifIndex != 0) {
    int idx = static_cast<int>(ifIndex);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
      return errnoError("bind to interface", errno);
    }
  }
  return s;
}

Result<Socket> dialIP(const Context& ctx, std::string_view network, std::string_view address,
                      uint32_t ifIndex) {
  bool stream = network.starts_with("tcp");
  if (!stream && !network.starts_with("udp")) {
    return Error(fmt::format("dial {}: unknown network {}", address, network));
  }
  auto parsed = parseAddress(address);
  if (!parsed.ok()) return Error::wrap(fmt::format("dial {}", network), parsed.error());
  // The suffix restricts the family: "tcp4" with an IPv6 address is refused, while plain "tcp"
  // takes either.
  if ((network.ends_with("4") && parsed->family != AF_INET) ||
      (network.ends_with("6") && parsed->family != AF_INET6)) {
    return Error(fmt::format("dial {} {}: address family mismatch", network, address));
  }
  auto sock = openSocket(parsed->family, stream ? SOCK_STREAM : SOCK_DGRAM, ifIndex);
  if (!sock.ok()) return Error::wrap(fmt::format("dial {} {}", network, address), sock.error());
  int fd = sock->fd();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&parsed->sa), parsed->len) != 0) {
    // A nonblocking TCP connect usually reports EINPROGRESS and finishes later. For UDP it only
    // sets the peer and completes at once.
    if (errno != EINPROGRESS) {
      return errnoError(fmt::format("dial {} {}", network, address), errno);
    }
    auto w = waitFor(ctx, fd, POLLOUT);
    if (!w.ok()) return Error::wrap(fmt::format("dial {} {}", network, address), w.error());
    int err = 0;
    socklen_t len = sizeof err;
    // Becoming writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return errnoError(fmt::format("dial {} {}", network, address), err);
  }
  // Moves the descriptor out of the Result. On the error returns above it stays there and is
  // closed.
  return std::move(*sock);
}

}  // namespace pellux::platform
