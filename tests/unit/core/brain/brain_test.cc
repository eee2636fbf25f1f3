// The backend client against an in-process test backend over real HTTPS on
// loopback: registration, commands, signed records, migration, outage
// accounting, the configuration fetch. The dial function is the seam: it
// maps the front's address (port 443) to the test server's port.
#include "core/brain/brain.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/netaddr.h"
#include "core/brain/fetch.h"
#include "support/testing.h"
#include "support/tls_certs.h"
#include "testbrain/backend.h"
#include "testbrain/front.h"
#include "unit/core/fakes.h"

namespace pellux::core {
namespace {

using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;

// Wall-clock time is real (the backend checks request timestamps); the
// monotonic time that outage accounting measures moves by hand.
class ManualClock final : public Clock {
 public:
  SystemTime now() const override { return SystemClock::now(); }
  SteadyTime steadyNow() const override { return base_ + offset_.load(); }
  // The load and the store are two steps, so one thread at a time may advance the clock. The
  // atomic lets the client's threads read it meanwhile.
  void advance(Duration d) { offset_ = offset_.load() + d; }

 private:
  // Taken once at construction, so steadyNow() stands still between calls to advance() and a
  // measured outage has an exact length.
  SteadyTime base_ = SteadyClock::now();
  std::atomic<Duration> offset_{Duration{0}};
};

// Several tests read these values back: the country, the hop pool, port 443, and the address as
// the allowed IP sent to a node. There is no obfs section, which leaves c.Obfs empty.
const char* const kNodeConfig = R"({
  "v": 2, "issued_at": 1700000000, "endpoint": "192.0.2.44:51820",
  "server_pubkey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "address": "10.8.0.7/32",
  "dns": ["10.8.0.1"], "allowed_ips": ["0.0.0.0/0"], "country": "NL", "node": {"id": 7},
  "future_key": [1, 2, 3],
  "backups": [{"endpoint": "192.0.2.45:51820", "country": "DE", "hop_pool": ["192.0.2.45:443"]}],
  "tcp_reality": {"pubkey": "rk", "short_id": "ab", "sni": "example.org", "port": 443}
})";

