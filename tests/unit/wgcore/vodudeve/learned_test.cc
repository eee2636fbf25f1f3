/*
 * Exercises an address-to-name cache whose entries expire, mostly on a manual clock so that
 * lifetimes are exact to the second. A call to add takes the newest name for an address and clamps
 * its lifetime, while load, which restores saved records, replaces a held name only if the record
 * does not end sooner. Expired entries stay in memory until a sweep. The last test runs adds,
 * lookups and snapshots against each other.
 */
#include "wgcore/vodudeve/learned.h"

#include <gtest/gtest.h>

#include <thread>

#include "wg_testing.h"
#include "wgcore/vodudeve/packet.h"

namespace pellux::wgcore::vodudeve {
namespace {

using wgcore::testing::ManualClock;

constexpr uint32_t kA = 0xc0000201;  // 192.0.2.1

class Learned : public ::testing::Test {
 protected:
  int64_t now() const { return clock.unixSecondsCoarse(); }
  // Must stay declared before cache, which is constructed from it and is destroyed first.
  ManualClock clock;
  learned cache{clock};
};

TEST_F(Learned, LifetimesAreClampedAndEndOnTime) {
  struct Case {
    int64_t ttl, lives;
  };
  // Lifetimes are held between 300 and 21600 seconds: 30, 0 and -5 rise to 300, 3600 stays, and
  // 86400 and 2^40 fall to 21600.
  for (auto [ttl, lives] : {Case{30, 300}, Case{0, 300}, Case{-5, 300}, Case{3600, 3600},
                            Case{86400, 21600}, Case{int64_t{1} << 40, 21600}}) {
    learned c(clock);
    c.add(kA, "Host.Example.", ttl);
    auto snap = c.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].Expires - now(), lives) << "ttl " << ttl;
    EXPECT_EQ(snap[0].Name, "host.example");
    EXPECT_EQ(snap[0].Addr, "192.0.2.1");
  }
  cache.add(kA, "a.example", 300);
  clock.Advance(300s);
  EXPECT_EQ(cache.name(kA), "a.example") << "still valid at its expiry";
  EXPECT_TRUE(cache.snapshot().empty()) << "but no longer worth saving";
  clock.Advance(1s);
  EXPECT_EQ(cache.name(kA), "");
  EXPECT_EQ(cache.size(), 1u) << "lookups do not delete";
}

TEST_F(Learned, TheLatestNameOfAnAddressWins) {
  cache.add(kA, "dns.example", 21600);
  cache.add(kA, "sni.example", learned::kClientHelloTTL);
  EXPECT_EQ(cache.name(kA), "sni.example");
  cache.add(kA, "dns.example", 600);
  EXPECT_EQ(cache.name(kA), "dns.example");
  cache.add(kA, "", 600);
  cache.add(kA, std::string(254, 'x'), 600);
  EXPECT_EQ(cache.name(kA), "dns.example") << "empty and over-long names are not learned";
  hostName n;
  EXPECT_TRUE(cache.name(kA, n));
  EXPECT_EQ(n.view(), "dns.example");
  EXPECT_FALSE(cache.name(kA + 1, n));
  // The failed lookup has to clear n, which still held dns.example from the call before.
  EXPECT_TRUE(n.empty());
}

