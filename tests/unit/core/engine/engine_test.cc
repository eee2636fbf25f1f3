#include "core/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/engine/bringup.h"
#include "support/testing.h"
#include "unit/core/fakes.h"
#include "wgcore/vodudeve/chan_tun.h"

namespace pellux::core {
namespace {

using pellux::testing::TempDir;

struct FakeTunnel : Tunnel {
  std::atomic<int>* closed;
  explicit FakeTunnel(std::atomic<int>* c) : closed(c) {}
  void Close() override { ++*closed; }
  TransferStats stats() const override { return {1234, 567}; }
  std::string endpointIP() const override { return "192.0.2.7"; }
  std::string maskingMode() const override { return "quic_main"; }
  std::string country() const override { return "NL"; }
  std::string serverKey() const override { return "c2VydmVy"; }
  std::vector<std::string> dnsServers() const override { return {"10.8.0.1"}; }
  std::shared_ptr<wgcore::vodudeve::ChanTUN> chanTUN() override { return chan; }
  std::shared_ptr<wgcore::vodudeve::ChanTUN> chan = std::make_shared<wgcore::vodudeve::ChanTUN>();
  std::string address() const override { return "10.8.0.2"; }
};

// Records what the engine attaches.
struct FakeRouter : RouterSide {
  std::shared_ptr<wgcore::vodudeve::ChanTUN> tunnel;
  std::string tunnelAddr;
  void SetConfig(const RouterConfig&) override {}
  void LoadLearned(const std::vector<LearnedRecord>&) override {}
  std::vector<LearnedRecord> Learned() override { return {}; }
  void Start() override {}
  void Close() override {}
  void SetTunnel(std::shared_ptr<wgcore::vodudeve::ChanTUN> dev, const std::string& addr) override {
    tunnel = std::move(dev);
    tunnelAddr = addr;
  }
};

struct FakeNet : NetSide {
  bool hasRoute = true;
  bool upFails = false;
  std::atomic<int> sysDowns{0};
  std::vector<std::string> dropped;
  std::vector<std::string> upDNS;
  FakeRouter router;
  Result<void> physical() override {
    if (!hasRoute) return Error("no default route: no network");
    return {};
  }
  Result<RouterSide*> sysUp(const std::vector<std::string>& dns, const RouterConfig&) override {
    if (upFails) return Error("adapter: cannot create");
    upDNS = dns;
    return &router;
  }
  void sysDown() override { ++sysDowns; }
  void cleanupStale() override {}
  Result<void> endpointRoute(const std::string&) override { return {}; }
  void dropEndpointRoute(const std::string& ip) override { dropped.push_back(ip); }
};

struct FakeSteps : ConnectSteps {
  std::atomic<int> fetches{0};
  std::atomic<int> bringUps{0};
  std::atomic<int> closed{0};
  std::optional<Error> fetchError;
  bool reachable = true;
  std::atomic<bool> bringUpWaitsForCancel{false};
  std::atomic<bool> inBringUp{false};
  std::optional<Error> bringUpError;  // guarded by the engine's opMu
  Result<FetchedConfig> fetchConfig(const ContextPtr&, bool, const ReachFunc& reached) override {
    ++fetches;
    reached(reachable);
    if (fetchError) return *fetchError;
    FetchedConfig c;
    c.config.Country = "NL";
    return c;
  }
  Result<std::unique_ptr<Tunnel>> bringUpCandidates(const ContextPtr& ctx, const FetchedConfig&,
                                                    const BringUpHooks&) override {
    ++bringUps;
    inBringUp = true;
    if (bringUpWaitsForCancel) {
      ctx->wait();
      return codedError(Failure::Cancelled);
    }
    std::this_thread::sleep_for(20ms);  // a connect that takes a moment
    if (bringUpError) return *bringUpError;
    return std::unique_ptr<Tunnel>(std::make_unique<FakeTunnel>(&closed));
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    engine.reset();
    auto st = Store::open(dir.path());
    ASSERT_TRUE(st.ok());
    store = std::move(*st);
    auto n = std::make_unique<FakeNet>();
    auto s = std::make_unique<FakeSteps>();
    net = n.get();
    steps = s.get();
    engine = std::make_unique<Engine>(
        *store, ring, std::move(n),
        std::make_unique<Brain>(*store, secrets, ring, fakes::unreachableDial(dials),
                                fakes::testDeployment()),
        std::move(s));
    engine->setReporter([this](std::string_view code, const Error& e) {
      reports.push_back(std::string(code) + "|" + e.text());
    });
  }
  template <class Pred>
  static bool waitUntil(Pred done, Duration limit = 10s) {
    const SteadyTime deadline = SteadyClock::now() + limit;
    while (!done()) {
      if (SteadyClock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool waitLogged(const std::string& text, Duration limit = 10s) {
    return waitUntil([&] { return logged(text); }, limit);
  }
  bool logged(const std::string& text) {
    for (const auto& l : ring.Lines()) {
      if (l.ends_with(" " + text)) return true;
    }
    return false;
  }

  TempDir dir;
  Ring ring;
  fakes::MemorySecrets secrets;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Store> store;
  FakeNet* net = nullptr;
  FakeSteps* steps = nullptr;
  std::vector<std::string> reports;
  std::unique_ptr<Engine> engine;
};

TEST_F(EngineTest, InitialStatus) {
  core::Status s = engine->Status();
  EXPECT_EQ(s.Seq, 0u);
  EXPECT_EQ(s.Tunnel, "off");
  EXPECT_TRUE(s.APIOK);
  EXPECT_FALSE(s.WantOn);
  // A device without a delivered catalogue gets the built-in one.
  ASSERT_EQ(s.AndroidApps.size(), 5u);
  EXPECT_EQ(s.AndroidApps[0].Package, "ru.rostel");
  EXPECT_EQ(store->Get().ListsVer, 0);
}

TEST_F(EngineTest, DeliveredCatalogueIsKept) {
  ASSERT_TRUE(store
                  ->Update([](State& s) {
                    s.AndroidApps = {{"Only", "x.only", false}};
                    s.AndroidAppsLoaded = true;
                    s.AndroidAppsOn = {{"x.only", true}};
                    s.ListsVer = 7;
                    s.Sites = {"xn--e1afmkfd.xn--p1ai", "example.com"};
                  })
                  .ok());
  open();
  core::Status s = engine->Status();
  ASSERT_EQ(s.AndroidApps.size(), 1u);
  EXPECT_TRUE(s.AndroidApps[0].On);  // the user's choice wins
  EXPECT_EQ(store->Get().ListsVer, 7);
  EXPECT_EQ(s.Sites, (std::vector<std::string>{"пример.рф", "example.com"}));
}

TEST_F(EngineTest, ConnectBringsTunnelUpAndDisconnectTakesItDown) {
  engine->Connect();
  core::Status s = engine->Status();
  EXPECT_EQ(s.Tunnel, "on");
  EXPECT_EQ(s.Country, "NL");
  EXPECT_EQ(s.Masking, "quic_main");
  EXPECT_GT(s.ConnectedAt, 0);
  EXPECT_EQ(s.RX, 1234u);
  EXPECT_TRUE(s.WantOn);
  EXPECT_NE(net->router.tunnel, nullptr);
  EXPECT_EQ(net->router.tunnelAddr, "10.8.0.2");
  EXPECT_EQ(net->upDNS, std::vector<std::string>{"10.8.0.1"});
  EXPECT_TRUE(logged("tunnel up"));

  engine->disconnect("client_request");
  s = engine->Status();
  EXPECT_EQ(s.Tunnel, "off");
  EXPECT_EQ(s.Country, "");
  EXPECT_EQ(s.ConnectedAt, 0);
  EXPECT_EQ(s.RX, 0u);
  EXPECT_EQ(s.Masking, "quic_main");  // kept after disconnect
  EXPECT_FALSE(s.WantOn);
  EXPECT_EQ(steps->closed.load(), 1);
  EXPECT_EQ(net->dropped, std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(net->router.tunnel, nullptr);
  EXPECT_EQ(net->sysDowns.load(), 1);
  EXPECT_TRUE(logged("tunnel: disconnect requested reason=client_request"));
  EXPECT_TRUE(logged("tunnel down reason=client_request"));
}

TEST_F(EngineTest, TwoConnectsInQuickSuccessionMakeOneTunnel) {
  std::thread a([&] { engine->Connect(); });
  std::thread b([&] { engine->Connect(); });
  a.join();
  b.join();
  EXPECT_EQ(steps->bringUps.load(), 1);
  EXPECT_EQ(engine->Status().Tunnel, "on");
}

TEST_F(EngineTest, DisconnectDuringBringUpEndsOffWithoutError) {
  steps->bringUpWaitsForCancel = true;
  engine->ConnectInBackground();
  while (!steps->inBringUp) std::this_thread::sleep_for(1ms);
  auto start = SteadyClock::now();
  engine->Disconnect();  // clears WantOn first; bring-up sees it within 200 ms
  EXPECT_LT(SteadyClock::now() - start, 2s);
  core::Status s = engine->Status();
  EXPECT_EQ(s.Tunnel, "off");
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_FALSE(logged("error: cancelled"));
}

TEST_F(EngineTest, FetchSetsApiOk) {
  steps->reachable = false;
  steps->fetchError = codedError(Failure::BrainUnreachable, Error("no API domain answers"));
  engine->Connect();
  EXPECT_FALSE(engine->Status().APIOK);
  steps->reachable = true;
  steps->fetchError.reset();
  engine->Connect();
  EXPECT_TRUE(engine->Status().APIOK);
}

TEST_F(EngineTest, FailuresBeforeFetch) {
  // No physical route: no_internet, nothing fetched.
  net->hasRoute = false;
  engine->Connect();
  EXPECT_EQ(engine->Status().ErrorCode, "no_internet");
  EXPECT_EQ(engine->Status().Error, "Нет интернета");
  EXPECT_EQ(steps->fetches.load(), 0);

  // Mandatory update: update_required at once.
  net->hasRoute = true;
  engine->setUpdateView([] {
    UpdateView v;
    v.Available = v.Mandatory = true;
    return v;
  });
  engine->Connect();
  core::Status s = engine->Status();
  EXPECT_EQ(s.ErrorCode, "update_required");
  EXPECT_EQ(s.Error, "Эта версия больше не поддерживается — обновите приложение");
  EXPECT_TRUE(s.Update.Mandatory);
  EXPECT_EQ(steps->fetches.load(), 0);
  EXPECT_TRUE(s.WantOn);  // the wish survives a failed connect
}

TEST_F(EngineTest, FailFromMapsErrorsToCodesLogsAndReports) {
  struct Case {
    std::optional<Error> err;
    std::string code, text, logLine, report;
  };
  const std::vector<Case> cases = {
      {Error("dial: refused"), "internal", "Ошибка, попробуйте ещё раз", "internal: dial: refused",
       "internal|dial: refused"},
      {Error::wrap("fetch", codedError(Failure::BadSignature, Error("ed25519: mismatch"))),
       "bad_signature", "Ответ сервера не прошёл проверку подписи",
       "bad_signature: ed25519: mismatch", "bad_signature|ed25519: mismatch"},
      {codedError(Failure::BrainUnreachable, Error("timeout")), "server_unreachable",
       "Сервер Pellux недоступен", "server_unreachable: timeout", ""},
      {backendError("banned", "Устройство заблокировано"), "banned", "Устройство заблокировано", "",
       ""},
  };
  for (const auto& c : cases) {
    reports.clear();
    steps->fetchError = c.err;
    engine->Connect();
    core::Status s = engine->Status();
    EXPECT_EQ(s.Tunnel, "error");
    EXPECT_EQ(s.ErrorCode, c.code);
    EXPECT_EQ(s.Error, c.text);
    EXPECT_TRUE(logged("error: " + c.code));
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    if (c.report.empty()) {
      EXPECT_TRUE(reports.empty()) << c.code;
    } else {
      EXPECT_EQ(reports, std::vector<std::string>{c.report});
    }
  }
}

TEST_F(EngineTest, NetworkSetupFailureClosesTunnelAndDropsRoute) {
  net->upFails = true;
  engine->Connect();
  core::Status s = engine->Status();
  EXPECT_EQ(s.ErrorCode, "tunnel_failed");
  EXPECT_EQ(s.Error, "Не удалось настроить сеть");
  EXPECT_EQ(steps->closed.load(), 1);
  EXPECT_EQ(net->dropped, std::vector<std::string>{"192.0.2.7"});
  EXPECT_TRUE(logged("network: adapter: cannot create"));
  EXPECT_TRUE(reports.empty());
  // No tunnel was published: a second connect tries again.
  net->upFails = false;
  engine->Connect();
  EXPECT_EQ(engine->Status().Tunnel, "on");
}

TEST_F(EngineTest, WaitReturnsAtOnceForOldSeqAndWakesOnChange) {
  engine->set([](core::Status&) {});
  uint64_t seq = engine->Status().Seq;
  ASSERT_EQ(seq, 1u);
  auto start = SteadyClock::now();
  EXPECT_EQ(engine->Wait(0, 10s).Seq, 1u);
  EXPECT_LT(SteadyClock::now() - start, 1s);

  std::thread changer([&] {
    std::this_thread::sleep_for(30ms);
    engine->set([](core::Status& s) { s.Country = "X"; });
  });
  core::Status after = engine->Wait(seq, 10s);
  changer.join();
  EXPECT_EQ(after.Seq, 2u);
  EXPECT_EQ(after.Country, "X");

  start = SteadyClock::now();
  EXPECT_EQ(engine->Wait(2, 50ms).Seq, 2u);  // limit passes without change
  EXPECT_GE(SteadyClock::now() - start, 40ms);
}

// The core's own steps, over a backend that cannot be reached: the
// fetch fails as the user should see it, and api_ok follows.
TEST(EngineWithLiveSteps, UnreachableBackendWithoutSavedConfig) {
  TempDir dir;
  Ring ring;
  fakes::MemorySecrets secrets;
  ASSERT_TRUE(secrets.Set("device-secret", Bytes(32, 7)).ok());
  auto st = Store::open(dir.path());
  ASSERT_TRUE(st.ok());
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto brain = std::make_unique<Brain>(**st, secrets, ring, fakes::unreachableDial(dials),
                                       fakes::testDeployment());
  auto net = std::make_unique<FakeNet>();
  auto steps = std::make_unique<liveSteps>(*brain, **st, secrets, ring, *net);
  Engine engine(**st, ring, std::move(net), std::move(brain), std::move(steps));
  engine.Connect();
  core::Status s = engine.Status();
  EXPECT_EQ(s.Tunnel, "error");
  EXPECT_EQ(s.ErrorCode, "server_unreachable");
  EXPECT_EQ(s.Error, "Сервер Pellux недоступен");
  EXPECT_FALSE(s.APIOK);
  EXPECT_EQ(dials->load(), 1);  // the one front's address; no emergency hosts
  EXPECT_TRUE(secrets.has("wg-private"));
}

TEST(RecoverPause, GrowsByFiveSecondsUpToAMinute) {
  EXPECT_EQ(recoverPause(0), 5s);
  EXPECT_EQ(recoverPause(1), 10s);
  EXPECT_EQ(recoverPause(10), 55s);
  EXPECT_EQ(recoverPause(11), 60s);
  EXPECT_EQ(recoverPause(1000), 60s);
}

// Recovery drops the tunnel, shows the verdict of the direct checks (no
// physical path here: "no_internet") while it retries, and a disconnect
// during a pause ends it within about 200 ms with the status "off".
TEST_F(EngineTest, RecoveryShowsTheVerdictAndEndsWhenTurnedOff) {
  engine->Connect();
  ASSERT_EQ(engine->Status().Tunnel, "on");
  {
    std::lock_guard op(engine->opMu());
    steps->bringUpError = codedError(Failure::NodeNoAnswer);
  }
  std::thread recovery([&, tun = engine->tunnel()] { engine->recover(tun); });
  ASSERT_TRUE(waitLogged("recovery: attempt 1 failed, next in 5s"));
  EXPECT_TRUE(logged("self-check: no_internet"));
  core::Status s = engine->Status();
  EXPECT_EQ(s.Tunnel, "error");
  EXPECT_EQ(s.ErrorCode, "no_internet");
  EXPECT_EQ(s.Error, "Нет интернета");
  EXPECT_EQ(steps->closed.load(), 1);  // the failed tunnel was dropped

  const SteadyTime off = SteadyClock::now();
  engine->Disconnect();
  EXPECT_LT(SteadyClock::now() - off, 3s);  // the pause was 5 s
  recovery.join();
  EXPECT_EQ(engine->Status().Tunnel, "off");
  EXPECT_EQ(steps->bringUps.load(), 2);  // the connect and one attempt
}

// A server change asked for during a pause is served at once (it stores the
// new configuration, as without a tunnel) and the next attempt starts at
// once instead of after the pause.
TEST_F(EngineTest, ServerChangeDuringARecoveryPauseIsServedAndRetriedAtOnce) {
  engine->Connect();
  {
    std::lock_guard op(engine->opMu());
    steps->bringUpError = codedError(Failure::NodeNoAnswer);
  }
  std::thread recovery([&, tun = engine->tunnel()] { engine->recover(tun); });
  ASSERT_TRUE(waitLogged("recovery: attempt 1 failed, next in 5s"));
  const SteadyTime asked = SteadyClock::now();
  {
    std::lock_guard op(engine->opMu());  // free during the pause
    steps->bringUpError.reset();
  }
  ASSERT_TRUE(engine->ChangeServer().ok());
  EXPECT_LT(SteadyClock::now() - asked, 2s);
  EXPECT_TRUE(logged("change_server: configuration saved for next connection"));
  waitUntil([&] { return engine->Status().Tunnel == "on"; });
  EXPECT_LT(SteadyClock::now() - asked, 3s);
  recovery.join();
  EXPECT_EQ(engine->Status().Tunnel, "on");
  EXPECT_TRUE(logged("recovery: server change asked for, next attempt now"));
  EXPECT_EQ(steps->bringUps.load(), 3);  // connect, failed attempt, the attempt on the new server
  EXPECT_EQ(steps->fetches.load(), 4);   // and the server change's fresh fetch
}

// A server change asked for while a recovery attempt walks the old node's
// plan ends that attempt instead of waiting for it; recovery lets the change
// go first and then tries the new server at once.
TEST_F(EngineTest, ServerChangeDuringARecoveryAttemptEndsItAndGoesFirst) {
  engine->Connect();
  steps->bringUpWaitsForCancel = true;
  steps->inBringUp = false;
  std::thread recovery([&, tun = engine->tunnel()] { engine->recover(tun); });
  ASSERT_TRUE(waitUntil([&] { return steps->inBringUp.load(); }));
  steps->bringUpWaitsForCancel = false;  // the attempt under way keeps waiting
  const SteadyTime asked = SteadyClock::now();
  ASSERT_TRUE(engine->ChangeServer().ok());
  EXPECT_LT(SteadyClock::now() - asked, 2s);
  EXPECT_TRUE(logged("change_server: ending the recovery attempt under way"));
  waitUntil([&] { return engine->Status().Tunnel == "on"; });
  EXPECT_LT(SteadyClock::now() - asked, 3s);
  recovery.join();
  EXPECT_EQ(engine->Status().Tunnel, "on");
  EXPECT_EQ(steps->bringUps.load(), 3);  // connect, the ended attempt, the new server
}

// A disconnect during a pause ends recovery even when a connect follows at
// once and fails: no further attempt, and the status keeps that connect's
// error rather than the old verdict.
TEST_F(EngineTest, DisconnectDuringARecoveryPauseEndsItThoughAConnectFollows) {
  engine->Connect();
  {
    std::lock_guard op(engine->opMu());
    steps->bringUpError = codedError(Failure::NodeNoAnswer);
  }
  std::thread recovery([&, tun = engine->tunnel()] { engine->recover(tun); });
  ASSERT_TRUE(waitLogged("recovery: attempt 1 failed, next in 5s"));
  engine->Disconnect();
  engine->Connect();
  recovery.join();
  EXPECT_EQ(steps->bringUps.load(), 3);  // connect, recovery's attempt, the user's connect
  core::Status s = engine->Status();
  EXPECT_EQ(s.Tunnel, "error");
  EXPECT_EQ(s.ErrorCode, "server_unreachable");
}

// Recovery acts only for the current tunnel: a watch or hop loop whose
// tunnel a server change (or a failover) replaced, or one that was never
// up, changes nothing.
TEST_F(EngineTest, RecoveryOfATunnelThatIsNotCurrentDoesNothing) {
  engine->recover(nullptr);  // never connected
  EXPECT_EQ(engine->Status().Tunnel, "off");
  EXPECT_EQ(steps->fetches.load(), 0);

  engine->Connect();
  std::shared_ptr<Tunnel> old = engine->tunnel();
  ASSERT_TRUE(engine->ChangeServer().ok());
  ASSERT_NE(engine->tunnel(), old);
  EXPECT_EQ(steps->closed.load(), 1);
  engine->recover(old);
  EXPECT_EQ(engine->Status().Tunnel, "on");
  EXPECT_EQ(steps->closed.load(), 1);  // the new tunnel stays
  EXPECT_EQ(steps->bringUps.load(), 2);
  EXPECT_FALSE(logged("self-check: no_internet"));
}

}  // namespace
}  // namespace pellux::core
