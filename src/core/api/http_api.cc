#include "core/api/http_api.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>

#include "base/bytes.h"

namespace pellux::core {
namespace {

// Task queue that runs every connection on a thread of its own: a waiting
// long poll never holds up another request. Threads are started on demand
// (up to kMaxThreads), and idle ones beyond kKeepThreads end after a minute.
class ThreadPerRequest final : public httplib::TaskQueue {
 public:
  static constexpr size_t kMaxThreads = 512;
  static constexpr size_t kKeepThreads = 4;

  ~ThreadPerRequest() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<Worker> done;
    {
      std::lock_guard lock(mu_);
      reapLocked(done);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && workers_.size() < kMaxThreads) {
        workers_.emplace_back();
        Worker* w = &workers_.back();
        w->thread = std::thread([this, w] { work(w); });
      } else {
        cv_.notify_one();
      }
    }
    for (auto& w : done) w.thread.join();
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
      all.splice(all.end(), workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  void reapLocked(std::list<Worker>& out) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->finished) out.splice(out.end(), workers_, it);
      it = next;
    }
  }

  void work(Worker* self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (stop_) break;
      ++idle_;
      bool woken =
          cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (!woken && workers_.size() > kKeepThreads) break;
    }
    self->finished = true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  bool stop_ = false;
};

