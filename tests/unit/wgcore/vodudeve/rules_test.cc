#include "wgcore/vodudeve/rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pellux::wgcore::vodudeve {
namespace {
std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}
}  // namespace

void PrintTo(const prefixSet::range& r, std::ostream* os) {
  *os << dotted(r.lo) << "-" << dotted(r.hi);
}

namespace {

uint32_t ip(const char* text) {
  auto a = conn::Addr::Parse(text);
  EXPECT_TRUE(a && a->Is4()) << text;
  if (!a || !a->Is4()) return 0;
  auto b = a->Bytes();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

conn::Addr addr(const char* text) {
  return *conn::Addr::Parse(text);
}

std::vector<prefixSet::range> rangesOf(const prefixSet& s) {
  std::vector<prefixSet::range> out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back(s.at(i));
  return out;
}

// ---- prefixSet ---------------------------------------------------------------

TEST(PrefixSet, MergesMasksAndSkips) {
  struct Case {
    std::vector<std::string> cidrs;
    std::vector<prefixSet::range> want;
  };
  const Case cases[] = {
      // Nested and touching networks become one range.
      {{"10.0.0.0/8", "10.0.0.0/9", "11.0.0.0/8"}, {{ip("10.0.0.0"), ip("11.255.255.255")}}},
      // Host bits are cleared; white space around is ignored.
      {{" 10.1.2.3/8\t"}, {{ip("10.0.0.0"), ip("10.255.255.255")}}},
      // Not an IPv4 prefix: skipped.
      {{"2001:db8::/32", "::ffff:10.0.0.0/104", "10.0.0.1", "nonsense", "", "10.0.0.0/33",
        "010.0.0.0/8", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0/24", "192.0.2.0/24"},
       {{ip("192.0.2.0"), ip("192.0.2.255")}}},
      // Adjacent halves merge; a gap of one address keeps them apart.
      {{"192.0.2.128/25", "192.0.2.0/25"}, {{ip("192.0.2.0"), ip("192.0.2.255")}}},
      {{"192.0.2.0/25", "192.0.2.129/32"},
       {{ip("192.0.2.0"), ip("192.0.2.127")}, {ip("192.0.2.129"), ip("192.0.2.129")}}},
      // The top of the address space does not wrap when merging.
      {{"255.255.255.255/32", "0.0.0.0/0", "255.255.255.0/24"}, {{0, 0xffffffffu}}},
      {{"255.255.255.254/31", "255.255.255.252/31"}, {{ip("255.255.255.252"), 0xffffffffu}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rangesOf(newPrefixSet(c.cidrs)), c.want) << ::testing::PrintToString(c.cidrs);
  }
}

TEST(PrefixSet, ContainsEveryAddressOfARangeAndNothingElse) {
  auto s = newPrefixSet(std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_TRUE(s.contains(0u));
  EXPECT_TRUE(s.contains(0xffffffffu));
  EXPECT_TRUE(s.contains(addr("255.255.255.255")));
  // An IPv4-mapped IPv6 address is not IPv4, even in a set of everything.
  EXPECT_FALSE(s.contains(addr("::ffff:10.0.0.1")));
  EXPECT_FALSE(s.contains(addr("2001:db8::1")));

  auto t = newPrefixSet(std::vector<std::string>{"10.0.0.0/24", "10.0.2.0/32"});
  for (auto [a, in] : std::vector<std::pair<const char*, bool>>{{"9.255.255.255", false},
                                                                {"10.0.0.0", true},
                                                                {"10.0.0.255", true},
                                                                {"10.0.1.0", false},
                                                                {"10.0.2.0", true},
                                                                {"10.0.2.1", false},
                                                                {"0.0.0.0", false},
                                                                {"255.255.255.255", false}}) {
    EXPECT_EQ(t.contains(ip(a)), in) << a;
  }
  EXPECT_FALSE(prefixSet().contains(ip("10.0.0.1")));
  EXPECT_FALSE(prefixSet().contains(addr("10.0.0.1")));
}

// Random networks, checked against the plain definition: in a small block
// address by address, and in a large set (which gets the /16 index) at every
// range edge, every /16 edge and random addresses.
bool inAny(const std::vector<std::pair<uint32_t, uint32_t>>& nets, uint32_t x) {
  for (auto [f, l] : nets) {
    if (x >= f && x <= l) return true;
  }
  return false;
}

void randomNetworks(std::mt19937& rng, uint32_t base, uint32_t spanMask, int minBits, int n,
                    std::vector<std::pair<uint32_t, uint32_t>>& nets,
                    std::vector<std::string>& cidrs) {
  for (int i = 0; i < n; ++i) {
    int bits = minBits + static_cast<int>(rng() % static_cast<uint32_t>(33 - minBits));
    uint32_t a = base + (rng() & spanMask);  // host bits left set on purpose
    uint64_t size = uint64_t{1} << (32 - bits);
    auto first = static_cast<uint32_t>(a & ~(size - 1));
    nets.emplace_back(first, static_cast<uint32_t>(first + size - 1));
    cidrs.push_back(dotted(a) + "/" + std::to_string(bits));
  }
}

void checkMerged(const prefixSet& s) {
  for (size_t i = 1; i < s.size(); ++i) {
    ASSERT_LE(s.at(i - 1).lo, s.at(i - 1).hi);
    ASSERT_GT(uint64_t{s.at(i).lo}, uint64_t{s.at(i - 1).hi} + 1) << "overlap or touch";
  }
}

TEST(PrefixSet, AgreesWithBruteForceOnRandomNetworks) {
  std::mt19937 rng(20240611);
  const uint32_t base = ip("10.20.0.0");  // a /20: 4096 addresses
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<uint32_t, uint32_t>> nets;
    std::vector<std::string> cidrs;
    randomNetworks(rng, base, 0xfff, 20, 1 + static_cast<int>(rng() % 12), nets, cidrs);
    auto s = newPrefixSet(cidrs);
    checkMerged(s);
    for (uint32_t x = base - 2; x != base + 4098; ++x) {
      ASSERT_EQ(s.contains(x), inAny(nets, x)) << "round " << round << " address " << x;
    }
  }
  for (int round = 0; round < 12; ++round) {
    std::vector<std::pair<uint32_t, uint32_t>> nets;
    std::vector<std::string> cidrs;
    // Many small networks in a /12, a few large ones anywhere, the top and
    // bottom of the address space sometimes.
    randomNetworks(rng, ip("10.16.0.0"), 0xfffff, 18, 400, nets, cidrs);
    randomNetworks(rng, 0, 0xffffffff, 8, 10, nets, cidrs);
    if (round % 2 == 0) randomNetworks(rng, ip("255.255.0.0"), 0xffff, 24, 20, nets, cidrs);
    if (round % 3 == 0) randomNetworks(rng, 0, 0xffff, 24, 20, nets, cidrs);
    auto s = newPrefixSet(cidrs);
    ASSERT_GT(s.size(), 64u) << "too few ranges for the index";
    checkMerged(s);
    std::vector<uint32_t> probes;
    auto blockEdges = [&](uint32_t x) {
      uint32_t b = x & 0xffff0000u;
      probes.insert(probes.end(), {b - 1, b, b + 0xffffu, b + 0x10000u});
    };
    for (auto [f, l] : nets) {
      probes.insert(probes.end(), {f - 1, f, l, l + 1});
      blockEdges(f);
      blockEdges(l);
    }
    for (int i = 0; i < 5000; ++i) {
      probes.push_back(static_cast<uint32_t>(rng()));
      blockEdges(static_cast<uint32_t>(rng()));
    }
    for (uint32_t x : probes) {
      ASSERT_EQ(s.contains(x), inAny(nets, x)) << "round " << round << " address " << dotted(x);
    }
  }
}

// ---- domains -----------------------------------------------------------------

TEST(Domains, NormDomain) {
  const std::pair<const char*, const char*> cases[] = {
      {" WWW.Example.COM. ", "example.com"},
      {"www.www.example.com", "www.example.com"},
      {"wwwexample.com", "wwwexample.com"},
      {"www.", "www"},
      {"www.x", "x"},
      {"www", "www"},
      {"example.com..", "example.com."},
      {"\t\n", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normDomain(in), want) << in;
}

// The plain definition: equal, or ends with "." followed by the pattern.
bool matchByDefinition(const std::vector<std::string>& patterns, std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (const auto& p : patterns) {
    if (name == p || name.ends_with("." + p)) return true;
  }
  return false;
}

TEST(Domains, MatchesTheDomainAndItsSubdomainsOnly) {
  domainSet set({normDomain("www.Example.com"), "other.org", "other.org"});
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {"www.example.com", true},
      {"a.b.example.com", true},
      {"EXAMPLE.COM.", true},
      {"Sub.Example.Com", true},
      {std::string(300, 'x') + ".example.com", true},
      {"badexample.com", false},  // ends in the pattern without the dot before it
      {"example.com.evil", false},
      {"xample.com", false},
      {"com", false},
      {"example.com..", false},  // only one trailing dot is dropped
      {".example.com", true},
      {"", false},
      {"other.org", true},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(matchDomain(set, name), want) << name;
  }
  EXPECT_FALSE(matchDomain(domainSet(), "example.com"));

  // Names and patterns longer than any host name still follow the rule.
  const std::string longPattern = std::string(290, 'x') + ".long.test";
  domainSet longSet({longPattern, "short.test"});
  const std::pair<std::string, bool> longCases[] = {
      {longPattern, true},
      {"a." + longPattern, true},
      {"a" + longPattern, false},
      {std::string(290, 'x') + ".short.test", true},
      {std::string(400, 'y') + ".test", false},
      {"long.test", false},
  };
  for (const auto& [name, want] : longCases) {
    EXPECT_EQ(matchDomain(longSet, name), want) << name.size();
  }
}

// Random names and patterns over a tiny alphabet, so that hash collisions of
// the probing table and odd forms (empty labels, dots at either end) occur.
TEST(Domains, MatchAgreesWithTheDefinitionOnRandomNames) {
  std::mt19937 rng(7);
  const char alphabet[] = "aAb.";
  auto word = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), 'a');
    for (char& c : s) c = alphabet[rng() % 4];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0, n = static_cast<int>(rng() % 20); i < n; ++i) {
      patterns.push_back(normDomain(word(6)));
    }
    domainSet set(patterns);
    for (int i = 0; i < 200; ++i) {
      std::string name = word(10);
      ASSERT_EQ(set.match(name), matchByDefinition(patterns, name))
          << "name " << name << " patterns " << ::testing::PrintToString(patterns);
    }
  }
}

