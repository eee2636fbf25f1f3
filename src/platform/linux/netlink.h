// A small rtnetlink client: one request, its replies (or its dump), and the
// kernel's reason on failure (errno text plus the extended-ack message).
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/result.h"

namespace pellux::platform::netlink {

// Builds one request message: header, fixed body, then attributes.
class Request {
 public:
  Request(uint16_t type, uint16_t flags);
  template <class T>
  T& body() {
    size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof(T)));
    return *reinterpret_cast<T*>(buf_.data() + at);
  }
  void attr(uint16_t type, const void* data, size_t len);
  void attrU32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  std::vector<uint8_t>& finish();

 private:
  std::vector<uint8_t> buf_;
};

// One reply message: its type and payload (after the netlink header).
struct Message {
  uint16_t type;
  std::vector<uint8_t> payload;
};

// Sends `req` and returns the replies of a dump, or nothing for an acked
// change. Errors read "<errno text>" or "<errno text>: <kernel message>".
Result<std::vector<Message>> exchange(Request& req);

// Attributes of a route/link message after its fixed body of `bodyLen` bytes.
struct Attr {
  uint16_t type;
  const uint8_t* data;
  size_t len;
};
std::vector<Attr> attrs(const std::vector<uint8_t>& payload, size_t bodyLen);

}  // namespace pellux::platform::netlink
