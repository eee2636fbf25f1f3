// The backend client's transport for real: the test runs in a network
// namespace of its own whose only way out is a veth pair to a second
// namespace, where HTTPS fronts, a DNS-over-HTTPS resolver and a node's
// emergency answer listen on addresses that exist only there. The Brain
// dials through the real sysNet physical path (sockets pinned to the veth
// interface).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/brain/brain.h"
#include "core/brain/https.h"
#include "core/net/sysnet.h"
#include "platform/network.h"
#include "support/netns.h"
#include "support/testing.h"
#include "support/tls_certs.h"
#include "testbrain/backend.h"
#include "testbrain/front.h"
#include "unit/core/fakes.h"

namespace pellux::core {
namespace {

using pellux::testing::CertKey;
using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;

// Drives Brain calls over real sockets and TLS and checks which front was dialled, how many
// requests reached it and which error came back. The fixture's SetUp builds the far namespace, the
// store, sysNet and the deployment; a test then makes backends, puts them on addresses with
// serve() and points a new Brain at them with makeBrain(). A call runs through a dial hook that
// records the address and passes it on to sysNet. Backends share one key set and one device file,
// so a registration made once holds for those started later. Tests skip when the private namespace
// could not be entered.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { ok = pellux::testing::enterPrivateNetns(); }
  static inline bool ok = false;
};
// The constant exists for its initialiser: registering during static initialisation puts the
// environment in place before the tests run. GoogleTest takes ownership of the pointer, so nothing
// here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr const char* kFrontA = "203.0.113.10";
constexpr const char* kFrontB = "203.0.113.11";
constexpr const char* kSilent = "203.0.113.12";  // accepts TCP, never speaks
// Tests that need a refused connection leave this address without a listener. The fixture is
// rebuilt for each test, so CertificatesAndPins can still put its untrusted front here.
constexpr const char* kNobody = "203.0.113.13";  // nothing listens
constexpr const char* kSelfSigned = "203.0.113.14";
constexpr const char* kResolver = "198.51.100.53";
constexpr const char* kNode = "192.0.2.44";

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::ok) GTEST_SKIP() << "needs root for network namespaces";
    // The far side has to exist before sysNet is asked for the physical network below, because
    // this veth pair is the route it finds.
    far = std::make_unique<pellux::testing::FarNetns>(logs.path());
    ASSERT_TRUE(far->ok()) << far->error();
    for (const char* ip : {kFrontA, kFrontB, kSilent, kNobody, kSelfSigned, kResolver, kNode}) {
      ASSERT_TRUE(far->addAddress(ip));
    }
    auto st = Store::open(dir.path() + "/data");
    ASSERT_TRUE(st.ok());
    store = std::move(*st);
    // Brains made later in a test are built on this same secrets object and store, so the device
    // keeps its identity when makeBrain() replaces the brain.
    ASSERT_TRUE(secrets.Set("device-secret", Bytes(32, 9)).ok());
    net = std::make_unique<sysNet>(ring, *store, platform::makeNetwork());
    ASSERT_TRUE(net->physical().ok());
    // Linux interface indexes start at 1; a zero would leave the sockets without an interface to
    // be pinned to.
    ASSERT_NE(net->physIdx(), 0u);

    selfSigned = pellux::testing::TestPki::selfSigned({"self.pellux.test"}, {});
    // The extra roots are the test PKI's root and one self-signed certificate that acts as its own
    // trust anchor. Other self-signed certificates made by the tests are not in the file and so
    // fail verification.
    writeFileOrDie(dir.file("roots.pem"), pki.root().certPem + selfSigned.certPem);
    deployment = fakes::testDeployment();
    // The salt and the two public keys below pair with what backend() hands to the server side; a
    // change on one side has to be made on the other.
    deployment.EnvelopeSalt = "tstslt";
    std::copy(keys.registrationPublic.begin(), keys.registrationPublic.end(),
              deployment.RegistrationPublicKey.begin());
    std::copy(keys.signingPublic.begin(), keys.signingPublic.end(),
              deployment.SigningPublicKey.begin());
    deployment.ExtraRootCerts = dir.file("roots.pem");
    deployment.DohResolvers = {{kResolver, "doh.pellux.test"}};
  }

  void TearDown() override {
    // The client goes before the servers it may still be connected to. After a skipped SetUp this
    // runs as well, with a null brain and no fronts.
    brain.reset();
    for (auto& f : fronts) f->stop();
  }

  // A backend with its own scenario file.
  testbrain::Backend& backend(const std::string& scenario = "{}") {
    // The list of backends only grows during a test, so its size gives an unused file name:
    // scenario0.json, then scenario1.json.
    std::string path = dir.file("scenario" + std::to_string(backends.size()) + ".json");
    writeFileOrDie(path, scenario);
    testbrain::BackendOptions o;
    o.registrationPrivate = keys.registrationPrivate;
    o.signingPrivate = keys.signingPrivate;
    o.envelopeSalt = "tstslt";
    o.scenarioPath = path;
    o.statePath = dir.file("devices.json");  // one registration serves every backend
    backends.push_back(std::make_unique<testbrain::Backend>(o));
    // The reference stays valid when more backends are added, since the vector moves the pointers
    // and not the objects.
    return *backends.back();
  }

  // Serves `b` on ip:443 in the far namespace, presenting `chainPem`.
  testbrain::Front& serve(testbrain::Backend& b, const std::string& ip, const std::string& chainPem,
                          const std::string& keyPem) {
    // The number can come round again: registerFirst() removes its front, so the next one is
    // front0 once more and overwrites files that the stopped front no longer needs.
    std::string base = dir.file("front" + std::to_string(fronts.size()));
    writeFileOrDie(base + ".pem", chainPem);
    writeFileOrDie(base + ".key", keyPem);
    fronts.push_back(std::make_unique<testbrain::Front>(
        b, testbrain::TlsIdentity{base + ".pem", base + ".key"}));
    bool bound = false;
    // A socket stays in the network namespace it was created in, so only listen() has to run on
    // the far side; start() can be called from here.
    far->inside([&] { bound = fronts.back()->listen(ip, 443); });
    EXPECT_TRUE(bound) << ip;
    fronts.back()->start();
    return *fronts.back();
  }
  // Issues a new leaf for the name and sends it with the intermediate but without the root, so the
  // client can complete the chain only from its own extra roots.
  testbrain::Front& serve(testbrain::Backend& b, const std::string& ip, const std::string& name) {
    CertKey leaf = pki.leaf({name}, {});
    return serve(b, ip, leaf.certPem + pki.intermediate().certPem, leaf.keyPem);
  }

  // Replaces the brain and empties the dial record. The store and the secrets carry over, so a
  // registered device stays registered.
  void makeBrain(std::vector<ApiDomain> apiFronts) {
    deployment.ApiFronts = std::move(apiFronts);
    {
      std::lock_guard lock(mu);
      dialled.clear();
    }
    // The hook notes the address before dialling, so failed attempts show up in dials() too.
    brain = std::make_unique<Brain>(
        *store, secrets, ring,
        [this](const Context& c, std::string_view network, std::string_view address) {
          {
            // The lock covers the record alone and is released before the dial, so a slow connect
            // does not block a reader of the list.
            std::lock_guard lock(mu);
            dialled.emplace_back(address);
          }
          return net->dialPhysical(c, network, address);
        },
        deployment);
  }

  // Returns a copy taken under the lock, so the caller can compare it without holding mu.
  std::vector<std::string> dials() {
    std::lock_guard lock(mu);
    return dialled;
  }

  Result<brainResult> call(const ContextPtr& ctx = Context::background()) {
    return brain->Call(*ctx, "main", nullptr);
  }

  // Compares the end of each line, with a space in front, so the prefix the ring puts before the
  // message does not matter.
  bool logged(const std::string& text) {
    for (const auto& l : ring.Lines()) {
      if (l.ends_with(" " + text)) return true;
    }
    return false;
  }

  // Registers the device once against a plain front, then forgets the brain.
  void registerFirst() {
    // Getting the registration out of the way here means that request counts and dial lists in the
    // tests cover just the calls they make themselves.
    auto& b = backend();
    serve(b, kFrontB, "reg.pellux.test");
    makeBrain({{"reg.pellux.test", {}, {kFrontB}}});
    ASSERT_TRUE(call().ok());
    // Stopping and dropping the front frees kFrontB's port for a front of the test's own. The
    // backend stays in the list until the fixture ends.
    fronts.back()->stop();
    fronts.pop_back();
  }

  // Members are destroyed in reverse order, and the declarations rely on it: fronts go before the
  // backends they refer to, the brain before net, store and ring, and the temporary directories
  // last.
  TempDir dir, logs;
  std::unique_ptr<pellux::testing::FarNetns> far;
  Ring ring;
  fakes::MemorySecrets secrets;
  std::unique_ptr<Store> store;
  std::unique_ptr<sysNet> net;
  pellux::testing::TestPki pki;
  CertKey selfSigned;
  testbrain::KeySet keys = testbrain::generateKeys();
  Deployment deployment;
  std::vector<std::unique_ptr<testbrain::Backend>> backends;
  std::vector<std::unique_ptr<testbrain::Front>> fronts;
  std::unique_ptr<Brain> brain;
  std::mutex mu;
  std::vector<std::string> dialled;
};

