// The user's choices, the service lists and the server change, on an engine
// whose network side and tunnels are stand-ins and whose backend is the
// in-process test backend over real HTTPS on loopback.
#include "core/engine/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/api/settings_routes.h"
#include "core/engine/engine.h"
#include "support/testing.h"
#include "support/tls_certs.h"
#include "testbrain/backend.h"
#include "testbrain/front.h"
#include "unit/core/fakes.h"
#include "wgcore/domains/domains.h"
#include "wgcore/vodudeve/chan_tun.h"

namespace pellux::core {
namespace {

using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;
using Strings = std::vector<std::string>;

TEST(CleanSites, NormalisesDeduplicatesCutsAndCompacts) {
  struct Case {
    Strings in;
    Strings want;
  };
  const std::vector<Case> cases = {
      // URL forms, upper case, "www", Unicode and punycode all end as one ASCII name.
      {{"https://user@www.Example.COM:8443/a?b#c", "пример.рф", "xn--e1afmkfd.xn--p1ai"},
       {"example.com", "xn--e1afmkfd.xn--p1ai"}},
      // Exact duplicates keep the first; a name a parent covers is dropped.
      {{"b.org", "news.a.org", "b.org", "a.org"}, {"b.org", "a.org"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = cleanSites(c.in);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }

  // 250 distinct sites (with repeats among them): the first 200 distinct stay.
  Strings many, first200;
  for (int i = 0; i < 250; ++i) {
    many.push_back("site" + std::to_string(i) + ".example");
    if (i % 10 == 0) many.push_back("site0.example");
    if (i < 200) first200.push_back("site" + std::to_string(i) + ".example");
  }
  auto cut = cleanSites(many);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, first200);
}

TEST(CleanSites, FirstBadEntryEndsWithItsReason) {
  struct Case {
    Strings in;
    const ErrorTag* tag;
    std::string offending;
  };
  const std::vector<Case> cases = {
      {{"example.com", "co.uk"}, &wgcore::domains::kPublicSuffix, "co.uk"},
      {{"com"}, &wgcore::domains::kNotADomain, "com"},
      {{"exa mple.com", "co.uk"}, &wgcore::domains::kNotADomain, "exa mple.com"},
      {{"localhost"}, &wgcore::domains::kNotADomain, "localhost"},
      {{"192.168.1.1"}, &wgcore::domains::kNotADomain, "192.168.1.1"},
      {{"[2001:db8::1]"}, &wgcore::domains::kNotADomain, "[2001:db8::1]"},
      {{"ok.example", ""}, &wgcore::domains::kNotADomain, ""},
  };
  for (const auto& c : cases) {
    std::string offending = "unset";
    auto got = cleanSites(c.in, &offending);
    ASSERT_FALSE(got.ok()) << c.offending;
    EXPECT_TRUE(got.error().is(*c.tag)) << c.offending << ": " << got.error().text();
    EXPECT_EQ(offending, c.offending);
  }
}

TEST(DecodeSettings, KeysAndTypes) {
  auto all = decodeSettings(
      R"({"mode": 2, "services": {"yt": true, "tg": false}, "apps": {"ru.x": false},
          "sites": ["a.com"], "extra": 1})");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->mode, 2);
  EXPECT_EQ(*all->services, (std::map<std::string, bool>{{"tg", false}, {"yt", true}}));
  EXPECT_EQ(*all->apps, (std::map<std::string, bool>{{"ru.x", false}}));
  EXPECT_EQ(*all->sites, Strings{"a.com"});

  auto none = decodeSettings(R"({"sites": null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->mode || none->services || none->apps || none->sites);
  auto empty = decodeSettings(R"({"sites": []})");
  ASSERT_TRUE(empty.ok() && empty->sites);
  EXPECT_TRUE(empty->sites->empty());

  for (const char* bad : {"", "[]", "nope", R"({"mode": "1"})", R"({"mode": 1.5})",
                          R"({"mode": 99999999999999999999})", R"({"services": {"yt": "yes"}})",
                          R"({"services": ["yt"]})", R"({"apps": 1})", R"({"sites": "a.com"})",
                          R"({"sites": [1]})"}) {
    EXPECT_FALSE(decodeSettings(bad).ok()) << bad;
  }
}

TEST(ServiceLists, DecodeAndStore) {
  const Service kept{"old", "Old", "", "", "", true, {"192.0.2.0/24"}, {"old.example"}};
  auto stateAt = [&](int64_t version) {
    State s;
    s.ListsVer = version;
    s.RUNets = {"198.51.100.0/24"};
    s.Services = {kept};
    s.AndroidApps = defaultAndroidApps();
    return s;
  };
  struct Case {
    const char* name;
    std::string raw;
    int64_t stored;   // ListsVer before
    bool decodes;     // decodeServiceLists gives lists
    bool taken;       // storeServiceLists takes them
    int64_t version;  // ListsVer after
    size_t ruNets, services, apps;
    bool appsLoaded;
  };
  const std::vector<Case> cases = {
      {"top level",
       R"({"version": 3, "data": {"ru_nets": ["10.0.0.0/8", "bad", "300.1.1.1/8"],
           "services": [{"id": "yt", "cidrs": ["x"], "domains": ["..", "yt.example"]}]}})",
       1, true, true, 3, 3, 1, 5, false},
      {"nested wins", R"({"service_lists": {"version": 4, "data": {"ru_nets": []}},
           "version": 9, "data": {"ru_nets": ["10.0.0.0/8"]}})",
       1, true, true, 4, 0, 1, 5, false},
      {"apps sent empty", R"({"version": 2, "data": {"android_apps": []}})", 1, true, true, 2, 0, 1,
       0, true},
      {"same version", R"({"version": 1, "data": {"ru_nets": ["10.0.0.0/8"]}})", 1, true, true, 1,
       1, 1, 5, false},
      {"older version", R"({"version": 1, "data": {"ru_nets": ["10.0.0.0/8"]}})", 5, true, false, 5,
       1, 1, 5, false},
      {"no data", R"({"version": 7})", 1, false, false, 1, 1, 1, 5, false},
      {"nested without data", R"({"service_lists": {"version": 7}, "data": {}})", 1, false, false,
       1, 1, 1, 5, false},
      {"data not an object", R"({"version": 7, "data": "x"})", 1, false, false, 1, 1, 1, 5, false},
      {"network not a string", R"({"version": 7, "data": {"ru_nets": [10]}})", 1, false, false, 1,
       1, 1, 5, false},
      {"service of the wrong shape", R"({"version": 7, "data": {"services": [{"cidrs": "x"}]}})", 1,
       false, false, 1, 1, 1, 5, false},
      {"version not a number", R"({"version": "7", "data": {}})", 1, false, false, 1, 1, 1, 5,
       false},
      {"not json", "{", 1, false, false, 1, 1, 1, 5, false},
  };
  for (const auto& c : cases) {
    State s = stateAt(c.stored);
    auto lists = decodeServiceLists(c.raw);
    EXPECT_EQ(lists.has_value(), c.decodes) << c.name;
    if (lists) {
      EXPECT_EQ(storeServiceLists(s, *lists), c.taken) << c.name;
    }
    EXPECT_EQ(s.ListsVer, c.version) << c.name;
    EXPECT_EQ(s.RUNets.size(), c.ruNets) << c.name;
    EXPECT_EQ(s.Services.size(), c.services) << c.name;
    EXPECT_EQ(s.AndroidApps.size(), c.apps) << c.name;
    EXPECT_EQ(s.AndroidAppsLoaded, c.appsLoaded) << c.name;
    if (!c.taken) {
      EXPECT_EQ(s, stateAt(c.stored)) << c.name;
    }
  }
}

