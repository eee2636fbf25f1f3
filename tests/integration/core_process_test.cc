// Black-box tests of the real pellux-helper program: command line, console
// and service modes, data directory, token, local API. The test process runs
// in a network namespace of its own, so the fixed API port is free.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/json.h"
#include "core/host/store.h"
#include "support/process.h"
#include "support/testing.h"

namespace pellux {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::readFileOr;
using testing::SpawnOptions;
using testing::TempDir;

// Starts the built pellux-helper as a child process and judges it by its exit status, its output,
// the files it leaves and the answers of its local API. opts() points each child at a data
// directory and machine key of the test's own, and startCore() polls the API with the token the
// child wrote until it is accepted. ServiceMode adds a service manager's marks and a notification
// socket to the same fixture. The API port is fixed, so one core has to end before the next can
// start. The last test stands apart: it kills a separate writer program and reopens its state
// file.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { ok = testing::enterPrivateNetns(); }
  static inline bool ok = false;
};
// The namespace is entered before the tests run because child processes inherit it: the helper and
// the test's HTTP client then share one loopback.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string helper() {
  return testing::binDir() + "/pellux-helper";
}

class CoreProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::ok) GTEST_SKIP() << "needs root for a private network namespace";
  }
  SpawnOptions opts(std::map<std::string, std::string> env = {}) {
    SpawnOptions o;
    o.outDir = logs.path();
    o.env = std::move(env);
    // Set after the caller's map has been moved in, so these three win over entries of the same
    // name. A test that wants another UI group changes the returned options.
    o.env["PELLUX_DATA_DIR"] = data();
    o.env["PELLUX_MACHINE_KEY"] = machineKey();
    o.env["PELLUX_UI_GROUP"] = "pellux-test-absent";
    // The test run may itself have been started by systemd, and inherited marks would make the
    // helper take itself for a service.
    o.unsetEnv = {"INVOCATION_ID", "NOTIFY_SOCKET"};
    return o;
  }
  std::string data() const { return dir.path() + "/data"; }
  std::string machineKey() const { return dir.path() + "/machine.key"; }
  // Reads the file on each call, since each start of the core writes a new token.
  std::string token() const { return readFileOr(data() + "/ui.token"); }

  // Starts `pellux-helper run` and waits until the API answers.
  // Without an argument and not started by the service manager, the
  // program runs as `run` does.
  std::unique_ptr<Process> startCore(bool bare = false) {
    std::vector<std::string> argv{helper()};
    if (!bare) argv.push_back("run");
    auto p = std::make_unique<Process>(argv, opts());
    // At most 500 tries with 10 ms between them, about five seconds plus the requests. The token
    // is read again in each try, because early on the file may be absent or still hold the
    // previous start's token.
    for (int i = 0; i < 500; ++i) {
      // A helper that has exited will not answer any more, so the wait ends early and its error
      // output goes into the failure message.
      if (!p->running()) break;
      httplib::Client c("127.0.0.1", 47394);
      if (auto r = c.Get("/v1/state", {{"Authorization", "Bearer " + token()}});
          r && r->status == 200) {
        return p;
      }
      std::this_thread::sleep_for(10ms);
    }
    // ADD_FAILURE marks the test as failed but does not leave it, and the process is returned
    // either way, so callers can use the pointer without a null check.
    ADD_FAILURE() << "core did not come up: " << p->err();
    return p;
  }
  httplib::Result get(const std::string& path, const std::string& tok) {
    httplib::Client c("127.0.0.1", 47394);
    c.set_read_timeout(30, 0);
    return c.Get(path, {{"Authorization", "Bearer " + tok}});
  }

  TempDir dir, logs;
};

TEST_F(CoreProcess, VersionAndUsage) {
  auto v = testing::run({helper(), "version", "ignored"}, opts());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "0.2.0\n");
  EXPECT_FALSE(std::filesystem::exists(data()));  // touches nothing

  std::string alias = dir.path() + "/other-name";
  // The link target is made canonical, and so absolute, because a relative one would be resolved
  // from the temporary directory. The other name shows that the usage line uses the name the
  // program was called by.
  std::filesystem::create_symlink(std::filesystem::canonical(helper()), alias);
  auto u = testing::run({alias, "frobnicate"}, opts());
  EXPECT_EQ(u.status, 1);
  EXPECT_TRUE(u.err.ends_with(" usage: other-name install | uninstall | run | version\n")) << u.err;
  // The standard logger's date prefix: "2006/01/02 15:04:05 ".
  ASSERT_GE(u.err.size(), 20u);
  // Offsets into the 20-character prefix: 4 is the slash after the year, 13 the colon after the
  // hour.
  EXPECT_EQ(u.err[4], '/');
  EXPECT_EQ(u.err[13], ':');
}

