// Installation of a verified installer, the marker, the check at the next
// start and the relaunch of the UI.
#include <filesystem>
#include <memory>

#include "core/engine/coded_errors.h"
#include "core/update/updater.h"
#include "platform/process.h"
#include "platform/system.h"

namespace pellux::core {

namespace {

// The second search cannot fail once the first has found a character. For " 1.2\n", b is 1 and e
// is 3, so three characters, "1.2", are kept; text of nothing but white space gives an empty
// string.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A version as it may stand in a log line: well-formed ones as they are,
// anything else quoted with escapes (the marker is only read, never trusted).
std::string shown(const std::string& version) {
  return validVersion(version) ? version : quotedText(version);
}

}  // namespace

std::string updater::markerPath() const {
  return o_.dataDir + "/" + kRelaunchMarker;
}

// Returns once the installer has been started, not when it has finished. The outcome comes later:
// from the waiting task if this process survives, otherwise from afterUpdateStart in the next one,
// which reads the marker.
Result<void> updater::InstallUpdate() {
  std::optional<updateInfo> m;
  std::string state, file;
  {
    // The fields are copied so that mu_ is not held while the file is verified and the process
    // started.
    std::lock_guard lock(mu_);
    m = f_.info;
    state = f_.state;
    file = f_.file;
  }
  if (!m || state != "ready" || file.empty()) return codedError(Failure::NotReady);

  // What runs is the file read through this descriptor: checked now, not
  // when the download ended.
  const std::string name = installerName(*m);
  auto dir = platform::PrivateDir::open(dir_);
  // The lambda folds three checks into one result: the directory opens, the recorded path is the
  // one the manifest's version leads to, and the contents verify. The open file it returns stays
  // in `verified` until the installer has been started from its descriptor.
  auto verified = [&]() -> Result<platform::OpenFile> {
    if (!dir.ok()) return dir.error();
    if (file != dir->file(name)) return Error(file + ": not the expected installer " + name);
    return verifyFile(*dir, name, *m);
  }();
  if (!verified.ok()) {
    // A rejected file is deleted. The expected one goes through the opened directory; a file under
    // another path, or any file when the directory did not open, is removed by its path.
    if (dir.ok() && file == dir->file(name)) {
      (void)dir->remove(name);
    } else {
      (void)platform::removeFile(file);
    }
    log_.Add("update install: {}", verified.error().text());
    updFail(codedError(Failure::BadFile));
    return codedError(Failure::BadFile, verified.error());
  }

  updSet([](Fields& f) { f.state = "installing"; });
  log_.Add("update {}: installing", m->Latest);

  // The marker first: the installer may stop this core at any moment.
  auto started = [&]() -> Result<platform::DetachedProcess> {
    PELLUX_TRY(platform::writeFileAtomic(markerPath(), m->Latest, 0600));
    // The switches make the installer run without windows or prompts and without restarting the
    // machine; its log goes to the data directory, not to the download directory, which is removed
    // later.
    auto child = platform::startDetached(verified->fd(),
                                         {file, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                          "/LOG=" + o_.dataDir + "/" + kInstallLog},
                                         dir_);
    // Without this, the next start would find the marker and report an update that never ran as
    // not applied.
    if (!child.ok()) (void)platform::removeFile(markerPath());
    return child;
  }();
  if (!started.ok()) {
    log_.Add("update install: {}", started.error().text());
    updFail(codedError(Failure::InstallFailed));
    return codedError(Failure::InstallFailed, started.error());
  }
  // Shared ownership keeps the process handle alive for the waiting task after this function has
  // returned.
  auto child = std::make_shared<platform::DetachedProcess>(std::move(*started));
  tasks_.spawn([this, child] {
    auto exited = child->wait(*life_);
    // The marker stays in place here, because the next start needs it to judge the result. It is
    // removed only when the installer failed while this core kept running.
    if (life_->done()) return;  // this core is stopping, usually for the installer
    if (!exited.ok()) (void)platform::removeFile(markerPath());
    installerExited(exited);
  });
  return {};
}

void updater::installerExited(const Result<void>& result) {
  if (result.ok()) {
    updSet([](Fields& f) {
      // The state is cleared only if it is still "installing", so one set in the meantime is not
      // overwritten.
      if (f.state == "installing") f.state.clear();
    });
    return;
  }
  log_.Add("installer: {}", result.error().text());
  updFail(codedError(Failure::InstallFailed));
}

// No marker means an ordinary start: leftovers in the download directory are removed and the UI is
// left alone. An unreadable marker is logged and deleted, with the same result.
void updater::afterUpdateStart() {
  auto marker = platform::readTrustedFile(markerPath());
  if (!marker.ok()) {
    if (!marker.error().is(platform::kFileNotFound)) {
      log_.Add("after update: {}", marker.error().text());
      (void)platform::removeFile(markerPath());
    }
    (void)platform::removeTree(dir_);
    return;
  }
  (void)platform::removeFile(markerPath());
  // The marker is already deleted at this point, so a crash further on cannot make every later
  // start repeat this branch.
  std::string announced = trimmed(*marker);
  // With "1.4.0" in the marker, a core of bundle version "1.4.0" counts as updated and one of
  // "1.3.9" as not. An empty marker names no version to miss and counts as updated. The download
  // directory is removed only on success.
  if (announced.empty() || announced == o_.bundleVersion) {
    (void)platform::removeTree(dir_);
    log_.Add("after update: {} installed, starting the app", o_.bundleVersion);
  } else {
    log_.Add("after update: {} not installed (this is {}), starting the app", shown(announced),
             o_.bundleVersion);
    updFail(codedError(Failure::UpdateNotApplied));
  }
  // Run as a task because it can wait through several pauses, which would hold up the start.
  tasks_.spawn([this] { relaunchUI(); });
}

void updater::relaunchUI() {
  // waitFor returns true when the core is stopping; the relaunch is then given up.
  if (life_->waitFor(o_.relaunchPause)) return;
  std::string exe = o_.executable;
  if (exe.empty()) {
    auto self = platform::executablePath();
    if (!self.ok()) {
      log_.Add("after update: {}", self.error().text());
      return;
    }
    exe = *self;
  }
  // Two levels up from the executable: for app/bin/core.exe the base is app, and the UI is looked
  // for from there.
  const std::filesystem::path base = std::filesystem::path(exe).parent_path().parent_path();
  const std::string program = (base / kUiProgram).string();
  for (const std::string& needed : {program, (base / kUiCompanion).string()}) {
    std::error_code ec;
    // The error_code form returns false instead of throwing when the path cannot be examined, so
    // that case is logged as a missing file too.
    if (!std::filesystem::is_regular_file(needed, ec)) {
      log_.Add("after update: no {}", needed);
      return;
    }
  }
  for (int i = 0; i < o_.relaunchTries; ++i) {
    auto session = sessions_.activeSession();
    // Only the wait for a user session is repeated. Once there is one, the app is started a single
    // time, and a failed start is logged, not retried.
    if (session.ok() && *session) {
      auto started = sessions_.startAsUser(**session, program);
      if (!started.ok()) log_.Add("after update: start app: {}", started.error().text());
      return;
    }
    if (life_->waitFor(o_.relaunchPause)) return;
  }
  log_.Add("after update: no user session, the app was not started");
}

}  // namespace pellux::core