// Connects a real client to an in-process server: Brain calls dial(), which leads to the TLS
// front, which hands requests to the backend. Tests steer the backend through the scenario file
// and read what arrived from its journal, while frontDown cuts the connection on the client's
// side.
class BrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Store::open(dir.path() + "/data");
    ASSERT_TRUE(st.ok());
    store = std::move(*st);
    // The secret must be 32 bytes; a test below stores 31 and expects the call to fail before it
    // dials.
    ASSERT_TRUE(secrets.Set("device-secret", Bytes(32, 0x5a)).ok());

    auto leaf = pki.leaf({"api.pellux.test"}, {});
    // The front presents the leaf together with the intermediate, because the client is given just
    // the root and could not build the chain otherwise.
    writeFileOrDie(dir.file("front.pem"), leaf.certPem + pki.intermediate().certPem);
    writeFileOrDie(dir.file("front.key"), leaf.keyPem);
    writeFileOrDie(dir.file("roots.pem"), pki.root().certPem);
    setScenario(R"({"config": )" + std::string(kNodeConfig) + "}");

    testbrain::BackendOptions o;
    o.registrationPrivate = keys.registrationPrivate;
    o.signingPrivate = keys.signingPrivate;
    // The same salt is set in the client's deployment below. Both ends need equal values to open
    // each other's envelopes.
    o.envelopeSalt = "tstslt";
    o.scenarioPath = dir.file("scenario.json");
    backend = std::make_unique<testbrain::Backend>(o);
    front = std::make_unique<testbrain::Front>(
        *backend, testbrain::TlsIdentity{dir.file("front.pem"), dir.file("front.key")});
    // Port 0 lets the system pick a free port, so tests can run side by side. dial() asks the
    // front for the real number.
    ASSERT_TRUE(front->listen("127.0.0.1", 0));
    front->start();

    deployment = fakes::testDeployment();
    deployment.EnvelopeSalt = "tstslt";
    // The client gets the public halves of the keys whose private halves the backend holds.
    std::copy(keys.registrationPublic.begin(), keys.registrationPublic.end(),
              deployment.RegistrationPublicKey.begin());
    std::copy(keys.signingPublic.begin(), keys.signingPublic.end(),
              deployment.SigningPublicKey.begin());
    deployment.ExtraRootCerts = dir.file("roots.pem");
    // The fixed IP lets the client reach the front without a name lookup, and it is the one
    // address that dial() accepts.
    deployment.ApiFronts = {ApiDomain{"api.pellux.test", {}, {"127.0.0.1"}}};
    deployment.DohResolvers = {};
    // Built last, since it takes the opened store and the finished deployment, and its connections
    // need the front to be running.
    brain = std::make_unique<Brain>(*store, secrets, ring, dial(), deployment, clock);
  }

  void TearDown() override {
    // The client goes first: it may still be sending an outage report in the background, and the
    // front has to be up for that.
    brain.reset();
    front->stop();
  }

  DialFunc dial() {
    // The lambda keeps `this` and reads frontDown and the port at each dial, so a test can cut or
    // restore the connection without a new client.
    return [this](const Context& ctx, std::string_view network,
                  std::string_view address) -> Result<platform::Socket> {
      // Counted before the check, so refused attempts show up as well.
      ++dials;
      // Other addresses fail at once, so a fallback route cannot leave the machine or wait for a
      // timeout.
      if (address != "127.0.0.1:443" || frontDown) {
        return Error("dial " + std::string(address) + ": connection refused (test)");
      }
      return platform::dialIP(ctx, network, "127.0.0.1:" + std::to_string(front->port()), 0);
    };
  }

  void setScenario(const std::string& json) {
    writeFileOrDie(dir.file("scenario.tmp"), json);
    // A rename within one directory replaces the file in one step. The backend reads either the
    // old scenario or the new one, never a half-written file.
    std::filesystem::rename(dir.file("scenario.tmp"), dir.file("scenario.json"));
  }

  std::vector<OrderedJson> sent(const std::string& kind, const std::string& cmd = "") {
    std::vector<OrderedJson> out;
    for (const auto& e : backend->journal()) {
      // With an empty cmd all entries of that kind match. Entries without a "cmd" member read as
      // "", so they do not disturb the comparison.
      if (e["kind"] == kind && (cmd.empty() || e.value("cmd", "") == cmd)) out.push_back(e);
    }
    return out;
  }

  bool logged(const std::string& text) {
    for (const auto& l : ring.Lines()) {
      // A line carries a prefix before the message. Matching at the end, after a space, ignores
      // the prefix but still requires the message to be complete at its end.
      if (l.ends_with(" " + text)) return true;
    }
    return false;
  }

  // Left out, args travels as a JSON null and not as an empty object; the first test checks this
  // in the journal.
  Result<brainResult> call(const std::string& cmd, OrderedJson args = nullptr) {
    return brain->Call(*Context::background(), cmd, args);
  }

  Result<FetchedConfig> fetch(bool fresh, std::vector<bool>* reached = nullptr) {
    return fetchConfig(*Context::background(), fresh, *brain, *store, secrets, ring,
                       [reached](bool r) {
                         // Callers that do not care pass no vector. The others get one entry for
                         // each time fetchConfig says whether the backend was reached.
                         if (reached != nullptr) reached->push_back(r);
                       });
  }

  TempDir dir;
  Ring ring;
  ManualClock clock;
  fakes::MemorySecrets secrets;
  std::unique_ptr<Store> store;
  pellux::testing::TestPki pki;
  testbrain::KeySet keys = testbrain::generateKeys();
  std::unique_ptr<testbrain::Backend> backend;
  std::unique_ptr<testbrain::Front> front;
  Deployment deployment;
  std::atomic<int> dials{0};
  std::atomic<bool> frontDown{false};
  // Declared last and so destroyed first: it works with the store, secrets, ring and clock above,
  // which must outlive it.
  std::unique_ptr<Brain> brain;
};

