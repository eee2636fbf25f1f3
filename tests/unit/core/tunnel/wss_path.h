// A WSS packet path for tests: datagrams over one end of a SOCK_SEQPACKET
// socket pair (record boundaries kept, like WebSocket messages); the test
// holds the far end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/tunnel/wss_bind.h"

namespace pellux::core::testing {

class SeqPacketPath final : public wssPacketPath {
 public:
  // The path and the far end's descriptor (the caller closes it).
  static std::pair<std::shared_ptr<SeqPacketPath>, int> make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {nullptr, -1};
    return {std::make_shared<SeqPacketPath>(fds[0]), fds[1]};
  }
  explicit SeqPacketPath(int fd) : fd_(fd) {}
  ~SeqPacketPath() override { ::close(fd_); }

  Result<void> close() override {
    ++closes;
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending receive
    if (failClose) return Error("close failed");
    return {};
  }
  Result<Bytes> receive(const Context&) override {
    Bytes buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return Error(wgcore::conn::kNetClosed, "end of stream");
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  Result<void> send(const Context& ctx, ByteView d) override {
    int wait = -1;
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - SteadyClock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, wait) == 0) return Error(kDeadlineExceeded, "context deadline exceeded");
    if (::send(fd_, d.data(), d.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(d.size())) {
      return Error(std::string("send: ") + std::strerror(errno));
    }
    return {};
  }

  std::atomic<int> closes{0};
  bool failClose = false;

 private:
  int fd_;
};

}  // namespace pellux::core::testing