// One backend stands behind all four fronts, and each case gets a Brain with a single front, so
// the result is that front's verdict alone. The device is registered by the first case, which has
// to succeed for the later ones to mean anything.
TEST_F(Transport, CertificatesAndPins) {
  auto& b = backend();
  auto& front = serve(b, kFrontA, "api.pellux.test");
  // A server that also sends a pinned certificate unrelated to the chain it
  // is trusted through.
  CertKey leaf = pki.leaf({"extra.pellux.test"}, {});
  // Pins have to be compared with the verified chain. Matching them against whatever the server
  // sent would accept this certificate, and the case with the stranger's pin would succeed.
  CertKey stranger = pellux::testing::TestPki::selfSigned({"stranger.pellux.test"}, {});
  serve(b, kFrontB, leaf.certPem + pki.intermediate().certPem + stranger.certPem, leaf.keyPem);
  serve(b, kSelfSigned, selfSigned.certPem, selfSigned.keyPem);
  CertKey untrusted = pellux::testing::TestPki::selfSigned({"untrusted.pellux.test"}, {});
  serve(b, kNobody, untrusted.certPem, untrusted.keyPem);

  struct Case {
    const char* name;
    ApiDomain front;
    bool ok;
    // Looked at for failing cases only. An empty string is found in any text, so such a case
    // checks just the kind of error.
    const char* errorPart;
  };
  // A well-formed pin of a key that no front presents, so the cases that use it test a mismatch
  // and not a malformed pin.
  const std::string wrongPin = pellux::testing::TestPki::selfSigned({"x"}, {}).pin;
  const Case cases[] = {
      {"no pins", {"api.pellux.test", {}, {kFrontA}}, true, ""},
      {"intermediate pin only", {"api.pellux.test", {pki.intermediate().pin}, {kFrontA}}, true, ""},
      {"root pin (trust store end of the verified chain)",
       {"api.pellux.test", {pki.root().pin}, {kFrontA}},
       true,
       ""},
      {"leaf pin among others", {"extra.pellux.test", {wrongPin, leaf.pin}, {kFrontB}}, true, ""},
      {"wrong pin",
       {"api.pellux.test", {wrongPin}, {kFrontA}},
       false,
       "certificate key not pinned"},
      {"pinned key sent but outside the chain",
       {"extra.pellux.test", {stranger.pin}, {kFrontB}},
       false,
       "certificate key not pinned"},
      {"self-signed front trusted through the extra roots",
       {"self.pellux.test", {selfSigned.pin}, {kSelfSigned}},
       true,
       ""},
      {"untrusted certificate", {"untrusted.pellux.test", {}, {kNobody}}, false, "certificate"},
      {"name not in the certificate", {"other.pellux.test", {}, {kFrontA}}, false, ""},
  };
  for (const auto& c : cases) {
    makeBrain({c.front});
    auto r = call();
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().text());
    // A case that succeeds against expectation was already reported above and has no error to look
    // into.
    if (!c.ok && !r.ok()) {
      EXPECT_TRUE(r.error().is(kNoAPIDomainAnswers)) << c.name;
      EXPECT_NE(r.error().text().find(c.errorPart), std::string::npos) << r.error().text();
    }
  }
  // HTTP/2 is offered (the test server speaks HTTP/1.1 only).
  EXPECT_EQ(front.offeredAlpn(), "h2,http/1.1");
}