TEST_F(BrainTest, FirstCallRegistersThenSendsAndLaterCallsDoNot) {
  EXPECT_FALSE(brain->Registered());
  auto r = call("main");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->OK);
  ASSERT_TRUE(r->Data);
  EXPECT_EQ(*r->Data, R"({"content":{"health":{}}})");

  auto regs = sent("register");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["platform"], "windows");
  EXPECT_EQ(regs[0]["app_version"], "0.2.0");
  EXPECT_TRUE(regs[0]["hwid"].get<std::string>().starts_with("linux:"));
  EXPECT_EQ(regs[0]["install_id"].get<std::string>().size(), 32u);
  State s = store->Get();
  EXPECT_EQ(s.DeviceID, regs[0]["device_id"]);
  EXPECT_TRUE(s.ShortID.starts_with("T-"));
  // The registration has already delivered the install id, so a fresh device has nothing left to
  // migrate.
  EXPECT_TRUE(s.Migrated);
  EXPECT_TRUE(brain->Registered());
  EXPECT_TRUE(logged("device registered"));

  auto cmds = sent("command", "main");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["device_id"], s.DeviceID);
  EXPECT_TRUE(cmds[0]["args"].is_null());
  EXPECT_EQ(cmds[0]["x_app_version"], "0.2.0");

  ASSERT_TRUE(call("service_lists", {{"version", 3}}).ok());
  // Still one entry: the second command used the keys from the first call.
  EXPECT_EQ(sent("register").size(), 1u);
  EXPECT_EQ(sent("command", "service_lists")[0]["args"], OrderedJson({{"version", 3}}));

  // A restart derives the keys again from the stored id: no new registration.
  brain = std::make_unique<Brain>(*store, secrets, ring, dial(), deployment, clock);
  ASSERT_TRUE(call("main").ok());
  EXPECT_EQ(sent("register").size(), 1u);
}

TEST_F(BrainTest, ConcurrentFirstCallsRegisterOnce) {
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // The callers race for the first call. One of them has to register while the others wait for its
  // outcome and then use the same identity, or the journal would show up to four registrations.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { ok += call("main").ok() ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(sent("register").size(), 1u);
}

TEST_F(BrainTest, RegistrationEdgeCases) {
  // A stored id that is no UUID: registered anew.
  ASSERT_TRUE(store->Update([](State& s) { s.DeviceID = "not-a-uuid"; }).ok());
  ASSERT_TRUE(call("main").ok());
  EXPECT_EQ(sent("register").size(), 1u);
  EXPECT_NE(store->Get().DeviceID, "not-a-uuid");

  // A refused registration stores nothing and is tried again next time.
  ASSERT_TRUE(store->Update([](State& s) { s.DeviceID.clear(); }).ok());
  // The current client registered in the call above, so a new one is needed to start from the
  // cleared id.
  brain = std::make_unique<Brain>(*store, secrets, ring, dial(), deployment, clock);
  setScenario(R"({"commands": {"register": {"ok": false}}})");
  auto refused = call("main");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "registration refused");
  EXPECT_TRUE(store->Get().DeviceID.empty());
  setScenario("{}");
  EXPECT_TRUE(call("main").ok());
  // One for the unusable id, one refused and one accepted. The backend journals refused attempts
  // too.
  EXPECT_EQ(sent("register").size(), 3u);
}

TEST_F(BrainTest, DeviceSecretOfTheWrongLengthSendsNothing) {
  ASSERT_TRUE(secrets.Set("device-secret", Bytes(31, 1)).ok());
  auto r = call("main");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("device secret: ")) << r.error().text();
  EXPECT_EQ(front->requests(), 0);
  // Both counters are needed: requests() shows that nothing arrived, dials that no connection was
  // even tried.
  EXPECT_EQ(dials.load(), 0);
}

