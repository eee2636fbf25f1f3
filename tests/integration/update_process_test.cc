// The real `pellux-helper run` updating itself and reporting crashes against
// the real `testbrain`: the test process runs in a private network namespace
// whose only way out is a veth pair to a second namespace, where testbrain
// serves the API front, the DNS-over-HTTPS resolver, the downloads and the
// error-report endpoint. A private bus with our stand-in for logind tells
// the core whose session the UI belongs to.
//
// The core runs from a copy of the client's layout: install/bin/pellux-helper,
// install/Pellux.exe (the "UI": a script that records who started it and
// how), install/app/Pellux.cfg. The installer the core downloads is a script
// that replaces install/app/version and restarts the core, as the service
// manager would.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/json.h"
#include "support/fake_logind.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/testing.h"
#include "support/tls_certs.h"
#include "testbrain/backend.h"

namespace pellux {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Process;
using testing::readFileOr;
using testing::TempDir;
using testing::writeFileOrDie;

// Runs once before the first test. Child processes started later inherit the namespace entered
// here, and `ok` stays false if that could not be done, in which case the fixture skips each test.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { ok = testing::enterPrivateNetns(); }
  static inline bool ok = false;
};
// googletest owns and deletes the environment. The variable exists only so that the registration
// happens during static initialisation, before the tests are run.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// One address for the API front, the downloads and the report endpoint. The certificate, the DNS
// answer and the report DSN below are all built from it, so they change together.
constexpr const char* kFront = "203.0.113.10";
// Sent as text inside a UI crash message, which has to reach the report endpoint with `<key>` in
// its place.
constexpr const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// The default is relative, so without PELLUX_TESTBRAIN the tests have to be started from the
// directory that holds build/.
std::string testbrainPath() {
  const char* p = std::getenv("PELLUX_TESTBRAIN");
  return p != nullptr ? p : "build/tools/testbrain/testbrain";
}

class UpdateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::ok) GTEST_SKIP() << "needs root for network namespaces";
    far = std::make_unique<testing::FarNetns>(logs.path());
    ASSERT_TRUE(far->ok()) << far->error();
    for (const char* ip : {kFront, "198.51.100.53"}) ASSERT_TRUE(far->addAddress(ip));
    fs::create_directories(data());
    // testbrain presents the leaf and the intermediate, while the core is given just the root, so
    // its check has to go through the whole chain.
    auto leaf = pki.leaf({"api.pellux.test", "doh.pellux.test"}, {kFront});
    writeFileOrDie(dir.file("brain.pem"), leaf.certPem + pki.intermediate().certPem);
    writeFileOrDie(dir.file("brain.key"), leaf.keyPem);
    writeFileOrDie(data() + "/roots.pem", pki.root().certPem);
    // testbrain gets the private halves of the keys and the deployment file below the public ones;
    // the envelope salt has to be the same in both. `scenario` is how a test steers testbrain,
    // `journal` how it reads back what testbrain received.
    OrderedJson brainConfig = {{"listen", {std::string(kFront) + ":443", "198.51.100.53:443"}},
                               {"cert_chain", dir.file("brain.pem")},
                               {"key", dir.file("brain.key")},
                               {"registration_private_key", base64Encode(keys.registrationPrivate)},
                               {"signing_private_key", base64Encode(keys.signingPrivate)},
                               {"envelope_salt", "tstslt"},
                               {"scenario", dir.file("scenario.json")},
                               {"journal", dir.file("journal.jsonl")},
                               {"state", dir.file("devices.json")}};
    writeFileOrDie(dir.file("testbrain.json"), jsonCompact(brainConfig));
    scenario = {{"dns", {{"api.pellux.test", kFront}}}};
    setScenario();
    // The front is listed by domain alone, so its address has to come from the scenario's "dns"
    // entry, asked at the resolver, which is listed by IP.
    OrderedJson deployment = {
        {"envelope_salt", "tstslt"},
        {"registration_public_key", base64Encode(keys.registrationPublic)},
        {"signing_public_key", base64Encode(keys.signingPublic)},
        {"api_fronts", {{{"domain", "api.pellux.test"}}}},
        {"doh_resolvers", {{{"ip", "198.51.100.53"}, {"server_name", "doh.pellux.test"}}}},
        {"extra_root_certs", data() + "/roots.pem"},
        {"report_dsn", fmt::format("https://testkey@{}/42", kFront)}};
    writeFileOrDie(data() + "/deployment.json", jsonCompact(deployment));

    testing::SpawnOptions o;
    o.outDir = logs.path();
    brain = std::make_unique<Process>(
        far->command({testbrainPath(), "serve", dir.file("testbrain.json")}), o);
    // Waits at most about five seconds. The check inside ends the wait early if testbrain has
    // exited; running out of time merely leaves the loop, hence the second look for "ready" after
    // it.
    for (int i = 0; i < 500 && brain->out().find("ready") == std::string::npos; ++i) {
      ASSERT_TRUE(brain->running()) << brain->err();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(brain->out().find("ready"), std::string::npos);
    installLayout();
  }

  // Two cores may be left: the one the test started, and the one the installer script started,
  // which is not our child and so can only be polled with signal 0. Both have to be gone before
  // the next test, because the API port is the same for each core.
  void TearDown() override {
    stopCore();
    if (pid_t p = newCorePid(); p > 0) {
      kill(p, SIGTERM);
      for (int i = 0; i < 500 && kill(p, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
  }

  std::string data() const { return dir.file("data"); }
  std::string install() const { return dir.file("install"); }
  std::string helper() const { return install() + "/bin/pellux-helper"; }

  // The client's files: the core, the UI and its companion file.
  void installLayout() {
    fs::create_directories(install() + "/bin");
    fs::create_directories(install() + "/app");
    fs::copy_file(testing::binDir() + "/pellux-helper", helper());
    writeFileOrDie(install() + "/app/Pellux.cfg", "");
    writeFileOrDie(install() + "/app/version", "1.1.28\n");
    // Started as the session's user (nobody): its output goes to a
    // directory open to all.
    fs::create_directories(dir.file("ui"));
    // The output is written under another name and then moved, so a test polling for ui/ran never
    // reads half of it. Its first line is the user id, the second the working directory, the rest
    // the sorted environment.
    writeFileOrDie(install() + "/Pellux.exe",
                   "#!/bin/sh\n(id -u; pwd; env | sort) > " + dir.file("ui/ran.tmp") + " && mv " +
                       dir.file("ui/ran.tmp") + " " + dir.file("ui/ran") + "\n");
    // The UI runs as another user, who has to be able to pass through each of these directories.
    // chmod is used because the modes given at creation are cut by the umask; ui/ is then opened
    // further, as the script creates its files there.
    for (const auto& p : {dir.path(), install(), dir.file("ui")}) chmod(p.c_str(), 0755);
    chmod(dir.file("ui").c_str(), 0777);
    chmod((install() + "/Pellux.exe").c_str(), 0755);
  }

  // Publishes `scenario`; changes to the member have no effect on testbrain before this call. The
  // rename within one directory is atomic, so a reader finds either the old file or the new one,
  // never a partial one.
  void setScenario() {
    writeFileOrDie(dir.file("scenario.tmp"), jsonCompact(scenario));
    fs::rename(dir.file("scenario.tmp"), dir.file("scenario.json"));
  }

  // The installer served at /dl/installer; a manifest announcing `latest`.
  // The installer records its arguments, replaces a file of the client,
  // stops the core that started it and starts the core again.
  OrderedJson offerInstaller(const std::string& latest) {
    // $PPID is the core only if the core runs the script directly. `kill -0` also succeeds for a
    // process that has exited but is not yet reaped, so the loop ends only after the test's
    // core->wait(). The new core needs the port of the old one, hence the wait, and gets its data
    // directory and bus address from the environment passed down through the script. The padding
    // sits in a shell comment and, with the rate limit below, stretches the download so that
    // progress can be observed.
    std::string script = fmt::format(
        "#!/bin/sh\n"
        "echo \"$*\" > {ran}\n"
        "echo {latest} > {install}/app/version\n"
        "core=$PPID\n"
        "kill -TERM $core\n"
        "while kill -0 $core 2>/dev/null; do sleep 0.05; done\n"
        "{helper} run > /dev/null 2>&1 &\n"
        "echo $! > {pid}\n"
        "# {pad}\n",
        fmt::arg("ran", dir.file("installer.args")), fmt::arg("latest", latest),
        fmt::arg("install", install()), fmt::arg("helper", helper()),
        fmt::arg("pid", dir.file("core2.pid")), fmt::arg("pad", std::string(300000, 'p')));
    writeFileOrDie(dir.file("installer"), script);
    // Size and hash are taken from the very string written to the file, so an undisturbed download
    // verifies. With "min_supported" 1.1, a client at 1.1.28 may go on without updating, while one
    // at 1.0.9 must update.
    OrderedJson m = {{"v", 1},
                     {"platform", "windows"},
                     {"latest", latest},
                     {"min_supported", "1.1"},
                     {"url", fmt::format("https://{}/dl/installer", kFront)},
                     {"sha256", sha256(script)},
                     {"size", script.size()},
                     {"notes", "Исправления"}};
    scenario["update"] = m;
    scenario["downloads"] = {
        {"/dl/installer", {{"file", dir.file("installer")}, {"rate", 400000}}}};
    setScenario();
    return m;
  }

  // sha256sum prints 64 hex digits followed by the file name; the first 64 characters are the
  // hash. If the tool printed nothing the result is an empty string, which no download can match.
  static std::string sha256(const std::string& s) {
    TempDir t;
    writeFileOrDie(t.file("x"), s);
    auto r = testing::run({"/usr/bin/sha256sum", t.file("x")}, [&] {
      testing::SpawnOptions o;
      o.outDir = t.path();
      return o;
    }());
    return r.out.substr(0, 64);
  }

  std::map<std::string, std::string> coreEnv(const std::string& crash = "") {
    std::map<std::string, std::string> env = {{"PELLUX_DATA_DIR", data()},
                                              {"PELLUX_MACHINE_KEY", dir.file("machine.key")},
                                              {"PELLUX_UI_GROUP", "pellux-test-absent"}};
    if (logind) env["DBUS_SYSTEM_BUS_ADDRESS"] = logind->address();
    if (!crash.empty()) env["PELLUX_TEST_CRASH"] = crash;
    return env;
  }

  // Starts the core; unless `crash`, waits until its API answers.
  void startCore(const std::string& crash = "") {
    // systemd sets INVOCATION_ID and NOTIFY_SOCKET for its services; they are removed so that a
    // test run inside such a service does not pass them to the core. With `crash` there is no
    // wait, as the core may end before its API answers. A failed assertion here leaves this helper
    // only, not the calling test.
    testing::SpawnOptions o;
    o.outDir = logs.path();
    o.env = coreEnv(crash);
    o.unsetEnv = {"INVOCATION_ID", "NOTIFY_SOCKET"};
    core = std::make_unique<Process>(std::vector<std::string>{helper(), "run"}, o);
    if (crash.empty()) {
      ASSERT_TRUE(apiAnswers()) << core->err();
    }
  }
  // Tries for at least ten seconds. Failed connections and refused tokens count as "not yet", so
  // it can be called right after the process is started.
  bool apiAnswers() {
    for (int i = 0; i < 1000; ++i) {
      if (auto r = request("GET", "/v1/state"); r && r->status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Does nothing without a running core, so TearDown may call it after a test has already done so.
  // SIGTERM has to lead to exit status 0; a core that crashes or hangs while stopping fails the
  // test here.
  void stopCore() {
    if (!core) return;
    core->signal(SIGTERM);
    EXPECT_EQ(core->wait(20s), 0) << core->err();
    core.reset();
  }
  // Gives -1 while the file is missing or still empty. Callers must check for a positive value
  // before using it: kill() with -1 would signal every process it is permitted to reach.
  pid_t newCorePid() {
    std::string text = readFileOr(dir.file("core2.pid"));
    return text.empty() ? -1 : std::stoi(text);
  }

  // The token is read anew for each request, because the file may appear only once the core is up.
  // The long read timeout leaves room for /v1/state?wait=, which is held open until something
  // changes. Any method other than GET is sent as a POST.
  httplib::Result request(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    httplib::Client c("127.0.0.1", 47394);
    c.set_read_timeout(60, 0);
    httplib::Headers h = {{"Authorization", "Bearer " + readFileOr(data() + "/ui.token")}};
    if (method == "GET") return c.Get(path, h);
    return c.Post(path, h, body, "application/json");
  }
  // For calls that must be answered with 200. Refusals such as "not_ready" also come with 200 and
  // an "error" field; a test expecting another status uses request() directly. Without any answer
  // the result is a null value.
  nlohmann::json post(const std::string& path, const std::string& body = "") {
    auto r = request("POST", path, body);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? jsonParse(r->body).value() : nlohmann::json();
  }
  testing::RunResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), testing::binDir() + "/../ctl/pelluxctl");
    testing::SpawnOptions o;
    o.env["PELLUX_DATA_DIR"] = data();
    o.outDir = dir.path();
    return testing::run(std::move(args), o);
  }
  // `wait` is the "seq" of a state already seen, and the answer comes once there is a newer one;
  // the default asks for the current state at once. The core must be answering, since the result
  // is used directly.
  nlohmann::json state(int64_t wait = -1) {
    std::string q = wait < 0 ? "" : "?wait=" + std::to_string(wait);
    return jsonParse(request("GET", "/v1/state" + q)->body).value();
  }
  // Polls for about six seconds. `text` has to match up to the end of a line, and the blank in
  // front of it separates it from whatever prefix the log puts there.
  bool logged(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      auto r = request("GET", "/v1/logs");
      if (r && r->status == 200) {
        auto lines = jsonParse(r->body).value()["lines"];
        for (const auto& l : lines) {
          if (l.get<std::string>().ends_with(" " + text)) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string logText() {
    auto r = request("GET", "/v1/logs");
    return r ? r->body : "";
  }
  // Matches an entry's "kind" or its "cmd": journal("command") gives every backend command,
  // journal("check_version") only that one. A journal that does not exist yet gives an empty list.
  std::vector<nlohmann::json> journal(const std::string& kind) {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir.file("journal.jsonl"));
    for (std::string line; std::getline(f, line);) {
      auto j = jsonParse(line).value();
      if (j.value("kind", "") == kind || j.value("cmd", "") == kind) out.push_back(j);
    }
    return out;
  }
  // The reports received, once `n` have arrived (or what there is after 15 s).
  std::vector<nlohmann::json> reports(size_t n) {
    for (int i = 0; i < 750 && journal("report").size() < n; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return journal("report");
  }
  // Follows the update view by long polling until `done` says so.
  nlohmann::json follow(const std::function<bool(const nlohmann::json&)>& done,
                        std::vector<int64_t>* progress = nullptr) {
    // Each round passes the last "seq" back, so it waits for a change instead of spinning. After
    // 200 changes the latest view is returned even if `done` was never satisfied, so callers check
    // the result. The first state is not added to `progress`.
    nlohmann::json s = state();
    for (int i = 0; i < 200 && !done(s["update"]); ++i) {
      s = state(s["seq"].get<int64_t>());
      if (progress != nullptr) progress->push_back(s["update"].value("done", int64_t{0}));
    }
    return s["update"];
  }

  // Members are destroyed in reverse order: the core and testbrain go before the namespace
  // testbrain runs in, and the two directories, which hold the processes' files and output, go
  // last.
  TempDir dir, logs;
  std::unique_ptr<testing::FarNetns> far;
  testing::TestPki pki;
  testbrain::KeySet keys = testbrain::generateKeys();
  OrderedJson scenario;
  std::unique_ptr<Process> brain;
  std::unique_ptr<Process> core;
  std::unique_ptr<testing::FakeLogind> logind;
};

// The second case builds on what the first left behind. The installer replaces only app/version,
// never the binary, so the core is 1.1.29 both times: that fulfils the first announcement and
// falls short of 1.1.30 in the second, even though app/version then says 1.1.30.
TEST_F(UpdateProcess, CheckDownloadInstallRestartConfirmAndRelaunch) {
  // The user at the machine: nobody's desktop on the first seat.
  fs::create_directories(dir.file("bus"));
  logind = std::make_unique<testing::FakeLogind>(
      dir.file("bus"),
      R"({"seat0": "5", "sessions": [{"id": "5", "uid": 65534, "user": "nobody", "seat": "seat0",
          "type": "x11", "display": ":5", "runtime": "/run/user/65534"}]})",
      logs.path());
  ASSERT_TRUE(logind->ok()) << logind->error();

  struct Case {
    std::string latest;   // announced by the manifest (and the marker)
    std::string outcome;  // logged by the next start
    std::string errorCode;
  } cases[] = {
      {"1.1.29", "after update: 1.1.29 installed, starting the app", ""},
      // The new core is not what the marker announced.
      {"1.1.30", "after update: 1.1.30 not installed (this is 1.1.29), starting the app",
       "update_not_applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    // Without this the second case would read the UI output of the first and pass without a new
    // start of the UI.
    fs::remove(dir.file("ui/ran"));
    offerInstaller(c.latest);
    startCore();
    if (c.errorCode.empty()) {
      auto checked = post("/v1/update/check", R"({"version": "1.1.28"})");
      EXPECT_EQ(checked["ok"], true) << checked;
      EXPECT_EQ(checked["update"]["available"], true);
      EXPECT_EQ(checked["update"]["auto"], true);
      EXPECT_EQ(checked["update"]["latest"], c.latest);
      EXPECT_EQ(journal("check_version").back()["args"], (nlohmann::json{{"version", "1.1.28"}}));

      auto started = post("/v1/update/download");
      EXPECT_EQ(started["ok"], true);
      EXPECT_EQ(started["update"]["state"], "downloading");
      std::vector<int64_t> progress;
      // Ends on any state other than "downloading", so a failed download shows up at once in the
      // assertion below instead of using up the rounds.
      auto ready = follow(
          [](const nlohmann::json& u) { return u.value("state", "") != "downloading"; }, &progress);
      ASSERT_EQ(ready.value("state", ""), "ready") << ready;
      int64_t size = ready["size"];
      EXPECT_EQ(ready["done"], size);
      // Counts distinct values strictly between nothing and everything: 0, 100000, 100000, 200000
      // and the full size make two. Repeated views, the start and the end do not count as
      // progress.
      std::set<int64_t> partial;
      for (int64_t d : progress) {
        if (d > 0 && d < size) partial.insert(d);
      }
      EXPECT_GE(partial.size(), 2u);  // progress seen while the bytes arrived

      auto installing = post("/v1/update/install");
      EXPECT_EQ(installing["ok"], true);
      EXPECT_EQ(installing["update"]["state"], "installing");
    } else {
      // The same steps as an operator takes them, through pelluxctl.
      auto check = ctl({"update", "check", "--version", "1.1.28"});
      EXPECT_EQ(check.status, 0) << check.err;
      EXPECT_EQ(check.out, "update: " + c.latest + " available\n");
      EXPECT_EQ(journal("check_version").back()["args"], (nlohmann::json{{"version", "1.1.28"}}));
      auto download = ctl({"update", "download"});
      EXPECT_EQ(download.status, 0) << download.err;
      // Progress lines while the bytes arrive, then the verified file.
      EXPECT_TRUE(download.out.starts_with("downloading ")) << download.out;
      EXPECT_TRUE(download.out.ends_with("\nupdate: " + c.latest + " available, ready\n"))
          << download.out;
      auto installing = ctl({"update", "install"});
      EXPECT_EQ(installing.status, 0) << installing.err;
      EXPECT_EQ(installing.out, "update: " + c.latest + " available, installing\n");
    }
    // The installer stops this core (a clean stop) and starts the new one.
    EXPECT_EQ(core->wait(20s), 0) << core->err();
    core.reset();
    // `$*` joins the arguments with single blanks, so this compares the whole command line, order
    // included. The script writes this file and app/version before it stops the core, so both are
    // complete by now.
    EXPECT_EQ(readFileOr(dir.file("installer.args")),
              "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=" + data() + "/update-install.log\n");
    EXPECT_EQ(readFileOr(install() + "/app/version"), c.latest + "\n");
    // The old core has been waited for, so an answer can come only from the core the installer
    // started.
    ASSERT_TRUE(apiAnswers());
    EXPECT_TRUE(logged(c.outcome)) << logText();
    auto after = state()["update"];
    EXPECT_EQ(after.value("error_code", ""), c.errorCode) << after;
    // The relaunch marker is used up in both cases. The updates directory is gone after a
    // successful update and still there after one that was not applied.
    EXPECT_FALSE(fs::exists(data() + "/relaunch-ui"));
    EXPECT_EQ(fs::exists(data() + "/updates"), !c.errorCode.empty());

    // The UI, started again as the session's user in its environment.
    std::string ui;
    // The UI is started by the core at its own pace, so its output is awaited for up to six
    // seconds; an empty `ui` then fails the checks below.
    for (int i = 0; i < 600 && ui.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      ui = readFileOr(dir.file("ui/ran"));
    }
    EXPECT_TRUE(ui.starts_with("65534\n" + install() + "\n")) << ui;
    EXPECT_NE(ui.find("\nDISPLAY=:5\n"), std::string::npos) << ui;
    EXPECT_NE(ui.find("\nXDG_SESSION_ID=5\n"), std::string::npos) << ui;
    // The core itself was started with this variable, so finding it here would mean that its
    // environment had leaked into the user's session.
    EXPECT_EQ(ui.find("PELLUX_DATA_DIR"), std::string::npos) << ui;

    // This core is the script's child, not ours, so its end is polled for rather than waited for.
    // It has to release the port before the next round, and the pid file is removed so that
    // neither that round nor TearDown signals a number that may by then belong to another process.
    pid_t again = newCorePid();
    ASSERT_GT(again, 0);
    kill(again, SIGTERM);
    for (int i = 0; i < 1000 && kill(again, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    fs::remove(dir.file("core2.pid"));
  }
}

// First a manifest with a bad signature, then a good one followed by downloads that each go wrong
// in their own way. The accepted manifest stays in force throughout the loop; only the scenario's
// "downloads" entry changes.
TEST_F(UpdateProcess, BadManifestsAndDownloadsAreRefusedAndNothingRuns) {
  OrderedJson m = offerInstaller("1.1.29");
  startCore();
  // A manifest whose signature does not verify.
  scenario["commands"] = {{"check_version", {{"sign", "bad"}}}};
  setScenario();
  auto refused = post("/v1/update/check", R"({"version": "1.1.28"})");
  EXPECT_EQ(refused["error"], "bad_answer");
  EXPECT_EQ(refused["update"]["available"], false);
  // The download cases need an accepted manifest, so the bad signature is withdrawn and the check
  // repeated.
  scenario.erase("commands");
  setScenario();
  EXPECT_EQ(post("/v1/update/check", R"({"version": "1.1.28"})")["ok"], true);

  // Exactly as long as the signed installer but with other bytes, so the size cannot give it away
  // and only the hash can.
  writeFileOrDie(dir.file("other"), std::string(m["size"].get<size_t>(), '#'));
  // The two oversized cases differ in when the excess can be noticed: a plain answer can announce
  // its length up front, while a chunked one carries no length, so the bytes have to be counted as
  // they arrive.
  struct Case {
    const char* what;
    OrderedJson behaviour;
    std::string code;
  } cases[] = {
      {"not found", {{"status", 404}}, "bad_file"},
      {"larger than signed", {{"file", dir.file("installer")}, {"extra", 1}}, "bad_file"},
      {"grows past its size",
       {{"file", dir.file("installer")}, {"extra", 9000}, {"chunked", true}},
       "bad_file"},
      {"replaced while downloading",
       {{"file", dir.file("installer")}, {"swap", dir.file("other")}},
       "bad_file"},
      {"redirect elsewhere",
       {{"status", 302}, {"location", fmt::format("https://{}/dl/elsewhere", kFront)}},
       "no_network"},
  };
  for (const auto& c : cases) {
    scenario["downloads"] = {{"/dl/installer", c.behaviour}};
    setScenario();
    // Starting a download succeeds even when the file turns out bad; the failure appears later in
    // the update view. It also has to leave nothing that install would accept.
    EXPECT_EQ(post("/v1/update/download")["ok"], true) << c.what;
    auto u = follow([](const nlohmann::json& v) { return v.value("state", "") != "downloading"; });
    EXPECT_EQ(u.value("error_code", ""), c.code) << c.what;
    EXPECT_EQ(post("/v1/update/install")["error"], "not_ready") << c.what;
  }
  // Recording its arguments is the installer's first action, so a missing file means that it never
  // ran. The updates directory has to exist but hold no partial download.
  EXPECT_FALSE(fs::exists(dir.file("installer.args")));
  EXPECT_FALSE(fs::exists(data() + "/relaunch-ui"));
  EXPECT_TRUE(fs::is_empty(data() + "/updates"));
  // The redirect must not be followed: a request for its target would appear in the journal under
  // another path.
  for (const auto& d : journal("download")) EXPECT_EQ(d["path"], "/dl/installer");
}

// 1.0.9 is below the manifest's "min_supported" of 1.1, which makes the update mandatory. The
// command count is taken after the check, so any further command caused by the connect attempt
// would show.
TEST_F(UpdateProcess, AMandatoryUpdateBlocksConnectingWithoutAskingTheBackend) {
  offerInstaller("1.1.29");
  startCore();
  auto checked = post("/v1/update/check", R"({"version": "1.0.9"})");
  EXPECT_EQ(checked["update"]["mandatory"], true);
  size_t asked = journal("command").size();
  // The request itself is accepted; that connecting was refused is seen only in the state that
  // follows.
  post("/v1/connect");
  auto s = state();
  for (int i = 0; i < 100 && s["tunnel"] != "error"; ++i) s = state(s["seq"].get<int64_t>());
  EXPECT_EQ(s["error_code"], "update_required");
  EXPECT_EQ(s["error"], "Эта версия больше не поддерживается — обновите приложение");
  EXPECT_EQ(journal("command").size(), asked);  // nothing since the check
}

// Two failures are provoked one after the other, a UI crash and then a bad signature, and the
// indices into `got` below rely on that order.
TEST_F(UpdateProcess, ReportsLeaveScrubbedAndOnlyForTheListedFailures) {
  startCore();
  // A UI crash full of addresses and keys.
  auto ok =
      post("/v1/report",
           jsonCompact(OrderedJson{{"kind", "TypeError"},
                                   {"message", fmt::format("peer 203.0.113.7:51820 key {}", kKey)},
                                   {"stack", "at [2001:db8::7]:443"},
                                   {"version", "1.1.28"}}));
  EXPECT_EQ(ok, (nlohmann::json{{"ok", true}}));
  // One byte more than 64 KiB. It goes through request() because post() would count the 400 as a
  // failure.
  auto r = request("POST", "/v1/report", std::string(65537, ' '));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "bad request\n");

  // A configuration that does not verify: reported with its code.
  scenario["config"] = jsonParse(R"({"v": 1, "endpoint": "192.0.2.44:51820"})").value();
  scenario["commands"] = {{"get_key", {{"sign", "bad"}}}};
  setScenario();
  post("/v1/connect");
  auto s = state();
  for (int i = 0; i < 100 && s["tunnel"] != "error"; ++i) s = state(s["seq"].get<int64_t>());
  EXPECT_EQ(s["error_code"], "bad_signature");

  auto got = reports(2);
  ASSERT_EQ(got.size(), 2u);
  auto ui = got[0]["event"];
  // Path and key both follow from the DSN in the deployment file: project 42 gives
  // /api/42/envelope/, and the user part becomes sentry_key.
  EXPECT_EQ(got[0]["path"], "/api/42/envelope/");
  EXPECT_TRUE(got[0]["auth"].get<std::string>().starts_with(
      "Sentry sentry_version=7, sentry_client=pellux-helper/0.2.0, sentry_key=testkey"));
  EXPECT_EQ(got[0]["content_type"], "application/x-sentry-envelope");
  // The IPv4 address is replaced together with its port, whereas for the bracketed IPv6 address in
  // the stack only the part between the brackets is, so ":443" remains.
  EXPECT_EQ(ui["message"]["formatted"], "TypeError: peer <ip> key <key>");
  EXPECT_EQ(ui["contexts"]["ui"]["stack"], "at [<ip>]:443");
  EXPECT_EQ(ui["tags"], (nlohmann::json{{"side", "ui"}, {"ui_version", "1.1.28"}}));
  EXPECT_EQ(ui["level"], "fatal");
  auto failure = got[1]["event"];
  EXPECT_EQ(failure["tags"], (nlohmann::json{{"code", "bad_signature"}}));
  EXPECT_EQ(failure["level"], "error");
  EXPECT_EQ(failure["message"]["formatted"], "bad_signature: signature does not verify");
  for (const auto& e : got) {
    EXPECT_EQ(e["event"]["release"], "pellux-windows@0.2.0");
    // In Sentry events this field usually carries the host name, which would identify the user's
    // machine.
    EXPECT_FALSE(e["event"].contains("server_name"));
    EXPECT_EQ(e["event"]["event_id"], e["header"]["event_id"]);
  }
}

// Each case crashes the core, starts it again, and then starts it once more to see that nothing is
// sent twice. The journal keeps growing across cases, so expectations are relative to `seen`: from
// 0 to 1 in the first case, from 1 to 2 in the second.
TEST_F(UpdateProcess, ACrashOfTheMainFlowIsReportedExactlyOnceAndTheCoreStartsAgain) {
  struct Case {
    std::string how;
    // Given the way a shell reports signals: 139 for SIGSEGV (11) and 134 for SIGABRT (6), the
    // latter being how an uncaught exception ends a process.
    int status;      // how the process ends
    bool serviceUp;  // the report endpoint answers at the crash
    std::string type, value;
  } cases[] = {
      {"segv", 128 + SIGSEGV, true, "SIGSEGV", "signal 11 (SIGSEGV) at address "},
      // Delivered at the next start instead.
      {"throw", 128 + SIGABRT, false, "std::runtime_error",
       "test crash of the main flow (node <ip>, key <key>)"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    if (!c.serviceUp) scenario["reports"] = {{"action", "status"}, {"status", 503}};
    setScenario();
    startCore(c.how);
    EXPECT_EQ(core->wait(20s), c.status) << core->err();
    core.reset();
    // With the endpoint refusing, this waits the full 15 seconds to show that no report was taken.
    // The crash then has to remain on disk in crash.pending.
    EXPECT_EQ(reports(seen + 1).size(), c.serviceUp ? seen + 1 : seen);
    EXPECT_EQ(fs::exists(data() + "/crash.pending"), !c.serviceUp);

    scenario.erase("reports");
    setScenario();
    startCore();  // the service manager starts it again
    auto got = reports(seen + 1);
    ASSERT_EQ(got.size(), seen + 1);
    auto e = got.back()["event"];
    EXPECT_EQ(e["level"], "fatal");
    EXPECT_EQ(e["release"], "pellux-windows@0.2.0");
    EXPECT_EQ(e["environment"], "production");
    auto x = e["exception"]["values"][0];
    EXPECT_EQ(x["type"], c.type);
    EXPECT_TRUE(x["value"].get<std::string>().starts_with(c.value)) << x["value"];
    EXPECT_GT(x["stacktrace"]["frames"].size(), 2u);
    // The file may still be there for a moment after testbrain has journaled the report, so its
    // removal is polled for up to two seconds.
    for (int i = 0; i < 100 && fs::exists(data() + "/crash.pending"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists(data() + "/crash.pending"));
    EXPECT_EQ(state()["tunnel"], "off");
    // Another complete start and stop, giving the core a chance to send the same crash again
    // before the count is compared.
    stopCore();
    startCore();
    stopCore();
    EXPECT_EQ(journal("report").size(), seen + 1);  // exactly one
    seen = journal("report").size();
  }
}

}  // namespace
}  // namespace pellux