TEST_F(Transport, RotationStartsAtTheFrontThatAnsweredLast) {
  registerFirst();
  auto& refusing = backend(R"({"front": {"action": "status", "status": 503}})");
  auto& good = backend();
  auto& a = serve(refusing, kFrontA, "a.pellux.test");
  auto& b = serve(good, kFrontB, "b.pellux.test");

  // A front that answers counts as reached: 503 is final.
  makeBrain({{"a.pellux.test", {}, {kFrontA}}, {"b.pellux.test", {}, {kFrontB}}});
  // Two rounds show that a 503 does not move the rotation: both requests land on the first front,
  // the second gets none and current() stays 0.
  for (int i = 0; i < 2; ++i) {
    auto r = call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "brain refused the request (HTTP 503)");
    EXPECT_FALSE(r.error().is(kNoAPIDomainAnswers));
  }
  EXPECT_EQ(a.requests(), 2);
  EXPECT_EQ(b.requests(), 0);
  EXPECT_EQ(brain->current(), 0u);

  // A front that cannot be reached is skipped; the one that answers is
  // tried first next time.
  makeBrain({{"gone.pellux.test", {}, {kNobody}}, {"b.pellux.test", {}, {kFrontB}}});
  ASSERT_TRUE(call().ok());
  // current() is an index into ApiFronts. Entry 0 refused the connection and entry 1 answered, so
  // it is 1.
  EXPECT_EQ(brain->current(), 1u);
  {
    // With the record emptied, the next call's dials stand alone. A search that began at entry 0
    // again would put kNobody's address first.
    std::lock_guard lock(mu);
    dialled.clear();
  }
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(dials(), std::vector<std::string>{std::string(kFrontB) + ":443"});
  EXPECT_EQ(b.requests(), 2);
}

