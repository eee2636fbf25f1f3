#include "wgcore/vodudeve/ru_nets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "wgcore/vodudeve/rules.h"

namespace pellux::wgcore::vodudeve {
namespace {

// gzip of `text`, made with zlib's gzip wrapper.
std::vector<uint8_t> gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&zs, text.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// "name: value" of the note beside the compiled-in list.
uint64_t noteField(const std::string& name) {
  std::ifstream f(RU_NETS_SOURCE);
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1));
  }
  ADD_FAILURE() << "no " << name << " in " << RU_NETS_SOURCE;
  return 0;
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// The fewest CIDR prefixes that cover exactly [lo, hi], in order.
std::vector<std::string> fewestPrefixes(uint32_t lo, uint32_t hi) {
  std::vector<std::string> out;
  uint64_t a = lo;
  while (a <= hi) {
    int bits = 32;
    // Grow the block while `a` is aligned to it and it stays inside the range.
    while (bits > 0 && (a & ((uint64_t{1} << (33 - bits)) - 1)) == 0 &&
           a + (uint64_t{1} << (33 - bits)) - 1 <= hi) {
      --bits;
    }
    out.push_back(dotted(static_cast<uint32_t>(a)) + "/" + std::to_string(bits));
    a += uint64_t{1} << (32 - bits);
  }
  return out;
}

TEST(BuiltinRUNets, IsTheFewestCanonicalPrefixesInOrderAndMatchesItsNote) {
  const auto& list = BuiltinRUNets();
  EXPECT_EQ(&list, &BuiltinRUNets());  // decompressed once and kept
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.size(), noteField("lines"));

  // Canonical lines: parsing and printing gives the line back (no host bits,
  // no leading zeros), and every line adds a range of its own.
  uint64_t total = 0;
  for (const auto& line : list) {
    auto p = conn::Prefix::Parse(line);
    ASSERT_TRUE(p && p->addr().Is4()) << line;
    ASSERT_EQ(p->String(), line);
    total += uint64_t{1} << (32 - p->bits());
  }
  EXPECT_EQ(total, noteField("addresses"));

  // Sorted, disjoint and minimal: merging the lines and splitting the merged
  // ranges into the fewest prefixes gives exactly the list.
  auto set = newPrefixSet(list);
  std::vector<std::string> rebuilt;
  uint64_t covered = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    auto r = set.at(i);
    covered += uint64_t{r.hi} - r.lo + 1;
    auto part = fewestPrefixes(r.lo, r.hi);
    rebuilt.insert(rebuilt.end(), part.begin(), part.end());
  }
  EXPECT_EQ(covered, total) << "lines overlap";
  EXPECT_EQ(rebuilt, list);
}

TEST(BuiltinRUNets, ParsesTrimmedLinesAndAnyDamageGivesAnEmptyList) {
  const std::string text = "10.0.0.0/8\n\n  192.0.2.0/24 \r\n\t\n198.51.100.7/32";
  auto good = gzip(text);
  EXPECT_EQ(parseNetList(good),
            (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "198.51.100.7/32"}));

  auto flipped = [&](size_t at) {
    auto b = good;
    b[at] ^= 0x40;
    return b;
  };
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  std::vector<uint8_t> zlibStream(compressBound(text.size()));
  uLongf zlen = zlibStream.size();
  ASSERT_EQ(
      compress(zlibStream.data(), &zlen, reinterpret_cast<const Bytef*>(text.data()), text.size()),
      Z_OK);
  zlibStream.resize(zlen);

  const std::pair<const char*, std::vector<uint8_t>> broken[] = {
      {"empty", {}},
      {"plain text", std::vector<uint8_t>(text.begin(), text.end())},
      {"zlib instead of gzip", zlibStream},
      {"header only", cut(10)},
      {"cut in the data", cut(good.size() / 2)},
      {"cut before the trailer", cut(good.size() - 8)},
      {"cut in the trailer", cut(good.size() - 1)},
      {"bad magic", flipped(0)},
      {"damaged data", flipped(12)},
      {"damaged check sum", flipped(good.size() - 6)},
      {"damaged length", flipped(good.size() - 2)},
  };
  for (const auto& [what, blob] : broken) {
    EXPECT_TRUE(parseNetList(blob).empty()) << what;
  }
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
