// The routes of the user's choices and of the server change:
//   POST /v1/settings        {"mode", "services", "apps", "sites"}, every key
//                            optional, at most 65536 bytes: the Status, or
//                            the coded error {"error", "message", "ok"}
//   POST /v1/change_server   {"ok": true} or the coded error, plus "state":
//                            the Status after the change
#pragma once

#include <string_view>
#include <vector>

#include "core/api/route.h"
#include "core/api/update_routes.h"
#include "core/engine/engine.h"

namespace pellux::core {

inline constexpr size_t kMaxSettingsBody = 65536;

RouteReply settingsRoute(Engine& engine, std::string_view body);
RouteReply changeServerRoute(Engine& engine);

// Both routes in the form the server's adapter registers.
std::vector<NamedRoute> settingsRoutes(Engine& engine);

}  // namespace pellux::core
