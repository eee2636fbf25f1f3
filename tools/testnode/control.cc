/*
 * Serves a device's configuration protocol on a Unix socket, one connection after another.
 * Listen() prepares the socket and hands it to a ControlServer, whose thread accepts clients and
 * wraps each in a SocketBuf, so that IpcHandle can work on an ordinary stream. The device is held
 * by reference and must outlive the server.
 */
#include "control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace pellux::testnode {

namespace {

// A stream over a connected socket.
class SocketBuf final : public std::streambuf {
 public:
  explicit SocketBuf(int fd) : fd_(fd) {
    // The read area starts empty, so the first read goes to underflow(); the write area starts
    // with all 4096 bytes free.
    setg(in_, in_, in_);
    setp(out_, out_ + sizeof out_);
  }

 protected:
  // Hands on whatever one recv() brings, so a short request need not fill the buffer. A closed
  // peer, an error and the timeout all look like end of file to the reader.
  int_type underflow() override {
    ssize_t n;
    do {
      n = ::recv(fd_, in_, sizeof in_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(in_, in_, in_ + n);
    return traits_type::to_int_type(*gptr());
  }
  // Called when the write area is full: sync() sends it and resets the pointers, then `c` becomes
  // the first byte of the empty buffer.
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  // Loops because send() may take only part. The area is reset only after everything went out; -1
  // tells the stream that writing failed.
  int sync() override {
    const char* p = pbase();
    while (p < pptr()) {
      ssize_t n = ::send(fd_, p, static_cast<size_t>(pptr() - p), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      p += n;
    }
    setp(out_, out_ + sizeof out_);
    return 0;
  }

 private:
  int fd_;
  char in_[4096];
  char out_[4096];
};

}  // namespace

// Removes an old file at `path` before binding, because bind() fails on an existing name. On
// success the descriptor belongs to the returned server; on failure it is closed here.
Result<std::unique_ptr<ControlServer>> ControlServer::Listen(const std::string& path,
                                                             wgcore::device::Device& dev) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return Error("control: socket path empty or too long");
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("control: socket: ") + std::strerror(errno));
  ::unlink(path.c_str());
  // Only root may configure the node: the socket is made without any
  // permission for others and then set to 0600.
  mode_t old = ::umask(0177);
  // The mask 0177 leaves 0777 & ~0177 = 0600, so the file is never open to others, not even before
  // chmod().
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return Error("control: " + path + ": " + why);
  }
  return std::unique_ptr<ControlServer>(new ControlServer(fd, path, dev));
}

ControlServer::ControlServer(int fd, std::string path, wgcore::device::Device& dev)
    : fd_(fd), path_(std::move(path)), dev_(dev) {
  // Started in the body, after the members serve() uses have been initialised.
  thread_ = std::thread([this] { serve(); });
}

// The order matters: the flag is set before the wake-up, and the descriptor is closed only after
// the join, so that its number cannot be reused while serve() still accepts on it.
ControlServer::~ControlServer() {
  stopping_.store(true);
  ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void ControlServer::serve() {
  while (!stopping_.load()) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // These two concern a single attempt. Other errors, including the one after the destructor's
      // shutdown(), end the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // With one connection served at a time, a silent client would otherwise hold up the next one
    // and the destructor's join.
    timeval idle{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    {
      SocketBuf buf(c);
      std::iostream stream(&buf);
      dev_.IpcHandle(stream);
      // SocketBuf does not send on destruction, so the rest of the answer must go out here, before
      // the descriptor is closed.
      stream.flush();
    }
    ::close(c);
  }
}

}  // namespace pellux::testnode
