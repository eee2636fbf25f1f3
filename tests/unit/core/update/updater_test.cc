// The updater against an in-process test backend serving downloads over real
// HTTPS on loopback (testbrain's front): the check, the download with its
// verification and refusals, the installation of a test installer (a shell
// script) and the check at the next start with the UI relaunch.
#include "core/update/updater.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "support/testing.h"
#include "support/tls_certs.h"
#include "testbrain/backend.h"
#include "testbrain/front.h"

namespace pellux::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pellux::testing::readFileOr;
using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;

// The user's session as the test decides; records what it starts.
class FakeSessions final : public platform::Sessions {
 public:
  // Locked because the relaunch after an update asks for the session on another thread while the
  // test changes it or reads what was started.
  Result<std::optional<platform::LoginSession>> activeSession() override {
    std::lock_guard lock(mu);
    ++lookups;
    return session;
  }
  Result<void> startAsUser(const platform::LoginSession&, const std::string& program) override {
    std::lock_guard lock(mu);
    started.push_back(program);
    return {};
  }
  std::mutex mu;
  int lookups = 0;
  std::optional<platform::LoginSession> session = platform::LoginSession{"5", 1000};
  std::vector<std::string> started;
};

// Declared here because the fixture's manifest() uses it before its definition.
std::string sha256Hex(const std::string& data);

class UpdaterTest : public ::testing::Test {
 public:  // the tables of cases reach the fixture through a reference to it
  // The order matters: the certificates and the scenario file are written before the backend and
  // the front that are given their paths, and the installer exists before a manifest takes its
  // size and hash.
  void SetUp() override {
    fs::create_directories(data());
    auto leaf = pki.leaf({"dl.pellux.test"}, {});
    // The front sends the intermediate along with its leaf, because the client is given only the
    // root and could not complete the chain otherwise.
    writeFileOrDie(dir.file("front.pem"), leaf.certPem + pki.intermediate().certPem);
    writeFileOrDie(dir.file("front.key"), leaf.keyPem);
    writeFileOrDie(dir.file("roots.pem"), pki.root().certPem);
    serve(OrderedJson::object());
    testbrain::BackendOptions o;
    o.signingPrivate = keys.signingPrivate;
    o.scenarioPath = dir.file("scenario.json");
    backend = std::make_unique<testbrain::Backend>(o);
    front = std::make_unique<testbrain::Front>(
        *backend, testbrain::TlsIdentity{dir.file("front.pem"), dir.file("front.key")});
    // Port 0 lets the system choose a free port; the client's dial asks the front for it at each
    // connection.
    ASSERT_TRUE(front->listen("127.0.0.1", 0));
    front->start();

    // The test installer: records its arguments, exits with the status in
    // a file (so that its bytes, and so the manifest, stay the same).
    installer = "#!/bin/sh\necho \"$@\" > " + dir.file("ran") + "\nexit $(cat " +
                dir.file("exit_code") + " 2>/dev/null || echo 0)\n#" + std::string(100000, 'p') +
                "\n";
    // The last line of the script is a comment of 100000 letters. It makes the file large enough
    // for a download at a limited rate to be seen in progress, and gives a test a byte to change
    // without altering what the script does.
    writeFileOrDie(dir.file("installer"), installer);
    upd = make();
  }
  // The updater goes first, while the front it may still be downloading from is running.
  void TearDown() override {
    upd.reset();
    front->stop();
  }

  std::string data() const { return dir.file("data"); }
  std::string updates() const { return data() + "/updates"; }

