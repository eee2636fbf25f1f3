// The routes of the updater and of the UI's crash reports:
//   POST /v1/update/check     {"version": string}, at most 4096 bytes
//   POST /v1/update/download
//   POST /v1/update/install
//   POST /v1/report           {"kind", "message", "stack", "version"}, at most 65536 bytes
// Update routes reply {"ok": true} or the coded error, plus "update": the
// updater's view after the operation.
#pragma once

#include <string_view>

#include "base/context.h"
#include "core/api/route.h"
#include "core/crash/crash.h"
#include "core/update/updater.h"

namespace pellux::core {

inline constexpr size_t kMaxUpdateCheckBody = 4096;
inline constexpr size_t kMaxReportBody = 65536;
inline constexpr Duration kUpdateCheckLimit = 30s;

// `life` ends when the core stops.
RouteReply updateCheckRoute(updater& upd, const ContextPtr& life, std::string_view body);
RouteReply updateDownloadRoute(updater& upd);
RouteReply updateInstallRoute(updater& upd);
RouteReply reportRoute(CrashReports& reports, std::string_view body);

// The four routes in the form the server's adapter registers.
struct NamedRoute {
  const char* method;
  const char* path;
  RouteFunc fn;
};
std::vector<NamedRoute> updateRoutes(updater& upd, CrashReports& reports, ContextPtr life);

}  // namespace pellux::core
