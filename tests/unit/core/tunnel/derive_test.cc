#include "core/tunnel/derive.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"

namespace pellux::core {
namespace {

namespace obfs = wgcore::obfs;

const std::string kMaskKey = base64Encode(Bytes(32, 7));

// A full-profile override: the built-in profile as JSON, edited.
Json overrideProfile(const std::function<void(Json&)>& edit = {}) {
  Json j = Json::parse(obfs::toJson(obfs::Builtin()).dump());
  j["obfs_profile_version"] = 1;
  if (edit) edit(j);
  return j;
}

nodeConfig masked() {
  nodeConfig c;
  c.Endpoint = "203.0.113.1:443";
  c.Obfs = Json{{"key", kMaskKey}};
  return c;
}

TEST(Modes, PreferredModeFirstThenPoolWithoutRepeats) {
  // Only modes 0 and 3 have parameters; the pool is [3, 0].
  Json narrow = overrideProfile([](Json& j) {
    j["modes"].erase("1");
    j["modes"].erase("2");
    j["mode_pool"] = {3, 0};
  });
  struct Case {
    const char* name;
    int64_t obfuscationMode;
    std::optional<Json> profile;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"built-in, mode 0", 0, std::nullopt, {"quic_main", "quic_v2", "stun"}},
      {"built-in, legacy", 2, std::nullopt, {"legacy", "quic_main", "quic_v2", "stun"}},
      {"built-in, stun", 3, std::nullopt, {"stun", "quic_main", "quic_v2"}},
      {"unknown number", 7, std::nullopt, {"quic_main", "quic_v2", "stun"}},
      {"negative", -1, std::nullopt, {"quic_main", "quic_v2", "stun"}},
      {"wraps to 0 as int", int64_t{1} << 32, std::nullopt, {"quic_main", "quic_v2", "stun"}},
      {"override: mode without parameters", 1, narrow, {"stun", "quic_main"}},
      {"override: preferred in pool", 0, narrow, {"quic_main", "stun"}},
      {"refused override falls back",
       2,
       Json{{"mode_pool", Json::array()}},
       {"legacy", "quic_main", "quic_v2", "stun"}},
  };
  for (const auto& c : cases) {
    nodeConfig cfg = masked();
    cfg.ObfuscationMode = c.obfuscationMode;
    cfg.ObfsProfile = c.profile;
    EXPECT_EQ(modes(cfg), c.want) << c.name;
  }
}

TEST(ProfileFor, MaskingRecordAndModeErrors) {
  struct Case {
    const char* name;
    std::optional<Json> obfs;
    std::string mode;
    std::string want;  // the error text, or its beginning when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "quic_main", "config has no masking key"},
      {"record without key", Json::object(), "quic_main", "masking key"},
      {"record not an object", Json("abc"), "quic_main", "masking key"},
      {"key not base64", Json{{"key", "%%%"}}, "quic_main", "masking key"},
      {"key of 31 bytes", Json{{"key", base64Encode(Bytes(31, 1))}}, "quic_main", "masking key"},
      {"key not a string", Json{{"key", 5}}, "quic_main", "masking key"},
      {"unknown mode", Json{{"key", kMaskKey}}, "bogus", "obfs: unknown mode..."},
  };
  for (const auto& c : cases) {
    nodeConfig cfg = masked();
    cfg.Obfs = c.obfs;
    auto p = profileFor(c.mode, cfg);
    ASSERT_FALSE(p.ok()) << c.name;
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(p.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << p.error().text();
    } else {
      EXPECT_EQ(p.error().text(), c.want) << c.name;
    }
  }
}

TEST(ProfileFor, TransportsUseQuicMainAndRefusedOverridesTheBuiltIn) {
  nodeConfig cfg = masked();
  auto main = profileFor("quic_main", cfg);
  ASSERT_TRUE(main.ok());
  std::array<uint8_t, 32> key;
  key.fill(7);
  EXPECT_EQ(main->Key, key);
  for (const char* transport : {"reality_tcp", "wss"}) {
    auto p = profileFor(transport, cfg);
    ASSERT_TRUE(p.ok()) << transport;
    EXPECT_EQ(*p, *main) << transport;
  }
  // Empty, absurd and undecodable overrides are refused: the built-in
  // profile is in force and the tunnel can still start.
  for (const Json& bad :
       {Json::object(), overrideProfile([](Json& j) { j["timing"]["mtu"] = 90000; }), Json("junk"),
        overrideProfile([](Json& j) { j["mode_pool"] = {"nonsense"}; })}) {
    cfg.ObfsProfile = bad;
    EXPECT_TRUE(effectiveProfile(cfg).Refused.has_value()) << bad.dump();
    auto p = profileFor("quic_main", cfg);
    ASSERT_TRUE(p.ok()) << bad.dump();
    EXPECT_EQ(*p, *main) << bad.dump();
  }
  // An accepted override without parameters for a mode refuses that mode.
  cfg.ObfsProfile = overrideProfile([](Json& j) {
    j["modes"].erase("3");
    j["mode_pool"] = {0, 1};
  });
  ASSERT_FALSE(effectiveProfile(cfg).Refused.has_value());
  EXPECT_FALSE(profileFor("stun", cfg).ok());
  EXPECT_TRUE(profileFor("quic_v2", cfg).ok());
}

// A node with its own identity fields and REALITY settings.
nodeConfig namedNode() {
  nodeConfig c = masked();
  c.ServerKey = "key-main";
  c.Address = "10.8.0.9/32";
  c.Country = "NL";
  c.AltID = "alt-main";
  c.TCPReality = tcpRealityConfig{"pub", "sid", "example.com", 8443};
  return c;
}

backupConfig backup(const std::string& ep, const std::string& country) {
  backupConfig b;
  b.Endpoint = ep;
  b.ServerKey = "key-" + country;
  b.Address = "10.8.0.2/32";
  b.Country = country;
  b.AltID = "alt-" + country;
  b.Obfs = Json{{"key", kMaskKey}};
  return b;
}

TEST(WithAlts, AlternatesBecomeBackupsWithTheirOwnHopPool) {
  nodeConfig cfg = namedNode();
  cfg.WSSEndpoint = "wss.example:443";
  cfg.HopPool = {"203.0.113.1:8443", "198.51.100.9:1000", "junk"};
  cfg.AltEndpoints = {"203.0.113.2:443", "203.0.113.1:9999", "not an endpoint",
                      "[2001:db8::1]:443"};
  backupConfig b1 = backup("198.51.100.1:443", "DE");
  b1.HopPool = {"198.51.100.1:3478"};
  b1.AltEndpoints = {"198.51.100.2:443"};
  b1.TCPReality = tcpRealityConfig{"pub2", "sid2", "example.org", 443};
  cfg.Backups = {b1};

  nodeConfig out = withAlts(cfg);
  EXPECT_TRUE(out.AltEndpoints.empty());
  EXPECT_EQ(out.Endpoint, cfg.Endpoint);
  ASSERT_EQ(out.Backups.size(), 4u);

  // The node's alternates: no alt id, no REALITY; the same-address one and
  // the unparsable one are gone; the hop pool moves to the new address.
  backupConfig alt = out.Backups[0];
  EXPECT_EQ(alt.Endpoint, "203.0.113.2:443");
  EXPECT_EQ(alt.ServerKey, "key-main");
  EXPECT_EQ(alt.Country, "NL");
  EXPECT_EQ(alt.WSSEndpoint, "wss.example:443");
  EXPECT_EQ(alt.AltID, "");
  EXPECT_FALSE(alt.TCPReality.has_value());
  EXPECT_EQ(alt.HopPool, std::vector<std::string>{"203.0.113.2:8443"});
  EXPECT_TRUE(alt.AltEndpoints.empty());
  EXPECT_EQ(out.Backups[1].Endpoint, "[2001:db8::1]:443");
  EXPECT_EQ(out.Backups[1].HopPool, std::vector<std::string>{"[2001:db8::1]:8443"});

  // The backup itself, then its alternate (which keeps its REALITY settings).
  backupConfig self = b1;
  self.AltEndpoints.clear();
  EXPECT_EQ(out.Backups[2], self);
  EXPECT_EQ(out.Backups[3].Endpoint, "198.51.100.2:443");
  EXPECT_EQ(out.Backups[3].AltID, "alt-DE");
  EXPECT_EQ(out.Backups[3].TCPReality, b1.TCPReality);
  EXPECT_EQ(out.Backups[3].HopPool, std::vector<std::string>{"198.51.100.2:3478"});

  // A node whose own endpoint does not parse has no alternates.
  cfg.Endpoint = "nowhere";
  out = withAlts(cfg);
  ASSERT_EQ(out.Backups.size(), 2u);
  EXPECT_EQ(out.Backups[0].Country, "DE");
}

TEST(OnBackup, PromotesTheBackupAndDemotesTheNode) {
  nodeConfig cfg = namedNode();
  cfg.DNS = {"10.8.0.1"};
  cfg.AllowedIPs = {"0.0.0.0/0"};
  cfg.ObfuscationMode = 3;
  cfg.HopPool = {"203.0.113.1:8443"};
  cfg.AltEndpoints = {"203.0.113.2:443"};

  // One backup: the only backup of the result is the former node.
  cfg.Backups = {backup("198.51.100.1:443", "DE")};
  nodeConfig out = onBackup(cfg, 0);
  EXPECT_EQ(out.Endpoint, "198.51.100.1:443");
  EXPECT_EQ(out.ServerKey, "key-DE");
  EXPECT_EQ(out.Country, "DE");
  EXPECT_EQ(out.AltID, "alt-DE");
  EXPECT_FALSE(out.TCPReality.has_value());  // the backup has none
  EXPECT_TRUE(out.HopPool.empty());
  // What a backup has no own value for stays the node's.
  EXPECT_EQ(out.DNS, cfg.DNS);
  EXPECT_EQ(out.AllowedIPs, cfg.AllowedIPs);
  EXPECT_EQ(out.ObfuscationMode, 3);
  EXPECT_EQ(out.AltEndpoints, cfg.AltEndpoints);
  ASSERT_EQ(out.Backups.size(), 1u);
  backupConfig former;
  former.Endpoint = cfg.Endpoint;
  former.ServerKey = "key-main";
  former.Address = cfg.Address;
  former.Country = "NL";
  former.Obfs = cfg.Obfs;
  former.HopPool = cfg.HopPool;
  EXPECT_EQ(out.Backups[0], former);  // no alt id, REALITY or alternates

  // Three backups, the middle one promoted: the others keep their order.
  cfg.Backups = {backup("198.51.100.1:443", "DE"), backup("198.51.100.2:443", "FI"),
                 backup("198.51.100.3:443", "SE")};
  out = onBackup(cfg, 1);
  EXPECT_EQ(out.Country, "FI");
  ASSERT_EQ(out.Backups.size(), 3u);
  EXPECT_EQ(out.Backups[0].Country, "DE");
  EXPECT_EQ(out.Backups[1].Country, "SE");
  EXPECT_EQ(out.Backups[2].Country, "NL");
}

}  // namespace
}  // namespace pellux::core
