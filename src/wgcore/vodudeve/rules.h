// The router's configuration and its compiled rule set. A minimal stand-in
// with the declarations the router uses; the full rule set (merged prefix
// sets, hashed domain patterns) replaces it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wgcore/conn/addr.h"

namespace pellux::wgcore::vodudeve {

struct Service {
  std::string ID;
  std::vector<std::string> CIDRs;
  std::vector<std::string> Domains;
};

struct Config {
  int Mode = 0;
  std::vector<std::string> RUNets;
  std::vector<std::string> BypassApps;
  std::vector<Service> Services;
  std::vector<std::string> OffDomains;
  std::vector<std::string> Sites;
  std::vector<conn::Addr> DNS;
  bool StrictDNS = false;
};

enum class Decision : uint8_t { Tunnel = 1, Direct = 2 };

struct pktInfo {
  uint8_t proto = 0;
  uint32_t dst = 0;  // host order
  uint16_t dport = 0;
};

struct prefixSet {
  std::vector<uint32_t> lo, hi;
  bool contains(uint32_t addr) const;
};
prefixSet newPrefixSet(std::span<const std::string> cidrs);

std::string normDomain(std::string_view s);
bool matchDomain(const std::vector<std::string>& patterns, std::string_view name);

struct rules {
  uint64_t gen = 0;
  int mode = 0;
  prefixSet ru, svc;
  std::vector<uint32_t> dns;
  std::vector<std::string> domains, off;
  bool strict = false;

  Decision decide(const pktInfo& pkt, std::string_view name) const;
  Decision classify(uint32_t dst, std::string_view name) const;
  bool wantsDomain(std::string_view name) const { return matchDomain(domains, name); }
};

rules compile(uint64_t gen, const Config& cfg);

}  // namespace pellux::wgcore::vodudeve
