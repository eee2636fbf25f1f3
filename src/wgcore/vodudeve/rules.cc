#include "wgcore/vodudeve/rules.h"

#include <algorithm>

namespace pellux::wgcore::vodudeve {
namespace {

std::string lowerNoDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

}  // namespace

bool prefixSet::contains(uint32_t addr) const {
  for (size_t i = 0; i < lo.size(); ++i) {
    if (addr >= lo[i] && addr <= hi[i]) return true;
  }
  return false;
}

prefixSet newPrefixSet(std::span<const std::string> cidrs) {
  prefixSet s;
  for (const auto& c : cidrs) {
    auto p = conn::Prefix::Parse(c);
    if (!p || !p->addr().Is4()) continue;
    auto b = p->addr().Bytes();
    uint32_t lo = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    uint32_t host = p->bits() == 0 ? 0xffffffffu : (uint32_t{1} << (32 - p->bits())) - 1;
    s.lo.push_back(lo);
    s.hi.push_back(lo | host);
  }
  return s;
}

std::string normDomain(std::string_view s) {
  std::string d = lowerNoDot(s);
  if (d.size() >= 4 && d.starts_with("www.")) d.erase(0, 4);
  return d;
}

bool matchDomain(const std::vector<std::string>& patterns, std::string_view name) {
  std::string n = lowerNoDot(name);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    return n == p || (n.size() > p.size() && n.ends_with(p) && n[n.size() - p.size() - 1] == '.');
  });
}

Decision rules::decide(const pktInfo& pkt, std::string_view name) const {
  if (strict && (pkt.proto == 6 || pkt.proto == 17) && pkt.dport == 53) return Decision::Tunnel;
  return classify(pkt.dst, name);
}

Decision rules::classify(uint32_t dst, std::string_view name) const {
  if (std::find(dns.begin(), dns.end(), dst) != dns.end()) return Decision::Tunnel;
  if (mode == 1) return Decision::Tunnel;
  if (mode != 2) return ru.contains(dst) ? Decision::Direct : Decision::Tunnel;
  if (!name.empty() && matchDomain(domains, name)) return Decision::Tunnel;
  if (!name.empty() && matchDomain(off, name)) return Decision::Direct;
  return svc.contains(dst) ? Decision::Tunnel : Decision::Direct;
}

rules compile(uint64_t gen, const Config& cfg) {
  rules r;
  r.gen = gen;
  r.mode = cfg.Mode;
  r.ru = newPrefixSet(cfg.RUNets);
  std::vector<std::string> svc;
  for (const auto& s : cfg.Services) {
    svc.insert(svc.end(), s.CIDRs.begin(), s.CIDRs.end());
    for (const auto& d : s.Domains) r.domains.push_back(normDomain(d));
  }
  for (const auto& d : cfg.Sites) r.domains.push_back(normDomain(d));
  for (const auto& d : cfg.OffDomains) r.off.push_back(normDomain(d));
  r.svc = newPrefixSet(svc);
  for (const auto& a : cfg.DNS) {
    auto b = a.Bytes();
    if (a.Is4()) {
      r.dns.push_back(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    } else if (a.Is6() &&
               std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
               b[10] == 0xff && b[11] == 0xff) {
      r.dns.push_back(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
    }
  }
  r.strict = cfg.StrictDNS;
  return r;
}

}  // namespace pellux::wgcore::vodudeve