TEST_F(BrainTest, AnswersAndTheirFailures) {
  // Registers first, so that the failures set up below hit the command alone.
  ASSERT_TRUE(call("main").ok());
  // "ok" false is a result, not an error.
  setScenario(R"({"commands": {"main": {"ok": false, "error": "banned", "message": "Нет"}}})");
  auto refused = call("main");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->OK);
  EXPECT_EQ(refused->Error, "banned");
  EXPECT_EQ(refused->Message, "Нет");
  EXPECT_FALSE(refused->Data);
  auto unknown = call("no_such_command");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->Error, "unknown_command");

  struct Case {
    const char* behaviour;
    // A prefix of the error text. The empty one fits any text and demands no more than that the
    // call fails.
    const char* errorStart;
  };
  // Each case breaks another layer: the envelope, the HTTP status, the JSON text, the type of a
  // field, and the connection itself.
  const Case cases[] = {
      {R"({"action": "garbage"})", "answer does not open: envelope: "},
      {R"({"action": "status", "status": 503})", "brain refused the request (HTTP 503)"},
      {R"({"plaintext": "not json"})", ""},
      {R"({"plaintext": "{\"ok\": \"yes\"}"})", "cannot decode answer: ok is not a bool"},
      {R"({"action": "drop"})", "no API domain answers: POST https://api.pellux.test/v1/x: "},
  };
  for (const auto& c : cases) {
    setScenario(std::string(R"({"commands": {"main": )") + c.behaviour + "}}");
    auto r = call("main");
    ASSERT_FALSE(r.ok()) << c.behaviour;
    EXPECT_TRUE(r.error().text().starts_with(c.errorStart)) << r.error().text();
  }
}

TEST_F(BrainTest, AnswerCutAtEightMiB) {
  ASSERT_TRUE(call("main").ok());
  // 9437184 bytes are 9 MiB, one more than the client reads.
  setScenario(R"({"commands": {"main": {"action": "oversize", "size": 9437184}}})");
  auto r = call("main");
  ASSERT_FALSE(r.ok());
  // Cut, not refused: the cut body then fails to open.
  EXPECT_TRUE(r.error().text().starts_with("answer does not open: ")) << r.error().text();
}

TEST_F(BrainTest, MigrationCountsAcceptedAndAlreadySetOnly) {
  ASSERT_TRUE(call("main").ok());
  struct Case {
    const char* behaviour;
    bool migrated;
  };
  const Case cases[] = {
      {R"({"ok": false, "error": "later"})", false},
      {R"({"ok": false, "error": "install_set"})", true},
      {R"({})", true},
  };
  for (const auto& c : cases) {
    // Registration and the case before may have set the flag, and a set flag would keep the
    // command from being sent.
    ASSERT_TRUE(store->Update([](State& s) { s.Migrated = false; }).ok());
    setScenario(std::string(R"({"commands": {"migrate_install": )") + c.behaviour + "}}");
    brain->migrateIfNeeded(*Context::background());
    EXPECT_EQ(store->Get().Migrated, c.migrated) << c.behaviour;
  }
  auto sentArgs = sent("command", "migrate_install");
  // One request per case. The refused "later" attempt was sent as well but left the flag unset, so
  // a later start can try again.
  ASSERT_EQ(sentArgs.size(), 3u);
  EXPECT_EQ(sentArgs[0]["args"].size(), 2u);
  EXPECT_TRUE(sentArgs[0]["args"]["hwid"].get<std::string>().starts_with("linux:"));
  // The install id is the one used at registration, so it is kept and not drawn anew for each
  // request.
  EXPECT_EQ(sentArgs[0]["args"]["install_id"], sent("register")[0]["install_id"]);
  EXPECT_TRUE(logged("install id migrated"));
  // Already migrated: nothing is sent.
  brain->migrateIfNeeded(*Context::background());
  EXPECT_EQ(sent("command", "migrate_install").size(), 3u);
}

