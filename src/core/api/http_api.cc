/*
 * Serves the engine's status, connection control, log lines and backend commands over HTTP to
 * callers that hold the token. The HTTP server gets admit() as its admission callback, which
 * checks the credentials and then picks a handler from the route table. Handlers answer at once or
 * park the response until the engine's sequence number moves. A watcher thread started by serve()
 * follows the status and wakes the server so that parked requests are tested again.
 */
#include "core/api/http_api.h"

#include <charconv>

#include "base/bytes.h"

namespace pellux::core {
namespace {

bool parseInt64(std::string_view s, int64_t& out) {
  // from_chars refuses a leading '+', so it is dropped: "+12" gives 12, while "12x" fails because
  // the whole text must be used.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

ApiResponse textResponse(int status, std::string_view message) {
  ApiResponse r;
  replyText(r, status, message);
  return r;
}

}  // namespace

HttpLimits apiLimits() {
  HttpLimits l;
  l.headerBytes = 8192;
  l.headerCount = 64;
  l.bodyBytes = kMaxRequestBody;
  l.connections = 2048;
  l.connectionsPerClient = 128;
  l.requestDeadline = 10s;
  l.workers = 16;
  return l;
}

void addRoute(ApiServer& api, std::string method, std::string path, RouteFunc fn) {
  api.route(std::move(method), std::move(path),
            [fn = std::move(fn)](const ApiRequest& req, ApiResponse& res) {
              RouteRequest r;
              // With a repeated name the last value wins here, whereas ApiRequest::param() returns
              // the first.
              for (const auto& [name, value] : req.query) r.query[name] = value;
              r.body = req.body;
              RouteReply out = fn(r);
              if (out.status == 200) return replyJson(res, out.json);
              replyText(res, out.status, out.text);
            });
}

ApiServer::ApiServer(Engine& engine, Ring& log, std::string token, ContextPtr life,
                     HttpLimits limits)
    : engine_(engine),
      log_(log),
      token_(std::move(token)),
      life_(std::move(life)),
      http_(limits, [this](const ApiRequest& req) { return admit(req); }) {
  // Being a child of life_, watching_ ends with the core's life or earlier, when shutdown()
  // cancels it.
  std::tie(watching_, endWatching_) = Context::withCancel(life_);
  addCoreRoutes();
}

ApiServer::~ApiServer() {
  // Cancelling has to precede the join, or the watcher would keep looping until the core's life
  // ends. It is joinable only if serve() ran.
  shutdown();
  if (watcher_.joinable()) watcher_.join();
}

void ApiServer::route(std::string method, std::string path, Handler handler) {
  // The table has no lock, so add routes before serve() starts.
  routes_.push_back({std::move(method), std::move(path), std::move(handler), false});
}

bool ApiServer::authorised(const ApiRequest& req) const {
  // Browsers attach Origin to cross-origin calls; such a request is refused even when its token is
  // right.
  if (!req.header("Origin").empty()) return false;
  if (!req.hasHeader("Authorization")) return false;
  std::string expected = "Bearer " + token_;
  return constantTimeEqual(req.header("Authorization"), expected);
}

Admission ApiServer::admit(const ApiRequest& req) const {
  Admission a;
  // Checked before the route lookup, so a caller without the token gets 401 for known and unknown
  // paths alike.
  if (!authorised(req)) {
    a.reply = textResponse(401, "unauthorized");
    return a;
  }
  a.authenticated = true;
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::string allowed;
  // `allowed` gathers the methods of routes whose path matches, so if it is still empty afterwards
  // the path is unknown (404); otherwise only the method is wrong (405). PUT on /v1/state yields
  // "GET, HEAD".
  for (const auto& r : routes_) {
    if (r.path != req.path) continue;
    if (r.method == method) {
      a.handler = r.handler;
      a.quick = r.quick;
      return a;
    }
    allowed += allowed.empty() ? r.method : ", " + r.method;
    if (r.method == "GET") allowed += ", HEAD";
  }
  if (allowed.empty()) {
    a.reply = textResponse(404, "404 page not found");
  } else {
    a.reply = textResponse(405, "method not allowed");
    a.reply->setHeader("Allow", allowed);
  }
  return a;
}

void ApiServer::addCoreRoutes() {
  // The status routes copy the status under short locks and never block:
  // they run on the event thread, and long polls park there.
  auto state = [this](const ApiRequest& req, ApiResponse& res) {
    if (!req.hasParam("wait")) return replyJson(res, toJson(engine_.Status()));
    int64_t seq = 0;
    // The reset matters: for "12x" the parser has already stored 12 when it reports failure.
    if (!parseInt64(req.param("wait"), seq)) seq = 0;
    // The client sends the last sequence number it saw. If the engine has moved on, the answer is
    // immediate, otherwise the request parks. A negative number turns into a huge unsigned one: -1
    // becomes 18446744073709551615.
    auto want = static_cast<uint64_t>(seq);
    if (want != engine_.seq()) return replyJson(res, toJson(engine_.Status()));
    res.parkUntil(
        25s, [this, want] { return engine_.seq() != want || life_->done(); },
        [this](ApiResponse& r) { replyJson(r, toJson(engine_.Status())); });
  };
  routes_.push_back({"GET", "/v1/state", state, true});
  route("POST", "/v1/connect", [this](const ApiRequest&, ApiResponse& res) {
    engine_.ConnectInBackground();
    uint64_t seq = engine_.seq();
    // The reply is the status when the number first moves or 2 s have passed, not the final
    // outcome of the connect.
    res.parkUntil(
        2s, [this, seq] { return engine_.seq() != seq || life_->done(); },
        [this](ApiResponse& r) { replyJson(r, toJson(engine_.Status())); });
  });
  route("POST", "/v1/disconnect", [this](const ApiRequest& req, ApiResponse& res) {
    std::string source = req.param("source");
    // Any other source, or none, counts as "client_request", so the caller's own text is not
    // passed on.
    engine_.disconnect(source == "android_vpn_revoked" ? "android_vpn_revoked" : "client_request");
    replyJson(res, toJson(engine_.Status()));
  });
  route("POST", "/v1/api",
        [this](const ApiRequest& req, ApiResponse& res) { passThrough(req.body, res); });
  auto logs = [this](const ApiRequest&, ApiResponse& res) {
    OrderedJson lines = OrderedJson::array();
    for (auto& l : log_.Lines()) lines.push_back(std::move(l));
    OrderedJson body = OrderedJson::object();
    body["lines"] = std::move(lines);
    replyJson(res, body);
  };
  routes_.push_back({"GET", "/v1/logs", logs, true});
}

// Backend pass-through: the UI's command goes to the backend as it is,
// unless it is one the core reserves for itself.
void ApiServer::passThrough(const std::string& body, ApiResponse& res) {
  // Tested before parsing, so an oversized body costs no parse.
  if (body.size() > kMaxApiBody) return replyText(res, 400, "bad json");
  auto parsed = jsonParseOrdered(body);
  if (!parsed.ok() || !parsed->is_object()) return replyText(res, 400, "bad json");
  std::string cmd;
  // An absent or null "cmd" leaves the string empty and meets the same refusal below as an empty
  // one.
  if (auto it = parsed->find("cmd"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return replyText(res, 400, "bad json");
    cmd = it->get<std::string>();
  }
  if (cmd.empty()) return replyText(res, 400, "bad json");
  OrderedJson args = nullptr;
  if (auto it = parsed->find("args"); it != parsed->end()) args = *it;

  // Malformed requests get a plain 400; failures from here on are JSON with status 200 and the
  // code and text of the failure's row.
  auto fixedReply = [&res](Failure f) {
    brainResult r;
    r.Error = failureRow(f).code;
    r.Message = failureRow(f).text;
    replyJson(res, toJson(r));
  };
  if (std::find(kReservedCommands.begin(), kReservedCommands.end(), cmd) !=
      kReservedCommands.end()) {
    return fixedReply(Failure::NotAllowed);
  }
  // Derived from life_, so the call's context ends after 30 s or with the core, whichever is
  // first.
  auto [ctx, cancel] = Context::withTimeout(life_, 30s);
  auto result = engine_.brain().Call(*ctx, cmd, args);
  cancel();
  // APIOK follows only whether Call returned a result, not what that result says.
  engine_.set([reached = result.ok()](core::Status& s) { s.APIOK = reached; });
  if (!result.ok()) return fixedReply(Failure::PassThroughUnreachable);
  replyJson(res, toJson(*result));
}

Result<void> ApiServer::listen(const std::string& host, int port) {
  return http_.listen(host, port);
}

// Wakes the parked long polls on every status change, and once when the
// core's life ends (they answer then).
void ApiServer::watchStatus() {
  uint64_t seen = engine_.seq();
  while (!watching_->done()) {
    // Carrying the last Seq into the next wait lets a change made during wake() count as new. A
    // wait that merely times out costs one extra wake.
    seen = engine_.Wait(seen, 60s, watching_.get()).Seq;
    http_.wake();
  }
  http_.wake();
}

Result<void> ApiServer::serve() {
  // Started before the blocking serve so that parked requests have a waker. Call serve() once:
  // assigning over a joinable std::thread terminates the process.
  watcher_ = std::thread([this] { watchStatus(); });
  return http_.serve();
}

void ApiServer::shutdown() {
  // The destructor calls this again after an explicit shutdown, so both steps must tolerate being
  // repeated.
  endWatching_();
  http_.shutdown();
}

}  // namespace pellux::core
