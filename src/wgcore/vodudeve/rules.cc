#include "wgcore/vodudeve/rules.h"

#include <algorithm>
#include <bit>

namespace pellux::wgcore::vodudeve {

namespace {

bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline uint8_t lower(char c) {
  auto u = static_cast<uint8_t>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<uint8_t>(u + ('a' - 'A')) : u;
}

uint32_t v4(std::span<const uint8_t> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// ::ffff:a.b.c.d
bool isMapped(const conn::Addr& a) {
  if (!a.Is6()) return false;
  auto b = a.Bytes();
  return std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

// Names are hashed from their last character towards the first (FNV-1a over
// lower-cased bytes), so one backward pass over a name yields the hash of
// every parent name as the walk reaches its dot.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

inline uint64_t step(uint64_t h, char c) {
  return (h ^ lower(c)) * kFnvPrime;
}

uint64_t backwardHash(std::string_view s) {
  uint64_t h = kFnvOffset;
  for (size_t i = s.size(); i-- > 0;) h = step(h, s[i]);
  return h;
}

// Spreads FNV's weak low bits over the whole word (SplitMix64 finaliser).
inline uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view toString(Decision d) {
  return d == Decision::Tunnel ? "tunnel" : "direct";
}

// ---- prefixSet ---------------------------------------------------------------

std::optional<prefixSet::range> parseCIDR4(std::string_view text) {
  auto p = conn::Prefix::Parse(trimAscii(text));
  if (!p || !p->addr().Is4()) return std::nullopt;
  uint32_t lo = v4(p->addr().Bytes());  // host bits already cleared
  auto hostBits = static_cast<uint32_t>((uint64_t{1} << (32 - p->bits())) - 1);
  return prefixSet::range{lo, lo | hostBits};
}

prefixSet prefixSet::merge(std::vector<range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const range& a, const range& b) { return a.lo < b.lo; });
  prefixSet set;
  for (const range& r : ranges) {
    // Touching counts as overlapping: 64-bit, so that hi = 255.255.255.255
    // does not wrap.
    if (!set.hi_.empty() && uint64_t{set.hi_.back()} + 1 >= r.lo) {
      set.hi_.back() = std::max(set.hi_.back(), r.hi);
    } else {
      set.lo_.push_back(r.lo);
      set.hi_.push_back(r.hi);
    }
  }
  set.lo_.shrink_to_fit();
  set.hi_.shrink_to_fit();
  return set;
}

prefixSet newPrefixSet(std::span<const std::string> cidrs) {
  std::vector<prefixSet::range> ranges;
  ranges.reserve(cidrs.size());
  for (const auto& c : cidrs) {
    if (auto r = parseCIDR4(c)) ranges.push_back(*r);
  }
  return prefixSet::merge(std::move(ranges));
}

bool prefixSet::contains(uint32_t addr) const {
  // The last range whose first address is at most addr.
  auto it = std::upper_bound(lo_.begin(), lo_.end(), addr);
  if (it == lo_.begin()) return false;
  return addr <= hi_[static_cast<size_t>(it - lo_.begin()) - 1];
}

bool prefixSet::contains(const conn::Addr& addr) const {
  return addr.Is4() && contains(v4(addr.Bytes()));
}

// ---- domainSet ---------------------------------------------------------------

domainSet::domainSet(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  if (patterns_.empty()) return;
  table_.resize(std::bit_ceil(patterns_.size() * 2));
  const size_t mask = table_.size() - 1;
  for (size_t k = 0; k < patterns_.size(); ++k) {
    const std::string& p = patterns_[k];
    uint64_t m = mix(backwardHash(p));
    auto tag = static_cast<uint32_t>(m >> 32);
    for (size_t i = m & mask;; i = (i + 1) & mask) {
      slot& s = table_[i];
      if (s.index == 0) {
        s = {tag, static_cast<uint32_t>(k + 1)};
        break;
      }
      if (s.tag == tag && equalFold(patterns_[s.index - 1], p)) break;  // duplicate
    }
  }
}

bool domainSet::probe(uint64_t hash, std::string_view suffix) const {
  uint64_t m = mix(hash);
  auto tag = static_cast<uint32_t>(m >> 32);
  const size_t mask = table_.size() - 1;
  for (size_t i = m & mask;; i = (i + 1) & mask) {
    const slot& s = table_[i];
    if (s.index == 0) return false;
    if (s.tag == tag && equalFold(patterns_[s.index - 1], suffix)) return true;
  }
}

bool domainSet::match(std::string_view name) const {
  if (table_.empty()) return false;
  if (name.ends_with('.')) name.remove_suffix(1);
  // Walking backwards, h is the hash of name[i+1..] when name[i] is read:
  // at a dot that is a parent name, at the end the whole name.
  uint64_t h = kFnvOffset;
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '.' && probe(h, name.substr(i + 1))) return true;
    h = step(h, name[i]);
  }
  return probe(h, name);
}

std::string normDomain(std::string_view s) {
  std::string out(trimAscii(s));
  for (char& c : out) c = static_cast<char>(lower(c));
  if (out.ends_with('.')) out.pop_back();
  if (out.size() >= 4 && out.starts_with("www.")) out.erase(0, 4);
  return out;
}

// ---- rules -------------------------------------------------------------------

Decision rules::decide(const pktInfo& pkt, std::string_view name) const {
  if (strict && (pkt.proto == kProtoTCP || pkt.proto == kProtoUDP) && pkt.dport == 53) {
    return Decision::Tunnel;
  }
  return classify(pkt.dst, name);
}

Decision rules::classify(uint32_t dst, std::string_view name) const {
  for (uint32_t d : dns) {
    if (d == dst) return Decision::Tunnel;
  }
  if (mode == 1) return Decision::Tunnel;
  if (mode != 2) return ru.contains(dst) ? Decision::Direct : Decision::Tunnel;
  if (!name.empty()) {
    if (domains.match(name)) return Decision::Tunnel;
    if (off.match(name)) return Decision::Direct;
  }
  return svc.contains(dst) ? Decision::Tunnel : Decision::Direct;
}

rules compile(uint64_t gen, const Config& cfg) {
  rules r;
  r.gen = gen;
  r.mode = cfg.Mode;
  r.strict = cfg.StrictDNS;
  r.ru = newPrefixSet(cfg.RUNets);

  std::vector<prefixSet::range> svc;
  std::vector<std::string> domains;
  for (const auto& s : cfg.Services) {
    for (const auto& c : s.CIDRs) {
      if (auto range = parseCIDR4(c)) svc.push_back(*range);
    }
    for (const auto& d : s.Domains) domains.push_back(normDomain(d));
  }
  for (const auto& d : cfg.Sites) domains.push_back(normDomain(d));
  r.svc = prefixSet::merge(std::move(svc));
  r.domains = domainSet(std::move(domains));

  std::vector<std::string> off;
  off.reserve(cfg.OffDomains.size());
  for (const auto& d : cfg.OffDomains) off.push_back(normDomain(d));
  r.off = domainSet(std::move(off));

  for (const auto& a : cfg.DNS) {
    uint32_t v = 0;
    if (a.Is4()) {
      v = v4(a.Bytes());
    } else if (isMapped(a)) {
      v = v4(a.Bytes().subspan(12));
    } else {
      continue;  // an IPv6 server is never the destination of an IPv4 packet
    }
    if (std::find(r.dns.begin(), r.dns.end(), v) == r.dns.end()) r.dns.push_back(v);
  }
  return r;
}

}  // namespace pellux::wgcore::vodudeve
