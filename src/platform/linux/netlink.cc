/*
 * Builds rtnetlink requests in a byte buffer, sends each over a fresh route socket and collects
 * the answers. A request grows in order: the constructor writes the header, then come the fixed
 * body and the attributes, and finish() fills in the total length just before the send. exchange()
 * matches answers to its request by sequence number and stops at the acknowledgement of a change
 * or at the end marker of a dump. attrs() splits a returned payload into pieces that point into
 * it, so the payload must outlive them.
 */
#include "platform/linux/netlink.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace pellux::platform::netlink {
namespace {
// Shared by requests from different threads, hence atomic.
std::atomic<uint32_t> g_seq{1};
}

Request::Request(uint16_t type, uint16_t flags) {
  buf_.resize(NLMSG_HDRLEN);
  auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
  h->nlmsg_type = type;
  // The acknowledgement is always requested because exchange() needs it to know when a request
  // that is not a dump has finished.
  h->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
  h->nlmsg_seq = g_seq++;
}

void Request::attr(uint16_t type, const void* data, size_t len) {
  size_t at = buf_.size();
  // Growing the buffer may move it, so a reference from body() must not be used after this. A
  // 4-byte value takes 8 bytes with its header; a 5-byte one has length 9 but takes 12.
  buf_.resize(at + RTA_SPACE(len));
  auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
  rta->rta_type = type;
  rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
}

std::vector<uint8_t>& Request::finish() {
  reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<uint32_t>(buf_.size());
  return buf_;
}

std::vector<Attr> attrs(const std::vector<uint8_t>& payload, size_t bodyLen) {
  std::vector<Attr> out;
  if (payload.size() < NLMSG_ALIGN(bodyLen)) return out;
  size_t off = NLMSG_ALIGN(bodyLen);
  while (off + sizeof(rtattr) <= payload.size()) {
    const auto* rta = reinterpret_cast<const rtattr*>(payload.data() + off);
    // A length below the header size would stall or misplace the walk, and one past the end would
    // read outside the payload.
    if (rta->rta_len < sizeof(rtattr) || off + rta->rta_len > payload.size()) break;
    out.push_back(
        {rta->rta_type, payload.data() + off + RTA_LENGTH(0), rta->rta_len - RTA_LENGTH(0)});
    off += RTA_ALIGN(rta->rta_len);
  }
  return out;
}

Result<std::vector<Message>> exchange(Request& req) {
  std::vector<uint8_t>& buf = req.finish();
  const auto* reqHdr = reinterpret_cast<const nlmsghdr*>(buf.data());
  uint32_t seq = reqHdr->nlmsg_seq;
  // NLM_F_DUMP is two bits, one of which NLM_F_EXCL shares, so a mere nonzero test would take a
  // create request for a dump and wait for an end marker that does not come.
  bool dump = (reqHdr->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error(std::string("netlink socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    int err = errno;
    ::close(fd);
    return Error(std::string("netlink send: ") + std::strerror(err));
  }
  std::vector<Message> out;
  std::vector<uint8_t> rx(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, rx.data(), rx.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(std::string("netlink receive: ") + std::strerror(err));
    }
    // The macros' own walk trips sign and alignment warnings; walk by offset.
    for (size_t off = 0; off + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      auto* h = static_cast<nlmsghdr*>(static_cast<void*>(rx.data() + off));
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > static_cast<size_t>(n)) break;
      // Advance first, since branches below use continue.
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return out;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) {
          if (dump) continue;  // the dump's own end comes as NLMSG_DONE
          ::close(fd);
          return out;
        }
        std::string text = std::strerror(-e->error);
        // Extended ack: attributes after the echoed request header.
        if (h->nlmsg_flags & NLM_F_ACK_TLVS) {
          size_t echoed = (h->nlmsg_flags & NLM_F_CAPPED) ? sizeof(nlmsghdr) : e->msg.nlmsg_len;
          // With a capped echo the attributes start at 16 + 4 + 16 = 36.
          size_t start = NLMSG_HDRLEN + sizeof(int) + NLMSG_ALIGN(echoed);
          const uint8_t* base = reinterpret_cast<const uint8_t*>(h);
          size_t at = start;
          while (at + sizeof(nlattr) <= h->nlmsg_len) {
            const auto* a = static_cast<const nlattr*>(static_cast<const void*>(base + at));
            if (a->nla_len < sizeof(nlattr) || at + a->nla_len > h->nlmsg_len) break;
            if (a->nla_type == NLMSGERR_ATTR_MSG) {
              std::string msg(reinterpret_cast<const char*>(a) + NLA_HDRLEN,
                              a->nla_len - NLA_HDRLEN);
              while (!msg.empty() && msg.back() == '\0') msg.pop_back();
              if (!msg.empty()) text += ": " + msg;
            }
            at += NLA_ALIGN(a->nla_len);
          }
        }
        ::close(fd);
        return Error(text);
      }
      const auto* data = static_cast<const uint8_t*>(NLMSG_DATA(h));
      // Copied, because the next receive overwrites rx.
      out.push_back({h->nlmsg_type, std::vector<uint8_t>(data, data + NLMSG_PAYLOAD(h, 0))});
    }
  }
}

}  // namespace pellux::platform::netlink