// --- the engine ---

struct FakeTunnel : Tunnel {
  FakeTunnel(std::string endpoint, std::string address)
      : ep(std::move(endpoint)), addr(std::move(address)) {}
  void Close() override { ++closed; }
  TransferStats stats() const override { return {}; }
  std::string endpointIP() const override { return ep; }
  std::string maskingMode() const override { return "stun"; }
  std::string country() const override { return "NL"; }
  std::string serverKey() const override { return "key-of-" + ep; }
  std::vector<std::string> dnsServers() const override { return {"10.8.0.1"}; }
  std::shared_ptr<wgcore::vodudeve::ChanTUN> chanTUN() override { return chan; }
  std::string address() const override { return addr; }
  std::string ep, addr;
  std::atomic<int> closed{0};
  std::shared_ptr<wgcore::vodudeve::ChanTUN> chan = std::make_shared<wgcore::vodudeve::ChanTUN>();
};

struct CountingRouter : RouterSide {
  std::atomic<int> configs{0};
  wgcore::vodudeve::ChanTUN* tunnel = nullptr;
  void SetConfig(const RouterConfig&) override { ++configs; }
  void LoadLearned(const std::vector<LearnedRecord>&) override {}
  std::vector<LearnedRecord> Learned() override { return {}; }
  void Start() override {}
  void Close() override {}
  void SetTunnel(std::shared_ptr<wgcore::vodudeve::ChanTUN> dev, const std::string&) override {
    tunnel = dev.get();
  }
};

