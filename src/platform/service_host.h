// The operating system's service manager, seen from the service itself
// (status reports, control requests) and from an installer (create, repair,
// remove). The configuration is described portably; each platform maps it
// to its own manager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pellux::platform {

enum class ServiceState { StartPending, Running, StopPending };
enum class ServiceControl { Stop, Shutdown, Interrogate };

// What a service is and how the manager should treat it.
struct ServiceConfig {
  std::string name;                                 // manager's name of the service
  std::string displayName;                          // short human name
  std::string description;                          // one sentence for the user
  std::string binaryPath;                           // full path, started without arguments
  std::vector<std::chrono::seconds> restartDelays;  // after 1st, 2nd, 3rd+ failure
  std::chrono::seconds failureResetPeriod{0};       // failure count forgotten after this
  std::chrono::seconds stopTimeout{0};              // how long a stop may take
};

// True when the service manager started this process.
bool startedByServiceManager();

// The running service's link to the manager.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // `waitHint`: how long the manager should wait for the next report.
  virtual void report(ServiceState state, std::chrono::milliseconds waitHint) = 0;
  // Control requests arrive on a thread of the host's own until the host is
  // destroyed.
  virtual void onControl(std::function<void(ServiceControl)> handler) = 0;
};
Result<std::unique_ptr<ServiceHost>> connectServiceHost();

// Installer side.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Creates the service, or stops and reconfigures an existing one; then
  // enables and starts it.
  virtual Result<void> install(const ServiceConfig& config) = 0;
  // Stops and removes the service; success when it does not exist.
  virtual Result<void> uninstall(const std::string& name) = 0;
};
// Fails with a clear error when the service manager is not running.
Result<std::unique_ptr<ServiceManager>> connectServiceManager();

}  // namespace pellux::platform