TEST_F(Transport, NamesResolvedByTheWildcardSchemeOrDnsOverHttps) {
  registerFirst();
  // The numbers are DNS record types: 1 is an IPv4 address, 5 an alias. The plain string form
  // gives the name an ordinary address answer.
  auto& dns = backend(R"({"dns": {"api.pellux.test": "203.0.113.10",
                                    "cname.pellux.test": [{"type": 5, "data": "x.example."}],
                                    "bad.pellux.test": [{"type": 1, "data": "not an address"}]}})");
  auto& resolver = serve(dns, kResolver, "doh.pellux.test");
  auto& good = backend();
  auto& api = serve(good, kFrontA, "api.pellux.test");
  serve(good, kFrontB, "api-203-0-113-11.nip.io");

  // DNS-over-HTTPS, asked again for every connection.
  makeBrain({{"api.pellux.test", {}, {}}});
  // The front has no addresses listed, so the brain has to look its name up before it can dial.
  ASSERT_TRUE(call().ok());
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(resolver.requests(), 2);
  EXPECT_EQ(api.requests(), 2);
  auto d = dials();
  // Two calls make four dials, resolver then front each time. A cached answer would drop the
  // third, a reused connection the fourth.
  EXPECT_EQ(d, (std::vector<std::string>{"198.51.100.53:443", "203.0.113.10:443",
                                         "198.51.100.53:443", "203.0.113.10:443"}));

  // The wildcard scheme needs no DNS at all.
  makeBrain({{"api-203-0-113-11.nip.io", {}, {}}});
  // The address is taken from the name itself: the four numbers joined by dashes are kFrontB's
  // address. The resolver's count therefore stays at 2.
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(resolver.requests(), 2);

  // Only type-1 answers with an address count.
  for (const char* name : {"cname.pellux.test", "bad.pellux.test", "missing.pellux.test"}) {
    // doh() is called directly to see the lookup's own error. The three names stand for a record
    // of the wrong type, a type-1 record that does not parse, and a name the scenario does not
    // list.
    auto ip = brain->doh(*Context::background(), name);
    ASSERT_FALSE(ip.ok()) << name;
    EXPECT_EQ(ip.error().text(), "no API domain answers") << name;
  }
  EXPECT_EQ(*brain->doh(*Context::background(), "api.pellux.test"), "203.0.113.10");
}

