/*
 * Runs settings changes and server switches on the engine and reports the outcome as JSON: an
 * engine failure still answers 200 with "ok" false, while an oversized or undecodable settings
 * body gets 400 before the engine is called.
 */
#include "core/api/settings_routes.h"

namespace pellux::core {

namespace {

// {"error", "message", "ok"} of a result; a failure without a code is
// shown as "internal".
OrderedJson resultObject(const Result<void>& r) {
  OrderedJson body = OrderedJson::object();
  if (!r.ok()) {
    const Error* coded = r.error().coded();
    body["error"] =
        coded != nullptr ? coded->code() : std::string(failureRow(Failure::Internal).code);
    body["message"] =
        coded != nullptr ? coded->userText() : std::string(failureRow(Failure::Internal).text);
  }
  body["ok"] = r.ok();
  return body;
}

}  // namespace

RouteReply settingsRoute(Engine& engine, std::string_view body) {
  if (body.size() > kMaxSettingsBody) return textReply(400, "bad json");
  auto change = decodeSettings(body);
  if (!change.ok()) return textReply(400, "bad json");
  auto r = engine.Settings(*change);
  if (!r.ok()) return jsonReply(resultObject(r));
  return jsonReply(toJson(engine.Status()));
}

RouteReply changeServerRoute(Engine& engine) {
  OrderedJson body = resultObject(engine.ChangeServer());
  // Read after the change has returned, so the state describes the engine after the attempt, and a
  // failed attempt carries it too.
  body["state"] = toJson(engine.Status());
  return jsonReply(std::move(body));
}

// The handlers capture the engine by reference, so it must outlive the returned routes.
std::vector<NamedRoute> settingsRoutes(Engine& engine) {
  return {
      {"POST", "/v1/settings",
       [&engine](const RouteRequest& r) { return settingsRoute(engine, r.body); }},
      {"POST", "/v1/change_server",
       [&engine](const RouteRequest&) { return changeServerRoute(engine); }},
  };
}

}  // namespace pellux::core