struct Net : NetSide {
  CountingRouter router;
  Strings dropped;
  Result<void> physical() override { return {}; }
  Result<RouterSide*> sysUp(const Strings&, const RouterConfig&) override { return &router; }
  void sysDown() override {}
  void cleanupStale() override {}
  void dropEndpointRoute(const std::string& ip) override { dropped.push_back(ip); }
  Result<void> endpointRoute(const std::string&) override { return {}; }
};

// The engine's handle on a FakeTunnel that the test keeps: the engine may
// drop the handle (a swap, a disconnect) while the test still reads what
// happened to the tunnel.
struct TunnelHandle : Tunnel {
  explicit TunnelHandle(std::shared_ptr<FakeTunnel> tunnel) : t(std::move(tunnel)) {}
  void Close() override { t->Close(); }
  TransferStats stats() const override { return t->stats(); }
  std::string endpointIP() const override { return t->endpointIP(); }
  std::string maskingMode() const override { return t->maskingMode(); }
  std::string country() const override { return t->country(); }
  std::string serverKey() const override { return t->serverKey(); }
  std::vector<std::string> dnsServers() const override { return t->dnsServers(); }
  std::shared_ptr<wgcore::vodudeve::ChanTUN> chanTUN() override { return t->chanTUN(); }
  std::string address() const override { return t->address(); }
  std::shared_ptr<FakeTunnel> t;
};

// Hands out the tunnels in `next`, in order; a fetch or bring-up error
// when one is set.
struct Steps : ConnectSteps {
  std::vector<std::shared_ptr<FakeTunnel>> made;
  std::vector<std::pair<std::string, std::string>> next;  // endpoint, address
  std::optional<Error> fetchError, bringUpError;
  std::string country = "NL";
  std::vector<bool> fresh;
  Strings excluded;  // the server key each bring-up was told to skip
  Result<FetchedConfig> fetchConfig(const ContextPtr& ctx, bool f, const ReachFunc&) override {
    fresh.push_back(f);
    if (fetchError) return *fetchError;
    // A fetch takes a moment, and stops when its context ends.
    if (ctx->waitFor(50ms)) return codedError(Failure::Cancelled);
    FetchedConfig c;
    c.config.Country = country;
    return c;
  }
  Result<std::unique_ptr<Tunnel>> bringUpCandidates(const ContextPtr&, const FetchedConfig&,
                                                    const BringUpHooks& hooks) override {
    excluded.push_back(hooks.exclude);
    if (bringUpError) return *bringUpError;
    auto [ep, addr] = next.at(made.size());
    made.push_back(std::make_shared<FakeTunnel>(ep, addr));
    return std::unique_ptr<Tunnel>(std::make_unique<TunnelHandle>(made.back()));
  }
};

class SettingsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Store::open(dir.path() + "/data");
    ASSERT_TRUE(st.ok());
    store = std::move(*st);
    ASSERT_TRUE(secrets.Set("device-secret", Bytes(32, 0x5a)).ok());
    auto leaf = pki.leaf({"api.pellux.test"}, {});
    writeFileOrDie(dir.file("front.pem"), leaf.certPem + pki.intermediate().certPem);
    writeFileOrDie(dir.file("front.key"), leaf.keyPem);
    writeFileOrDie(dir.file("roots.pem"), pki.root().certPem);
    setScenario("{}");

    testbrain::BackendOptions o;
    o.registrationPrivate = keys.registrationPrivate;
    o.signingPrivate = keys.signingPrivate;
    o.envelopeSalt = "tstslt";
    o.scenarioPath = dir.file("scenario.json");
    backend = std::make_unique<testbrain::Backend>(o);
    front = std::make_unique<testbrain::Front>(
        *backend, testbrain::TlsIdentity{dir.file("front.pem"), dir.file("front.key")});
    ASSERT_TRUE(front->listen("127.0.0.1", 0));
    front->start();

    Deployment d = fakes::testDeployment();
    d.EnvelopeSalt = "tstslt";
    std::copy(keys.registrationPublic.begin(), keys.registrationPublic.end(),
              d.RegistrationPublicKey.begin());
    std::copy(keys.signingPublic.begin(), keys.signingPublic.end(), d.SigningPublicKey.begin());
    d.ExtraRootCerts = dir.file("roots.pem");
    d.DohResolvers = {};
    DialFunc dial = [this](const Context& ctx, std::string_view network,
                           std::string_view) -> Result<platform::Socket> {
      return platform::dialIP(ctx, network, "127.0.0.1:" + std::to_string(front->port()), 0);
    };
    auto n = std::make_unique<Net>();
    auto s = std::make_unique<Steps>();
    net = n.get();
    steps = s.get();
    engine = std::make_unique<Engine>(*store, ring, std::move(n),
                                      std::make_unique<Brain>(*store, secrets, ring, dial, d),
                                      std::move(s), clock);
  }
  void TearDown() override {
    engine.reset();
    front->stop();
  }

  void setScenario(const std::string& json) {
    writeFileOrDie(dir.file("scenario.tmp"), json);
    std::filesystem::rename(dir.file("scenario.tmp"), dir.file("scenario.json"));
  }
  std::vector<OrderedJson> sent(const std::string& cmd) {
    std::vector<OrderedJson> out;
    for (const auto& e : backend->journal()) {
      if (e.value("cmd", "") == cmd) out.push_back(e);
    }
    return out;
  }
  bool logged(const std::string& text) {
    for (const auto& l : ring.Lines()) {
      if (l.ends_with(" " + text)) return true;
    }
    return false;
  }
  bool loggedPart(const std::string& text) {
    for (const auto& l : ring.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void connect(const std::string& ep = "192.0.2.7", const std::string& addr = "10.8.0.2") {
    steps->next.push_back({ep, addr});
    engine->Connect();
    ASSERT_EQ(engine->Status().Tunnel, "on");
  }
  Result<void> settings(const std::string& body) {
    auto change = decodeSettings(body);
    EXPECT_TRUE(change.ok()) << body;
    return engine->Settings(*change);
  }
  static std::string codeOf(const Result<void>& r) {
    return r.ok() ? "" : r.error().coded()->code() + "|" + r.error().coded()->userText();
  }

  // Wall-clock time moves by hand (connected_at); the backend checks
  // request timestamps, so it starts at the real time.
  struct ManualClock final : Clock {
    SystemTime now() const override { return base + offset.load(); }
    SteadyTime steadyNow() const override { return SteadyClock::now(); }
    void advance(Duration d) { offset = offset.load() + d; }
    SystemTime base = SystemClock::now();
    std::atomic<Duration> offset{Duration{0}};
  };

  TempDir dir;
  Ring ring;
  ManualClock clock;
  fakes::MemorySecrets secrets;
  std::unique_ptr<Store> store;
  pellux::testing::TestPki pki;
  testbrain::KeySet keys = testbrain::generateKeys();
  std::unique_ptr<testbrain::Backend> backend;
  std::unique_ptr<testbrain::Front> front;
  Net* net = nullptr;
  Steps* steps = nullptr;
  std::unique_ptr<Engine> engine;
};

const char* const kListsV5 = R"({"version": 5, "data": {"ru_nets": ["10.0.0.0/8"],
  "services": [{"id": "yt", "name": "YT", "on": false, "cidrs": ["192.0.2.0/24"]},
               {"id": "tg", "name": "TG", "on": true}]}})";

