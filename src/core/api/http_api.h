// The local control API on 127.0.0.1:47394: a small JSON-over-HTTP interface
// for the unprivileged UI, guarded by the bearer token of this run. Every
// request is authorised before routing; web pages (requests with an Origin
// header) are refused.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/api/route.h"
#include "core/engine/engine.h"
#include "core/host/ring.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pellux::core {

inline constexpr const char* kApiHost = "127.0.0.1";
inline constexpr int kApiPort = 47394;

// Largest request body the server reads; longer bodies are refused with 413.
// Routes with smaller limits check their own.
inline constexpr size_t kMaxRequestBody = 1 << 20;
// Largest POST /v1/api body (a command and its arguments from the UI, which
// sends small objects); a longer body is refused as "bad json".
inline constexpr size_t kMaxApiBody = 65536;
// Commands only the core itself sends; POST /v1/api refuses them.
inline constexpr std::array<std::string_view, 5> kReservedCommands = {
    "diag", "get_key", "api_domains", "activate_mode", "change_server"};

class ApiServer {
 public:
  // `body` is the request body (empty for GET and for requests without one).
  using Handler =
      std::function<void(const httplib::Request&, const std::string& body, httplib::Response&)>;

  // `life` ends when the core stops; long polls return early then.
  ApiServer(Engine& engine, Ring& log, std::string token, ContextPtr life);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Adds a route; "GET" routes also answer HEAD. Call before serve().
  void route(std::string method, std::string path, Handler handler);

  // Binds the listening socket; port 0 picks a free port.
  Result<void> listen(const std::string& host, int port);
  int port() const { return port_; }
  // Serves until shutdown(); an error when serving failed by itself.
  Result<void> serve();
  // Stops accepting and waits for running requests to finish.
  void shutdown();

 private:
  class Server;
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  void dispatch(const httplib::Request& req, const std::string& body, httplib::Response& res);
  bool authorised(const httplib::Request& req) const;
  void addCoreRoutes();
  void passThrough(const std::string& body, httplib::Response& res);

  Engine& engine_;
  Ring& log_;
  std::string token_;
  ContextPtr life_;
  std::vector<Route> routes_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// Registers a route whose logic is a RouteFunc: the one place where such
// routes meet this server.
void addRoute(ApiServer& api, std::string method, std::string path, RouteFunc fn);

// Reply helpers shared by the route handlers of other subsystems.
void replyJson(httplib::Response& res, const OrderedJson& body);
void replyText(httplib::Response& res, int status, std::string_view message);

}  // namespace pellux::core