  // Builds an updater on the same ring, sessions and data directory. A second one therefore acts
  // like the next start of the program: it knows only what the first left on disk.
  std::unique_ptr<updater> make() {
    UpdaterOptions o;
    o.dataDir = data();
    std::copy(keys.signingPublic.begin(), keys.signingPublic.end(), o.signingKey.begin());
    o.checkVersion = [this](const Context&, const OrderedJson& args) -> Result<brainResult> {
      std::lock_guard lock(mu);
      lastArgs = args;
      return answer;
    };
    o.client = [this] {
      HttpsOptions h;
      // Every connection meant for the download host is turned to the front on loopback, while the
      // URL keeps the name that the leaf certificate carries. Any other address fails, so a test
      // cannot reach the network.
      h.dial = [this](const Context& ctx, std::string_view network,
                      std::string_view address) -> Result<platform::Socket> {
        if (address != "dl.pellux.test:443") return Error("dial: unreachable (test)");
        return platform::dialIP(ctx, network, "127.0.0.1:" + std::to_string(front->port()), 0);
      };
      h.extraRoots = dir.file("roots.pem");
      h.handshakeTimeout = 5s;
      h.headerTimeout = 5s;
      return h;
    };
    o.changed = [this] {
      // The mutex is not recursive, and this callback and checkVersion both take it. A test must
      // therefore release it before calling anything in the updater that may report a change.
      std::lock_guard lock(mu);
      ++changes;
      // `upd` is still empty while the first updater is being constructed, hence the check.
      if (upd) progress.push_back(upd->view().Done);
    };
    // The running version, which the marker of an installation is compared with at the next start.
    // It equals the latest version of the default manifest.
    o.bundleVersion = "1.1.29";
    // The application's files are found from this path: install/Pellux.exe and
    // install/app/Pellux.cfg lie beside the bin directory.
    o.executable = dir.file("install/bin/pellux-helper");
    // Short pauses keep the cases that use up all their retries fast.
    o.retryUnit = 10ms;
    o.relaunchPause = 10ms;
    o.relaunchTries = 3;
    return std::make_unique<updater>(ring, sessions, o);
  }

  // A valid manifest for the test installer. Size and hash are taken from its current bytes, so a
  // test that wants a mismatch changes the copy it gets or what the server sends.
  OrderedJson manifest(const std::string& latest = "1.1.29") {
    return {{"v", 1},
            {"platform", "windows"},
            {"latest", latest},
            {"min_supported", "1.1"},
            {"url", "https://dl.pellux.test/dl/Pellux.exe"},
            {"sha256", sha256Hex(installer)},
            {"size", installer.size()},
            {"notes", "Новое"}};
  }
  // The backend's check_version answer carries `m` (null: no update).
  void offer(const OrderedJson& m, bool corrupt = false) {
    std::lock_guard lock(mu);
    brainResult r;
    r.OK = true;
    if (!m.is_null()) {
      // With a null manifest Data stays unset, so the check succeeds and offers nothing.
      r.Data = jsonCompact(OrderedJson{
          {"signed", testbrain::signedBlob(keys.signingPrivate, jsonCompact(m), corrupt)}});
    }
    answer = r;
  }
  // Sets what the server does with the installer's path; an empty behaviour leaves the path out of
  // the scenario.
  void serve(const OrderedJson& behaviour) {
    OrderedJson downloads = OrderedJson::object();
    if (!behaviour.empty()) downloads["/dl/Pellux.exe"] = behaviour;
    writeFileOrDie(dir.file("scenario.tmp"), jsonCompact(OrderedJson{{"downloads", downloads}}));
    // Renaming a finished file over the old one means the backend never reads a half-written
    // scenario.
    fs::rename(dir.file("scenario.tmp"), dir.file("scenario.json"));
  }
  OrderedJson file(const std::string& path = "") {
    return {{"file", path.empty() ? dir.file("installer") : path}};
  }
  // Checks with UI version `ui` against the offered manifest.
  void check(const std::string& ui = "1.0.5") {
    auto r = upd->CheckUpdate(*Context::background(), ui);
    // A failed assertion here leaves only this helper; the test goes on with its next line.
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // The view once the download has ended.
  UpdateView settled() {
    // Waits at most 1000 * 10 ms = 10 s. A download that hangs is then returned as "downloading"
    // and fails the caller's own check of the state.
    for (int i = 0; i < 1000 && upd->view().State == "downloading"; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return upd->view();
  }
  int fetches(const std::string& path = "/dl/Pellux.exe") {
    int n = 0;
    // The comparison adds 0 or 1. The journal grows for the whole test, so a caller that wants the
    // fetches of one step subtracts an earlier count.
    for (const auto& e : backend->journal()) n += e["kind"] == "download" && e["path"] == path;
    return n;
  }
  std::vector<std::string> inUpdates() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a missing directory gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(updates(), ec)) {
      names.push_back(e.path().filename());
    }
    return names;
  }
  // Whether `line` was logged, waiting up to 2 s for it.
  bool logged(const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& l : ring.Lines()) {
        // A line in the ring has something in front of the message, so the comparison is made on
        // its end, from a space on. Older lines count too: a message already logged earlier in the
        // test satisfies a later call.
        if (l.ends_with(" " + line)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Brings the updater to "ready" in the order it needs: a manifest is offered, a check takes it
  // in, and only then can the download start.
  void download() {
    offer(manifest());
    check();
    serve(file());
    ASSERT_TRUE(upd->DownloadUpdate().ok());
    ASSERT_EQ(settled().State, "ready");
  }

  TempDir dir;
  Ring ring;
  testing::TestPki pki;
  testbrain::KeySet keys = testbrain::generateKeys();
  std::unique_ptr<testbrain::Backend> backend;
  std::unique_ptr<testbrain::Front> front;
  FakeSessions sessions;
  std::string installer;

  // Guards the five-line state below except `upd`: the answer, the last arguments, the change
  // count and the progress, which the updater's callbacks touch from its threads.
  std::mutex mu;
  brainResult answer;
  OrderedJson lastArgs;
  int changes = 0;
  std::vector<int64_t> progress;
  // Declared last and so destroyed first: the updater refers to the ring and the sessions, and its
  // callbacks to the members above.
  std::unique_ptr<updater> upd;
};

std::string sha256Hex(const std::string& data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return hexEncode(ByteView(digest, sizeof digest));
}

TEST_F(UpdaterTest, CheckKeepsTheSignedManifestAndShowsWhatItOffers) {
  struct Refused {
    std::string version;
    std::function<void(UpdaterTest&)> backend;
    std::string code, text;
  } refused[] = {
      {"1.0.x", [](UpdaterTest&) {}, "bad_request", "Неверная версия"},
      {"1.0.5", [](UpdaterTest& t) { t.offer(t.manifest(), /*corrupt=*/true); }, "bad_answer",
       "Ответ сервера не прошёл проверку, попробуйте позже"},
      {"1.0.5",
       [](UpdaterTest& t) {
         t.answer = brainResult{false, std::nullopt, "banned", "Устройство заблокировано"};
       },
       "banned", "Устройство заблокировано"},
  };
  for (const auto& r : refused) {
    r.backend(*this);
    auto got = upd->CheckUpdate(*Context::background(), r.version);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), r.code);
    EXPECT_EQ(got.error().userText(), r.text);
  }
  // The user gets a general text for a bad signature; the cause goes to the log alone.
  EXPECT_TRUE(logged("update: signature does not verify"));
  EXPECT_FALSE(upd->view().Available);

