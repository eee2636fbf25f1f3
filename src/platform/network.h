// The operating system's network configuration as the core reads and
// changes it: routes, interfaces and the tunnel adapter's addresses. The
// resolver configuration and the firewall have their own interfaces
// (resolver.h, firewall.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pellux::platform {

// One row of the IPv4 routing table.
struct RouteRow {
  uint32_t ifIndex = 0;
  std::string ifName;
  std::string destination;  // dotted quad
  int prefixLen = 0;
  std::string gateway;  // dotted quad; "0.0.0.0" for on-link routes
  uint32_t metric = 0;
  bool ours = false;  // made by addRoute: carries this core's own route mark
};

// What the core needs to know about an interface.
struct InterfaceRow {
  bool connected = false;  // administratively up and with a link
  uint32_t metric = 0;     // interface metric added to route metrics (0 where none exists)
};

class Network {
 public:
  virtual ~Network() = default;
  // The IPv4 unicast routes of the main table, in the kernel's order.
  virtual Result<std::vector<RouteRow>> ipv4Routes() = 0;
  virtual Result<InterfaceRow> interfaceRow(uint32_t ifIndex) = 0;
  // Adds an IPv4 route (fails if the same route exists) with this core's
  // route mark, by which a later run finds what a crashed one left. A
  // gateway of "0.0.0.0" (or empty) makes an on-link route.
  virtual Result<void> addRoute(const RouteRow& route) = 0;
  // Deletes the route with this interface, destination and gateway if it
  // carries the mark: a route anyone else made is never deleted.
  virtual Result<void> deleteRoute(const RouteRow& route) = 0;
  // Replaces every IPv4 address of the interface by `address`/`prefixLen`.
  virtual Result<void> setIPv4Address(uint32_t ifIndex, const std::string& address,
                                      int prefixLen) = 0;
  // The tunnel adapter's interface settings: IPv6 switched off on it (the
  // adapter carries IPv4 only, so the kernel sends no router solicitations
  // or listener reports through it), then the link brought up.
  virtual Result<void> adapterSettings(uint32_t ifIndex) = 0;
};

std::unique_ptr<Network> makeNetwork();

}  // namespace pellux::platform