// ---- decisions ---------------------------------------------------------------

// RU networks 5.0.0.0/8 with a DNS server inside; two services; a domain both
// off and listed for the tunnel; a site.
Config richConfig(int mode, bool strict) {
  Config c;
  c.Mode = mode;
  c.StrictDNS = strict;
  c.RUNets = {"5.0.0.0/8", "not a network"};
  c.Services = {
      {"video", {"20.0.0.0/16"}, {"video.example", "shared.example"}},
      {"chat", {"30.0.0.0/8", "2001:db8::/32"}, {"WWW.Chat.Example."}},
  };
  c.OffDomains = {"off.example", "shared.example", "cdn.video.example"};
  c.Sites = {"www.site.example"};
  c.DNS = {addr("5.5.5.5"), addr("::ffff:9.9.9.9"), addr("2001:db8::53"), addr("5.5.5.5")};
  return c;
}

TEST(Rules, CompileKeepsOrderUnmapsDNSAndSurvivesACopy) {
  rules r = compile(42, richConfig(2, true));
  EXPECT_EQ(r.gen, 42u);
  EXPECT_EQ(r.mode, 2);
  EXPECT_TRUE(r.strict);
  EXPECT_EQ(r.dns, (std::vector<uint32_t>{ip("5.5.5.5"), ip("9.9.9.9")}));
  EXPECT_EQ(r.names.patterns(0), (std::vector<std::string>{"video.example", "shared.example",
                                                           "chat.example", "site.example"}));
  EXPECT_EQ(r.names.patterns(1),
            (std::vector<std::string>{"shared.example", "off.example", "cdn.video.example"}));
  EXPECT_EQ(rangesOf(r.ru), (std::vector<prefixSet::range>{{ip("5.0.0.0"), ip("5.255.255.255")}}));
  EXPECT_EQ(rangesOf(r.svc),
            (std::vector<prefixSet::range>{{ip("20.0.0.0"), ip("20.0.255.255")},
                                           {ip("30.0.0.0"), ip("30.255.255.255")}}));
  rules copy = r;
  r = rules{};
  EXPECT_TRUE(copy.wantsDomain("a.site.example"));
  EXPECT_EQ(copy.names.lookup("a.off.example"), rules::kOff);
  EXPECT_EQ(copy.names.lookup("shared.example"), rules::kDomains | rules::kOff);
  EXPECT_FALSE(copy.wantsDomain("off.example"));
}

