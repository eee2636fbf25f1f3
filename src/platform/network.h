// The operating system's network configuration as the core reads and
// changes it. Grows with the adapter side (routes, DNS, firewall).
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
  // Adds an IPv4 route (fails if the same route exists). A gateway of
  // "0.0.0.0" (or empty) makes an on-link route.
  virtual Result<void> addRoute(const RouteRow& route) = 0;
  // Deletes the route with this interface, destination and gateway.
  virtual Result<void> deleteRoute(const RouteRow& route) = 0;
};

std::unique_ptr<Network> makeNetwork();

}  // namespace pellux::platform
