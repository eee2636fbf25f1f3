// What a node needs behind its tunnel, for tests and the demo: IPv4
// forwarding with source NAT out of its uplink interface (so that servers
// behind it see the node's address), and a DNS server on its tunnel address
// answering test names. Both change only the network namespace testnode runs
// in, and refuse to run anywhere but in a named namespace of the tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "base/result.h"

namespace pellux::testnode {

// An error unless this process runs in a named network namespace (one bound
// under /run/netns, as `ip netns` makes them) other than the one of process 1.
Result<void> requireOwnNetns();

// Forwarding on, and an nftables table "testnode_nat" that masquerades what
// leaves through `outIface`; the table is deleted again with the object.
class NodeNat {
 public:
  static Result<std::unique_ptr<NodeNat>> Setup(const std::string& outIface);
  ~NodeNat();
  NodeNat(const NodeNat&) = delete;
  NodeNat& operator=(const NodeNat&) = delete;

 private:
  NodeNat() = default;
};

// dnsmasq answering the A records of `hosts` (name -> IPv4) on `listen`, and
// nothing else (no upstream, no hosts file). Stopped with the object, or
// when testnode dies.
class NodeDns {
 public:
  static Result<std::unique_ptr<NodeDns>> Start(const std::string& listen,
                                                const std::map<std::string, std::string>& hosts);
  ~NodeDns();
  NodeDns(const NodeDns&) = delete;
  NodeDns& operator=(const NodeDns&) = delete;

 private:
  explicit NodeDns(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace pellux::testnode
