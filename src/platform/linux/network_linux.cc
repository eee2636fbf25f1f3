#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/network.h"

namespace pellux::platform {
namespace {

std::string dottedQuad(uint32_t networkOrder) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{networkOrder};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

int prefixLength(uint32_t networkOrderMask) {
  return __builtin_popcount(networkOrderMask);
}

class LinuxNetwork final : public Network {
 public:
  // /proc/net/route lists the main table with addresses as host-order hex
  // of network-order words.
  Result<std::vector<RouteRow>> ipv4Routes() override {
    std::ifstream f("/proc/net/route");
    if (!f) return Error("read routing table: /proc/net/route unavailable");
    std::string line;
    std::getline(f, line);  // header
    std::vector<RouteRow> rows;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string iface;
      unsigned long dst = 0, gw = 0, mask = 0;
      unsigned flags = 0, refcnt = 0, use = 0, metric = 0;
      in >> iface >> std::hex >> dst >> gw >> flags >> std::dec >> refcnt >> use >> metric >>
          std::hex >> mask;
      if (!in) continue;
      if ((flags & 0x1) == 0) continue;  // RTF_UP
      RouteRow r;
      r.ifName = iface;
      r.ifIndex = if_nametoindex(iface.c_str());
      r.destination = dottedQuad(static_cast<uint32_t>(dst));
      r.prefixLen = prefixLength(static_cast<uint32_t>(mask));
      r.gateway = dottedQuad(static_cast<uint32_t>(gw));
      r.metric = metric;
      rows.push_back(std::move(r));
    }
    return rows;
  }

  Result<InterfaceRow> interfaceRow(uint32_t ifIndex) override {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(ifIndex, name) == nullptr) {
      return Error(std::string("interface ") + std::to_string(ifIndex) + ": " +
                   std::strerror(errno));
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
    ifreq req{};
    std::memcpy(req.ifr_name, name, IF_NAMESIZE);
    int rc = ioctl(fd, SIOCGIFFLAGS, &req);
    int err = errno;
    close(fd);
    if (rc != 0) return Error(std::string("interface ") + name + ": " + std::strerror(err));
    InterfaceRow row;
    row.connected = (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING);
    return row;
  }
};

}  // namespace

std::unique_ptr<Network> makeNetwork() {
  return std::make_unique<LinuxNetwork>();
}

}  // namespace pellux::platform