TEST_F(Transport, EmergencyPathThroughTheSavedNodeAddresses) {
  registerFirst();
  auto& good = backend();
  // It is also missing from the extra roots. The call through the node succeeds all the same, so
  // this path does not depend on the certificate's name or issuer; what it does check is the
  // signature on the saved configuration.
  CertKey nodeCert = pellux::testing::TestPki::selfSigned({}, {"192.0.2.99"});  // not the node's
  auto& node = serve(good, kNode, nodeCert.certPem, nodeCert.keyPem);
  makeBrain({{"gone.pellux.test", {}, {kNobody}}});

  // Nothing saved: the fronts' error, and no node is contacted.
  auto none = call();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(
      none.error().text().starts_with("no API domain answers: POST "
                                      "https://gone.pellux.test/v1/x: "))
      << none.error().text();
  EXPECT_EQ(node.requests(), 0);

  // A saved, signed configuration: its node answers the API.
  std::string config = R"({"endpoint": "192.0.2.44:51820", "alt_endpoints": ["192.0.2.44:4500"],
                           "backups": [{"endpoint": "203.0.113.13:51820"}]})";
  // The ports in the configuration are not the API's: the node's front listens on 443 and is
  // reached there. The node's address appears twice, yet the node sees a single request.
  auto blob = testbrain::signedBlob(keys.signingPrivate, config, false);
  ASSERT_TRUE(store->Update([&](State& s) {
                     s.Config = SignedBlob{blob["payload"], blob["sig"]};
                   })
                  .ok());
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(node.requests(), 1);
  EXPECT_TRUE(logged("API reached by the emergency path"));
  auto seen = good.journal().back();
  EXPECT_EQ(seen["host"], "192.0.2.44");
  EXPECT_EQ(seen["x_app_version"], "");  // not sent on this path

  // A tampered saved configuration is not used.
  ASSERT_TRUE(
      store->Update([](State& s) { s.Config->Sig = s.Config->Payload.substr(0, 88); }).ok());
  EXPECT_FALSE(call().ok());
  // Still 1 from the call before: the signature is checked before the node is contacted, so
  // nothing was sent to it.
  EXPECT_EQ(node.requests(), 1);

  // The caller's deadline ends while a node keeps the emergency request
  // waiting: the answer is the fronts' error, which still counts as out of
  // reach; the emergency path's own error is dropped.
  auto& slow = backend(R"({"front": {"delay_ms": 4000}})");
  auto& slowNode = serve(slow, kFrontA, selfSigned.certPem, selfSigned.keyPem);
  auto slowBlob =
      testbrain::signedBlob(keys.signingPrivate, R"({"endpoint": "203.0.113.10:51820"})", false);
  ASSERT_TRUE(
      store->Update([&](State& s) {
             s.Config = SignedBlob{slowBlob["payload"], slowBlob["sig"]};
           })
          .ok());
  // Two seconds is ample for the refused front and shorter than the node's 4 s delay, so the
  // deadline ends while the node holds the request. The count of 1 below confirms that it got that
  // far.
  auto [timed, release] = Context::withTimeout(Context::background(), 2s);
  auto late = call(timed);
  release();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(kNoAPIDomainAnswers)) << late.error().text();
  EXPECT_TRUE(late.error().text().starts_with(
      "no API domain answers: POST https://gone.pellux.test/v1/x: "))
      << late.error().text();
  EXPECT_EQ(slowNode.requests(), 1);
}