TEST_F(SettingsEngineTest, BadSitesStoreNothingOfTheRequest) {
  const std::string publicSuffix =
      "bad_site|Это общий домен, а не сайт. Укажите сайт целиком, например example.co.uk";
  const std::string notASite = "bad_site|Похоже, это не адрес сайта. Пример: example.com";
  struct Case {
    const char* sites;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(["co.uk"])", publicSuffix},    {R"(["ok.example", "com.au"])", publicSuffix},
      {R"(["exa mple.com"])", notASite}, {R"(["localhost"])", notASite},
      {R"(["10.1.2.3"])", notASite},     {R"(["http://"])", notASite},
  };
  ASSERT_TRUE(settings(R"({"sites": ["kept.example"]})").ok());
  State before = store->Get();
  uint64_t seq = engine->Status().Seq;
  for (const auto& c : cases) {
    auto r =
        settings(std::string(R"({"services": {"yt": true}, "mode": 2, "sites": )") + c.sites + "}");
    EXPECT_EQ(codeOf(r), c.want) << c.sites;
  }
  EXPECT_EQ(store->Get(), before);
  EXPECT_EQ(engine->Status().Seq, seq);
  EXPECT_TRUE(sent("activate_mode").empty());
}

TEST_F(SettingsEngineTest, ChoicesAreMergedStoredAndShown) {
  setScenario(std::string(R"({"lists": )") + kListsV5 + "}");
  const std::string key32(32, 'k'), key33(33, 'k'), pkg253(253, 'p'), pkg254(254, 'p');
  ASSERT_TRUE(settings(R"({"services": {"yt": true, ")" + key32 + R"(": true, ")" + key33 +
                       R"(": true}, "apps": {"ru.rostel": false, ")" + pkg253 + R"(": true, ")" +
                       pkg254 + R"(": true}, "sites": ["Пример.РФ", "www.example.com"]})")
                  .ok());
  ASSERT_TRUE(settings(R"({"services": {"tg": false}})").ok());  // yt keeps its choice
  State s = store->Get();
  EXPECT_EQ(s.ServicesOn,
            (std::map<std::string, bool>{{key32, true}, {"tg", false}, {"yt", true}}));
  EXPECT_EQ(s.AndroidAppsOn, (std::map<std::string, bool>{{pkg253, true}, {"ru.rostel", false}}));
  EXPECT_EQ(s.Sites, (Strings{"xn--e1afmkfd.xn--p1ai", "example.com"}));
  EXPECT_TRUE(sent("activate_mode").empty());  // no mode, no backend call

  core::Status st = engine->Status();
  EXPECT_EQ(st.Sites, (Strings{"пример.рф", "example.com"}));
  EXPECT_FALSE(st.AndroidApps.at(0).On);  // ru.rostel switched off

  // Absent sites stay; an empty list clears them.
  ASSERT_TRUE(settings(R"({"apps": {}})").ok());
  EXPECT_EQ(store->Get().Sites.size(), 2u);
  ASSERT_TRUE(settings(R"({"sites": []})").ok());
  EXPECT_TRUE(store->Get().Sites.empty());
  EXPECT_TRUE(engine->Status().Sites.empty());
}

TEST_F(SettingsEngineTest, ModeIsAnnouncedItsListsTakenAndStoredEvenWhenTheBackendFails) {
  setScenario(std::string(R"({"lists": )") + kListsV5 + "}");
  ASSERT_TRUE(settings(R"({"mode": 2})").ok());
  auto calls = sent("activate_mode");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], OrderedJson({{"mode", 2}}));
  State s = store->Get();
  EXPECT_EQ(s.Mode, 2);
  EXPECT_EQ(s.ListsVer, 5);
  EXPECT_EQ(s.RUNets, Strings{"10.0.0.0/8"});
  core::Status st = engine->Status();
  EXPECT_EQ(st.Mode, 2);
  ASSERT_EQ(st.Services.size(), 2u);
  EXPECT_EQ(st.Services[0].ID, "yt");
  EXPECT_FALSE(st.Services[0].On);

  // A refusal, an answer without data and an unreachable backend: the mode is stored anyway.
  for (const char* behaviour : {R"({"ok": false, "error": "nope"})", R"({"data": null})",
                                R"({"action": "status", "status": 503})"}) {
    setScenario(std::string(R"({"commands": {"activate_mode": )") + behaviour + "}}");
    int64_t mode = store->Get().Mode == 1 ? 0 : 1;
    ASSERT_TRUE(settings(R"({"mode": )" + std::to_string(mode) + "}").ok()) << behaviour;
    EXPECT_EQ(store->Get().Mode, mode) << behaviour;
    EXPECT_EQ(engine->Status().Mode, mode) << behaviour;
    EXPECT_EQ(store->Get().ListsVer, 5) << behaviour;
  }
}

TEST_F(SettingsEngineTest, UnknownModeKeepsWhatCameBeforeIt) {
  connect();
  int configsBefore = net->router.configs;
  for (const char* mode : {"5", "-1", "3"}) {
    auto r = settings(std::string(R"({"mode": )") + mode + R"(, "services": {"yt": true}})");
    EXPECT_EQ(codeOf(r), "bad_request|Неизвестный режим") << mode;
  }
  EXPECT_EQ(store->Get().Mode, 0);
  EXPECT_EQ(store->Get().ServicesOn, (std::map<std::string, bool>{{"yt", true}}));
  EXPECT_TRUE(sent("activate_mode").empty());
  // The stored choices still reach the running router.
  EXPECT_EQ(net->router.configs, configsBefore + 3);
}

