// Stream over a socket descriptor. The descriptor is non-blocking; waits poll
// it together with an eventfd that close() writes, so a blocked reader wakes
// at once and no wait allocates.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "base/netaddr.h"
#include "reality/stream.h"

namespace pellux::reality {

// Implements the blocking Stream interface on a non-blocking TCP socket, and the dialer that
// creates such sockets. Reads and writes try the system call first and enter wait() when the
// socket is not ready; wait() polls the socket and an eventfd until there is progress, closure or
// the deadline. dialTcp connects with its own timeout and passes the descriptor to streamFromFd,
// whose FdStream then owns it.
const ErrorTag kStreamClosed{"use of closed network connection"};
const ErrorTag kStreamDeadline{"i/o timeout"};

namespace {

Error errnoError(const char* what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// One reader and one writer can run together, as they share just the atomic closed_ flag and the
// deadline under mu_. The descriptors stay open until destruction, so close() cannot let a number
// be reused under a blocked call.
class FdStream final : public Stream {
 public:
  FdStream(int fd, int efd) : fd_(fd), efd_(efd) {}
  ~FdStream() override {
    ::close(fd_);
    ::close(efd_);
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_.load()) return Error(kStreamClosed, kStreamClosed.name);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // Zero is passed on as the end of the stream when `buf` is not empty.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("read", errno);
      PELLUX_TRY(wait(POLLIN));
    }
  }

  Result<void> write(ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return Error(kStreamClosed, kStreamClosed.name);
      // send may accept part of the data, so `done` tracks the progress. MSG_NOSIGNAL makes a
      // broken connection an EPIPE error instead of a SIGPIPE that could end the process.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("write", errno);
      PELLUX_TRY(wait(POLLOUT));
    }
    return {};
  }

  // A wait copies the deadline once at its start, so a change takes effect from the next wait on.
  // Calls that the socket can serve at once do not look at it.
  void setDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lk(mu_);
    deadline_ = deadline;
  }

  void close() override {
    // The flag is set before the eventfd is written, so a thread woken by it already sees the
    // stream as closed. The eventfd is never read back and stays readable, which makes later polls
    // return immediately too.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  Result<void> wait(short events) {
    std::optional<SteadyTime> dl;
    {
      std::lock_guard lk(mu_);
      dl = deadline_;
    }
    for (;;) {
      int timeout = -1;
      if (dl) {
        // The cast drops fractions and the added 1 makes up for it: 2.4 ms left becomes 2, then a
        // 3 ms poll, so poll does not wake just short of the deadline. Less than one millisecond
        // left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - SteadyClock::now());
        if (left.count() <= 0) return Error(kStreamDeadline, kStreamDeadline.name);
        timeout = static_cast<int>(left.count()) + 1;
      }
      pollfd fds[2] = {{fd_, events, 0}, {efd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError("poll", errno);
      // Closure is tested before readiness, so a closed stream reports kStreamClosed even when
      // data is waiting.
      if (fds[1].revents != 0 || closed_.load()) return Error(kStreamClosed, kStreamClosed.name);
      // Error and hang-up events end the wait as well; the repeated recv or send then reports the
      // actual result.
      if (fds[0].revents != 0) return {};
    }
  }

  int fd_;
  int efd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<SteadyTime> deadline_;
};

}  // namespace

std::unique_ptr<Stream> streamFromFd(int fd) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::make_unique<FdStream>(fd, efd);
}

Result<std::unique_ptr<Stream>> dialTcp(std::string_view address, Duration timeout) {
  auto hp = splitHostPort(address);
  if (!hp) return Error("dial " + std::string(address) + ": bad address");
  sockaddr_storage sa{};
  socklen_t len = 0;
  int port = 0;
  try {
    port = std::stoi(hp->port);
  } catch (...) {
    // std::stoi throws when there is no number or it does not fit an int; -1 sends both cases to
    // the range check.
    port = -1;
  }
  if (port <= 0 || port > 65535) return Error("dial " + std::string(address) + ": bad port");
  auto* in4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
  // inet_pton accepts numeric addresses alone, so dialing never causes a DNS lookup. IPv4 is tried
  // first, then IPv6.
  if (inet_pton(AF_INET, hp->host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, hp->host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    return Error("dial " + std::string(address) + ": not an IP address");
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errnoError("socket", errno);
  // On a non-blocking socket EINPROGRESS means that the connection attempt is under way; poll then
  // waits for its outcome.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return Error("dial " + std::string(address) + ": " + std::strerror(err));
  }
  pollfd p{fd, POLLOUT, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  int n = 0;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (n == 0) {
    ::close(fd);
    return Error("dial " + std::string(address) + ": i/o timeout");
  }
  // The socket also becomes writable when the connection fails, so SO_ERROR decides between
  // success and refusal.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (n < 0 || soerr != 0) {
    ::close(fd);
    return Error("dial " + std::string(address) + ": " + std::strerror(n < 0 ? errno : soerr));
  }
  return streamFromFd(fd);
}

}  // namespace pellux::reality