  offer(manifest());
  check("1.0.5");
  EXPECT_EQ(lastArgs, (OrderedJson{{"version", "1.0.5"}}));
  UpdateView v = upd->view();
  EXPECT_TRUE(v.Available);
  EXPECT_TRUE(v.Mandatory);  // 1.0.5 is older than min_supported 1.1
  EXPECT_TRUE(v.Auto);
  EXPECT_EQ(v.Latest, "1.1.29");
  EXPECT_EQ(v.Notes, "Новое");
  EXPECT_EQ(v.Size, static_cast<int64_t>(installer.size()));
  // 1.1.3 is older than 1.1.29, since 3 is below 29, yet not older than min_supported 1.1: the
  // update is offered but not mandatory.
  check("1.1.3");
  EXPECT_FALSE(upd->view().Mandatory);
  check("1.1.29");
  // On the latest version nothing is offered, although the manifest is kept and its version still
  // shown.
  EXPECT_FALSE(upd->view().Available);
  EXPECT_EQ(upd->view().Latest, "1.1.29");
}

TEST_F(UpdaterTest, DownloadNeedsANewerVersionAllowedForAutomaticDownload) {
  EXPECT_EQ(upd->DownloadUpdate().error().code(), "no_update");
  offer(manifest());
  check("1.1.29");
  EXPECT_EQ(upd->DownloadUpdate().error().code(), "no_update");
  OrderedJson big = manifest();
  // One byte above the limit for automatic downloads. The check accepts the manifest, but the
  // download is refused before anything is fetched.
  big["size"] = int64_t{629145601};
  offer(big);
  check();
  EXPECT_FALSE(upd->view().Auto);
  EXPECT_EQ(upd->DownloadUpdate().error().code(), "manual_only");
  EXPECT_EQ(fetches(), 0);
}