TEST_F(SettingsEngineTest, RunningRouterGetsNewRulesAndTheTunnelAgain) {
  ASSERT_TRUE(settings(R"({"sites": ["a.example"]})").ok());
  EXPECT_EQ(net->router.configs, 0);  // no router while disconnected
  connect();
  int before = net->router.configs;
  net->router.tunnel = nullptr;
  ASSERT_TRUE(settings(R"({"sites": ["b.example"]})").ok());
  EXPECT_EQ(net->router.configs, before + 1);
  EXPECT_EQ(net->router.tunnel, steps->made.at(0)->chan.get());
}

TEST_F(SettingsEngineTest, RefreshListsTakesOnlyNewerLists) {
  connect();
  auto refresh = [&](const std::string& lists) {
    setScenario(R"({"lists": )" + lists + "}");
    engine->refreshLists(Context::background());
  };
  int configs = net->router.configs;
  uint64_t seq = engine->Status().Seq;
  refresh(kListsV5);
  EXPECT_EQ(sent("service_lists").back()["args"], OrderedJson({{"version", 0}}));
  EXPECT_EQ(store->Get().ListsVer, 5);
  EXPECT_EQ(net->router.configs, configs + 1);
  EXPECT_EQ(engine->Status().Services.size(), 2u);
  EXPECT_GT(engine->Status().Seq, seq);

  // The same and an older version change nothing: no rebuild, no status change.
  seq = engine->Status().Seq;
  refresh(kListsV5);
  refresh(R"({"version": 4, "data": {"ru_nets": [], "services": [{"id": "x"}]}})");
  EXPECT_EQ(sent("service_lists").back()["args"], OrderedJson({{"version", 5}}));
  EXPECT_EQ(store->Get().ListsVer, 5);
  EXPECT_EQ(store->Get().Services.size(), 2u);
  EXPECT_EQ(net->router.configs, configs + 1);
  EXPECT_EQ(engine->Status().Seq, seq);
  EXPECT_TRUE(logged("service lists: version 4 is older than the stored 5, ignored"));

  // A newer version with no networks empties the stored list (the built-in one applies).
  refresh(R"({"version": 6, "data": {"ru_nets": []}})");
  EXPECT_TRUE(store->Get().RUNets.empty());
  EXPECT_EQ(store->Get().Services.size(), 2u);  // an empty catalogue is not taken
}

TEST_F(SettingsEngineTest, ServerChangeWhileDisconnectedOnlyStoresTheConfiguration) {
  ASSERT_TRUE(engine->ChangeServer().ok());
  EXPECT_EQ(steps->fresh, std::vector<bool>{true});
  EXPECT_TRUE(steps->made.empty());
  EXPECT_TRUE(logged("change_server: configuration saved for next connection"));
  EXPECT_EQ(engine->Status().Tunnel, "off");
}