TEST_F(CoreProcess, RunRefusesWithoutAdministratorRights) {
  SpawnOptions o = opts();
  // An unprivileged user id. The test process itself has the rights to make namespaces, or SetUp
  // would have skipped.
  o.uid = 65534;
  auto r = testing::run({helper(), "run"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      " pellux-helper needs administrator rights (it is the PelluxHelper service)\n"))
      << r.err;
}

TEST_F(CoreProcess, ServiceCommandsNeedSystemd) {
  // This directory exists when systemd is the running init system; it is the same test that
  // sd_booted() makes.
  if (std::filesystem::exists("/run/systemd/system")) {
    GTEST_SKIP() << "systemd runs here; installing a real service is not a test's business";
  }
  for (const char* cmd : {"install", "uninstall"}) {
    auto r = testing::run({helper(), cmd}, opts());
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.err.find("systemd is not running"), std::string::npos) << r.err;
  }
}

TEST_F(CoreProcess, RunServesTheApiWithAFreshTokenEachStartAndStopsOnSignals) {
  std::string firstToken;
  // Two starts on one data directory: the first with the run argument, ended by SIGINT, the second
  // without it, ended by SIGTERM. The second round can therefore compare its token with the first.
  for (int sig : {SIGINT, SIGTERM}) {
    auto core = startCore(/*bare=*/sig == SIGTERM);
    std::string tok = token();
    // 43 characters of this alphabet are what 32 bytes take in URL-safe base64 without padding:
    // 256 bits at 6 per character is 42.7, rounded up.
    EXPECT_EQ(tok.size(), 43u);
    EXPECT_EQ(
        tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(data().c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions and drops the
    // file type, so a stray special bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((data() + "/ui.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // no UI group on this machine

    auto state = get("/v1/state", tok);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(jsonParse(state->body).value()["tunnel"], "off");
    auto ring = get("/v1/logs", tok);
    ASSERT_TRUE(ring);
    EXPECT_NE(ring->body.find(" core 0.2.0 started"), std::string::npos) << ring->body;

    if (firstToken.empty()) {
      firstToken = tok;
    } else {
      EXPECT_NE(tok, firstToken);
      // The first start's token has to be refused by the second core, although both used the same
      // data directory.
      auto stale = get("/v1/state", firstToken);
      ASSERT_TRUE(stale);
      EXPECT_EQ(stale->status, 401);
    }
    core->signal(sig);
    // Status 0 shows that the signal was handled, since its default action would have killed the
    // process. The wait also frees the port for the next round.
    EXPECT_EQ(core->wait(10s), 0) << core->err();
  }
}

TEST_F(CoreProcess, UIGroupMayReadTheTokenAndTraverseButNotListTheDirectory) {
  // startCore() uses the plain opts(), so the process is started by hand here with a group that
  // exists.
  auto core = std::make_unique<Process>(std::vector<std::string>{helper(), "run"}, [&] {
    SpawnOptions o = opts();
    o.env["PELLUX_UI_GROUP"] = "daemon";  // a group every Debian system has
    return o;
  }());
  std::string tok;
  // Waiting for the full 43 characters and not just for the file keeps a token that is still being
  // written from being taken as complete.
  for (int i = 0; i < 500 && tok.size() != 43; ++i) {
    std::this_thread::sleep_for(10ms);
    tok = token();
  }
  ASSERT_EQ(tok.size(), 43u) << core->err();
  gid_t daemonGid = getgrnam("daemon")->gr_gid;
  struct stat st {};
  ASSERT_EQ(stat(data().c_str(), &st), 0);
  // The group has the execute bit without the read bit: its members can open ui.token by its name
  // but get no listing of the directory.
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(st.st_gid, daemonGid);
  ASSERT_EQ(stat((data() + "/ui.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, daemonGid);
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait(10s), 0);
}

TEST_F(CoreProcess, DataDirectoryAccessIsResetAtStart) {
  std::filesystem::create_directories(data());
  // chmod sets the mode exactly, whereas the mode create_directories gives depends on the umask.
  chmod(data().c_str(), 0777);
  auto core = startCore();
  struct stat st {};
  ASSERT_EQ(stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait(10s), 0);
}

TEST_F(CoreProcess, FailsAtStartWhenThePortIsTaken) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  // Connections of earlier tests may linger on the port in TIME_WAIT; without this option they
  // could make the bind below fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(47394);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto r = testing::run({helper(), "run"}, opts());
  // The listener is closed only after the helper has exited, so the port was taken during the
  // whole attempt.
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("listen tcp 127.0.0.1:47394: bind: Address already in use"),
            std::string::npos)
      << r.err;
}

TEST_F(CoreProcess, BrokenStateFileStopsTheCoreAndStaysUntouched) {
  std::filesystem::create_directories(data());
  testing::writeFileOrDie(data() + "/state.json", "{\"mode\": 1,");
  auto r = testing::run({helper(), "run"}, opts());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(data() + "/state.json: "), std::string::npos) << r.err;
  // A core that went on with default settings would sooner or later save over the user's file; the
  // bytes have to be the ones written above.
  EXPECT_EQ(readFileOr(data() + "/state.json"), "{\"mode\": 1,");
}

TEST_F(CoreProcess, DeviceSecretIsMadeOnceAndADamagedOneStopsTheCore) {
  auto core = startCore();
  core->signal(SIGTERM);
  ASSERT_EQ(core->wait(10s), 0) << core->err();
  std::string secret = data() + "/secrets/device-secret.bin";
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The sum is 73 bytes. A change to the sealed format has to be followed here and in the choice
  // of the damaged byte below.
  EXPECT_EQ(st.st_size, 1 + 24 + 32 + 16);  // sealed: format, nonce, 32 bytes, tag
  ASSERT_EQ(stat((data() + "/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(machineKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string sealed = readFileOr(secret);

  // The same secret at the next start.
  core = startCore();
  core->signal(SIGTERM);
  ASSERT_EQ(core->wait(10s), 0) << core->err();
  // Comparing the sealed files is enough: a secret made anew, or sealed again under a new nonce,
  // would give different bytes.
  EXPECT_EQ(readFileOr(secret), sealed);

  // Damaged: the core stops instead of making a new identity.
  std::string damaged = sealed;
  // With one format byte and a 24-byte nonce in front, the encrypted secret takes up bytes 25 to
  // 56, so byte 40 is inside it. One flipped bit leaves the length right, and it is the tag that
  // gives the damage away.
  damaged[40] ^= 1;
  testing::writeFileOrDie(secret, damaged);
  auto r = testing::run({helper(), "run"}, opts());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with(" key store: unseal secret device-secret: sealed data does not "
                      "open (damaged, or sealed under another machine key)\n"))
      << r.err;
  // The damaged file is left as it was and not replaced by a new secret.
  EXPECT_EQ(readFileOr(secret), damaged);
}

TEST_F(CoreProcess, StoredWishToBeOnConnectsAtStartWithoutARequest) {
  // A default route inside the test's own namespace (a veth pair whose both
  // ends stay in it: no way out), so the connect gets past the physical
  // network check.
  ASSERT_EQ(
      std::system("ip link show pxa >/dev/null 2>&1 || ip link add pxa type veth peer name pxb;"
                  "ip addr replace 10.99.0.1/24 dev pxa && ip link set pxa up && "
                  "ip link set pxb up && ip route replace default via 10.99.0.2 dev pxa"),
      0);
  std::filesystem::create_directories(data());
  // The stored want_on is the only trigger: the test sends no request to connect and just reads
  // the state afterwards.
  testing::writeFileOrDie(data() + "/state.json", R"({"mode": 0, "want_on": true})");
  // The backend is a front on this side's own address where nothing
  // listens: the connect is refused at once. No resolvers.
  testing::writeFileOrDie(
      data() + "/deployment.json",
      R"({"api_fronts": [{"domain": "api.pellux.test", "ips": ["10.99.0.1"]}], "doh_resolvers": []})");
  auto core = startCore();
  // The connect runs by itself and fetches a configuration; with no backend
  // and nothing saved it ends in the coded error the user sees.
  nlohmann::json status;
  // startCore() returns as soon as the API answers, which may be before the connect has failed.
  // The loop allows about two seconds, and if the error never shows, the checks below report the
  // last state seen.
  for (int i = 0; i < 100; ++i) {
    status = jsonParse(get("/v1/state", token())->body).value();
    if (status["tunnel"] == "error") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["tunnel"], "error");
  EXPECT_EQ(status["error_code"], "server_unreachable");
  EXPECT_EQ(status["api_ok"], false);
  // A failed attempt leaves the stored wish as it was.
  EXPECT_EQ(status["want_on"], true);
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait(10s), 0);
}

// Service mode without systemd: the program is started with the marks the
// service manager gives its units (INVOCATION_ID, parent pid 1 — here the
// init of a fresh pid namespace) and reports to a notification socket of
// the test's own.
class ServiceMode : public CoreProcess {
 protected:
  void SetUp() override {
    CoreProcess::SetUp();
    // A skip in the base class returns only from the base's SetUp, so without this check the
    // socket would still be set up for a skipped test.
    if (IsSkipped()) return;
    notifyPath = dir.path() + "/notify.sock";
    notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final zero of the cleared structure as
    // the terminator.
    std::strncpy(sa.sun_path, notifyPath.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A notification that does not come makes recv give up after ten seconds, so the test fails
    // instead of hanging.
    timeval tv{10, 0};
    setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    // The descriptor is still -1 when SetUp skipped before making the socket.
    if (notify >= 0) close(notify);
  }
  // The helper's exit status travels back through the shell, by exit $?, and through unshare,
  // which returns its child's status. That is why the tests can compare wait() with the status
  // they expect of the helper.
  std::unique_ptr<Process> startService() {
    SpawnOptions o = opts();
    // opts() asks for both marks to be removed from the environment; here they have to reach the
    // helper.
    o.unsetEnv.clear();
    o.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    o.env["NOTIFY_SOCKET"] = notifyPath;
    // unshare's forked child is pid 1 of the new namespace; the shell it
    // runs keeps the program as its child (not exec'd), so its parent is 1.
    return std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh",
                                 "-c", helper() + "; exit $?"},
        o);
  }
  // One datagram is one notification. A timeout or an error gives an empty string, which matches
  // none of the texts the tests look for.
  std::string nextNotification() {
    char buf[512];
    ssize_t n = recv(notify, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // The process that startService() returns is unshare, so a signal meant for the helper needs the
  // helper's own pid. The program path and the data directory in its environment tell it from
  // other helpers. Gives -1 after about five seconds without a match.
  pid_t helperPid() {
    for (int i = 0; i < 500; ++i) {
      pid_t p = testing::findProcess(helper(), "PELLUX_DATA_DIR=" + data());
      if (p > 0) return p;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string notifyPath;
  int notify = -1;
};

TEST_F(ServiceMode, ReportsReadyAndStopsOnTerminate) {
  std::filesystem::create_directories(data());
  testing::writeFileOrDie(data() + "/service.log", "old content of an earlier run\n");
  auto svc = startService();
  std::string ready;
  // Other notifications may come before READY=1, so up to three datagrams are read.
  for (int i = 0; i < 3 && ready.find("READY=1") == std::string::npos; ++i) {
    ready = nextNotification();
  }
  ASSERT_NE(ready.find("READY=1"), std::string::npos) << svc->err();
  pid_t pid = helperPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  std::string stopping = nextNotification();
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  // 20000000 microseconds are 20 seconds, the time the helper asks the service manager to allow
  // for stopping.
  EXPECT_NE(stopping.find("EXTEND_TIMEOUT_USEC=20000000"), std::string::npos) << stopping;
  EXPECT_EQ(svc->wait(15s), 0) << svc->err();
  std::string log = readFileOr(data() + "/service.log");
  EXPECT_EQ(log.find("old content"), std::string::npos);  // truncated at start
  EXPECT_NE(log.find(" core 0.2.0 running\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
}

TEST_F(ServiceMode, CoreEndingByItselfExitsWithFailure) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(47394);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // The port is occupied before the service starts, which makes the core end by itself soon after
  // the start.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto svc = startService();
  // Nobody asked the service to stop, so the exit status is 1. A service manager can tell this
  // from an orderly stop, which gives 0 in the test above.
  EXPECT_EQ(svc->wait(15s), 1) << svc->err();
  close(fd);
  // In service mode the reason is looked for in service.log, where the console tests find it in
  // the error output.
  std::string log = readFileOr(data() + "/service.log");
  EXPECT_NE(log.find(" core stopped: listen tcp 127.0.0.1:47394: bind: Address already in use"),
            std::string::npos)
      << log;
}

TEST(StateFileUnderKill, KillingAWriterNeverLeavesAnUnreadableFile) {
  TempDir dir, logs;
  // The fixed seed repeats the same series of delays in each run, though where a kill lands still
  // depends on the machine's timing.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayMs(0, 40);
  for (int round = 0; round < 40; ++round) {
    SpawnOptions o;
    o.outDir = logs.path();
    Process writer({testing::toolsDir() + "/state_writer", dir.path()}, o);
    // Polls for up to about 400 ms and stops early if the writer exits, in which case the check
    // below shows its error output.
    for (int i = 0; i < 200 && writer.out().empty() && writer.running(); ++i) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(writer.out(), "ready\n") << writer.err();
    // A delay of 0 to 40 ms after the ready message spreads the kills over different moments of
    // the writer's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    // SIGKILL cannot be caught, so the writer gets no chance to finish or tidy up a write.
    writer.signal(SIGKILL);
    // The writer has to be gone before the file is opened, or the check could run against a file
    // that is still changing.
    writer.wait(5s);
    // The rounds share one directory, so each writer starts from what the previous kill left
    // behind, and open() has to read that state as it is.
    auto st = core::Store::open(dir.path());
    ASSERT_TRUE(st.ok()) << "round " << round << ": " << st.error().text();
  }
}

}  // namespace
}  // namespace pellux