TEST_F(BrainTest, OutagesAreMeasuredAndReportedOnceBack) {
  ASSERT_TRUE(call("main").ok());
  std::vector<int64_t> reported;
  std::mutex mu;
  std::atomic<bool> failReport{false};
  brain->setReport([&](int64_t minutes) -> Result<void> {
    std::lock_guard lock(mu);
    reported.push_back(minutes);
    // Read under the same lock as the push. Once reports() shows the entry, the flag has been
    // read, so clearing it afterwards cannot turn this failure into a success.
    if (failReport) return Error("report failed");
    return {};
  });
  auto reports = [&] {
    std::lock_guard lock(mu);
    return reported;
  };
  // One outage of `lasted`, then an answer.
  auto outage = [&](Duration lasted) {
    frontDown = true;
    auto down = call("main");
    EXPECT_FALSE(down.ok());
    EXPECT_TRUE(down.error().is(kNoAPIDomainAnswers));
    clock.advance(lasted / 2);
    // If this second failure restarted the measurement, the 60 s outage would count as 30 s and go
    // unreported.
    EXPECT_FALSE(call("main").ok());  // still down: the start stays
    // The remainder is computed by subtraction, so the two steps add up to exactly `lasted` even
    // when halving rounds down.
    clock.advance(lasted - lasted / 2);
    frontDown = false;
    EXPECT_TRUE(call("main").ok());
  };
  auto settle = [&](size_t want) {
    // Reports come from another thread. This waits up to 200 times 10 ms, about 2 s, and does not
    // fail by itself; the comparison afterwards does.
    for (int i = 0; i < 200 && reports().size() < want; ++i) std::this_thread::sleep_for(10ms);
  };

  // 59 s is under a minute and is dropped, not saved up: added to the next 60 s it would make 119
  // s and be reported as 2, not 1.
  outage(59s);
  outage(60s);
  settle(1);
  outage(150s);
  settle(2);
  // 60 s gives 1, and 150 s is 2.5 minutes, which rounds to 3.
  EXPECT_EQ(reports(), (std::vector<int64_t>{1, 3}));

  // A refusal neither starts nor ends an outage.
  setScenario(R"({"commands": {"main": {"action": "status", "status": 503}}})");
  EXPECT_FALSE(call("main").ok());
  // A 503 proves that the server was reached. Had it started an outage, these 600 s would show up
  // as an extra 10 in the final list.
  clock.advance(600s);
  setScenario("{}");
  EXPECT_TRUE(call("main").ok());

  // A failed report is sent again with what came after it.
  failReport = true;
  outage(90s);
  settle(3);
  failReport = false;
  outage(60s);
  settle(4);
  // The 2 is the failed report of 90 s. The last 3 is that amount plus the 1 minute of the next
  // outage.
  EXPECT_EQ(reports(), (std::vector<int64_t>{1, 3, 2, 3}));
}

TEST_F(BrainTest, OutageReportIsTheDiagCommand) {
  ASSERT_TRUE(call("main").ok());
  ASSERT_TRUE(brain->reportOutage(4).ok());
  auto diag = sent("command", "diag");
  ASSERT_EQ(diag.size(), 1u);
  // The verdict is fixed; the minutes are passed through as given.
  EXPECT_EQ(jsonCompact(diag[0]["args"]), R"({"minutes":4,"verdict":"api_unreachable"})");
  EXPECT_TRUE(logged("API was out of reach for 4 min, reporting it"));
}