TEST_F(SettingsEngineTest, ServerChangeSwapsTunnels) {
  struct Case {
    const char* newEndpoint;
    const char* newAddress;
    Strings dropped;  // host routes removed so far
  };
  const std::vector<Case> cases = {
      {"192.0.2.8", "10.8.0.9", {"192.0.2.7"}},
      {"192.0.2.8", "10.8.0.3", {"192.0.2.7"}},  // a new node on the same address keeps its route
  };
  connect("192.0.2.7", "10.8.0.2");
  steps->country = "DE";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    int64_t connectedAt = engine->Status().ConnectedAt;
    clock.advance(5s);
    steps->next.push_back({c.newEndpoint, c.newAddress});
    ASSERT_TRUE(engine->ChangeServer().ok());
    auto& old = *steps->made.at(i);
    auto& now = *steps->made.at(i + 1);
    EXPECT_EQ(old.closed, 1);
    EXPECT_EQ(now.closed, 0);
    EXPECT_EQ(net->router.tunnel, now.chan.get());
    EXPECT_EQ(net->dropped, c.dropped);
    core::Status s = engine->Status();
    EXPECT_EQ(s.Tunnel, "on");
    EXPECT_EQ(s.Country, "DE");
    EXPECT_EQ(s.ConnectedAt, connectedAt + 5);
  }
  EXPECT_EQ(steps->fresh, (std::vector<bool>{false, true, true}));
  // A connect excludes nothing; each change leaves the server it started on.
  EXPECT_EQ(steps->excluded, (Strings{"", "key-of-192.0.2.7", "key-of-192.0.2.8"}));
  for (const char* line :
       {"change_server: request received, waiting for tunnel lock",
        "tunnel swap: routing traffic to new tunnel", "tunnel swap: closing previous tunnel",
        "tunnel swap: removing previous endpoint route", "tunnel swap: complete",
        "change_server: updating connection status", "server changed"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_TRUE(loggedPart("change_server: complete elapsed_ms="));
  // A disconnect afterwards closes the current tunnel and drops its route.
  engine->Disconnect();
  EXPECT_EQ(steps->made.back()->closed, 1);
  EXPECT_EQ(net->dropped.back(), "192.0.2.8");
}

TEST_F(SettingsEngineTest, FailedServerChangeLeavesTheCurrentTunnel) {
  struct Case {
    std::optional<Error> fetch, bringUp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Error("answer: malformed"), {}, "internal|Не удалось сменить сервер"},
      {backendError("no_servers", "Нет серверов"), {}, "no_servers|Нет серверов"},
      {codedError(Failure::BadSignature, Error("ed25519")),
       {},
       "bad_signature|Ответ сервера не прошёл проверку подписи"},
      {{},
       codedError(Failure::NodeNoAnswer),
       "server_unreachable|Новый сервер не отвечает, остаёмся на текущем"},
      {{},
       codedError(Failure::TunnelFailed, Error("bind")),
       "tunnel_failed|Не удалось поднять новый туннель"},
      {{}, Error("bind: address in use"), "tunnel_failed|Не удалось поднять новый туннель"},
  };
  connect();
  core::Status before = engine->Status();
  for (const auto& c : cases) {
    steps->fetchError = c.fetch;
    steps->bringUpError = c.bringUp;
    EXPECT_EQ(codeOf(engine->ChangeServer()), c.want);
    EXPECT_TRUE(
        loggedPart("change_server: failed code=" + c.want.substr(0, c.want.find('|')) + " "));
  }
  core::Status after = engine->Status();
  EXPECT_EQ(after.Tunnel, "on");
  EXPECT_EQ(after.Country, before.Country);
  EXPECT_EQ(after.ConnectedAt, before.ConnectedAt);
  EXPECT_EQ(steps->made.at(0)->closed, 0);
  EXPECT_EQ(net->router.tunnel, steps->made.at(0)->chan.get());
  EXPECT_TRUE(net->dropped.empty());
}

TEST_F(SettingsEngineTest, Routes) {
  // Bodies that do not decode, or are too long: 400 "bad json", nothing changes.
  std::string huge = R"({"sites": [)";
  while (huge.size() <= kMaxSettingsBody) huge += R"("a.example",)";
  huge += R"("b.example"]})";
  for (const std::string& body :
       {std::string(""), std::string("[]"), std::string(R"({"mode": "2"})"),
        std::string(R"({"sites": [1]})"), huge}) {
    RouteReply r = settingsRoute(*engine, body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.text, "bad json");
  }
  EXPECT_TRUE(store->Get().Sites.empty());

  RouteReply bad = settingsRoute(*engine, R"({"mode": 5})");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(jsonCompact(bad.json),
            R"({"error":"bad_request","message":"Неизвестный режим","ok":false})");

  RouteReply good = settingsRoute(*engine, R"({"sites": ["пример.рф"], "mode": 1})");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.json["sites"], OrderedJson::array({"пример.рф"}));
  EXPECT_EQ(good.json["mode"], 1);
  EXPECT_TRUE(good.json.contains("seq"));

  RouteReply changed = changeServerRoute(*engine);  // disconnected: only stored
  auto keysOf = [](const OrderedJson& j) {
    Strings out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(keysOf(changed.json), (Strings{"ok", "state"}));
  EXPECT_EQ(changed.json["state"]["tunnel"], "off");

  steps->fetchError = Error("x");
  RouteReply failed = changeServerRoute(*engine);
  EXPECT_EQ(keysOf(failed.json), (Strings{"error", "message", "ok", "state"}));
  EXPECT_EQ(failed.json["message"], "Не удалось сменить сервер");
}

}  // namespace
}  // namespace pellux::core
