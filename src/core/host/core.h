// The core proper and the ways the process runs it (console, service) or
// manages it (install, uninstall).
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "core/host/secrets.h"

namespace pellux::core {

// Name of the service in the system's service manager.
inline constexpr const char* kServiceName = "pellux-helper";
inline constexpr const char* kServiceDisplayName = "Pellux";
inline constexpr const char* kServiceDescription =
    "Сетевое ядро Pellux VPN: туннель, маршруты и DNS. Без него приложение Pellux не подключается.";

// Runs the core until `ctx` ends (no error) or serving fails (its error).
// Makes sure the 32-byte "device-secret" exists in `secrets` first.
Result<void> runCore(const ContextPtr& ctx, Secrets& secrets);

// `run`: the core in the foreground until Ctrl+C or SIGTERM.
Result<void> runConsole();

// Service mode; returns the process exit status.
int runService();

Result<void> installService();
Result<void> uninstallService();

// The whole command line; returns the process exit status.
int entry(int argc, char** argv);

}  // namespace pellux::core