TEST_F(BrainTest, RefreshDomainsInstallsOnlyAVerifiedNonEmptyList) {
  std::vector<ApiDomain> before = brain->domains();
  // Bad signature, then an empty list: the old list stays.
  setScenario(R"({"domains": [{"domain": "new.pellux.test"}],
                  "commands": {"api_domains": {"sign": "bad"}}})");
  brain->RefreshDomains(*Context::background());
  EXPECT_EQ(brain->domains(), before);
  setScenario(R"({"domains": []})");
  brain->RefreshDomains(*Context::background());
  EXPECT_EQ(brain->domains(), before);

  brain->setCurrent(0);
  setScenario(R"({"domains": [{"domain": "a.pellux.test", "pins": ["p"], "ips": ["192.0.2.1"]},
                              {"domain": "b.pellux.test"}]})");
  brain->RefreshDomains(*Context::background());
  // Members left out of the JSON become empty lists.
  std::vector<ApiDomain> want = {{"a.pellux.test", {"p"}, {"192.0.2.1"}},
                                 {"b.pellux.test", {}, {}}};
  EXPECT_EQ(brain->domains(), want);
  EXPECT_EQ(brain->current(), 0u);
  EXPECT_EQ(store->Get().Domains, want);
  // The next start uses the stored list, not the built-in one.
  Brain again(*store, secrets, ring, dial(), deployment, clock);
  EXPECT_EQ(again.domains(), want);
}

TEST_F(BrainTest, FetchStoresKeysConfigAndPresharedKey) {
  std::vector<bool> reached;
  // This is the client's first contact, so the fetch also has to register the device and create
  // the key pair.
  auto got = fetch(false, &reached);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(reached, std::vector<bool>{true});
  const nodeConfig& c = got->config;
  EXPECT_EQ(c.V, 2);
  EXPECT_EQ(c.Endpoint, "192.0.2.44:51820");
  EXPECT_EQ(c.Country, "NL");
  EXPECT_EQ(c.Node, Json({{"id", 7}}));
  ASSERT_EQ(c.Backups.size(), 1u);
  EXPECT_EQ(c.Backups[0].HopPool, std::vector<std::string>{"192.0.2.45:443"});
  ASSERT_TRUE(c.TCPReality);
  EXPECT_EQ(c.TCPReality->Port, 443);
  EXPECT_FALSE(c.Obfs);

  // The request carries the public half of the stored key.
  auto priv = secrets.Get("wg-private");
  ASSERT_TRUE(priv.ok());
  WgKey stored{};
  std::copy(priv->begin(), priv->end(), stored.begin());
  EXPECT_EQ(got->privateKey, stored);
  auto getKey = sent("command", "get_key");
  ASSERT_EQ(getKey.size(), 1u);
  // The backend sees just the public key; the private one stays in the secrets.
  EXPECT_EQ(getKey[0]["args"]["pubkey"], base64Encode(*wgPublicKey(stored)));
  ASSERT_TRUE(got->presharedKey);
  EXPECT_EQ(Bytes(got->presharedKey->begin(), got->presharedKey->end()), *secrets.Get("wg-psk"));
  ASSERT_TRUE(store->Get().Config);

  // The key pair persists; the preshared key follows every answer.
  for (const char* psk : {"absent", "valid", "short"}) {
    setScenario(R"({"config": )" + std::string(kNodeConfig) +
                R"(, "commands": {"get_key": {"psk": ")" + psk + R"("}}})");
    auto again = fetch(false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->privateKey, stored);
    EXPECT_EQ(again->presharedKey.has_value(), std::string(psk) == "valid") << psk;
    EXPECT_EQ(secrets.has("wg-psk"), std::string(psk) == "valid") << psk;
  }
}

