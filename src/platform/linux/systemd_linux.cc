#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/linux/systemd_unit.h"
#include "platform/system.h"

extern char** environ;

namespace pellux::platform {

std::string systemdUnitName(const std::string& serviceName) {
  return serviceName + ".service";
}

// Windows-style recovery (restart after 2 s, 5 s, 30 s, failure count reset
// after a day) mapped onto systemd 252: restart on every failure after the
// first delay, never give up. systemd 252 has no growing restart delay
// (RestartSteps= arrived in 254), so only the first delay is kept.
std::string systemdUnitText(const ServiceConfig& c) {
  auto secs = [](std::chrono::seconds s) { return std::to_string(s.count()); };
  std::string restartSec = c.restartDelays.empty() ? "2" : secs(c.restartDelays.front());
  std::ostringstream u;
  u << "# Written by " << c.binaryPath << " install; removed by uninstall.\n"
    << "[Unit]\n"
    << "Description=" << c.displayName << ": " << c.description << "\n"
    << "After=network.target\n"
    << "StartLimitIntervalSec=0\n"
    << "\n"
    << "[Service]\n"
    << "Type=notify\n"
    << "NotifyAccess=main\n"
    << "ExecStart=" << c.binaryPath << "\n"
    << "Restart=on-failure\n"
    << "RestartSec=" << restartSec << "\n"
    << "TimeoutStopSec=" << secs(c.stopTimeout) << "\n"
    << "KillMode=mixed\n"
    << "\n"
    << "[Install]\n"
    << "WantedBy=multi-user.target\n";
  return u.str();
}

namespace {

// Runs a program with fixed arguments (no shell); its output is discarded
// unless it fails, in which case it becomes part of the error.
Result<void> runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char tmpl[] = "/tmp/pellux-cmd-XXXXXX";
  int out = mkstemp(tmpl);
  if (out < 0) return Error(std::string("temporary file: ") + std::strerror(errno));
  unlink(tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    close(out);
    return Error(fmt::format("{}: {}", args[0], std::strerror(rc)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text;
  lseek(out, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
  return Error(fmt::format("{}: exit status {}{}{}", cmd,
                           WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.empty() ? "" : ": ",
                           text));
}

Result<void> requireSystemd() {
  if (sd_booted() <= 0) {
    return Error("service manager: systemd is not running on this machine");
  }
  return {};
}

class SystemdHost final : public ServiceHost {
 public:
  void report(ServiceState state, std::chrono::milliseconds waitHint) override {
    switch (state) {
      case ServiceState::StartPending:
        sd_notify(0, "STATUS=starting");
        break;
      case ServiceState::Running:
        sd_notify(0, "READY=1\nSTATUS=running");
        break;
      case ServiceState::StopPending:
        sd_notifyf(0, "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=%lld",
                   static_cast<long long>(waitHint.count()) * 1000);
        break;
    }
  }

  void onControl(std::function<void(ServiceControl)> handler) override {
    watcher_.reset();
    watcher_ = std::make_unique<InterruptWatcher>(
        [handler](InterruptWatcher::Kind) { handler(ServiceControl::Stop); });
  }

 private:
  std::unique_ptr<InterruptWatcher> watcher_;
};

class SystemdManager final : public ServiceManager {
 public:
  Result<void> install(const ServiceConfig& config) override {
    std::string unit = systemdUnitName(config.name);
    std::string path = std::string(kSystemdUnitDir) + "/" + unit;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // Existing service: stop it first (systemctl waits for the stop,
      // bounded by the unit's stop timeout); a failed stop is not fatal.
      (void)runProgram({"systemctl", "stop", unit});
    }
    PELLUX_TRY(writeFileAtomic(path, systemdUnitText(config), 0644));
    PELLUX_TRY(runProgram({"systemctl", "daemon-reload"}));
    PELLUX_TRY(runProgram({"systemctl", "enable", unit}));
    return runProgram({"systemctl", "start", unit});
  }

  Result<void> uninstall(const std::string& name) override {
    std::string unit = systemdUnitName(name);
    std::string path = std::string(kSystemdUnitDir) + "/" + unit;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    (void)runProgram({"systemctl", "stop", unit});
    (void)runProgram({"systemctl", "disable", unit});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error(fmt::format("remove {}: {}", path, std::strerror(errno)));
    }
    return runProgram({"systemctl", "daemon-reload"});
  }
};

}  // namespace

bool startedByServiceManager() {
  // systemd sets INVOCATION_ID for every process it starts; a shell
  // inside a user's session may inherit it, but only a unit's main
  // process has the manager (pid 1) as its parent.
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0' && getppid() == 1;
}

Result<std::unique_ptr<ServiceHost>> connectServiceHost() {
  return std::unique_ptr<ServiceHost>(std::make_unique<SystemdHost>());
}

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  PELLUX_TRY(requireSystemd());
  return std::unique_ptr<ServiceManager>(std::make_unique<SystemdManager>());
}

}  // namespace pellux::platform
