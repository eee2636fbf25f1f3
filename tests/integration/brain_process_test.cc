// The real `pellux-helper run` against the real `testbrain`: the test
// process runs in a private network namespace whose only way out is a veth
// pair to a second namespace, where testbrain serves the API front, the
// DNS-over-HTTPS resolver and the node's emergency answer. deployment.json
// in the core's data directory points it there; nothing else is reachable.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "core/host/secrets.h"
#include "platform/sealer.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/testing.h"
#include "support/tls_certs.h"
#include "testbrain/backend.h"

namespace pellux {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::readFileOr;
using testing::TempDir;
using testing::writeFileOrDie;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { ok = testing::enterPrivateNetns(); }
  static inline bool ok = false;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

const char* const kNodeConfig =
    R"({"v": 1, "endpoint": "192.0.2.44:51820", "server_pubkey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
        "address": "10.8.0.7/32", "dns": ["10.8.0.1"], "allowed_ips": ["0.0.0.0/0"], "country": "NL"})";

std::string testbrainPath() {
  const char* p = std::getenv("PELLUX_TESTBRAIN");
  return p != nullptr ? p : "build/tools/testbrain/testbrain";
}

class CoreWithBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::ok) GTEST_SKIP() << "needs root for network namespaces";
    far = std::make_unique<testing::FarNetns>(logs.path());
    ASSERT_TRUE(far->ok()) << far->error();
    for (const char* ip : {"203.0.113.10", "198.51.100.53", "192.0.2.44"}) {
      ASSERT_TRUE(far->addAddress(ip));
    }
    std::filesystem::create_directories(data());
    auto leaf = pki.leaf({"api.pellux.test", "doh.pellux.test"}, {});
    writeFileOrDie(dir.file("brain.pem"), leaf.certPem + pki.intermediate().certPem);
    writeFileOrDie(dir.file("brain.key"), leaf.keyPem);
    writeFileOrDie(data() + "/roots.pem", pki.root().certPem);
    OrderedJson brainConfig = {
        {"listen", {"203.0.113.10:443", "198.51.100.53:443", "192.0.2.44:443"}},
        {"cert_chain", dir.file("brain.pem")},
        {"key", dir.file("brain.key")},
        {"registration_private_key", base64Encode(keys.registrationPrivate)},
        {"signing_private_key", base64Encode(keys.signingPrivate)},
        {"envelope_salt", "tstslt"},
        {"scenario", dir.file("scenario.json")},
        {"journal", dir.file("journal.jsonl")},
        {"state", dir.file("devices.json")}};
    writeFileOrDie(dir.file("testbrain.json"), jsonCompact(brainConfig));
    setScenario("");

    OrderedJson deployment = {
        {"envelope_salt", "tstslt"},
        {"registration_public_key", base64Encode(keys.registrationPublic)},
        {"signing_public_key", base64Encode(keys.signingPublic)},
        {"api_fronts", {{{"domain", "api.pellux.test"}}}},
        {"doh_resolvers", {{{"ip", "198.51.100.53"}, {"server_name", "doh.pellux.test"}}}},
        {"extra_root_certs", data() + "/roots.pem"}};
    writeFileOrDie(data() + "/deployment.json", jsonCompact(deployment));
    startBrain();
  }

  void TearDown() override {
    if (core) {
      core->signal(SIGTERM);
      EXPECT_EQ(core->wait(20s), 0);
    }
  }

  std::string data() const { return dir.path() + "/data"; }

  // `extra` goes into the scenario object beside the node configuration and
  // the front's DNS record (unless it brings its own "dns").
  void setScenario(const std::string& extra, const std::string& config = kNodeConfig) {
    std::string dns = extra.find("\"dns\"") == std::string::npos
                          ? R"(, "dns": {"api.pellux.test": "203.0.113.10"})"
                          : "";
    std::string json =
        std::string(R"({"config": )") + config + dns + (extra.empty() ? "" : ", " + extra) + "}";
    writeFileOrDie(dir.file("scenario.tmp"), json);
    std::filesystem::rename(dir.file("scenario.tmp"), dir.file("scenario.json"));
  }

  void startBrain() {
    testing::SpawnOptions o;
    o.outDir = logs.path();
    brain = std::make_unique<Process>(
        far->command({testbrainPath(), "serve", dir.file("testbrain.json")}), o);
    for (int i = 0; i < 500 && brain->out().find("ready") == std::string::npos; ++i) {
      ASSERT_TRUE(brain->running()) << brain->err();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(brain->out().find("ready"), std::string::npos);
  }
  void stopBrain() {
    brain->signal(SIGTERM);
    EXPECT_EQ(brain->wait(10s), 0);
    brain.reset();
  }

  void startCore() {
    testing::SpawnOptions o;
    o.outDir = logs.path();
    o.env = {{"PELLUX_DATA_DIR", data()},
             {"PELLUX_MACHINE_KEY", dir.file("machine.key")},
             {"PELLUX_UI_GROUP", "pellux-test-absent"},
             {"PELLUX_OUTAGE_CLOCK_SKEW", dir.file("skew")}};
    o.unsetEnv = {"INVOCATION_ID", "NOTIFY_SOCKET"};
    core = std::make_unique<Process>(
        std::vector<std::string>{testing::binDir() + "/pellux-helper", "run"}, o);
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(core->running()) << core->err();
      if (auto r = request("GET", "/v1/state"); r && r->status == 200) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "core did not come up: " << core->err();
  }
  void stopCore() {
    core->signal(SIGTERM);
    EXPECT_EQ(core->wait(20s), 0);
    core.reset();
  }

  httplib::Result request(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    httplib::Client c("127.0.0.1", 47394);
    c.set_read_timeout(60, 0);
    httplib::Headers h = {{"Authorization", "Bearer " + readFileOr(data() + "/ui.token")}};
    if (method == "GET") return c.Get(path, h);
    return c.Post(path, h, body, "application/json");
  }
  nlohmann::json state() { return jsonParse(request("GET", "/v1/state")->body).value(); }

  // Connects and waits until the connect has ended (in error: this build
  // has no bring-up).
  nlohmann::json connect() {
    auto r = request("POST", "/v1/connect");
    EXPECT_TRUE(r && r->status == 200);
    nlohmann::json s = state();
    for (int i = 0; i < 100 && s["tunnel"] != "error"; ++i) {
      s = jsonParse(
              request("GET", "/v1/state?wait=" + std::to_string(s["seq"].get<int64_t>()))->body)
              .value();
    }
    return s;
  }

  std::vector<nlohmann::json> journal(const std::string& cmd = "") {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir.file("journal.jsonl"));
    for (std::string line; std::getline(f, line);) {
      auto j = jsonParse(line).value();
      if (cmd.empty() || j.value("cmd", "") == cmd || j.value("kind", "") == cmd) {
        out.push_back(j);
      }
    }
    return out;
  }

  // The core's log, for failure messages.
  std::string logText() {
    std::string out;
    auto lines = jsonParse(request("GET", "/v1/logs")->body).value()["lines"];
    for (const auto& l : lines) {
      out += l.get<std::string>() + "\n";
    }
    return out;
  }

  // The core logs a failure's cause just after the status shows it.
  bool logged(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (loggedNow(text)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool loggedNow(const std::string& text) {
    auto lines = jsonParse(request("GET", "/v1/logs")->body).value()["lines"];
    for (const auto& l : lines) {
      if (l.get<std::string>().ends_with(" " + text)) return true;
    }
    return false;
  }

  std::optional<Bytes> secret(const std::string& name) {
    auto sealer = platform::machineSealer(dir.file("machine.key"));
    core::sealedSecrets secrets(data(), *sealer);
    auto got = secrets.Get(name);
    if (!got.ok()) return std::nullopt;
    return *got;
  }

  TempDir dir, logs;
  std::unique_ptr<testing::FarNetns> far;
  testing::TestPki pki;
  testbrain::KeySet keys = testbrain::generateKeys();
  std::unique_ptr<Process> brain;
  std::unique_ptr<Process> core;
};

TEST_F(CoreWithBackend, ConnectRegistersFetchesTheConfigurationAndStopsAtBringUp) {
  startCore();
  EXPECT_TRUE(
      logged("deployment: deployment.json overrides api_fronts, doh_resolvers, "
             "envelope_salt, extra_root_certs, registration_public_key, "
             "signing_public_key"));
  auto s = connect();
  EXPECT_EQ(s["tunnel"], "error");
  // The node configured here has no masking key: bring-up stops at once.
  EXPECT_EQ(s["error_code"], "tunnel_failed") << logText();
  EXPECT_EQ(s["api_ok"], true);
  EXPECT_EQ(s["device"]["registered"], true);
  EXPECT_TRUE(s["device"]["short_id"].get<std::string>().starts_with("T-"));
  EXPECT_TRUE(logged("device registered"));
  EXPECT_TRUE(logged("tunnel_failed: config has no masking key"));

  auto regs = journal("register");
  ASSERT_EQ(regs.size(), 1u);
  auto getKey = journal("get_key");
  ASSERT_EQ(getKey.size(), 1u);
  EXPECT_EQ(getKey[0]["host"], "api.pellux.test");  // through the front, found by DoH
  EXPECT_EQ(getKey[0]["x_app_version"], "0.2.0");
  auto priv = secret("wg-private");
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->size(), 32u);
  auto psk = secret("wg-psk");
  ASSERT_TRUE(psk);
  EXPECT_EQ(psk->size(), 32u);
  auto saved = jsonParse(readFileOr(data() + "/state.json")).value();
  EXPECT_TRUE(saved["config"]["payload"].is_string());
  EXPECT_TRUE(saved["config"]["sig"].is_string());

  // A second connect uses the same key pair and registers no more.
  connect();
  EXPECT_EQ(journal("register").size(), 1u);
  auto again = journal("get_key");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["args"]["pubkey"], getKey[0]["args"]["pubkey"]);
}

