/*
 * Checks what the host remembers: the state file, the in-memory ring of log lines and the file of
 * learned names. The state tests pin the JSON text itself, since other runs have to read it. The
 * store tests follow one path: open reads state.json or begins with an empty state, Update changes
 * the state in memory and then saves it by way of a .tmp file, and a second open or a direct read
 * shows what reached the disk. Broken input is treated in two ways: the store refuses to open,
 * while the learned names start empty.
 */
#include "core/host/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/host/learned.h"
#include "core/host/ring.h"
#include "support/testing.h"

namespace pellux::core {
namespace {

using pellux::testing::readFileOr;
using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;

// Every field set, with characters that need escaping.
State fullState() {
  // These values mirror state_full.json, so a change here needs the same change in the fixture.
  State s;
  s.DeviceID = "0b5e6d1c-9f1e-4c59-8a43-2f0d7d9c1a10";
  s.ShortID = "PX-7K2Q";
  s.Migrated = true;
  s.Domains = {{"api.example.test",
                {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                {"192.0.2.10", "2001:db8::1"}},
               {"198-51-100-7.wild.test", {}, {}}};
  s.Config = SignedBlob{"eyJhIjoxfQ==", "c2ln"};
  s.Mode = 2;
  s.WantOn = true;
  s.AdaptiveRoutingEnabled = true;
  s.AdaptiveRoutingDiagnostics = true;
  s.ListsVer = 42;
  s.ObfsMode = "quic_main";
  s.ObfsPort = 443;
  s.RUNets = {"5.8.0.0/13"};
  // The keys are given out of alphabetical order, here and in ServicesOn, so the golden comparison
  // also pins the order in which they are written.
  s.DNSBackup = {{"{B-guid}", {"static", "192.0.2.53"}}, {"{A-guid}", {"dhcp"}}};
  s.DirectNets = {"203.0.113.0/24"};
  s.DirectGW = "192.0.2.1";
  s.Services = {{"yt",
                 "Video <HD> & more",
                 "Видео",
                 "#ff0000",
                 "▶",
                 true,
                 {"198.51.100.0/24"},
                 {"video.example"}}};
  s.ServicesOn = {{"yt", true}, {"a", false}};
  s.AndroidApps = {{"MAX", "ru.oneme.app", true}};
  s.AndroidAppsOn = {{"ru.oneme.app", false}};
  s.AndroidAppsLoaded = true;
  s.Sites = {"xn--e1afmkfd.xn--p1ai"};
  s.Health = Health{120,
                    5000,
                    {"https://one.example/generate_204"},
                    {},
                    {{"whitelist", "W"}, {"no_internet", "Нет сети"}}};
  s.SelNets = {"10.0.0.0/8"};
  s.SelVia = "wg";
  return s;
}

TEST(StateFile, MatchesGoldenFileByteForByte) {
  std::string golden = readFileOr(std::string(PELLUX_FIXTURES_DIR) + "/state_full.json");
  ASSERT_FALSE(golden.empty());
  // Encoding and decoding are each held against the fixture. A plain round trip would still pass
  // if both sides changed the format together.
  EXPECT_EQ(encodeState(fullState()), golden);

  State decoded;
  ASSERT_TRUE(decodeJsonText(golden, decoded).ok());
  EXPECT_EQ(decoded, fullState());
}

TEST(StateFile, EmptyStateKeepsOnlyTheAlwaysPresentKeys) {
  EXPECT_EQ(encodeState(State{}),
            "{\n \"mode\": 0,\n \"killswitch\": false,\n \"want_on\": false\n}");
}

TEST(Store, MissingFileGivesEmptyStateAndFirstUpdateCreatesIt) {
  TempDir dir;
  auto st = Store::open(dir.path() + "/sub");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)->Get(), State{});
  // Opening alone writes no file; the first Update does.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/sub/state.json"));
  ASSERT_TRUE((*st)->Update([](State& s) { s.Mode = 1; }).ok());
  EXPECT_EQ(readFileOr(dir.path() + "/sub/state.json"),
            "{\n \"mode\": 1,\n \"killswitch\": false,\n \"want_on\": false\n}");
  EXPECT_EQ(std::filesystem::status(dir.path() + "/sub/state.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/sub/state.json.tmp"));
}

TEST(Store, KillSwitchIsForcedOffAndWrittenOff) {
  TempDir dir;
  // The file asks for the kill switch, which loading turns off, and has a key that State does not
  // know, which must not make loading fail.
  writeFileOrDie(dir.file("state.json"), R"({"killswitch": true, "mode": 1, "future_key": [1]})");
  auto st = Store::open(dir.path());
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE((*st)->Get().KillSwitch);
  EXPECT_EQ((*st)->Get().Mode, 1);
  // An update that changes nothing still saves, and that carries the forced value to disk.
  ASSERT_TRUE((*st)->Update([](State&) {}).ok());
  EXPECT_NE(readFileOr(dir.file("state.json")).find("\"killswitch\": false"), std::string::npos);
}

TEST(Store, BrokenFileFailsWithPathAndIsLeftUntouched) {
  // A syntax error, a wrong type for a known key, an array instead of an object, and an empty
  // file. The last is an error too, although a missing file is not.
  const std::vector<std::string> broken = {"{not json", R"({"mode": "two"})", "[]", ""};
  for (const auto& content : broken) {
    TempDir dir;
    writeFileOrDie(dir.file("state.json"), content);
    auto st = Store::open(dir.path());
    ASSERT_FALSE(st.ok()) << content;
    EXPECT_TRUE(st.error().text().starts_with(dir.file("state.json") + ": ")) << st.error().text();
    EXPECT_EQ(readFileOr(dir.file("state.json")), content);
  }
}

TEST(Store, FailedSaveKeepsChangeInMemoryAndOldFile) {
  TempDir dir;
  auto st = Store::open(dir.path());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->Update([](State& s) { s.Mode = 1; }).ok());
  std::string before = readFileOr(dir.file("state.json"));
  std::filesystem::create_directory(dir.file("state.json.tmp"));  // makes the write fail
  EXPECT_FALSE((*st)->Update([](State& s) { s.Mode = 2; }).ok());
  // Update applies the change first and does not roll it back when saving fails: memory holds 2
  // while the file still holds 1.
  EXPECT_EQ((*st)->Get().Mode, 2);
  EXPECT_EQ(readFileOr(dir.file("state.json")), before);
  std::filesystem::remove(dir.file("state.json.tmp"));
  // With the obstacle gone, an empty update writes the whole state, including the 2 left over from
  // the failed save.
  ASSERT_TRUE((*st)->Update([](State&) {}).ok());
  EXPECT_NE(readFileOr(dir.file("state.json")).find("\"mode\": 2"), std::string::npos);
}