TEST_F(UpdaterTest, DownloadsOverHttpsWithProgressAndKeepsOnlyAVerifiedFile) {
  offer(manifest());
  check();
  serve({{"file", dir.file("installer")}, {"rate", 200000}});  // about half a second
  ASSERT_TRUE(upd->DownloadUpdate().ok());
  EXPECT_EQ(upd->view().State, "downloading");
  ASSERT_TRUE(upd->DownloadUpdate().ok());  // a no-op while one runs
  UpdateView v = settled();
  EXPECT_EQ(v.State, "ready");
  EXPECT_EQ(v.Done, static_cast<int64_t>(installer.size()));
  EXPECT_EQ(fetches(), 1);
  EXPECT_TRUE(logged("update 1.1.29 downloaded"));
  {
    // The progress list is filled from the download's callbacks, so it is read under their lock.
    // Zero and the full size are left out below, because they would be reported even if nothing
    // were shown in between.
    std::lock_guard lock(mu);
    // Reports while the bytes arrived, growing, before the final one.
    std::vector<int64_t> partial;
    for (int64_t d : progress) {
      if (d > 0 && d < static_cast<int64_t>(installer.size())) partial.push_back(d);
    }
    EXPECT_GE(partial.size(), 2u);
    EXPECT_TRUE(std::is_sorted(partial.begin(), partial.end()));
  }
  // Only the final name remains; the .part file used during the download is gone.
  EXPECT_EQ(inUpdates(), std::vector<std::string>{"Pellux-1.1.29.exe"});
  EXPECT_EQ(readFileOr(updates() + "/Pellux-1.1.29.exe"), installer);
  struct stat st {};
  ASSERT_EQ(stat(updates().c_str(), &st), 0);
  // The mask covers the set-id and sticky bits as well, so the modes must be exactly owner-only.
  // The installer needs its execute bit to be run.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((updates() + "/Pellux-1.1.29.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Asked again when ready: the stored file verifies, nothing is fetched.
  ASSERT_TRUE(upd->DownloadUpdate().ok());
  EXPECT_EQ(settled().State, "ready");
  EXPECT_EQ(fetches(), 1);
}