// A node's control socket that records every request and accepts it.
class FakeNodeControl {
 public:
  explicit FakeNodeControl(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies the terminating NUL too. The path with it has to fit into sun_path, which is 108
    // bytes on Linux.
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening starts before the thread does, so a client may connect right after construction
    // and wait in the queue.
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      // One connection at a time. accept() returns a negative value once the destructor shuts the
      // socket down, and that ends the loop.
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
        std::string request;
        char buf[512];
        // A request ends with an empty line and may arrive in pieces, so it is collected until
        // that shows up or the peer stops sending.
        while (request.find("\n\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        ::send(c, "errno=0\n\n", 9, MSG_NOSIGNAL);
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
    });
  }
  ~FakeNodeControl() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes the blocked accept(), without which this join would hang. The descriptor
    // is closed only after the thread has stopped using it.
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> requests() {
    // Returns a copy taken under the lock, because the thread may append while the test looks at
    // the list.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  int fd_;
  // Uses the mutex and the list declared after it. That works because it starts in the
  // constructor's body, when all members exist, and is joined before any is destroyed.
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(BrainTest, ConfiguredClientsAreAddedAtTheScenarioNodesWithTheirPresharedKey) {
  FakeNodeControl node(dir.file("node.sock"));
  for (const char* psk : {"valid", "short"}) {
    setScenario(R"({"config": )" + std::string(kNodeConfig) + R"(, "nodes": [{"control": ")" +
                dir.file("node.sock") + R"("}], "commands": {"get_key": {"psk": ")" + psk +
                R"("}}})");
    auto got = fetch(false);
    ASSERT_TRUE(got.ok()) << got.error().text();
    auto requests = node.requests();
    ASSERT_FALSE(requests.empty()) << psk;
    // The node expects keys in hex, while the backend is given them in base64. The allowed address
    // is the config's "address".
    std::string want = "set=1\npublic_key=" + hexEncode(*wgPublicKey(got->privateKey)) +
                       "\npreshared_key=" +
                       (got->presharedKey ? hexEncode(*got->presharedKey) : std::string(64, '0')) +
                       "\nreplace_allowed_ips=true\nallowed_ip=10.8.0.7/32\n\n";
    // The last request belongs to this round's fetch. With "short" the client has no preshared
    // key, and the request carries 64 zero digits in its place.
    EXPECT_EQ(requests.back(), want) << psk;
    EXPECT_EQ(got->presharedKey.has_value(), std::string(psk) == "valid");
  }
}

TEST_F(BrainTest, FetchFailuresAreCodedAsTheUserSeesThem) {
  // Leaves a valid config in the store, so each failure below can be checked for not touching it.
  ASSERT_TRUE(fetch(false).ok());
  State saved = store->Get();
  struct Case {
    const char* behaviour;
    const char* code;  // "" = plain error, shown as "internal"
    const char* text;
  };
  // Undecodable base64 in the payload counts as a bad signature and gets its code. A payload that
  // is no string fails earlier, in decoding, and stays a plain error.
  const Case cases[] = {
      {R"({"ok": false, "error": "banned", "message": "Заблокировано"})", "banned",
       "Заблокировано"},
      {R"({"sign": "bad"})", "bad_signature", "Ответ сервера не прошёл проверку подписи"},
      {R"({"data": {"payload": "!!", "sig": "AA=="}})", "bad_signature",
       "Ответ сервера не прошёл проверку подписи"},
      // A refusal without a code would leave the user an error with no code.
      {R"({"ok": false, "error": "", "message": "Нет"})", "", ""},
      {R"({"data": "garbage"})", "", ""},
      {R"({"data": {"payload": 5}})", "", ""},
  };
  for (const auto& c : cases) {
    setScenario(R"({"config": )" + std::string(kNodeConfig) + R"(, "commands": {"get_key": )" +
                c.behaviour + "}}");
    auto r = fetch(false);
    ASSERT_FALSE(r.ok()) << c.behaviour;
    // coded() looks for an error with a code meant for the user and gives null when there is none.
    const Error* coded = r.error().coded();
    if (std::string(c.code).empty()) {
      EXPECT_EQ(coded, nullptr) << r.error().text();
    } else {
      ASSERT_NE(coded, nullptr) << r.error().text();
      EXPECT_EQ(coded->code(), c.code);
      EXPECT_EQ(coded->userText(), c.text);
    }
    EXPECT_EQ(store->Get().Config, saved.Config) << c.behaviour;  // the saved one stays
  }
  // A bad signature keeps the verification error as its cause.
  setScenario(R"({"config": )" + std::string(kNodeConfig) +
              R"(, "commands": {"get_key": {"sign": "bad"}}})");
  auto bad = fetch(false);
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(bad.error().coded(), nullptr);
  // The user's text hides the detail, so the cause is what tells a log reader why the check
  // failed.
  ASSERT_NE(bad.error().coded()->cause(), nullptr);
  EXPECT_EQ(bad.error().coded()->cause()->text(), "signature does not verify");
}

