/*
 * Runs the real API server over a real engine and store on a loopback port, and talks to it with
 * an HTTP client. The network, the tunnel and the connect steps are replaced by stubs that succeed
 * at once, and the backend by a dial function that fails and counts its calls. The tests cover
 * authorisation, long polling by status sequence number, connecting, passing commands to the
 * backend, and shutdown. Many of them change the engine directly and then watch the effect through
 * HTTP.
 */
#include "core/api/http_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/testing.h"
#include "unit/core/fakes.h"

namespace pellux::core {
namespace {

using pellux::testing::TempDir;

// Accepts every call and does nothing, so the engine can run its tunnel steps without an adapter.
struct NoRouter : RouterSide {
  void SetConfig(const RouterConfig&) override {}
  void LoadLearned(const std::vector<LearnedRecord>&) override {}
  std::vector<LearnedRecord> Learned() override { return {}; }
  void Start() override {}
  void Close() override {}
  void SetTunnel(std::shared_ptr<wgcore::vodudeve::ChanTUN>, const std::string&) override {}
};

struct NoNet : NetSide {
  NoRouter router;
  Result<void> physical() override { return {}; }
  Result<RouterSide*> sysUp(const std::vector<std::string>&, const RouterConfig&) override {
    // Points into this object, so the router is valid as long as the NoNet that the engine owns.
    return &router;
  }
  void sysDown() override {}
  void cleanupStale() override {}
  Result<void> endpointRoute(const std::string&) override { return {}; }
  void dropEndpointRoute(const std::string&) override {}
};

// Reports fixed values. The "stun" here is what ConnectAndDisconnect expects to read back as the
// masking in the status.
struct QuickTunnel : Tunnel {
  void Close() override {}
  TransferStats stats() const override { return {}; }
  std::string endpointIP() const override { return "192.0.2.1"; }
  std::string maskingMode() const override { return "stun"; }
  std::string country() const override { return "DE"; }
  std::string serverKey() const override { return "c2VydmVy"; }
  std::vector<std::string> dnsServers() const override { return {}; }
  std::shared_ptr<wgcore::vodudeve::ChanTUN> chanTUN() override { return nullptr; }
  std::string address() const override { return "10.8.0.2"; }
};

// Both steps succeed without any network traffic, so a connect reaches "on" as soon as the engine
// has run them.
struct QuickSteps : ConnectSteps {
  Result<FetchedConfig> fetchConfig(const ContextPtr&, bool, const ReachFunc&) override {
    FetchedConfig c;
    c.config.Country = "DE";
    return c;
  }
  Result<std::unique_ptr<Tunnel>> bringUpCandidates(const ContextPtr&, const FetchedConfig&,
                                                    const BringUpHooks&) override {
    return std::unique_ptr<Tunnel>(std::make_unique<QuickTunnel>());
  }
};

// Each test gets a fresh store, engine and server. The member order matters: the engine refers to
// the store, secrets and ring, and the server to the engine, so members declared later are
// destroyed first and do not outlive what they use.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Store::open(dir.path());
    ASSERT_TRUE(st.ok());
    store = std::move(*st);
    engine = std::make_unique<Engine>(
        *store, ring, std::make_unique<NoNet>(),
        std::make_unique<Brain>(*store, secrets, ring, fakes::unreachableDial(dials),
                                fakes::testDeployment()),
        std::make_unique<QuickSteps>());
    std::tie(life, endLife) = Context::withCancel(Context::background());
    api = std::make_unique<ApiServer>(*engine, ring, token, life);
    // Port 0 lets the system pick a free one, which client() then asks the server for. Listening
    // before the thread starts means that a connection made early waits in the queue and is not
    // refused.
    ASSERT_TRUE(api->listen("127.0.0.1", 0).ok());
    server = std::thread([this] { served = api->serve(); });
    // The logs test expects exactly this one line, so anything else logged during setup would
    // break it.
    ring.Add("core {} started", "test");
  }
  void TearDown() override {
    // Ending the life context releases waiting long polls, and shutdown makes serve return. The
    // join has to come last, since it would block while serve still runs.
    endLife();
    api->shutdown();
    server.join();
  }
  // The read timeout turns a request that is not answered into an empty result instead of a
  // hanging test.
  httplib::Client client(int timeoutSec = 30) {
    httplib::Client c("127.0.0.1", api->port());
    c.set_read_timeout(timeoutSec, 0);
    return c;
  }
  httplib::Headers auth() { return {{"Authorization", "Bearer " + token}}; }