TEST_F(UpdaterTest, WhatTheServerGetsWrongIsRefusedAndNothingIsKept) {
  // The same length as the installer, so that swapping it in is noticed by content and not by
  // size.
  writeFileOrDie(dir.file("other"), std::string(installer.size(), 'o'));
  // The fetch count shows which failures are retried. A missing file or wrong bytes are final
  // after one request; a server error, a redirect or a cut connection is tried three times and
  // then shown as a lack of network.
  struct Case {
    const char* what;
    OrderedJson behaviour;
    std::string code;
    int fetches;
  } cases[] = {
      {"not found", {{"status", 404}}, "bad_file", 1},
      {"server error", {{"status", 503}}, "no_network", 3},
      {"redirect elsewhere",
       {{"status", 302}, {"location", "https://dl.pellux.test/dl/elsewhere"}},
       "no_network",
       3},
      {"longer than announced", {{"file", dir.file("installer")}, {"extra", 10}}, "bad_file", 1},
      {"grows past its size",
       {{"file", dir.file("installer")}, {"extra", 5000}, {"chunked", true}},
       "bad_file",
       1},
      {"replaced while downloading",
       {{"file", dir.file("installer")}, {"swap", dir.file("other")}},
       "bad_file",
       1},
      {"cut", {{"file", dir.file("installer")}, {"cut_at", 50000}}, "no_network", 3},
  };
  offer(manifest());
  check();
  for (const auto& c : cases) {
    int before = fetches();
    serve(c.behaviour);
    ASSERT_TRUE(upd->DownloadUpdate().ok()) << c.what;
    UpdateView v = settled();
    EXPECT_EQ(v.State, "error") << c.what;
    EXPECT_EQ(v.ErrorCode, c.code) << c.what;
    EXPECT_EQ(fetches() - before, c.fetches) << c.what;
    // Nothing may remain after any failure, not even a partial file that a later download could
    // pick up.
    EXPECT_EQ(inUpdates(), std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(fetches("/dl/elsewhere"), 0);  // redirects are not followed
  // The view still shows the last case, the cut connection.
  EXPECT_EQ(upd->view().Error, "Нет связи, попробуйте позже");
}

TEST_F(UpdaterTest, LinksInTheDownloadDirectoryAreNeverFollowed) {
  fs::create_directories(updates());
  writeFileOrDie(dir.file("victim"), "victim");
  writeFileOrDie(dir.file("copy"), installer);  // would verify, if followed
  // Writing through this link would overwrite the victim, which is compared after the download.
  fs::create_symlink(dir.file("victim"), updates() + "/Pellux-1.1.29.exe.part");
  fs::create_symlink(dir.file("copy"), updates() + "/Pellux-1.1.29.exe");
  download();
  EXPECT_EQ(fetches(), 1);  // the link was not taken for a verified file
  EXPECT_EQ(readFileOr(dir.file("victim")), "victim");
  EXPECT_FALSE(fs::is_symlink(updates() + "/Pellux-1.1.29.exe"));
  EXPECT_EQ(readFileOr(updates() + "/Pellux-1.1.29.exe"), installer);

  // The directory itself replaced by a link: refused.
  fs::remove_all(updates());
  fs::create_directories(dir.file("elsewhere"));
  fs::create_symlink(dir.file("elsewhere"), updates());
  // The call itself succeeds, because the directory is only found unusable once the download runs;
  // the refusal shows in the state.
  ASSERT_TRUE(upd->DownloadUpdate().ok());
  UpdateView v = settled();
  EXPECT_EQ(v.ErrorCode, "install_failed");
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

TEST_F(UpdaterTest, InstallRunsTheVerifiedInstallerDetachedWithTheMarker) {
  EXPECT_EQ(upd->InstallUpdate().error().code(), "not_ready");
  offer(manifest());
  check();
  // At this rate the roughly 100000 bytes take about a second, which leaves time to ask for the
  // installation while the download runs.
  serve({{"file", dir.file("installer")}, {"rate", 100000}});
  ASSERT_TRUE(upd->DownloadUpdate().ok());
  EXPECT_EQ(upd->InstallUpdate().error().code(), "not_ready");  // still downloading
  ASSERT_EQ(settled().State, "ready");

  auto installed = upd->InstallUpdate();
  ASSERT_TRUE(installed.ok()) << installed.error().text() << "\n" << ring.String();
  EXPECT_TRUE(logged("update 1.1.29: installing"));
  for (int i = 0; i < 500 && upd->view().State == "installing"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(upd->view().State, "");  // exited 0
  // The script writes its arguments joined by spaces, so this compares all of them and their
  // order.
  EXPECT_EQ(readFileOr(dir.file("ran")),
            "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=" + data() + "/update-install.log\n");
  // The marker outlives a successful installation: it carries the installed version to the next
  // start, which decides from it whether to bring the app back.
  EXPECT_EQ(readFileOr(data() + "/relaunch-ui"), "1.1.29");

  // A failing installer: the state shows it and the marker goes.
  fs::remove(data() + "/relaunch-ui");
  // The script reads its exit status from this file, so it now fails while its own bytes, and with
  // them the hash in the manifest, stay the same.
  writeFileOrDie(dir.file("exit_code"), "3");
  // The finished installation left the state empty, so the updater has to be brought back to
  // "ready" before it will install again.
  ASSERT_TRUE(upd->DownloadUpdate().ok());
  ASSERT_EQ(settled().State, "ready");
  ASSERT_TRUE(upd->InstallUpdate().ok());
  for (int i = 0; i < 500 && upd->view().State == "installing"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(upd->view().ErrorCode, "install_failed");
  EXPECT_TRUE(logged("installer: exit status 3"));
  EXPECT_FALSE(fs::exists(data() + "/relaunch-ui"));
}

TEST_F(UpdaterTest, AStoredInstallerChangedAfterTheDownloadIsDeletedNotRun) {
  download();
  std::string stored = updates() + "/Pellux-1.1.29.exe";
  std::string changed = installer;
  // The last byte is the newline, so the one before it is the final letter of the padding. A check
  // of the size alone would let this file pass.
  changed[changed.size() - 2] = 'q';  // same size, another hash
  writeFileOrDie(stored, changed);
  auto r = upd->InstallUpdate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "bad_file");
  EXPECT_FALSE(fs::exists(stored));
  // The script would have created this file at once, so its absence shows that the installer was
  // not started.
  EXPECT_FALSE(fs::exists(dir.file("ran")));
  EXPECT_FALSE(fs::exists(data() + "/relaunch-ui"));
  EXPECT_EQ(upd->view().ErrorCode, "bad_file");
}

TEST_F(UpdaterTest, TheNextStartSettlesTheInstallationAndStartsTheApp) {
  fs::create_directories(dir.file("install/bin"));
  fs::create_directories(dir.file("install/app"));
  writeFileOrDie(dir.file("install/Pellux.exe"), "ui");
  writeFileOrDie(dir.file("install/app/Pellux.cfg"), "cfg");
  // Puts an installer in the download directory as a finished update would have left it, so each
  // case can see whether the directory is cleared.
  auto leftover = [&] {
    fs::create_directories(updates());
    writeFileOrDie(updates() + "/Pellux-1.1.29.exe", installer);
  };
  // What the relaunch started (waiting for it when `expected`); then a
  // fresh updater, as at the next start.
  auto started = [&](bool expected) {
    // Up to 2 s when a start is expected, but only 100 ms when none is, since then there is
    // nothing to wait for.
    for (int i = 0; i < (expected ? 200 : 10); ++i) {
      {
        std::lock_guard lock(sessions.mu);
        if (!sessions.started.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // After the join no further start can arrive, so the list read below is complete.
    upd.reset();  // joins the relaunch
    upd = make();
    std::lock_guard lock(sessions.mu);
    auto s = sessions.started;
    sessions.started.clear();
    return s;
  };
  // The marker is compared with the running version 1.1.29. A match, even with a trailing newline,
  // clears the downloads; another version keeps them and sets an error, yet the app is started in
  // both cases. Without a marker the downloads are cleared and nothing starts. Control characters
  // in a marker reach the log escaped.
  struct Case {
    std::string marker;  // "" = none
    std::string line;    // logged
    std::string errorCode;
    bool kept;  // the download directory
    bool relaunched;
  } cases[] = {
      {"", "", "", false, false},
      {"1.1.29\n", "after update: 1.1.29 installed, starting the app", "", false, true},
      {"1.1.30", "after update: 1.1.30 not installed (this is 1.1.29), starting the app",
       "update_not_applied", true, true},
      {"1.1.30\n\x1b[2J",
       R"(after update: "1.1.30\n\x1b[2J" not installed (this is 1.1.29), starting the app)",
       "update_not_applied", true, true},
  };
  for (const auto& c : cases) {
    leftover();
    if (!c.marker.empty()) writeFileOrDie(data() + "/relaunch-ui", c.marker);
    chmod((data() + "/relaunch-ui").c_str(), 0600);
    upd->afterUpdateStart();
    // The marker goes in every case, so the same installation is not settled again at a later
    // start.
    EXPECT_FALSE(fs::exists(data() + "/relaunch-ui"));
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
    EXPECT_EQ(upd->view().ErrorCode, c.errorCode) << c.marker;
    EXPECT_EQ(fs::exists(updates()), c.kept) << c.marker;
    EXPECT_EQ(started(c.relaunched), c.relaunched
                                         ? std::vector<std::string>{dir.file("install/Pellux.exe")}
                                         : std::vector<std::string>{})
        << c.marker;
  }

  // The failure stays visible through a check without an update, and goes
  // when the update is offered again.
  writeFileOrDie(data() + "/relaunch-ui", "1.1.30");
  upd->afterUpdateStart();
  offer(nullptr);
  check();
  EXPECT_EQ(upd->view().ErrorCode, "update_not_applied");
  offer(manifest());
  check();
  EXPECT_EQ(upd->view().ErrorCode, "");

  // No session of a user within the tries, and missing UI files: no start.
  {
    std::lock_guard lock(sessions.mu);
    // Without a session the relaunch makes its three tries, 10 ms apart, and gives up.
    sessions.session.reset();
  }
  writeFileOrDie(data() + "/relaunch-ui", "1.1.29");
  upd->afterUpdateStart();
  EXPECT_TRUE(logged("after update: no user session, the app was not started"));
  // This also replaces the updater, so the next step begins as a fresh start.
  EXPECT_EQ(started(false), std::vector<std::string>{});
  // Pellux.exe is still in place: the missing configuration file alone is enough to prevent the
  // start.
  fs::remove(dir.file("install/app/Pellux.cfg"));
  writeFileOrDie(data() + "/relaunch-ui", "1.1.29");
  upd->afterUpdateStart();
  EXPECT_TRUE(logged("after update: no " + dir.file("install/app/Pellux.cfg")));
  EXPECT_EQ(started(false), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellux::core
