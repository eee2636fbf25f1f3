/*
 * Reads and changes IPv4 routes, interface state and addresses in the kernel through netlink
 * requests. The public methods build a request, hand it to exchange() and either turn the replies
 * into rows or pass the kernel's error on. Adding and deleting a route share change(), which
 * stamps the request with the protocol number that ipv4Routes() later uses to tell our routes from
 * others. The class holds no state of its own. A request's body is filled in before its attributes
 * are added, as adding one may move the buffer.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/linux/netlink.h"
#include "platform/network.h"

namespace pellux::platform {
namespace {

// Carrier present; <linux/if.h> has it but clashes with <net/if.h>.
constexpr unsigned kIffLowerUp = 1u << 16;

// The routing protocol number of every route this core makes: the kernel
// keeps it with the route and never interprets it (values above
// RTPROT_STATIC), so the mark outlives a crashed process, and a delete that
// names it matches only our routes. Unassigned in the kernel's list and in
// iproute2's rt_protos; `ip route` shows it as "proto 71".
constexpr unsigned char kOwnRouteProtocol = 71;

std::string dottedQuad(const uint8_t* p) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, p, buf, sizeof buf);
  return buf;
}

Result<in_addr> ipv4(const std::string& text) {
  in_addr a{};
  if (text.empty()) return a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return Error("not an IPv4 address: " + text);
  return a;
}

class LinuxNetwork final : public Network {
 public:
  // Dumps the IPv4 routes and keeps the unicast ones of the main table, including those this core
  // did not make, which have `ours` false.
  Result<std::vector<RouteRow>> ipv4Routes() override {
    netlink::Request req(RTM_GETROUTE, NLM_F_DUMP);
    auto& rtm = req.body<rtmsg>();
    rtm.rtm_family = AF_INET;
    auto msgs = netlink::exchange(req);
    if (!msgs.ok()) return Error::wrap("read routing table", msgs.error());
    std::vector<RouteRow> rows;
    for (const auto& m : *msgs) {
      if (m.type != RTM_NEWROUTE || m.payload.size() < sizeof(rtmsg)) continue;
      const auto* r = reinterpret_cast<const rtmsg*>(m.payload.data());
      if (r->rtm_family != AF_INET || r->rtm_type != RTN_UNICAST) continue;
      // The header field holds 8 bits; a table number such as 1000 arrives in full only in
      // RTA_TABLE, so the table is checked after the attributes are read.
      uint32_t table = r->rtm_table;
      RouteRow row;
      row.prefixLen = r->rtm_dst_len;
      row.ours = r->rtm_protocol == kOwnRouteProtocol;
      // The kernel sends no RTA_DST for a default route and no RTA_GATEWAY for an on-link one;
      // these values then remain.
      row.destination = "0.0.0.0";
      row.gateway = "0.0.0.0";
      for (const auto& a : netlink::attrs(m.payload, sizeof(rtmsg))) {
        switch (a.type) {
          case RTA_TABLE:
            if (a.len >= 4) std::memcpy(&table, a.data, 4);
            break;
          case RTA_DST:
            if (a.len == 4) row.destination = dottedQuad(a.data);
            break;
          case RTA_GATEWAY:
            if (a.len == 4) row.gateway = dottedQuad(a.data);
            break;
          case RTA_OIF:
            if (a.len >= 4) std::memcpy(&row.ifIndex, a.data, 4);
            break;
          case RTA_PRIORITY:
            if (a.len >= 4) std::memcpy(&row.metric, a.data, 4);
            break;
          case RTA_MULTIPATH:
            // First next hop of a multipath route.
            if (a.len >= sizeof(rtnexthop) && row.ifIndex == 0) {
              const auto* nh = reinterpret_cast<const rtnexthop*>(a.data);
              row.ifIndex = static_cast<uint32_t>(nh->rtnh_ifindex);
              size_t off = RTNH_ALIGN(sizeof(rtnexthop));
              // rtnh_len ends the first hop, so the gateway of a second hop is not taken for the
              // first one's.
              while (off + sizeof(rtattr) <= nh->rtnh_len && off + sizeof(rtattr) <= a.len) {
                const auto* sub = reinterpret_cast<const rtattr*>(a.data + off);
                if (sub->rta_len < sizeof(rtattr)) break;
                if (sub->rta_type == RTA_GATEWAY && sub->rta_len == RTA_LENGTH(4)) {
                  row.gateway = dottedQuad(a.data + off + RTA_LENGTH(0));
                }
                off += RTA_ALIGN(sub->rta_len);
              }
            }
            break;
          default:
            break;
        }
      }
      if (table != RT_TABLE_MAIN) continue;
      char name[IF_NAMESIZE] = {};
      // The name is left unset when the interface has gone since the dump.
      if (row.ifIndex != 0 && if_indextoname(row.ifIndex, name) != nullptr) row.ifName = name;
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<InterfaceRow> interfaceRow(uint32_t ifIndex) override {
    netlink::Request req(RTM_GETLINK, 0);
    auto& ifi = req.body<ifinfomsg>();
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(ifIndex);
    auto msgs = netlink::exchange(req);
    if (!msgs.ok()) return Error::wrap(fmt::format("interface {}", ifIndex), msgs.error());
    for (const auto& m : *msgs) {
      if (m.type != RTM_NEWLINK || m.payload.size() < sizeof(ifinfomsg)) continue;
      const auto* info = reinterpret_cast<const ifinfomsg*>(m.payload.data());
      InterfaceRow row;
      // IFF_UP is the administrative switch, the other flag the carrier; a link that is up with
      // its cable out is not connected.
      row.connected = (info->ifi_flags & IFF_UP) && (info->ifi_flags & kIffLowerUp);
      return row;
    }
    return Error(fmt::format("interface {}: not found", ifIndex));
  }

  // With NLM_F_EXCL an equal route already present makes this fail instead of being replaced.
  Result<void> addRoute(const RouteRow& route) override {
    return change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
  }

  Result<void> deleteRoute(const RouteRow& route) override {
    return change(RTM_DELROUTE, 0, route);
  }

  // Replaces the interface's IPv4 addresses with this one. The text is parsed before anything is
  // deleted, so a malformed address changes nothing; a failure later on does not bring deleted
  // addresses back.
  Result<void> setIPv4Address(uint32_t ifIndex, const std::string& address,
                              int prefixLen) override {
    auto addr = ipv4(address);
    if (!addr.ok()) return addr.error();
    netlink::Request dump(RTM_GETADDR, NLM_F_DUMP);
    auto& want = dump.body<ifaddrmsg>();
    want.ifa_family = AF_INET;
    want.ifa_index = ifIndex;
    auto msgs = netlink::exchange(dump);
    if (!msgs.ok()) return Error::wrap("read addresses", msgs.error());
    for (const auto& m : *msgs) {
      if (m.type != RTM_NEWADDR || m.payload.size() < sizeof(ifaddrmsg)) continue;
      const auto* ifa = reinterpret_cast<const ifaddrmsg*>(m.payload.data());
      // The dump asks for one interface, but a kernel without strict checking ignores that and
      // lists them all; without this test other interfaces would lose their addresses.
      if (ifa->ifa_family != AF_INET || ifa->ifa_index != ifIndex) continue;
      netlink::Request del(RTM_DELADDR, 0);
      auto& body = del.body<ifaddrmsg>();
      // The copied body carries the prefix length and index, which together with the address
      // attributes pick out what to delete.
      body = *ifa;
      for (const auto& a : netlink::attrs(m.payload, sizeof(ifaddrmsg))) {
        if ((a.type == IFA_LOCAL || a.type == IFA_ADDRESS) && a.len == 4) {
          del.attr(a.type, a.data, a.len);
        }
      }
      if (auto r = netlink::exchange(del); !r.ok()) return Error::wrap("delete address", r.error());
    }
    netlink::Request add(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto& ifa = add.body<ifaddrmsg>();
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(prefixLen);
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = ifIndex;
    add.attr(IFA_LOCAL, &*addr, 4);
    add.attr(IFA_ADDRESS, &*addr, 4);
    if (auto r = netlink::exchange(add); !r.ok()) return r.error();
    return {};
  }

  Result<void> adapterSettings(uint32_t ifIndex) override {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(ifIndex, name) == nullptr) {
      return Error(fmt::format("interface {}: {}", ifIndex, std::strerror(errno)));
    }
    // Per namespace and per link; goes away with the link. Absent when the
    // kernel has no IPv6, which is just as good.
    std::string sysctl = fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", name);
    // IPv6 goes off before the link is brought up, since coming up is when the kernel assigns a
    // link-local address.
    if (std::ifstream(sysctl).good()) {
      std::ofstream f(sysctl);
      f << "1\n";
      // Without the flush the write could still sit in the stream's buffer and the check below
      // would miss its failure.
      f.flush();
      if (!f) return Error("disable IPv6 on " + std::string(name));
    }
    netlink::Request req(RTM_SETLINK, 0);
    auto& ifi = req.body<ifinfomsg>();
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(ifIndex);
    ifi.ifi_flags = IFF_UP;
    ifi.ifi_change = IFF_UP;
    if (auto r = netlink::exchange(req); !r.ok()) return Error::wrap("link up", r.error());
    return {};
  }

 private:
  Result<void> change(uint16_t type, uint16_t flags, const RouteRow& route) {
    auto dst = ipv4(route.destination);
    if (!dst.ok()) return dst.error();
    auto gw = ipv4(route.gateway);
    if (!gw.ok()) return gw.error();
    netlink::Request req(type, flags);
    auto& rtm = req.body<rtmsg>();
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = static_cast<unsigned char>(route.prefixLen);
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_protocol = kOwnRouteProtocol;  // on delete: matches only ours
    rtm.rtm_type = RTN_UNICAST;
    bool onLink = gw->s_addr == 0;
    rtm.rtm_scope = onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    // RT_SCOPE_NOWHERE matches any scope on a delete; leaving out the metric below likewise
    // matches any metric.
    if (type == RTM_DELROUTE) rtm.rtm_scope = RT_SCOPE_NOWHERE;
    req.attr(RTA_DST, &*dst, 4);
    if (!onLink) req.attr(RTA_GATEWAY, &*gw, 4);
    req.attrU32(RTA_OIF, route.ifIndex);
    if (type == RTM_NEWROUTE) req.attrU32(RTA_PRIORITY, route.metric);
    auto r = netlink::exchange(req);
    if (!r.ok()) return r.error();
    return {};
  }
};

}  // namespace

std::unique_ptr<Network> makeNetwork() {
  return std::make_unique<LinuxNetwork>();
}

}  // namespace pellux::platform
