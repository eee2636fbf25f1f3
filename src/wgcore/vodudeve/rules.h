// The router's configuration and its compiled rule set: per flow, whether
// the packets go into the tunnel or directly out through the physical
// network.
//
// `compile` turns a Config into an immutable `rules` value, which the router
// publishes through an atomic pointer; any thread may then call decide,
// classify and wantsDomain on it without a lock. A decision costs a few
// comparisons, a binary search over merged address ranges and, when a host
// name is known, one pass over the name with a hash probe per parent name;
// it allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wgcore/conn/addr.h"
#include "wgcore/vodudeve/proto.h"

namespace pellux::wgcore::vodudeve {

// A service whose networks and domains go through the tunnel in mode 2.
struct Service {
  std::string ID;
  std::vector<std::string> CIDRs;    // IPv4 networks, CIDR text
  std::vector<std::string> Domains;  // domain names, matched with their subdomains

  bool operator==(const Service&) const = default;
};

// The router's input (filled by the engine from the settings and lists).
struct Config {
  // 0: the RUNets go direct, everything else through the tunnel;
  // 1: everything through the tunnel;
  // 2: only the services' networks and domains and the sites through the
  //    tunnel. Any other value acts as 0.
  int Mode = 0;
  std::vector<std::string> RUNets;      // CIDR text; sent direct in mode 0
  std::vector<std::string> BypassApps;  // application ids; not used by the router here
  std::vector<Service> Services;
  std::vector<std::string> OffDomains;  // sent direct in mode 2, even inside a service network
  std::vector<std::string> Sites;       // sent through the tunnel in mode 2
  std::vector<conn::Addr> DNS;          // the tunnel's DNS servers: always through the tunnel
  bool StrictDNS = false;               // all port-53 traffic through the tunnel

  bool operator==(const Config&) const = default;
};

enum class Decision : uint8_t { Tunnel = 1, Direct = 2 };

// "tunnel" for Tunnel; "direct" for anything else.
std::string_view toString(Decision d);

// What a decision needs to know of a packet.
struct pktInfo {
  uint8_t proto = 0;   // IP protocol number
  uint32_t dst = 0;    // IPv4 destination, host byte order
  uint16_t dport = 0;  // destination port (TCP and UDP), host byte order
};

// IPv4 address ranges, merged: sorted by first address, neither overlapping
// nor touching. The default value is the null set, which contains nothing.
class prefixSet {
 public:
  struct range {
    uint32_t lo;  // first address, host byte order
    uint32_t hi;  // last address, inclusive
    bool operator==(const range&) const = default;
  };

  prefixSet() = default;
  // The set of the given ranges (any order, overlapping or not).
  static prefixSet merge(std::vector<range> ranges);

  // Whether the address (host byte order) lies in one of the ranges.
  bool contains(uint32_t addr) const;
  // False unless `addr` is IPv4; an IPv4-mapped IPv6 address is not IPv4.
  bool contains(const conn::Addr& addr) const;

  size_t size() const { return lo_.size(); }
  range at(size_t i) const { return {lo_[i], hi_[i]}; }

 private:
  // Sets of more ranges than this get the /16 index.
  static constexpr size_t kIndexFrom = 64;

  // Parallel arrays: the search touches only lo_ until the last step.
  std::vector<uint32_t> lo_;
  std::vector<uint32_t> hi_;
  // For large sets, 65537 entries: index_[b] is the number of ranges that end
  // below address b << 16, so the range holding an address of /16 block b,
  // if any, is among index_[b] .. index_[b + 1]: the bisection runs over the
  // few ranges of one block instead of the whole set.
  std::vector<uint32_t> index_;
};

// The set of the IPv4 networks in `cidrs` ("10.0.0.0/8"; white space around
// is ignored, host bits are cleared). Entries that are not an IPv4 prefix in
// CIDR notation are skipped.
prefixSet newPrefixSet(std::span<const std::string> cidrs);
// The range of one such entry, or nothing.
std::optional<prefixSet::range> parseCIDR4(std::string_view text);

// Domain patterns, each standing for itself and every name below it, in up
// to eight groups. Matching ignores the case of ASCII letters and one
// trailing dot of the name. Copyable; lookups allocate nothing.
class domainSet {
 public:
  domainSet() = default;
  // One group (bit 1) of patterns, taken as given (callers pass them through
  // normDomain).
  explicit domainSet(std::vector<std::string> patterns);
  // Group g of `groups` answers with bit 1 << g.
  explicit domainSet(std::vector<std::vector<std::string>> groups);

  // The bits of the groups that have a pattern equal to `name` or to a parent
  // of it (the part after any of its dots). Stops early once it has found a
  // bit of `enough`.
  uint8_t lookup(std::string_view name, uint8_t enough = 0xff) const;
  bool match(std::string_view name) const { return lookup(name, 0xff) != 0; }

  // The patterns of group g in their first order, each once.
  std::vector<std::string> patterns(int group = 0) const;

 private:
  // A pattern in the table. Its text is pool_[offset, offset + length).
  struct slot {
    uint32_t tag = 0;     // high bits of the pattern's hash
    uint32_t offset = 0;  // into pool_
    uint32_t info = 0;    // length << 8 | group bits; 0 marks a free slot
    uint32_t length() const { return info >> 8; }
    uint8_t groups() const { return static_cast<uint8_t>(info); }
  };
  uint8_t probe(uint64_t hash, std::string_view suffix) const;
  bool mayHoldLength(size_t n) const {
    return n < kShort ? (lengths_[n / 64] >> (n % 64)) & 1 : n <= longest_;
  }

  static constexpr size_t kShort = 256;
  std::string pool_;             // the patterns back to back, each once
  std::vector<slot> table_;      // open addressing, size a power of two, at most half full
  std::vector<uint32_t> order_;  // table indexes in first-seen order
  // Which pattern lengths occur: a parent name of another length is not
  // looked up at all (a name's top-level label, mostly).
  std::array<uint64_t, kShort / 64> lengths_{};
  size_t longest_ = 0;  // length of the longest pattern
};

// A domain as a rule pattern: white space trimmed, ASCII letters
// lower-cased, one trailing "." and then a leading "www." dropped.
std::string normDomain(std::string_view s);

inline bool matchDomain(const domainSet& patterns, std::string_view name) {
  return patterns.match(name);
}

// The compiled form of a Config. Never changed after compile.
struct rules {
  uint64_t gen = 0;  // generation the router gave it; 0 for a new router's empty rules
  int mode = 0;
  prefixSet ru;               // RUNets
  prefixSet svc;              // the CIDRs of all services
  std::vector<uint32_t> dns;  // IPv4 DNS servers (host byte order), mapped forms unmapped
  // kDomains: the services' domains in service order, then the sites;
  // kOff: the OffDomains. One table, so that a name is walked once.
  domainSet names;
  static constexpr uint8_t kDomains = 1;
  static constexpr uint8_t kOff = 2;
  bool strict = false;

  // Tunnel for port-53 TCP and UDP when strict; otherwise classify.
  Decision decide(const pktInfo& pkt, std::string_view name) const;
  // The decision for a destination and the host name known for it (empty
  // when none): DNS servers first, then by mode.
  Decision classify(uint32_t dst, std::string_view name) const;
  // Whether `name` is one of the tunnel's domains.
  bool wantsDomain(std::string_view name) const {
    return (names.lookup(name, kDomains) & kDomains) != 0;
  }
};

// Never fails: what does not parse is skipped (networks) or kept as written
// after normDomain (domains).
rules compile(uint64_t gen, const Config& cfg);

}  // namespace pellux::wgcore::vodudeve