TEST(Store, ConcurrentUpdatesAreNeitherLostNorTorn) {
  TempDir dir;
  auto opened = Store::open(dir.path());
  ASSERT_TRUE(opened.ok());
  Store& st = **opened;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the store outlives
    // them thanks to the joins below.
    threads.emplace_back([&st, t] {
      for (int i = 0; i < kEach; ++i) {
        // A failed ASSERT returns from this lambda only, so the thread ends and can still be
        // joined.
        ASSERT_TRUE(st.Update([&](State& s) {
                        s.ListsVer++;
                        s.ServicesOn["t" + std::to_string(t)] = i % 2 == 0;
                      }).ok());
        State copy = st.Get();
        EXPECT_GE(copy.ListsVer, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reopened = Store::open(dir.path());
  ASSERT_TRUE(reopened.ok());
  // 4 threads with 50 updates each must give 200 on disk. A lost increment, or an older state
  // saved over a newer one at the end, would give less.
  EXPECT_EQ((*reopened)->Get().ListsVer, kThreads * kEach);
  EXPECT_EQ((*reopened)->Get().ServicesOn.size(), static_cast<size_t>(kThreads));
}

TEST(Ring, KeepsNewest400WithLocalTimestamp) {
  Ring ring;
  for (int i = 1; i <= 401; ++i) ring.Add("line {}", i);
  auto lines = ring.Lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with(" line 2"));
  EXPECT_TRUE(lines.back().ends_with(" line 401"));
  // "YYYY-MM-DD HH:MM:SS message"
  const std::string& l = lines.back();
  // The timestamp takes 19 characters and the space after it one more, so the indexes used below,
  // up to 19, exist.
  ASSERT_GE(l.size(), 20u);
  for (size_t i : {4, 7}) EXPECT_EQ(l[i], '-');
  EXPECT_EQ(l[10], ' ');
  for (size_t i : {13, 16}) EXPECT_EQ(l[i], ':');
  EXPECT_EQ(l[19], ' ');
  std::string all = ring.String();
  // 400 lines with a newline only between them have 399 newlines.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 399);
}

TEST(Learned, RoundTripCompactAndBrokenFilesGiveEmpty) {
  TempDir dir;
  EXPECT_TRUE(loadLearned(dir.path()).empty());
  std::vector<LearnedRecord> recs = {{"192.0.2.1", "a.example", 1700000000},
                                     {"2001:db8::2", "b.example", 1700000300}};
  ASSERT_TRUE(saveLearned(dir.path(), recs).ok());
  EXPECT_EQ(readFileOr(dir.file("learned.json")),
            R"([{"a":"192.0.2.1","n":"a.example","e":1700000000},)"
            R"({"a":"2001:db8::2","n":"b.example","e":1700000300}])");
  EXPECT_EQ(loadLearned(dir.path()), recs);
  // Cut off in the middle of a record: the result is an empty list, with no error for the caller.
  writeFileOrDie(dir.file("learned.json"), "[{\"a\":");
  EXPECT_TRUE(loadLearned(dir.path()).empty());
}

}  // namespace
}  // namespace pellux::core
