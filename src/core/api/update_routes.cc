/*
 * Turns the update and crash-report requests into calls on the updater and the crash reports, and
 * their results into JSON replies. A route with a body checks its size, parses it and reads its
 * string members first, so a malformed request gets a 400 before anything runs. The update routes
 * then run their operation and pass its result to one shared helper, which adds the updater's
 * state. The table built at the end binds each path to its handler.
 */
#include "core/api/update_routes.h"

namespace pellux::core {

namespace {

// {"error", "message", "ok"} of the result, then "update".
RouteReply withView(const Result<void>& r, const updater& upd) {
  // Members appear in the reply in the order they are set here, since the object is ordered.
  OrderedJson body = OrderedJson::object();
  if (!r.ok()) {
    // An error without a code is reported as "internal" with its raw text; a coded one gives its
    // code and the text meant for the user.
    const Error* coded = r.error().coded();
    body["error"] = coded != nullptr ? coded->code() : "internal";
    body["message"] = coded != nullptr ? coded->userText() : r.error().text();
  }
  body["ok"] = r.ok();
  body["update"] = toJson(upd.view());
  return jsonReply(std::move(body));
}

// The string member `key` of `obj`: absent or null gives "", another type
// fails.
bool stringMember(const Json& obj, const char* key, std::string& out) {
  // `obj` must already be known to be an object; the callers test that first. `out` is left
  // untouched unless a string is found, so it has to start empty.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

RouteReply updateCheckRoute(updater& upd, const ContextPtr& life, std::string_view body) {
  // The size is tested before parsing, so an oversized body is never parsed and fails through the
  // same check as invalid JSON.
  auto parsed =
      body.size() > kMaxUpdateCheckBody ? Result<Json>(Error("too long")) : jsonParse(body);
  std::string version;
  if (!parsed.ok() || !parsed->is_object() || !stringMember(*parsed, "version", version)) {
    return textReply(400, "bad json");
  }
  // The check runs under a child of `life`, so it ends at its own limit or when `life` ends,
  // whichever comes first.
  auto [ctx, release] = Context::withTimeout(life, kUpdateCheckLimit);
  auto r = upd.CheckUpdate(*ctx, version);
  release();
  return withView(r, upd);
}

RouteReply updateDownloadRoute(updater& upd) {
  return withView(upd.DownloadUpdate(), upd);
}

RouteReply updateInstallRoute(updater& upd) {
  return withView(upd.InstallUpdate(), upd);
}

RouteReply reportRoute(CrashReports& reports, std::string_view body) {
  auto parsed = body.size() > kMaxReportBody ? Result<Json>(Error("too long")) : jsonParse(body);
  std::string kind, message, stack, version;
  if (!parsed.ok() || !parsed->is_object() || !stringMember(*parsed, "kind", kind) ||
      !stringMember(*parsed, "message", message) || !stringMember(*parsed, "stack", stack) ||
      !stringMember(*parsed, "version", version)) {
    return textReply(400, "bad request");
  }
  reports.reportUI(kind, message, stack, version);
  return jsonReply({{"ok", true}});
}

// The handlers hold `upd` and `reports` by reference, so both must outlive the returned routes;
// `life` is shared by copy.
std::vector<NamedRoute> updateRoutes(updater& upd, CrashReports& reports, ContextPtr life) {
  return {
      {"POST", "/v1/update/check",
       [&upd, life](const RouteRequest& r) { return updateCheckRoute(upd, life, r.body); }},
      {"POST", "/v1/update/download",
       [&upd](const RouteRequest&) { return updateDownloadRoute(upd); }},
      {"POST", "/v1/update/install",
       [&upd](const RouteRequest&) { return updateInstallRoute(upd); }},
      {"POST", "/v1/report",
       [&reports](const RouteRequest& r) { return reportRoute(reports, r.body); }},
  };
}

}  // namespace pellux::core
