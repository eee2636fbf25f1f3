// The local control API on 127.0.0.1:47394: a small JSON-over-HTTP interface
// for the unprivileged UI, guarded by the bearer token of this run. Every
// request is authorised before routing; web pages (requests with an Origin
// header) are refused.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/api/api_types.h"
#include "core/api/http_server.h"
#include "core/api/route.h"
#include "core/engine/engine.h"
#include "core/host/ring.h"

namespace pellux::core {

inline constexpr const char* kApiHost = "127.0.0.1";
inline constexpr int kApiPort = 47394;

// Largest request body the server reads (after decoding); longer bodies are
// refused with 413. Routes with smaller limits check their own.
inline constexpr size_t kMaxRequestBody = 1 << 20;
// Largest POST /v1/api body (a command and its arguments from the UI, which
// sends small objects); a longer body is refused as "bad json".
inline constexpr size_t kMaxApiBody = 65536;
// Commands only the core itself sends; POST /v1/api refuses them.
inline constexpr std::array<std::string_view, 5> kReservedCommands = {
    "diag", "get_key", "api_domains", "activate_mode", "change_server"};

// The limits the local API runs with (README, "Local API").
HttpLimits apiLimits();

class ApiServer {
 public:
  using Handler = ApiHandler;

  // `life` ends when the core stops; long polls return early then.
  ApiServer(Engine& engine, Ring& log, std::string token, ContextPtr life,
            HttpLimits limits = apiLimits());
  // Cuts the connections and waits for running handlers.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Adds a route; "GET" routes also answer HEAD. Handlers may block (they
  // run on a worker); a long poll parks through ApiResponse::parkUntil.
  // Call before serve().
  void route(std::string method, std::string path, Handler handler);

  // Binds the listening socket; port 0 picks a free port.
  Result<void> listen(const std::string& host, int port);
  int port() const { return http_.port(); }
  // Serves until shutdown(); an error when serving could not start.
  Result<void> serve();
  // Answers waiting long polls, cuts every connection and makes serve()
  // return; never waits for a client.
  void shutdown();
  // Parked long polls check again whether they can answer.
  void wake() { http_.wake(); }

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    bool quick = false;  // never blocks: runs on the event thread
  };
  Admission admit(const ApiRequest& req) const;
  bool authorised(const ApiRequest& req) const;
  void addCoreRoutes();
  void passThrough(const std::string& body, ApiResponse& res);
  void watchStatus();

  Engine& engine_;
  Ring& log_;
  std::string token_;
  ContextPtr life_;
  ContextPtr watching_;  // ends at shutdown or with life_
  CancelFunc endWatching_;
  std::vector<Route> routes_;
  HttpServer http_;
  std::thread watcher_;
};

// Registers a route whose logic is a RouteFunc: the one place where such
// routes meet this server. The logic may block (it runs on a worker).
void addRoute(ApiServer& api, std::string method, std::string path, RouteFunc fn);

}  // namespace pellux::core
