// updater: the self-update of the whole client. The UI asks for a check with
// its own version; the core asks the backend, verifies the signed manifest
// and keeps it. On request it downloads the installer over the physical
// path (never the tunnel), checks size and SHA-256 before anything is kept,
// and starts the verified file detached with a marker naming the version
// being installed. The installer replaces the client and restarts the core;
// the new core checks the marker against its bundle version, shows the
// outcome, and starts the UI again in the session of the user at the
// machine.
//
// Files: <dataDir>/updates (root only; every file there is opened relative
// to the directory and never through a link), <dataDir>/relaunch-ui (the
// marker), <dataDir>/update-install.log (written by the installer).
//
// Locks: mu_ guards the fields below it; it is never held while `changed`
// runs (the engine's status change, which takes the engine's status lock)
// nor across I/O. The engine's status lock may be held when view() is
// called.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"
#include "core/brain/brain.h"
#include "core/brain/https.h"
#include "core/engine/status.h"
#include "core/host/ring.h"
#include "core/update/manifest.h"
#include "platform/files.h"
#include "platform/session.h"

namespace pellux::core {

// A download failure that no retry mends (404, size or hash mismatch).
extern const ErrorTag kBadFile;  // "bad_file"

inline constexpr const char* kUpdatesDir = "updates";
inline constexpr const char* kRelaunchMarker = "relaunch-ui";
inline constexpr const char* kInstallLog = "update-install.log";
// The UI program and its companion file, relative to the parent of the
// directory that holds the core's executable.
inline constexpr const char* kUiProgram = "Pellux.exe";
inline constexpr const char* kUiCompanion = "app/Pellux.cfg";

struct UpdaterOptions {
  std::string dataDir;
  SigningKey signingKey{};  // verifies manifests
  // The backend command "check_version" with its arguments.
  std::function<Result<brainResult>(const Context&, const OrderedJson& args)> checkVersion;
  // The download client's settings (dial over the physical path, trusted
  // roots, handshake and header limits).
  std::function<HttpsOptions()> client;
  // A status change without a field change, so that pollers see the view.
  std::function<void()> changed;
  std::string bundleVersion;
  std::string executable;          // the core's own path; "" = the running program's
  Duration retryUnit = 2s;         // pauses of 1, 2 and 3 units after failed attempts
  Duration fetchLimit = 30min;     // one download attempt
  Duration progressEvery = 300ms;  // least time between progress reports
  Duration relaunchPause = 3s;     // before the first and between session lookups
  int relaunchTries = 40;
};

class updater {
 public:
  // `sessions` finds the user at the machine and starts the UI there.
  updater(Ring& log, platform::Sessions& sessions, UpdaterOptions options);
  // Ends the download, the installer wait and the relaunch, and waits for
  // them. A running installer is left alone.
  ~updater();
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  // Asks the backend for the manifest for UI version `version` and keeps it.
  // Coded errors: "bad_request" (malformed version), "no_network" (backend
  // out of reach), the backend's own code, "bad_answer" (manifest refused).
  Result<void> CheckUpdate(const Context& ctx, const std::string& version);
  // Starts the download in the background and returns at once; a no-op
  // while a download or an installation runs. Coded errors: "no_update",
  // "manual_only".
  Result<void> DownloadUpdate();
  // Starts the verified installer. Coded errors: "not_ready", "bad_file"
  // (the stored file is gone or changed: it is deleted), "install_failed".
  Result<void> InstallUpdate();
  // The state as the UI sees it.
  UpdateView view() const;

  // At start, before the API listens: settles an installation that the
  // marker announces (or empties the download directory) and starts the UI
  // again when there was one.
  void afterUpdateStart();

  // Keeps the manifest of a check for UI version `version`.
  void setUpdate(const std::string& version, std::optional<updateInfo> info);

 private:
  struct Fields {
    std::string appVer;              // UI version of the last check
    std::optional<updateInfo> info;  // accepted manifest
    std::string state;               // "", "downloading", "ready", "installing", "error"
    int64_t done = 0;                // bytes downloaded; the size when ready
    std::string errCode, errText;    // last failure (state "error")
    std::string file;                // verified installer (state "ready")
  };

  void updSet(const std::function<void(Fields&)>& change);
  void updFail(const Error& coded);
  void download(updateInfo m);
  Result<void> fetch(const platform::PrivateDir& dir, const std::string& name, const updateInfo& m);
  void installerExited(const Result<void>& result);
  void relaunchUI();
  std::string markerPath() const;

  Ring& log_;
  platform::Sessions& sessions_;
  const UpdaterOptions o_;
  const std::string dir_;  // the download directory

  mutable std::mutex mu_;
  Fields f_;  // mu_

  ContextPtr life_;  // ends at destruction
  CancelFunc endLife_;
  TaskGroup tasks_;
};

// The installer `name` in `dir` opened for reading when it is a regular file
// of the manifest's size and SHA-256; the open's error as it is, or a
// kBadFile error.
Result<platform::OpenFile> verifyFile(const platform::PrivateDir& dir, const std::string& name,
                                      const updateInfo& m);

}  // namespace pellux::core
