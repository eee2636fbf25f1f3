/*
 * Parses the command line and runs the core either in the foreground or as a service, or manages
 * the service's installation. The foreground path calls runCore directly and stops it by
 * cancelling its context on an interrupt. The service path runs the core on its own thread while
 * the calling thread answers the service manager, and the two meet in a ServiceEvents guarded by
 * one mutex. On both paths the data directory is prepared before the secrets are used.
 */
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/host/core.h"
#include "core/host/datadir.h"
#include "core/host/stdlog.h"
#include "core/host/version.h"
#include "platform/sealer.h"
#include "platform/service_host.h"
#include "platform/system.h"

namespace pellux::core {

Result<void> runConsole() {
  if (!platform::isElevated()) {
    return Error("pellux-helper needs administrator rights (it is the PelluxHelper service)");
  }
  PELLUX_TRY(prepareDataDir());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  platform::InterruptWatcher interrupts(
      [cancel = cancel](platform::InterruptWatcher::Kind) { cancel(); });
  // The store keeps only a reference to the sealer, so the sealer is declared first and destroyed
  // last.
  auto sealer = platform::machineSealer();
  sealedSecrets secrets(dataDir(), *sealer);
  return runCore(ctx, secrets);
}

namespace {

// What the service loop waits for: the core's single result or a control
// request from the service manager.
struct ServiceEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> result;
  std::deque<platform::ServiceControl> controls;
};

}  // namespace

int runService() {
  auto host = platform::connectServiceHost();
  if (!host.ok()) {
    stdLog("service: {}", host.error().text());
    return 1;
  }
  platform::ServiceHost& h = **host;
  h.report(platform::ServiceState::StartPending, 0ms);

  // Shared ownership keeps the mutex and the queue valid for as long as the core thread or the
  // control handler holds its copy.
  auto events = std::make_shared<ServiceEvents>();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread core([events, ctx = ctx] {
    Result<void> r = prepareDataDir();
    if (r.ok()) {
      auto sealer = platform::machineSealer();
      sealedSecrets secrets(dataDir(), *sealer);
      r = runCore(ctx, secrets);
    }
    std::lock_guard lock(events->mu);
    events->result = std::move(r);
    events->cv.notify_all();
  });
  h.onControl([events](platform::ServiceControl c) {
    std::lock_guard lock(events->mu);
    events->controls.push_back(c);
    events->cv.notify_all();
  });
  // Running is reported without waiting for runCore; a failed start arrives later as the result
  // and ends the loop with status 1.
  h.report(platform::ServiceState::Running, 0ms);
  stdLog("core {} running", kCoreVersion);

  std::unique_lock lock(events->mu);
  for (;;) {
    events->cv.wait(lock, [&] { return events->result || !events->controls.empty(); });
    // The result is checked before the controls. The core ended before a stop was taken from the
    // queue, so the status is 1 even when it returned no error.
    if (events->result) {
      const auto& r = *events->result;
      stdLog("core stopped: {}", r.ok() ? "<nil>" : r.error().text());
      lock.unlock();
      core.join();
      return 1;
    }
    auto control = events->controls.front();
    events->controls.pop_front();
    // Interrogate is answered and the loop goes on; every other control is handled as a stop.
    if (control == platform::ServiceControl::Interrogate) {
      h.report(platform::ServiceState::Running, 0ms);
      continue;
    }
    h.report(platform::ServiceState::StopPending, 20000ms);
    cancel();
    // The wait releases the mutex, which the core thread needs to store its result. The 20 s match
    // the time just announced with StopPending.
    bool finished = events->cv.wait_for(lock, 20s, [&] { return events->result.has_value(); });
    if (finished) {
      if (!events->result->ok()) stdLog("core: {}", events->result->error().text());
      stdLog("stopped");
      lock.unlock();
      core.join();
      return 0;
    }
    stdLog("core did not stop in time");
    stdLog("stopped");
    // The core is stuck; the next start repairs what it left behind.
    std::fflush(nullptr);
    // Joining would block on the stuck thread, and returning would destroy a joinable std::thread,
    // which terminates the process. _exit avoids both but does not flush stdio, hence the fflush
    // before it.
    _exit(0);
  }
}

Result<void> installService() {
  auto exe = platform::executablePath();
  if (!exe.ok()) return exe.error();
  PELLUX_TRY(prepareDataDir());
  auto manager = platform::connectServiceManager();
  if (!manager.ok()) return manager.error();
  platform::ServiceConfig config;
  config.name = kServiceName;
  config.displayName = kServiceDisplayName;
  config.description = kServiceDescription;
  // No arguments are set here, so a start by the service manager reaches entry with argc of 1 and
  // takes the branch that calls runService.
  config.binaryPath = *exe;
  config.restartDelays = {2s, 5s, 30s};
  config.failureResetPeriod = 86400s;
  config.stopTimeout = 25s;  // the core bounds its own stop at 20 s
  return (*manager)->install(config);
}

Result<void> uninstallService() {
  auto manager = platform::connectServiceManager();
  if (!manager.ok()) return manager.error();
  return (*manager)->uninstall(kServiceName);
}

int entry(int argc, char** argv) {
  std::string arg = argc > 1 ? argv[1] : "";
  Result<void> r;
  if (argc <= 1) {
    if (platform::startedByServiceManager()) {
      // Without a usable directory the service still starts, just without the log file; the core
      // thread tries prepareDataDir again and reports its error.
      if (prepareDataDir().ok()) stdLogToFile(dataDir() + "/service.log");
      return runService();
    }
    r = runConsole();
  } else if (arg == "run") {
    r = runConsole();
  } else if (arg == "install") {
    r = installService();
  } else if (arg == "uninstall") {
    r = uninstallService();
  } else if (arg == "version") {
    std::printf("%s\n", kCoreVersion);
    return 0;
  } else {
    std::string name = std::filesystem::path(argc > 0 ? argv[0] : "pellux-helper").filename();
    r = Error(fmt::format("usage: {} install | uninstall | run | version", name));
  }
  if (!r.ok()) {
    stdLogLine(r.error().text());
    return 1;
  }
  return 0;
}

}  // namespace pellux::core