  const std::string token = "tok_Abc-123";
  TempDir dir;
  Ring ring;
  fakes::MemorySecrets secrets;
  // Shared with the dial function, so a test can tell whether a command tried to reach the
  // backend.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Store> store;
  std::unique_ptr<Engine> engine;
  ContextPtr life;
  CancelFunc endLife;
  std::unique_ptr<ApiServer> api;
  std::thread server;
  Result<void> served;
};

// An unknown path without a token gives 401, not 404, so a caller without the token cannot learn
// which paths exist. The header must match exactly: a lower-case scheme or a second space is
// refused. A non-empty Origin is refused even with the right token, while an empty one passes.
TEST_F(ApiTest, AuthorisationIsCheckedBeforeRouting) {
  struct Case {
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;
    const char* body;
  };
  const std::string good = "Bearer " + token;
  const std::vector<Case> cases = {
      // method  path            headers                                         status body
      {"GET", "/v1/state", {}, 401, "unauthorized\n"},
      {"GET", "/v1/state", {{"Authorization", "Bearer wrong"}}, 401, "unauthorized\n"},
      {"GET", "/v1/state", {{"Authorization", "bearer " + token}}, 401, "unauthorized\n"},
      {"GET", "/v1/state", {{"Authorization", "Bearer  " + token}}, 401, "unauthorized\n"},
      {"GET", "/v1/state", {{"Authorization", good}, {"Origin", "null"}}, 401, "unauthorized\n"},
      {"GET",
       "/v1/state",
       {{"Authorization", good}, {"Origin", "http://x"}},
       401,
       "unauthorized\n"},
      {"GET", "/nope", {}, 401, "unauthorized\n"},
      {"POST", "/v1/connect", {{"Authorization", "Bearer"}}, 401, "unauthorized\n"},
      {"GET", "/v1/state", {{"Authorization", good}, {"Origin", ""}}, 200, nullptr},
      {"GET", "/nope", {{"Authorization", good}}, 404, "404 page not found\n"},
      {"GET", "/v1/settings", {{"Authorization", good}}, 404, "404 page not found\n"},
      {"POST", "/v1/state", {{"Authorization", good}}, 405, "method not allowed\n"},
      {"GET", "/v1/connect", {{"Authorization", good}}, 405, "method not allowed\n"},
      {"DELETE", "/v1/logs", {{"Authorization", good}}, 405, "method not allowed\n"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    httplib::Result r = std::string(tc.method) == "GET"    ? c.Get(tc.path, tc.headers)
                        : std::string(tc.method) == "POST" ? c.Post(tc.path, tc.headers, "", "")
                                                           : c.Delete(tc.path, tc.headers);
    ASSERT_TRUE(r) << tc.method << " " << tc.path;
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.path;
    // A null body in the table means that the text is not compared.
    if (tc.body != nullptr) {
      EXPECT_EQ(r->body, tc.body) << tc.method << " " << tc.path;
    }
    if (tc.status == 405) {
      EXPECT_FALSE(r->get_header_value("Allow").empty());
    }
  }
}

TEST_F(ApiTest, JsonRepliesCarryHeadersAndTrailingNewline) {
  auto c = client();
  auto r = c.Get("/v1/state", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  ASSERT_FALSE(r->body.empty());
  EXPECT_EQ(r->body.back(), '\n');
  auto status = jsonParse(r->body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["tunnel"], "off");
  // Nothing has changed the status since setup, so the sequence still stands at its start.
  EXPECT_EQ((*status)["seq"], 0);
  EXPECT_TRUE((*status)["services"].is_array());

  // HEAD must give the status of the GET without its body.
  auto head = c.Head("/v1/state", auth());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  auto logs = c.Get("/v1/logs", auth());
  ASSERT_TRUE(logs);
  auto parsed = jsonParse(logs->body);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ((*parsed)["lines"].size(), 1u);
  EXPECT_TRUE((*parsed)["lines"][0].get<std::string>().ends_with(" core test started"));
}

TEST_F(ApiTest, LongPollWaitParameter) {
  auto c = client();
  // Even a change that alters no field raises the sequence number, which the tests use to get a
  // known starting point.
  engine->set([](core::Status&) {});  // seq 1
  // Unparsable and older sequence numbers return at once.
  for (const char* q : {"/v1/state?wait=abc", "/v1/state?wait=0", "/v1/state?wait=-1"}) {
    auto start = SteadyClock::now();
    auto r = c.Get(q, auth());
    ASSERT_TRUE(r);
    EXPECT_LT(SteadyClock::now() - start, 5s) << q;
    EXPECT_EQ(jsonParse(r->body).value()["seq"], 1);
  }
  // The current one waits for the next change.
  std::thread changer([&] {
    std::this_thread::sleep_for(100ms);
    engine->set([](core::Status& s) { s.Country = "FI"; });
  });
  // Waiting on the current number 1 holds the request until the changer makes it 2. If the request
  // arrives after the change, 1 is already old and the reply comes at once with the same content,
  // so the result does not depend on timing.
  auto r = c.Get("/v1/state?wait=1", auth());
  changer.join();
  ASSERT_TRUE(r);
  auto body = jsonParse(r->body).value();
  EXPECT_EQ(body["seq"], 2);
  EXPECT_EQ(body["country"], "FI");
}

TEST_F(ApiTest, ConnectAndDisconnect) {
  auto c = client();
  auto r = c.Post("/v1/connect", auth(), "", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The connect continues in the background, so the number can already be higher than 1 and just a
  // lower bound is checked.
  EXPECT_GE(jsonParse(r->body).value()["seq"].get<int>(), 1);
  // The connect finishes in the background.
  auto polled = jsonParse(c.Get("/v1/state", auth())->body).value();
  // Each round asks to wait on the number last seen, so the loop follows the status change by
  // change instead of polling in a busy loop. The count stops it if "on" does not come.
  for (int i = 0; i < 100 && polled["tunnel"] != "on"; ++i) {
    polled =
        jsonParse(c.Get("/v1/state?wait=" + std::to_string(polled["seq"].get<int>()), auth())->body)
            .value();
  }
  EXPECT_EQ(polled["tunnel"], "on");
  EXPECT_EQ(polled["masking"], "stun");
  EXPECT_EQ(polled["want_on"], true);

  auto d = c.Post("/v1/disconnect?source=android_vpn_revoked", auth(), "", "");
  ASSERT_TRUE(d);
  auto off = jsonParse(d->body).value();
  EXPECT_EQ(off["tunnel"], "off");
  EXPECT_EQ(off["want_on"], false);
  bool sawReason = false;
  // The whole log is searched, so the test does not depend on the reason being the last line.
  for (const auto& l : ring.Lines()) {
    sawReason |= l.ends_with("tunnel down reason=android_vpn_revoked");
  }
  EXPECT_TRUE(sawReason);
  // An unknown source is not copied into the log; it is recorded as client_request. The reason is
  // logged although the tunnel is already off.
  auto d2 = c.Post("/v1/disconnect?source=other", auth(), "", "");
  ASSERT_TRUE(d2);
  EXPECT_TRUE(ring.Lines().back().ends_with("tunnel down reason=client_request"));
}

TEST_F(ApiTest, BackendPassThroughRefusals) {
  ASSERT_TRUE(secrets.Set("device-secret", Bytes(32, 1)).ok());
  auto c = client();
  // Bodies that do not decode, or name no command.
  for (const std::string& body :
       {std::string(""), std::string("[1]"), std::string("{\"args\": 1}"),
        std::string("{\"cmd\": \"\"}"), std::string("{\"cmd\": 5}"),
        std::string("{\"cmd\": \"main\""),
        "{\"cmd\": \"main\", \"args\": \"" + std::string(kMaxApiBody, 'a') + "\"}"}) {
    auto r = c.Post("/v1/api", auth(), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body.substr(0, 40);
    EXPECT_EQ(r->body, "bad json\n");
  }
  // Commands the core keeps for itself never reach the backend.
  for (const char* cmd : {"diag", "get_key", "api_domains", "activate_mode", "change_server"}) {
    auto r = c.Post("/v1/api", auth(), fmt::format("{{\"cmd\": \"{}\"}}", cmd), "application/json");
    ASSERT_TRUE(r);
    // A refused command is still HTTP 200; the refusal is in the JSON, in the "ok" and "error"
    // fields.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body,
              "{\"ok\":false,\"error\":\"not_allowed\",\"message\":\"Команда недоступна\"}\n");
  }
  // No dial so far shows that both kinds of refusal above were decided locally.
  EXPECT_EQ(dials->load(), 0);
  EXPECT_EQ(engine->Status().Seq, 0u);  // and do not touch api_ok

  // Any other command goes out; an unreachable backend gives the fixed
  // reply and api_ok false, as a status change.
  auto r =
      c.Post("/v1/api", auth(), "{\"cmd\": \"main\", \"args\": {\"x\": 1}}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"ok\":false,\"error\":\"server_unreachable\",\"message\":\"Сервер Pellux "
            "недоступен, попробуйте позже\"}\n");
  EXPECT_GT(dials->load(), 0);
  core::Status s = engine->Status();
  EXPECT_FALSE(s.APIOK);
  // Exactly one status change, counted from the 0 checked above.
  EXPECT_EQ(s.Seq, 1u);
}

// Parks 64 long polls at once and checks that ordinary requests still get through. A server that
// gave each waiting poll a worker from a small fixed pool would fail here.
TEST_F(ApiTest, ManyLongPollsNeverStarveOtherRequests) {
  engine->set([](core::Status&) {});  // seq 1
  constexpr int kPolls = 64;
  std::atomic<int> answered{0};
  std::vector<std::thread> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.emplace_back([&] {
      auto c = client();
      auto r = c.Get("/v1/state?wait=1", auth());
      if (r && r->status == 200) ++answered;
    });
  }
  std::this_thread::sleep_for(300ms);
  // With every poll parked, state and logs still answer well inside the poll limit.
  auto c = client(5);
  for (int i = 0; i < 10; ++i) {
    auto s = c.Get("/v1/state", auth());
    ASSERT_TRUE(s) << "state starved";
    auto l = c.Get("/v1/logs", auth());
    ASSERT_TRUE(l) << "logs starved";
  }
  // Shows that the polls were still waiting during the requests above; had they returned early,
  // the loop would have proved nothing.
  EXPECT_EQ(answered.load(), 0);
  engine->set([](core::Status&) {});  // one change wakes every poll
  // Joining first makes the count final before it is compared.
  for (auto& t : polls) t.join();
  EXPECT_EQ(answered.load(), kPolls);
}

TEST_F(ApiTest, ShutdownEndsWaitingLongPolls) {
  engine->set([](core::Status&) {});
  std::vector<std::thread> polls;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    polls.emplace_back([&] {
      auto c = client();
      auto r = c.Get("/v1/state?wait=1", auth());
      if (r && r->status == 200) ++answered;
    });
  }
  std::this_thread::sleep_for(200ms);
  auto start = SteadyClock::now();
  // Ending the context lets the waiting polls finish with a normal 200, which the count below
  // requires, not a dropped connection. TearDown calls both endLife and shutdown again, so they
  // must bear being repeated.
  endLife();
  api->shutdown();
  server.join();
  EXPECT_LT(SteadyClock::now() - start, 10s);
  for (auto& t : polls) t.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_TRUE(served.ok());
  // TearDown joins again: restart a no-op thread to keep it simple.
  server = std::thread([] {});
}

}  // namespace
}  // namespace pellux::core

