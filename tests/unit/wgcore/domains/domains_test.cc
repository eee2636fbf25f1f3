#include "wgcore/domains/domains.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace pellux::wgcore::domains {
namespace {

enum Outcome { kOk, kNotDomain, kSuffix };

struct Case {
  std::string in;
  Outcome outcome;
  std::string want = {};  // the name, for kOk
};

std::string rep(char c, size_t n) {
  return std::string(n, c);
}

void check(const Case& c, bool allowPrivate) {
  auto got = normalize(c.in, allowPrivate);
  switch (c.outcome) {
    case kOk:
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
      break;
    case kNotDomain:
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_TRUE(got.error().is(kNotADomain)) << c.in;
      EXPECT_EQ(got.error().text(), "not a domain");
      break;
    case kSuffix:
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_TRUE(got.error().is(kPublicSuffix)) << c.in;
      EXPECT_EQ(got.error().text(), "a public suffix, not a site");
      break;
  }
}

TEST(Normalize, ReducesWhatPeopleTypeToTheHostName) {
  std::cout << "public suffix list: " << suffixListVersion() << "\n";
  ::testing::Test::RecordProperty("public_suffix_list", suffixListVersion());
  const Case cases[] = {
      {"example.com", kOk, "example.com"},
      {"HTTPS://User:Pass@WWW.Example.COM:8443/path/a@b?q=1:2#frag", kOk, "example.com"},
      {"git+ssh://git@Example.com/repo", kOk, "example.com"},
      {"example.com?x=/y", kOk, "example.com"},
      {"example.com#top", kOk, "example.com"},
      {"example.com:", kOk, "example.com"},
      {"*.example.com.", kOk, "example.com"},
      {".example.com", kOk, "example.com"},
      {"  example.com\t\n", kOk, "example.com"},
      {"\u00a0example.com\u3000", kOk, "example.com"},  // Unicode white space around
      {"www.example.com", kOk, "example.com"},
      {"www.www.example.com", kOk, "www.example.com"},  // one "www." only
      {"wwwexample.com", kOk, "wwwexample.com"},
      {"mail.example.co.uk", kOk, "mail.example.co.uk"},
      {"foo.github.io", kOk, "foo.github.io"},
      {"city.kawasaki.jp", kOk, "city.kawasaki.jp"},  // exception to a wildcard rule
      {"1.2.3.example", kOk, "1.2.3.example"},
  };
  for (const auto& c : cases) check(c, false);
}

TEST(Normalize, ConvertsInternationalNamesUnderUts46) {
  const Case cases[] = {
      {"пример.рф", kOk, "xn--e1afmkfd.xn--p1ai"},
      {"ПРИМЕР.РФ", kOk, "xn--e1afmkfd.xn--p1ai"},
      {"https://www.пример.рф/путь", kOk, "xn--e1afmkfd.xn--p1ai"},
      {"XN--E1AFMKFD.XN--P1AI", kOk, "xn--e1afmkfd.xn--p1ai"},
      {"Bücher.de", kOk, "xn--bcher-kva.de"},
      {"faß.de", kOk, "xn--fa-hia.de"},            // non-transitional: ß stays
      {"cafe\u0301.com", kOk, "xn--caf-dma.com"},  // normalised to NFC
      {"ｅｘａｍｐｌｅ.com", kOk, "example.com"},  // full-width letters mapped
      {"example\u3002com", kOk, "example.com"},    // ideographic full stop
      {"ex\u00adample.com", kOk, "example.com"},   // soft hyphen is ignored
      // Punycode that does not decode, or decodes to what a label may not hold.
      {"xn--zz.com", kNotDomain},
      {"xn--.com", kNotDomain},
      {"xn--abc-.com", kNotDomain},
      {"xn--a.com", kNotDomain},
      {"xn--ls8h.la", kNotDomain},
      // Hyphen, joiner and bidi rules.
      {"ab--cd.com", kNotDomain},
      {"-ab.com", kNotDomain},
      {"ab-.com", kNotDomain},
      {"a\u200db.com", kNotDomain},
      {"\u0661.com", kNotDomain},
      // STD3: only letters, digits and hyphens, also after mapping.
      {"exa mple.com", kNotDomain},
      {"a_b.com", kNotDomain},
      {"a\uff3fb.com", kNotDomain},  // full-width low line maps to "_"
      {"a\u3000b.com", kNotDomain},  // ideographic space maps to " "
      {"a!b.com", kNotDomain},
      {"\U0001F4A9.la", kNotDomain},
      // Not UTF-8, or a NUL that would cut the name short.
      {"a\xff"
       "b.com",
       kNotDomain},
      {"\xc3(.com", kNotDomain},
      {"caf\xe9.com", kNotDomain},
      {std::string("example.com\0.evil", 17), kNotDomain},
  };
  for (const auto& c : cases) check(c, false);
}

TEST(Normalize, RefusesWhatIsNoSite) {
  const std::string label63 = rep('a', 63);
  const std::string name253 =
      rep('a', 63) + "." + rep('b', 63) + "." + rep('c', 63) + "." + rep('d', 61);
  const Case cases[] = {
      {label63 + ".com", kOk, label63 + ".com"},
      {rep('a', 64) + ".com", kNotDomain},
      {name253, kOk, name253},
      {name253 + "d", kNotDomain},     // 254 characters
      {"www." + name253, kNotDomain},  // the converted name is measured before "www." goes
      {"www." + rep('a', 63) + "." + rep('b', 63) + "." + rep('c', 63) + "." + rep('d', 57), kOk,
       rep('a', 63) + "." + rep('b', 63) + "." + rep('c', 63) + "." + rep('d', 57)},
      {rep('a', 2000) + ".com", kNotDomain},
      {"localhost", kNotDomain},
      {"www.com", kNotDomain},  // one label once "www." is gone
      {"", kNotDomain},
      {"   ", kNotDomain},
      {".", kNotDomain},
      {"*.", kNotDomain},
      {"a..b.com", kNotDomain},
      {"http://", kNotDomain},
      {"[::1]:80", kNotDomain},
      {"192.0.2.1", kNotDomain},  // an address, not a name
      {"example.123", kNotDomain},
      // Public suffixes: a country's second level, wildcard rules, the
      // private section (refused while private suffixes are not allowed).
      {"co.uk", kSuffix},
      {"CO.UK.", kSuffix},
      {"www.co.uk", kSuffix},
      {"foo.kawasaki.jp", kSuffix},
      {"github.io", kSuffix},
      {"blogspot.com", kSuffix},
  };
  for (const auto& c : cases) check(c, false);

  // With private suffixes allowed, only the ICANN section refuses.
  check({"github.io", kOk, "github.io"}, true);
  check({"co.uk", kSuffix}, true);
  check({"foo.kawasaki.jp", kSuffix}, true);
}

TEST(CompactDomains, KeepsEachSiteOnceAndDropsWhatAParentCovers) {
  struct ListCase {
    std::vector<std::string> in;
    std::vector<std::string> kept;
    std::vector<std::string> rejected;
  };
  const ListCase cases[] = {
      {{"mail.example.com", "example.com", "EXAMPLE.COM", "a..b.com", "  ", ""},
       {"example.com"},
       {"a..b.com"}},
      // Survivors keep their order; "ab.com" is no child of "b.com".
      {{"b.com", "x.a.com", "ab.com", "a.com", "deep.x.a.com"}, {"b.com", "ab.com", "a.com"}, {}},
      // Duplicates after normalisation; rejected entries come back as given.
      {{"https://www.site.example/", "site.example", " co.uk ", "пример.рф",
        "xn--e1afmkfd.xn--p1ai"},
       {"site.example", "xn--e1afmkfd.xn--p1ai"},
       {" co.uk "}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = CompactDomains(c.in, false);
    EXPECT_EQ(got.kept, c.kept) << ::testing::PrintToString(c.in);
    EXPECT_EQ(got.rejected, c.rejected) << ::testing::PrintToString(c.in);
  }
  // The private-suffix flag reaches normalize.
  EXPECT_EQ(CompactDomains({"foo.github.io", "github.io"}, true).kept,
            (std::vector<std::string>{"github.io"}));
  EXPECT_EQ(CompactDomains({"foo.github.io", "github.io"}, false).rejected,
            (std::vector<std::string>{"github.io"}));
}

}  // namespace
}  // namespace pellux::wgcore::domains