TEST_F(BrainTest, UnreachableBackendFallsBackToTheVerifiedSavedConfig) {
  ASSERT_TRUE(fetch(false).ok());
  frontDown = true;
  std::vector<bool> reached;
  auto fallback = fetch(false, &reached);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  // The callback hears "not reached" although the fetch succeeds, so callers must not take a
  // usable config as a sign of contact.
  EXPECT_EQ(reached, std::vector<bool>{false});
  EXPECT_EQ(fallback->config.Country, "NL");
  // The preshared key comes from the secrets, as no answer could deliver one.
  EXPECT_TRUE(fallback->presharedKey);
  EXPECT_TRUE(logged("API unreachable, using the saved config"));

  // A server change never falls back.
  auto change = fetch(true);
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(change.error().coded()->code(), "server_unreachable");
  EXPECT_EQ(change.error().coded()->userText(), "Сервер Pellux недоступен");
  EXPECT_TRUE(change.error().coded()->cause()->is(kNoAPIDomainAnswers));

  // The saved blob is checked again on every use.
  ASSERT_TRUE(store
                  ->Update([](State& s) {
                    auto payload = *base64Decode(s.Config->Payload);
                    // One changed byte, encoded again: the base64 stays valid but the signature no
                    // longer fits.
                    payload.back() = ' ';
                    s.Config->Payload = base64Encode(payload);
                  })
                  .ok());
  auto tampered = fetch(false);
  ASSERT_FALSE(tampered.ok());
  // The user is told about the unreachable server, which is the underlying trouble, and not about
  // the rejected saved copy.
  EXPECT_EQ(tampered.error().coded()->code(), "server_unreachable");
}

TEST_F(BrainTest, ServerChangeReplacesTheKeyOnlyWhenTheBackendAccepts) {
  ASSERT_TRUE(fetch(false).ok());
  Bytes before = *secrets.Get("wg-private");
  // One answer is a refusal, the other an acceptance that cannot be verified. In both cases the
  // server's word is not enough to give up a working key.
  for (const char* behaviour : {R"({"ok": false, "error": "no_servers"})", R"({"sign": "bad"})"}) {
    setScenario(R"({"config": )" + std::string(kNodeConfig) +
                R"(, "commands": {"change_server": )" + behaviour + "}}");
    EXPECT_FALSE(fetch(true).ok());
    EXPECT_EQ(*secrets.Get("wg-private"), before) << behaviour;
  }
  setScenario(R"({"config": )" + std::string(kNodeConfig) + "}");
  auto changed = fetch(true);
  ASSERT_TRUE(changed.ok());
  Bytes after = *secrets.Get("wg-private");
  // A server change makes a new pair, unlike the plain fetch, which keeps the stored one.
  EXPECT_NE(after, before);
  EXPECT_EQ(after, Bytes(changed->privateKey.begin(), changed->privateKey.end()));
  auto req = sent("command", "change_server");
  // The journal also holds the two failed attempts, so the last entry is the one to compare.
  EXPECT_EQ(req.back()["args"]["pubkey"], base64Encode(*wgPublicKey(changed->privateKey)));
}

}  // namespace
}  // namespace pellux::core