bool parseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Exposes the listening socket so its backlog can be raised after bind, and
// stops also a server whose accept loop has not started yet (the library's
// stop() does nothing then, and the loop would start and run forever).
class ApiServer::Server : public httplib::Server {
 public:
  int socket() const { return svr_sock_; }
  void stopAlways() {
    int sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

void replyJson(httplib::Response& res, const OrderedJson& body) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(jsonCompact(body) + "\n", "application/json");
}

void replyText(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  res.set_content(body, "text/plain; charset=utf-8");
}

void addRoute(ApiServer& api, std::string method, std::string path, RouteFunc fn) {
  api.route(std::move(method), std::move(path),
            [fn = std::move(fn)](const httplib::Request& req, const std::string& body,
                                 httplib::Response& res) {
              RouteRequest r;
              for (const auto& [name, value] : req.params) r.query[name] = value;
              r.body = body;
              RouteReply out = fn(r);
              if (out.status == 200) return replyJson(res, out.json);
              replyText(res, out.status, out.text);
            });
}

ApiServer::ApiServer(Engine& engine, Ring& log, std::string token, ContextPtr life)
    : engine_(engine),
      log_(log),
      token_(std::move(token)),
      life_(std::move(life)),
      server_(std::make_unique<Server>()) {
  addCoreRoutes();
}

ApiServer::~ApiServer() {
  shutdown();
}

void ApiServer::route(std::string method, std::string path, Handler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

bool ApiServer::authorised(const httplib::Request& req) const {
  if (!req.get_header_value("Origin").empty()) return false;
  if (!req.has_header("Authorization")) return false;
  std::string expected = "Bearer " + token_;
  return constantTimeEqual(req.get_header_value("Authorization"), expected);
}

void ApiServer::dispatch(const httplib::Request& req, const std::string& body,
                         httplib::Response& res) {
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::string allowed;
  for (const auto& r : routes_) {
    if (r.path != req.path) continue;
    if (r.method == method) return r.handler(req, body, res);
    allowed += allowed.empty() ? r.method : ", " + r.method;
    if (r.method == "GET") allowed += ", HEAD";
  }
  if (allowed.empty()) return replyText(res, 404, "404 page not found");
  res.set_header("Allow", allowed);
  replyText(res, 405, "method not allowed");
}

void ApiServer::addCoreRoutes() {
  route("GET", "/v1/state",
        [this](const httplib::Request& req, const std::string&, httplib::Response& res) {
          if (!req.has_param("wait")) return replyJson(res, toJson(engine_.Status()));
          int64_t seq = 0;
          if (!parseInt64(req.get_param_value("wait"), seq)) seq = 0;
          replyJson(res, toJson(engine_.Wait(static_cast<uint64_t>(seq), 25s, life_.get())));
        });
  route("POST", "/v1/connect",
        [this](const httplib::Request&, const std::string&, httplib::Response& res) {
          engine_.ConnectInBackground();
          core::Status now = engine_.Status();
          replyJson(res, toJson(engine_.Wait(now.Seq, 2s, life_.get())));
        });
  route("POST", "/v1/disconnect",
        [this](const httplib::Request& req, const std::string&, httplib::Response& res) {
          std::string source = req.get_param_value("source");
          engine_.disconnect(source == "android_vpn_revoked" ? "android_vpn_revoked"
                                                             : "client_request");
          replyJson(res, toJson(engine_.Status()));
        });
  route("POST", "/v1/api",
        [this](const httplib::Request&, const std::string& body, httplib::Response& res) {
          passThrough(body, res);
        });
  route("GET", "/v1/logs",
        [this](const httplib::Request&, const std::string&, httplib::Response& res) {
          OrderedJson lines = OrderedJson::array();
          for (auto& l : log_.Lines()) lines.push_back(std::move(l));
          OrderedJson body = OrderedJson::object();
          body["lines"] = std::move(lines);
          replyJson(res, body);
        });
}

// Backend pass-through: the UI's command goes to the backend as it is,
// unless it is one the core reserves for itself.
void ApiServer::passThrough(const std::string& body, httplib::Response& res) {
  if (body.size() > kMaxApiBody) return replyText(res, 400, "bad json");
  auto parsed = jsonParseOrdered(body);
  if (!parsed.ok() || !parsed->is_object()) return replyText(res, 400, "bad json");
  std::string cmd;
  if (auto it = parsed->find("cmd"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return replyText(res, 400, "bad json");
    cmd = it->get<std::string>();
  }
  if (cmd.empty()) return replyText(res, 400, "bad json");
  OrderedJson args = nullptr;
  if (auto it = parsed->find("args"); it != parsed->end()) args = *it;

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
  auto [ctx, cancel] = Context::withTimeout(life_, 30s);
  auto result = engine_.brain().Call(*ctx, cmd, args);
  cancel();
  engine_.set([reached = result.ok()](core::Status& s) { s.APIOK = reached; });
  if (!result.ok()) return fixedReply(Failure::PassThroughUnreachable);
  replyJson(res, toJson(*result));
}

Result<void> ApiServer::listen(const std::string& host, int port) {
  Server& s = *server_;
  s.new_task_queue = [] { return new ThreadPerRequest(); };
  s.set_read_timeout(10, 0);  // time to receive a request (headers)
  s.set_write_timeout(60, 0);
  s.set_keep_alive_timeout(5);
  s.set_payload_max_length(kMaxRequestBody);
  s.set_tcp_nodelay(true);  // replies go out in two writes; do not wait for the ACK
  s.set_socket_options([](int sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (authorised(req)) return httplib::Server::HandlerResponse::Unhandled;
    replyText(res, 401, "unauthorized");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto noBody = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, std::string(), res);
  };
  // A request without Content-Length or chunked encoding has an empty body;
  // the library's own body reading would refuse it, so bodies are read here.
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    std::string body;
    if (req.has_header("Content-Length") || req.get_header_value("Transfer-Encoding") != "") {
      bool complete = reader([&body](const char* data, size_t len) {
        body.append(data, len);
        return true;
      });
      if (!complete) return;  // connection failed or body over the size limit
    }
    dispatch(req, body, res);
  };
  s.Get(".*", noBody);
  s.Options(".*", noBody);
  s.Post(".*", withBody);
  s.Put(".*", withBody);
  s.Patch(".*", withBody);
  s.Delete(".*", withBody);

  bool bound = port == 0 ? (port_ = s.bind_to_any_port(host)) > 0 : s.bind_to_port(host, port);
  if (!bound) {
    // The library does not say why; ask the kernel the same question.
    int err = EADDRNOTAVAIL;
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (probe >= 0 && inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) {
      int on = 1;
      setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
    }
    if (probe >= 0) ::close(probe);
    return Error(fmt::format("listen tcp {}:{}: bind: {}", host, port, std::strerror(err)));
  }
  if (port != 0) port_ = port;
  // The library's backlog is tiny; a burst of UI connections should queue.
  ::listen(s.socket(), 512);
  return {};
}

Result<void> ApiServer::serve() {
  bool ok = server_->listen_after_bind();
  if (!ok && !stopping_.load()) return Error("serve: the listener failed");
  return {};
}

void ApiServer::shutdown() {
  stopping_.store(true);
  server_->stopAlways();
}

}  // namespace pellux::core