namespace pellux::core {
namespace {

// The stop request comes while the server is listening but not yet serving. It must be remembered,
// or serve would start afterwards and run on with nobody left to stop it. The background context
// does not end, so shutdown is what has to stop it.
TEST(ApiServerLifecycle, ShutdownBeforeServingMakesServeReturn) {
  TempDir dir;
  Ring ring;
  auto st = Store::open(dir.path());
  ASSERT_TRUE(st.ok());
  fakes::MemorySecrets secrets;
  Engine engine(
      **st, ring, std::make_unique<NoNet>(),
      std::make_unique<Brain>(**st, secrets, ring,
                              fakes::unreachableDial(std::make_shared<std::atomic<int>>()),
                              fakes::testDeployment()),
      std::make_unique<QuickSteps>());
  ApiServer api(engine, ring, "t", Context::background());
  ASSERT_TRUE(api.listen("127.0.0.1", 0).ok());
  api.shutdown();  // a stop request that arrives before the accept loop runs
  std::atomic<bool> returned{false};
  std::thread server([&] {
    EXPECT_TRUE(api.serve().ok());
    returned = true;
  });
  // Waits up to 500 times 10ms, about 5 seconds, and leaves early once serve has returned.
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returned.load());
  // If the first request was lost, a second one stops the running server, so the test fails at the
  // check above and does not hang in join.
  if (!returned) api.shutdown();
  server.join();
}

}  // namespace
}  // namespace pellux::core
