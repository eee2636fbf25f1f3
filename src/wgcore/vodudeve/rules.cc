#include "wgcore/vodudeve/rules.h"

#include <algorithm>
#include <array>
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

// Names are hashed from their last character towards the first: the hash
// of s is the sum of lower(s[n-1-k]) * P^k over k. One backward pass over a
// name thus yields the hash of every parent name as the walk reaches its dot,
// and the products do not depend on each other, so the pass is not held up
// by a chain of multiplications.
constexpr uint64_t kP = 1099511628211ull;  // odd
constexpr size_t kPowers = 256;
constexpr auto kPow = [] {
  std::array<uint64_t, kPowers> a{};
  uint64_t x = 1;
  for (auto& v : a) {
    v = x;
    x *= kP;
  }
  return a;
}();

// Calls atDot(hash of s[i+1..], i) for each dot s[i] from the end, until it
// returns true, while fewer than `limit` characters lie behind the dot.
// Returns the hash of the last `limit` characters of s (all of s when it is
// no longer).
template <class F>
uint64_t walkBackwards(std::string_view s, size_t limit, F&& atDot) {
  const size_t n = std::min(s.size(), limit);
  uint64_t h = 0;
  size_t k = 0;
  for (const size_t end = std::min(n, kPowers); k < end; ++k) {
    const size_t i = s.size() - 1 - k;
    if (s[i] == '.' && atDot(h, i)) return h;
    h += lower(s[i]) * kPow[k];
  }
  // Beyond the table (no host name is that long, but a pattern might be):
  // powers made one by one.
  for (uint64_t pw = kPow[kPowers - 1]; k < n; ++k) {
    const size_t i = s.size() - 1 - k;
    if (s[i] == '.' && atDot(h, i)) return h;
    pw *= kP;
    h += lower(s[i]) * pw;
  }
  return h;
}

uint64_t hashOf(std::string_view s) {
  return walkBackwards(s, s.size(), [](uint64_t, size_t) { return false; });
}

// Spreads the sum's weak low bits over the whole word (SplitMix64 finaliser).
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
  if (set.size() > kIndexFrom) {
    set.index_.resize((size_t{1} << 16) + 1);
    size_t i = 0;
    for (size_t b = 0; b < set.index_.size(); ++b) {
      while (i < set.size() && set.hi_[i] < (uint64_t{b} << 16)) ++i;
      set.index_[b] = static_cast<uint32_t>(i);
    }
  }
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
  size_t first = 0;
  size_t last = lo_.size();
  if (!index_.empty()) {
    // Ranges before `first` end below the block; the one at index_[b + 1]
    // reaches past it, so every later one starts above addr.
    const uint32_t b = addr >> 16;
    first = index_[b];
    last = std::min<size_t>(index_[b + 1] + size_t{1}, lo_.size());
  }
  // The last range whose first address is at most addr.
  auto begin = lo_.begin() + static_cast<ptrdiff_t>(first);
  auto it = std::upper_bound(begin, lo_.begin() + static_cast<ptrdiff_t>(last), addr);
  if (it == begin) return false;
  return addr <= hi_[static_cast<size_t>(it - lo_.begin()) - 1];
}

bool prefixSet::contains(const conn::Addr& addr) const {
  return addr.Is4() && contains(v4(addr.Bytes()));
}

// ---- domainSet ---------------------------------------------------------------

domainSet::domainSet(std::vector<std::string> patterns)
    : domainSet(std::vector<std::vector<std::string>>{std::move(patterns)}) {}

domainSet::domainSet(std::vector<std::vector<std::string>> groups) {
  size_t total = 0;
  for (const auto& g : groups) total += g.size();
  if (total == 0) return;
  table_.resize(std::bit_ceil(total * 2));
  const size_t mask = table_.size() - 1;
  for (size_t g = 0; g < groups.size() && g < 8; ++g) {
    const auto bit = static_cast<uint8_t>(1u << g);
    for (const auto& p : groups[g]) {
      // No name the router sees is longer (a TLS server name has a 16-bit
      // length), so such a pattern could never match.
      if (p.size() > 0xffff) continue;
      uint64_t m = mix(hashOf(p));
      auto tag = static_cast<uint32_t>(m >> 32);
      for (size_t i = m & mask;; i = (i + 1) & mask) {
        slot& s = table_[i];
        if (s.info == 0) {
          s = {tag, static_cast<uint32_t>(pool_.size()),
               static_cast<uint32_t>(p.size()) << 8 | bit};
          pool_ += p;
          order_.push_back(static_cast<uint32_t>(i));
          if (p.size() < kShort) lengths_[p.size() / 64] |= uint64_t{1} << (p.size() % 64);
          longest_ = std::max(longest_, p.size());
          break;
        }
        if (s.tag == tag && equalFold(std::string_view(pool_).substr(s.offset, s.length()), p)) {
          s.info |= bit;  // the same pattern again
          break;
        }
      }
    }
  }
  pool_.shrink_to_fit();
}

uint8_t domainSet::probe(uint64_t hash, std::string_view suffix) const {
  if (!mayHoldLength(suffix.size())) return 0;
  uint64_t m = mix(hash);
  auto tag = static_cast<uint32_t>(m >> 32);
  const size_t mask = table_.size() - 1;
  for (size_t i = m & mask;; i = (i + 1) & mask) {
    const slot& s = table_[i];
    if (s.info == 0) return 0;
    if (s.tag == tag && s.length() == suffix.size() &&
        equalFold(std::string_view(pool_.data() + s.offset, s.length()), suffix)) {
      return s.groups();
    }
  }
}

uint8_t domainSet::lookup(std::string_view name, uint8_t enough) const {
  if (table_.empty()) return 0;
  if (name.ends_with('.')) name.remove_suffix(1);
  // Only the parents no longer than the longest pattern can match, so the
  // walk ends there: a long name costs no more than a short one.
  uint8_t found = 0;
  uint64_t whole = walkBackwards(name, longest_ + 1, [&](uint64_t h, size_t dot) {
    found |= probe(h, name.substr(dot + 1));
    return (found & enough) != 0;
  });
  if ((found & enough) != 0 || name.size() > longest_) return found;
  return found | probe(whole, name);
}

std::vector<std::string> domainSet::patterns(int group) const {
  std::vector<std::string> out;
  for (uint32_t i : order_) {
    const slot& s = table_[i];
    if (s.groups() & (1u << group)) out.emplace_back(pool_, s.offset, s.length());
  }
  return out;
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
    uint8_t g = names.lookup(name, kDomains);
    if (g & kDomains) return Decision::Tunnel;
    if (g & kOff) return Decision::Direct;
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

  std::vector<std::string> off;
  off.reserve(cfg.OffDomains.size());
  for (const auto& d : cfg.OffDomains) off.push_back(normDomain(d));
  r.names = domainSet(std::vector<std::vector<std::string>>{std::move(domains), std::move(off)});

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
