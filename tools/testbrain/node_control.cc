/*
 * Adds a peer to a running node by one text exchange over its Unix control socket. The whole
 * request is built and checked before the socket is opened, so a bad key or address never reaches
 * the node. Each call makes its own connection and blocks until the answer's empty line, a failure
 * or a timeout.
 */
#include "testbrain/node_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellux::testbrain {

Result<void> addNodePeer(const std::string& controlPath, ByteView clientPublicKey, ByteView psk,
                         const std::vector<std::string>& allowedIPs) {
  if (clientPublicKey.size() != 32) return Error("node control: public key must be 32 bytes");
  if (!psk.empty() && psk.size() != 32)
    return Error("node control: preshared key must be 32 bytes");
  std::string request = "set=1\npublic_key=" + hexEncode(clientPublicKey) + "\n";
  // An all-zero preshared key is the protocol's "none".
  request += "preshared_key=" + (psk.empty() ? std::string(64, '0') : hexEncode(psk)) + "\n";
  // Makes the addresses below replace the peer's earlier list instead of adding to it; an empty
  // vector leaves the peer with none.
  request += "replace_allowed_ips=true\n";
  for (const auto& ip : allowedIPs) {
    // The protocol is line based, so a newline inside an address would start another setting.
    if (ip.find('\n') != std::string::npos) return Error("node control: bad allowed IP");
    request += "allowed_ip=" + ip + "\n";
  }
  // The empty line ends the request; without it the node would go on waiting for more settings.
  request += "\n";

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size must stay below the array's, as the copy includes the final zero byte: an array of
  // 108 takes paths up to 107.
  if (controlPath.empty() || controlPath.size() >= sizeof sa.sun_path) {
    return Error("node control: bad socket path");
  }
  std::memcpy(sa.sun_path, controlPath.c_str(), controlPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("node control: socket: ") + std::strerror(errno));
  // The five seconds limit each send or receive, not the exchange as a whole.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto fail = [fd, &controlPath](const std::string& what) {
    // The error text is taken first because close() may change errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return Error("node control: " + controlPath + ": " + what + ": " + why);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("connect");
  for (size_t off = 0; off < request.size();) {
    // send() may take only part of the text, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("send");
    off += static_cast<size_t>(n);
  }
  // The answer ends with an empty line.
  std::string answer;
  char buf[256];
  // Searches the collected text, not just the last piece, since the two newlines may arrive in
  // separate reads.
  while (answer.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("no answer");
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // rfind at position 0 tests the prefix only. An answer of "errno=-22\n\n" fails it, and its
  // first line, "errno=-22", goes into the error.
  if (answer.rfind("errno=0\n", 0) != 0) {
    return Error("node control: " + controlPath +
                 " refused: " + answer.substr(0, answer.find('\n')));
  }
  return {};
}

}  // namespace pellux::testbrain