TEST_F(Learned, AFullCacheTakesNoNewAddressUntilASweepFreesRoom) {
  for (uint32_t i = 0; i < learned::kMaxEntries; ++i) cache.add(0x0a000000 + i, "old.example", 300);
  cache.add(kA, "new.example", 600);
  EXPECT_EQ(cache.name(kA), "");
  EXPECT_EQ(cache.size(), learned::kMaxEntries);
  // This address now ends at 600 while the rest end at 300, so the sweep after 301 seconds spares
  // it, and with the new address the size is 2.
  cache.add(0x0a000000, "refreshed.example", 600);
  EXPECT_EQ(cache.name(0x0a000000), "refreshed.example") << "a known address is updated";
  clock.Advance(301s);
  cache.add(kA, "new.example", 600);  // the full cache sweeps first
  EXPECT_EQ(cache.name(kA), "new.example");
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(Learned, EveryThousandTwentyFourthAdditionSweeps) {
  cache.add(kA, "short.example", 300);
  clock.Advance(400s);
  // kA was addition 1 and this loop makes 1022 more, so the one after it is number 1024. kA ended
  // 100 seconds ago but is still counted until then.
  for (uint32_t i = 1; i < learned::kSweepEvery - 1; ++i) cache.add(0x0a000000, "x.example", 600);
  EXPECT_EQ(cache.size(), 2u);
  cache.add(0x0a000000, "x.example", 600);  // the 1024th
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(Learned, LoadSkipsWhatCannotBeUsedAndKeepsTheLongerLife) {
  cache.add(0x0a000001, "kept.example", 21600);
  int64_t t = now();
  cache.load({
      {"192.0.2.1", "Ten.Hours.Example", t + 36000},
      {"192.0.2.2", "expired.example", t},
      {"192.0.2.3", "", t + 600},
      {"192.0.2.300", "bad.example", t + 600},
      {"not an address", "bad.example", t + 600},
      {"2001:db8::1", "v6.example", t + 600},
      {"::ffff:192.0.2.4", "mapped.example", t + 600},
      {"10.0.0.1", "shorter.example", t + 600},
  });
  EXPECT_EQ(cache.name(kA), "ten.hours.example");
  EXPECT_EQ(cache.name(0xc0000204), "mapped.example");
  EXPECT_EQ(cache.name(0x0a000001), "kept.example");
  EXPECT_EQ(cache.size(), 3u);
  for (const auto& r : cache.snapshot()) {
    if (r.Addr == "192.0.2.1") {
      EXPECT_EQ(r.Expires, t + 21600);
    }
  }
  cache.load({{"10.0.0.1", "longer.example", t + 21600 + 10}});  // capped to 6 h: not later
  EXPECT_EQ(cache.name(0x0a000001), "longer.example") << "an equal expiry replaces";
}

TEST_F(Learned, SnapshotSurvivesTheFileFormat) {
  cache.add(kA, "a.example", 600);
  cache.add(0x0a000001, "b.example", 1200);
  std::string text = learnedJSON(cache.snapshot());
  EXPECT_NE(text.find(R"("a":"192.0.2.1","n":"a.example","e":)"), std::string::npos) << text;
  auto back = parseLearnedJSON(text);
  ASSERT_TRUE(back.ok());
  learned other(clock);
  other.load(*back);
  EXPECT_EQ(other.name(kA), "a.example");
  EXPECT_EQ(other.name(0x0a000001), "b.example");
  EXPECT_FALSE(parseLearnedJSON(R"([{"a":1}])").ok());
  EXPECT_FALSE(parseLearnedJSON("{").ok());
}

TEST(LearnedConcurrent, AddsLookupsAndSnapshotsFromManyThreads) {
  learned cache;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 3; ++w) {
    ts.emplace_back([&, w] {
      // Each writer keeps its own remainder modulo 3, so together they add 60000 different
      // addresses. The final size check needs that to be at least kMaxEntries, with no entry
      // expiring during the run.
      for (uint32_t i = 0; i < 20000; ++i) cache.add(i * 3 + w, "n.example", 300);
    });
  }
  ts.emplace_back([&] {
    hostName n;
    while (!stop) {
      for (uint32_t i = 0; i < 1000; ++i) cache.name(i, n);
      (void)cache.snapshot().size();
    }
  });
  // The reader is last in ts and loops until stop, so the writers are joined first to keep it
  // running alongside them.
  for (int w = 0; w < 3; ++w) ts[w].join();
  stop = true;
  ts.back().join();
  EXPECT_EQ(cache.size(), learned::kMaxEntries);
}

}  // namespace
}  // namespace pellux::wgcore::vodudeve