TEST(Rules, DecisionTable) {
  constexpr auto T = Decision::Tunnel;
  constexpr auto D = Decision::Direct;
  constexpr uint8_t tcp = kProtoTCP, udp = kProtoUDP, icmp = 1;
  struct Case {
    int mode;
    bool strict;
    uint8_t proto;
    const char* dst;
    uint16_t dport;
    const char* name;
    Decision want;
  };
  const Case cases[] = {
      // mode 0: RU networks direct, the rest through the tunnel; names do not count.
      {0, false, tcp, "5.1.2.3", 443, "", D},
      {0, false, tcp, "8.8.4.4", 443, "", T},
      {0, false, tcp, "5.1.2.3", 443, "site.example", D},
      {0, false, udp, "5.5.5.5", 53, "", T},   // DNS server inside the RU networks
      {0, false, tcp, "9.9.9.9", 853, "", T},  // mapped DNS server
      {0, false, udp, "5.1.2.3", 53, "", D},   // port 53 elsewhere, not strict
      {7, false, tcp, "5.1.2.3", 80, "", D},   // an unknown mode acts as 0
      {7, false, tcp, "8.8.4.4", 80, "", T},
      // mode 1: everything through the tunnel.
      {1, false, tcp, "5.1.2.3", 443, "", T},
      {1, false, udp, "30.1.1.1", 443, "off.example", T},
      // mode 2 without a name: DNS servers and service networks decide.
      {2, false, tcp, "20.0.1.1", 443, "", T},
      {2, false, tcp, "30.200.0.1", 443, "", T},
      {2, false, tcp, "20.1.0.0", 443, "", D},
      {2, false, tcp, "5.1.2.3", 443, "", D},
      {2, false, udp, "5.5.5.5", 53, "", T},
      // mode 2 with a name.
      {2, false, tcp, "8.8.4.4", 443, "video.example", T},
      {2, false, tcp, "8.8.4.4", 443, "img.VIDEO.example.", T},
      {2, false, tcp, "8.8.4.4", 443, "www.chat.example", T},
      {2, false, tcp, "8.8.4.4", 443, "a.site.example", T},
      {2, false, tcp, "20.0.1.1", 443, "off.example", D},       // off beats the service network
      {2, false, tcp, "20.0.1.1", 443, "shared.example", T},    // listed beats off
      {2, false, tcp, "8.8.4.4", 443, "cdn.video.example", T},  // parent listed beats off
      {2, false, tcp, "20.0.1.1", 443, "unrelated.example", T},
      {2, false, tcp, "8.8.4.4", 443, "unrelated.example", D},
      {2, false, tcp, "8.8.4.4", 443, "notvideo.example", D},
      {2, false, tcp, "5.5.5.5", 443, "off.example", T},  // DNS server beats everything
      // strict DNS: port 53 over TCP and UDP always through the tunnel.
      {2, true, udp, "8.8.4.4", 53, "", T},
      {2, true, tcp, "8.8.4.4", 53, "off.example", T},
      {0, true, udp, "5.1.2.3", 53, "", T},
      {2, true, icmp, "8.8.4.4", 53, "", D},
      {2, true, udp, "8.8.4.4", 5353, "", D},
  };
  for (const auto& c : cases) {
    rules r = compile(1, richConfig(c.mode, c.strict));
    pktInfo pkt{c.proto, ip(c.dst), c.dport};
    EXPECT_EQ(toString(r.decide(pkt, c.name)), toString(c.want))
        << "mode " << c.mode << " strict " << c.strict << " proto " << int(c.proto) << " " << c.dst
        << ":" << c.dport << " name '" << c.name << "'";
  }
}

TEST(Rules, EmptyRuleSetsAndDecisionText) {
  // A new router's rules: mode 0 with nothing in it sends everything to the tunnel.
  rules fresh = compile(0, Config{});
  EXPECT_EQ(fresh.classify(ip("5.1.2.3"), "site.example"), Decision::Tunnel);
  EXPECT_FALSE(fresh.wantsDomain("site.example"));

  // Mode 2 with no service on and no sites: all direct but the DNS servers.
  Config c;
  c.Mode = 2;
  c.OffDomains = {"video.example"};
  c.DNS = {addr("10.8.0.1")};
  rules r = compile(3, c);
  EXPECT_EQ(r.classify(ip("8.8.4.4"), ""), Decision::Direct);
  EXPECT_EQ(r.classify(ip("8.8.4.4"), "video.example"), Decision::Direct);
  EXPECT_EQ(r.decide({kProtoUDP, ip("10.8.0.1"), 53}, ""), Decision::Tunnel);

  EXPECT_EQ(toString(Decision::Tunnel), "tunnel");
  EXPECT_EQ(toString(Decision::Direct), "direct");
  EXPECT_EQ(toString(static_cast<Decision>(0)), "direct");
  EXPECT_EQ(toString(static_cast<Decision>(9)), "direct");
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