TEST_F(CoreWithBackend, PresharedKeyFollowsEveryAnswer) {
  startCore();
  struct Case {
    const char* psk;
    bool stored;
  };
  for (const auto& c :
       {Case{"valid", true}, Case{"absent", false}, Case{"valid", true}, Case{"short", false}}) {
    setScenario(std::string(R"("commands": {"get_key": {"psk": ")") + c.psk + R"("}})");
    auto s = connect();
    EXPECT_EQ(s["api_ok"], true);
    EXPECT_EQ(secret("wg-psk").has_value(), c.stored) << c.psk;
  }
}

TEST_F(CoreWithBackend, BadSignatureAndRefusalReachTheUserAsCodedErrors) {
  startCore();
  setScenario(R"("commands": {"get_key": {"sign": "bad"}})");
  auto s = connect();
  EXPECT_EQ(s["error_code"], "bad_signature");
  EXPECT_EQ(s["error"], "Ответ сервера не прошёл проверку подписи");
  EXPECT_EQ(s["api_ok"], true);
  EXPECT_TRUE(logged("bad_signature: signature does not verify"));
  EXPECT_FALSE(jsonParse(readFileOr(data() + "/state.json")).value().contains("config"));

  setScenario(
      R"("commands": {"get_key": {"ok": false, "error": "banned", "message": "Устройство заблокировано"}})");
  s = connect();
  EXPECT_EQ(s["error_code"], "banned");
  EXPECT_EQ(s["error"], "Устройство заблокировано");

  setScenario(R"("commands": {"get_key": {"data": [1, 2]}})");
  s = connect();
  EXPECT_EQ(s["error_code"], "internal");
}

TEST_F(CoreWithBackend, BackendDownFallsBackToTheSavedConfiguration) {
  startCore();
  ASSERT_EQ(connect()["api_ok"], true);
  stopBrain();
  auto s = connect();
  EXPECT_EQ(s["api_ok"], false);
  EXPECT_EQ(s["error_code"], "tunnel_failed");  // got past the fetch to bring-up
  EXPECT_TRUE(logged("API unreachable, using the saved config"));

  // A saved configuration that no longer verifies is not used.
  stopCore();
  auto st = jsonParse(readFileOr(data() + "/state.json")).value();
  std::string sig = st["config"]["sig"];
  sig[5] = sig[5] == 'A' ? 'B' : 'A';
  st["config"]["sig"] = sig;
  writeFileOrDie(data() + "/state.json", st.dump());
  startCore();
  s = connect();
  EXPECT_EQ(s["error_code"], "server_unreachable");
  EXPECT_EQ(s["error"], "Сервер Pellux недоступен");
  EXPECT_EQ(s["api_ok"], false);
}

TEST_F(CoreWithBackend, EmergencyPathWhenTheFrontIsGone) {
  startCore();
  ASSERT_EQ(connect()["api_ok"], true);  // saves the configuration with the node's address
  // The front's name no longer resolves; the node still answers on 443.
  setScenario(R"("dns": {})");
  auto s = connect();
  EXPECT_EQ(s["api_ok"], true);
  EXPECT_TRUE(logged("API reached by the emergency path"));
  EXPECT_EQ(journal("get_key").back()["host"], "192.0.2.44");
}

TEST_F(CoreWithBackend, ApiPassThrough) {
  startCore();
  auto r = request("POST", "/v1/api", R"({"cmd": "check_version", "args": {"version": "1.2"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"data\":null}\n");
  EXPECT_EQ(journal("check_version").back()["args"], nlohmann::json({{"version", "1.2"}}));
  r = request("POST", "/v1/api", R"({"cmd": "frobnicate"})");
  EXPECT_EQ(r->body,
            "{\"ok\":false,\"error\":\"unknown_command\",\"message\":\"testbrain: nothing to "
            "answer\"}\n");
  EXPECT_EQ(state()["api_ok"], true);
  r = request("POST", "/v1/api", R"({"cmd": "get_key"})");
  EXPECT_EQ(r->body,
            "{\"ok\":false,\"error\":\"not_allowed\",\"message\":\"Команда недоступна\"}\n");
  EXPECT_TRUE(journal("get_key").empty());

  stopBrain();
  r = request("POST", "/v1/api", R"({"cmd": "main"})");
  EXPECT_EQ(r->body,
            "{\"ok\":false,\"error\":\"server_unreachable\",\"message\":\"Сервер Pellux "
            "недоступен, попробуйте позже\"}\n");
  EXPECT_EQ(state()["api_ok"], false);
}

// Whatever the backend sends, the core keeps running and the user sees one
// of the coded errors: an answer that cannot be used at all counts as the
// backend being out of reach, a usable answer with bad content as an
// internal failure or a bad signature.
TEST_F(CoreWithBackend, BadBackendInputEndsInCodedErrorsOnly) {
  startCore();
  struct Case {
    const char* command;  // "register" or the command whose answer is bad
    const char* behaviour;
    const char* code;
    bool apiOK;
    const char* config = kNodeConfig;
  };
  const Case cases[] = {
      {"register", R"({"plaintext": "not json"})", "server_unreachable", false},
      {"register", R"({"action": "garbage"})", "server_unreachable", false},
      {"register", R"({"data": {"device_id": "no uuid", "short_id": "T-1"}})", "server_unreachable",
       false},
      {"get_key", R"({"action": "garbage"})", "server_unreachable", false},
      {"get_key", R"({"action": "drop"})", "server_unreachable", false},
      {"get_key", R"({"action": "status", "status": 500})", "server_unreachable", false},
      {"get_key", R"({"action": "oversize", "size": 9437184})", "server_unreachable", false},
      {"get_key", R"({"plaintext": "not json"})", "server_unreachable", false},
      {"get_key", R"({"plaintext": "[1, 2]"})", "server_unreachable", false},
      {"get_key", R"({"plaintext": "{\"ok\": \"yes\"}"})", "server_unreachable", false},
      {"get_key", R"({"data": "garbage"})", "internal", true},
      {"get_key", R"({"data": {"payload": 5}})", "internal", true},
      {"get_key", R"({"data": {"payload": "!!", "sig": "AA=="}})", "bad_signature", true},
      {"get_key", R"({"ok": false, "error": "", "message": ""})", "internal", true},
      {"get_key", R"({})", "bad_signature", true, R"({"endpoint": 5})"},
      {"get_key", R"({})", "bad_signature", true, R"([])"},
  };
  for (const auto& c : cases) {
    setScenario(std::string(R"("commands": {")") + c.command + R"(": )" + c.behaviour + "}",
                c.config);
    auto s = connect();
    ASSERT_TRUE(core->running()) << c.behaviour;
    EXPECT_EQ(s["tunnel"], "error") << c.behaviour;
    EXPECT_EQ(s["error_code"], c.code) << c.command << " " << c.behaviour << "\n" << logText();
    EXPECT_EQ(s["api_ok"], c.apiOK) << c.behaviour;
  }
  EXPECT_FALSE(jsonParse(readFileOr(data() + "/state.json")).value().contains("config"));

  // The pass-through: an answer that does not open is the fixed reply.
  setScenario(R"("commands": {"main": {"action": "garbage"}})");
  auto r = request("POST", "/v1/api", R"({"cmd": "main"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"ok\":false,\"error\":\"server_unreachable\",\"message\":\"Сервер Pellux "
            "недоступен, попробуйте позже\"}\n");
  EXPECT_TRUE(core->running());
}

// The outage accounting's clock is moved forward by hand (a file that the
// core reads), so that outages of minutes pass in moments.
TEST_F(CoreWithBackend, OutageReportedOnceTheBackendIsBack) {
  startCore();
  auto mainOK = [this] {
    auto r = request("POST", "/v1/api", R"({"cmd": "main"})");
    return r && r->body.find("\"ok\":true") != std::string::npos;
  };
  ASSERT_TRUE(mainOK());
  // The real time that passes while testbrain restarts comes on top of
  // the skew, so the short outage stays well below a minute (the exact
  // bounds are a unit test's).
  struct Case {
    int seconds;  // how long the backend stays out of reach
    int minutes;  // reported; 0: nothing
  };
  int skew = 0;
  size_t reports = 0;
  for (const auto& c : {Case{45, 0}, Case{150, 3}, Case{60, 1}}) {
    stopBrain();
    request("POST", "/v1/api", R"({"cmd": "main"})");  // the outage begins
    EXPECT_EQ(state()["api_ok"], false);
    skew += c.seconds;
    writeFileOrDie(dir.file("skew"), std::to_string(skew));
    startBrain();
    ASSERT_TRUE(mainOK()) << c.seconds;
    if (c.minutes == 0) continue;
    ++reports;
    std::vector<nlohmann::json> diag;
    for (int i = 0; i < 200 && diag.size() < reports; ++i) {
      diag = journal("diag");
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(diag.size(), reports) << c.seconds;
    EXPECT_EQ(diag.back()["args"],
              nlohmann::json({{"minutes", c.minutes}, {"verdict", "api_unreachable"}}));
    EXPECT_TRUE(logged(fmt::format("API was out of reach for {} min, reporting it", c.minutes)));
  }
  // The short outage was never reported, not even later.
  EXPECT_EQ(journal("diag").size(), reports);
}

}  // namespace
}  // namespace pellux
