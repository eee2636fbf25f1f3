/*
 * Finds the user id that owns the other end of a local TCP connection by asking the kernel's
 * socket diagnostics. The constructor opens one netlink socket that later uidOf() calls reuse, and
 * the destructor closes it. Each call turns the connection's two addresses around to describe the
 * peer's socket, sends that lookup and reads until an answer with its own sequence number arrives.
 * Calls on one object must not overlap, because they share the socket and seq_, and one could
 * consume the other's answer.
 */
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/peer.h"

namespace pellux::platform {

PeerOwners::PeerOwners() {
  nl_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl_ >= 0) {
    timeval tv{1, 0};  // the kernel answers at once; never hang on it
    ::setsockopt(nl_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
}

PeerOwners::~PeerOwners() {
  if (nl_ >= 0) ::close(nl_);
}

Result<uint32_t> PeerOwners::uidOf(int fd) {
  // A failed open in the constructor is reported here, not there.
  if (nl_ < 0) return Error(std::string("socket diagnostics: ") + std::strerror(EAFNOSUPPORT));
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return Error(std::string("peer address: ") + std::strerror(errno));
  }
  if (local.ss_family != peer.ss_family ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
    return Error("peer address: not TCP over IP");
  }

  // The peer's socket has our address as its destination.
  struct {
    // The 16-byte header is followed directly by the 56-byte request, so sizeof msg, 72, is
    // exactly the message length.
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.nh.nlmsg_seq = ++seq_;
  msg.req.sdiag_family = static_cast<uint8_t>(peer.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  inet_diag_sockid& id = msg.req.id;
  // No cookie is known for the peer's socket, so the match rests on addresses and ports alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer.ss_family == AF_INET) {
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    // Ports and addresses stay in network byte order, as both structures use it. If the peer
    // connected from port 50000 to our 8080, the source is 50000 and the destination 8080.
    id.idiag_sport = p->sin_port;
    id.idiag_dport = l->sin_port;
    std::memcpy(id.idiag_src, &p->sin_addr, 4);
    std::memcpy(id.idiag_dst, &l->sin_addr, 4);
  } else {
    auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    id.idiag_sport = p->sin6_port;
    id.idiag_dport = l->sin6_port;
    std::memcpy(id.idiag_src, &p->sin6_addr, 16);
    std::memcpy(id.idiag_dst, &l->sin6_addr, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Error(std::string("socket diagnostics: ") + std::strerror(errno));
  }
  alignas(nlmsghdr) char buf[1024];
  for (;;) {
    ssize_t n = ::recv(nl_, buf, sizeof buf, 0);
    // A signal restarts the wait; the one-second receive timeout ends it with an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("socket diagnostics: ") + std::strerror(errno));
    for (size_t off = 0; off + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      auto* h = reinterpret_cast<nlmsghdr*>(static_cast<void*>(buf + off));
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > static_cast<size_t>(n)) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != seq_) continue;  // a late answer to an earlier, timed-out question
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return Error(std::string("socket diagnostics: ") + (e->error == -ENOENT
                                                                ? "the peer is not on this machine"
                                                                : std::strerror(-e->error)));
      }
      // The length is checked before idiag_uid is read.
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return static_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      }
      if (h->nlmsg_type == NLMSG_DONE) return Error("socket diagnostics: no answer");
    }
  }
}

}  // namespace pellux::platform