TEST_F(Transport, CancelledCallReturnsAtOnce) {
  registerFirst();
  auto& slow = backend(R"({"commands": {"main": {"delay_ms": 3000}}})");
  auto& good = backend();
  serve(slow, kFrontA, "a.pellux.test");
  auto& b = serve(good, kFrontB, "b.pellux.test");
  auto& node = serve(good, kNode, selfSigned.certPem, selfSigned.keyPem);
  // The saved configuration makes the emergency path usable, so the node's zero count below shows
  // that a cancelled call does not take it, and not that there was nowhere to go.
  auto blob = testbrain::signedBlob(keys.signingPrivate, R"({"endpoint": "192.0.2.44:1"})", false);
  ASSERT_TRUE(store->Update([&](State& s) {
                     s.Config = SignedBlob{blob["payload"], blob["sig"]};
                   })
                  .ok());
  makeBrain({{"a.pellux.test", {}, {kFrontA}}, {"b.pellux.test", {}, {kFrontB}}});

  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init-capture gives the thread its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = SteadyClock::now();
  auto r = call(ctx);
  auto took = SteadyClock::now() - start;
  // Joined before the first ASSERT, because returning from the test with a joinable std::thread
  // would terminate the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().text();
  // The cancel comes at 300 ms and the front would answer after 3 s, so a limit of 1 s tells a
  // prompt return from one that waited for the answer.
  EXPECT_LT(took, 1s);
  EXPECT_EQ(b.requests(), 0);
  EXPECT_EQ(node.requests(), 0);

  // An expired deadline likewise, and it counts as unreachable for outages.
  auto [timed, release] = Context::withTimeout(Context::background(), 300ms);
  start = SteadyClock::now();
  r = call(timed);
  release();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kDeadlineExceeded));
  EXPECT_LT(SteadyClock::now() - start, 1s);
}

TEST_F(Transport, AnswerCutAtEightMiB) {
  // 9437184 is 9 x 1024 x 1024, one MiB more than the brain keeps.
  auto& big = backend(R"({"front": {"action": "oversize", "size": 9437184}})");
  serve(big, kFrontA, "api.pellux.test");
  makeBrain({{"api.pellux.test", {}, {kFrontA}}});
  // post() sits below Call() and hands back the raw body, so neither a registration nor a valid
  // envelope is needed here.
  auto body = brain->post(*Context::background(), asBytes("not an envelope"));
  ASSERT_TRUE(body.ok()) << body.error().text();
  // Too long an answer is not an error at this level: 9 MiB are sent and the first kMaxAnswer
  // bytes are returned.
  EXPECT_EQ(body->size(), kMaxAnswer);
}

TEST_F(Transport, SilentFrontTimesOutInTheHandshake) {
  registerFirst();
  // Accepts connections and never answers the TLS handshake.
  int listener = -1;
  // No accept() is needed: the kernel completes TCP connections for a listening socket, so the
  // dial succeeds and the client is left waiting in TLS.
  far->inside([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    inet_pton(AF_INET, kSilent, &sa.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 8) != 0) {
      ::close(listener);
      // The -1 carries a failed bind or listen out of the lambda to the assertion that follows it.
      listener = -1;
    }
  });
  ASSERT_GE(listener, 0);
  auto& good = backend();
  serve(good, kFrontB, "b.pellux.test");
  makeBrain({{"silent.pellux.test", {}, {kSilent}}, {"b.pellux.test", {}, {kFrontB}}});
  auto start = SteadyClock::now();
  ASSERT_TRUE(call().ok());
  auto took = SteadyClock::now() - start;
  ::close(listener);
  // The lower bound shows that the handshake's time limit ran out before the second front was
  // tried; the upper one leaves five seconds for the rest and would catch a second wait of that
  // length.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(brain->current(), 1u);
}

}  // namespace
}  // namespace pellux::core
