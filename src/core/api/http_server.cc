#include "core/api/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/peer.h"

namespace pellux::core {

namespace {

// Inflates a gzip or zlib-wrapped deflate body into `out`, stopping as soon
// as `out` would pass its limit.
class Inflater {
 public:
  explicit Inflater(bool gzip) {
    ok_ = inflateInit2(&z_, gzip ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  enum class Step { More, TooLarge, Broken };
  Step feed(const char* data, size_t size, std::string& out, size_t limit) {
    if (!ok_ || (ended_ && size > 0)) return Step::Broken;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    char buf[16384];
    while (z_.avail_in > 0 && !ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Step::Broken;
      size_t got = sizeof buf - z_.avail_out;
      if (out.size() + got > limit) return Step::TooLarge;
      out.append(buf, got);
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
    if (ended_ && z_.avail_in > 0) return Step::Broken;  // data after the end
    return Step::More;
  }
  bool ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

// The answer of a long poll (which itself never parks again).
ApiResponse answerOf(const ApiResponse::Park& park) {
  ApiResponse r;
  park.answer(r);
  r.park.reset();
  return r;
}

ApiResponse plain(int status, std::string_view message) {
  ApiResponse r;
  replyText(r, status, message);
  return r;
}

// Client key of a connection whose owner is not known: its address.
uint64_t addressKey(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 1ull << 63;
  uint64_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const unsigned char*>(&sa);
  size_t n = sa.ss_family == AF_INET ? 8 : sa.ss_family == AF_INET6 ? 24 : len;
  // Family and address only, never the port.
  for (size_t i = 0; i < n; ++i) {
    if ((sa.ss_family == AF_INET || sa.ss_family == AF_INET6) && (i == 2 || i == 3)) continue;
    h = (h ^ p[i]) * 1099511628211ull;
  }
  return h | (1ull << 63);  // never a user id
}

}  // namespace

struct HttpServer::Conn {
  int fd = -1;
  uint64_t client = 0;
  bool counted = false;  // in open_ (and in perClient_ unless trusted)
  bool trusted = false;  // has sent an authenticated request
  size_t index = 0;      // in conns_
  SteadyTime since;      // start of the current phase the deadline covers
  bool busy = false;     // a request is with its handler or parked
  bool cut = false;      // shut down by the server
};

struct HttpServer::Exchange {
  enum class State { Reading, Discarding, Replied, Running, Parked, Ready, Cut };
  MHD_Connection* mhd = nullptr;
  Conn* conn = nullptr;
  ApiRequest req;
  Admission adm;
  std::unique_ptr<Inflater> inflater;
  size_t rawBytes = 0;
  State state = State::Reading;
  bool suspended = false;
  bool answering = false;  // with its handler, or its answer on the way
  // Discarding: sent once the rest of the body has been read and dropped.
  // Ready: queued when the event thread takes the request up again.
  std::optional<ApiResponse> response;
  std::optional<ApiResponse::Park> park;
  SteadyTime parkDeadline;

  // The reply is on its way (or the request is over): the connection's
  // deadline runs again from now. Caller holds the server's mutex.
  void replied(State next) {
    state = next;
    if (conn != nullptr) {
      conn->busy = false;
      conn->since = SteadyClock::now();
    }
  }
};

// C entry points of the library, forwarding to the server.
struct ServerCallbacks {
  static MHD_Result request(void* cls, MHD_Connection* c, const char* url, const char* method,
                            const char*, const char* data, size_t* size, void** reqCls) {
    return static_cast<HttpServer*>(cls)->onRequest(c, url, method, data, size, reqCls) != 0
               ? MHD_YES
               : MHD_NO;
  }
  static void completed(void* cls, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) {
    static_cast<HttpServer*>(cls)->onCompleted(*reqCls);
    *reqCls = nullptr;
  }
  static void connection(void* cls, MHD_Connection* c, void** sockCls,
                         MHD_ConnectionNotificationCode code) {
    static_cast<HttpServer*>(cls)->onConnection(c, sockCls, code == MHD_CONNECTION_NOTIFY_STARTED);
  }
  static void log(void*, const char*, va_list) {
  }  // client faults are not the operator's business  // client faults are not the operator's
     // business
};

namespace {

MHD_Result queueReply(MHD_Connection* c, const ApiResponse& r) {
  MHD_Response* resp = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  for (const auto& [name, value] : r.headers) {
    MHD_add_response_header(resp, name.c_str(), value.c_str());
  }
  MHD_Result rc = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return rc;
}

}  // namespace

HttpServer::HttpServer(HttpLimits limits, AdmitFunc admit)
    : limits_(limits), admit_(std::move(admit)) {}

HttpServer::~HttpServer() {
  shutdown();  // serve() has returned (its caller joins it before this)
  {
    std::lock_guard lock(jobsMu_);
    jobsEnd_ = true;
    jobsCv_.notify_all();
  }
  for (auto& t : workers_) t.join();
  if (housekeeper_.joinable()) housekeeper_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

Result<void> HttpServer::listen(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return Error(fmt::format("listen tcp {}:{}: socket: {}", host, port, std::strerror(errno)));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    return Error(fmt::format("listen tcp {}:{}: bad address", host, port));
  }
  // A burst of connections (the UI, scripts, or an attack being shed) queues.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    int err = errno;
    ::close(fd);
    return Error(fmt::format("listen tcp {}:{}: bind: {}", host, port, std::strerror(err)));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listenFd_ = fd;
  return {};
}

Result<void> HttpServer::serve() {
  {
    std::lock_guard lock(mu_);
    if (stopRequested_) return {};
  }
  if (listenFd_ < 0) return Error("serve: not listening");
  auto timeoutSec = static_cast<unsigned>(std::max<int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(limits_.requestDeadline).count()));
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr,
      nullptr, &ServerCallbacks::request, this, MHD_OPTION_EXTERNAL_LOGGER, &ServerCallbacks::log,
      nullptr, MHD_OPTION_LISTEN_SOCKET, listenFd_, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(2 * limits_.headerBytes + 4096), MHD_OPTION_CONNECTION_LIMIT,
      limits_.connections + 64u, MHD_OPTION_CONNECTION_TIMEOUT, timeoutSec,
      MHD_OPTION_NOTIFY_COMPLETED, &ServerCallbacks::completed, this, MHD_OPTION_NOTIFY_CONNECTION,
      &ServerCallbacks::connection, this, MHD_OPTION_END);
  if (daemon_ == nullptr) return Error("serve: the HTTP server did not start");
  listenFd_ = -1;  // the library closes it when it stops
  housekeeper_ = std::thread([this] { housekeeping(); });

  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopRequested_; });

  // Parked long polls get their answers, and a moment to send them.
  std::vector<std::shared_ptr<Exchange>> parked;
  parked.swap(parked_);
  lock.unlock();
  for (auto& ex : parked) finish(ex, answerOf(*ex->park));
  lock.lock();
  // Requests already with their handlers get a moment to finish and send
  // their answers: a stop asked for by the request itself (an installer
  // that stops the core) must not swallow the reply.
  cv_.wait_for(lock, std::chrono::milliseconds(1000), [&] { return answering_ == 0; });
  // Then every connection is cut: handed-off requests are resumed only to
  // be closed, and the library closes the rest.
  stopping_ = true;
  for (auto& ex : suspended_) {
    ex->state = Exchange::State::Cut;
    ex->suspended = false;
    MHD_resume_connection(ex->mhd);
  }
  suspended_.clear();
  cv_.notify_all();
  lock.unlock();
  if (housekeeper_.joinable()) housekeeper_.join();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  return {};
}

void HttpServer::shutdown() {
  std::lock_guard lock(mu_);
  stopRequested_ = true;
  cv_.notify_all();
}

void HttpServer::wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

void HttpServer::onConnection(MHD_Connection* c, void** sockCls, bool started) {
  if (!started) {
    auto* conn = static_cast<Conn*>(*sockCls);
    if (conn == nullptr) return;
    std::lock_guard lock(mu_);
    conns_[conn->index] = conns_.back();
    conns_[conn->index]->index = conn->index;
    conns_.pop_back();
    if (conn->counted) {
      --open_;
      if (!conn->trusted && --perClient_[conn->client] == 0) perClient_.erase(conn->client);
    }
    delete conn;
    *sockCls = nullptr;
    return;
  }
  // Only the event thread asks.
  static thread_local platform::PeerOwners owners;
  auto conn = std::make_unique<Conn>();
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  conn->fd = info != nullptr ? info->connect_fd : -1;
  auto uid = owners.uidOf(conn->fd);
  conn->client = uid.ok() ? *uid : addressKey(conn->fd);
  conn->since = SteadyClock::now();
  std::lock_guard lock(mu_);
  unsigned& mine = perClient_[conn->client];
  if (stopRequested_ || open_ >= limits_.connections || mine >= limits_.connectionsPerClient) {
    if (mine == 0) perClient_.erase(conn->client);
    conn->cut = true;
    ::shutdown(conn->fd, SHUT_RDWR);  // the library sees the end and closes it
  } else {
    conn->counted = true;
    ++mine;
    ++open_;
  }
  conn->index = conns_.size();
  conns_.push_back(conn.get());
  *sockCls = conn.release();
}

int HttpServer::onRequest(MHD_Connection* c, const char* url, const char* method, const char* data,
                          size_t* size, void** reqCls) {
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*reqCls);
  if (holder == nullptr) {
    // Headers complete: the body, if any, is not read yet.
    auto ex = std::make_shared<Exchange>();
    ex->mhd = c;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    ex->conn = info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
    *reqCls = new std::shared_ptr<Exchange>(ex);
    ApiRequest& req = ex->req;
    req.method = method;
    req.path = url;
    auto collect = [](void* cls, MHD_ValueKind, const char* k, size_t kl, const char* v,
                      size_t vl) {
      static_cast<NameValues*>(cls)->emplace_back(std::string(k, kl),
                                                  v ? std::string(v, vl) : std::string());
      return MHD_YES;
    };
    MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, collect, &req.query);
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, collect, &req.headers);
    size_t headerBytes = req.path.size() + req.method.size();
    for (const auto& [k, v] : req.query) headerBytes += k.size() + v.size() + 2;
    for (const auto& [k, v] : req.headers) headerBytes += k.size() + v.size() + 4;

    std::optional<ApiResponse> early;
    std::string encoding = req.header("Content-Encoding");
    std::string transfer = req.header("Transfer-Encoding");
    if (req.headers.size() > limits_.headerCount || headerBytes > limits_.headerBytes) {
      early = plain(431, "request header fields too large");
    } else {
      Admission adm = admit_(req);
      if (adm.authenticated && ex->conn != nullptr && !ex->conn->trusted) {
        std::lock_guard lock(mu_);
        Conn& conn = *ex->conn;
        conn.trusted = true;
        if (conn.counted && --perClient_[conn.client] == 0) perClient_.erase(conn.client);
      }
      if (adm.reply) {
        early = std::move(adm.reply);
      } else if (req.hasHeader("Transfer-Encoding") && !equalsNoCase(transfer, "chunked")) {
        // Only chunked framing is understood; anything else (identity, a
        // list of codings) would leave the body's end to guesswork.
        early = plain(400, "bad request");
      } else if (!encoding.empty() && !equalsNoCase(encoding, "identity") &&
                 !equalsNoCase(encoding, "gzip") && !equalsNoCase(encoding, "x-gzip") &&
                 !equalsNoCase(encoding, "deflate")) {
        early = plain(415, "unsupported content encoding");
      } else {
        uint64_t declared = 0;
        std::string cl = req.header("Content-Length");
        if (!cl.empty() && !req.hasHeader("Transfer-Encoding")) {
          declared = std::strtoull(cl.c_str(), nullptr, 10);
        }
        if (declared > limits_.bodyBytes) {
          early = plain(413, "request body too large");
        } else {
          if (!encoding.empty() && !equalsNoCase(encoding, "identity")) {
            ex->inflater = std::make_unique<Inflater>(!equalsNoCase(encoding, "deflate"));
          }
          ex->adm = std::move(adm);
        }
      }
    }
    if (early) {
      std::string length = req.header("Content-Length");
      if (!req.hasHeader("Transfer-Encoding") && (length.empty() || length == "0")) {
        // No body: answered in turn, and the connection stays usable for
        // the requests pipelined behind this one.
        ex->state = Exchange::State::Discarding;
        ex->response = std::move(early);
        return 1;
      }
      // A refused request's body is never read: the reply ends the connection.
      ex->state = Exchange::State::Replied;
      return queueReply(c, *early);
    }
    return 1;
  }

  std::shared_ptr<Exchange> ex = *holder;
  if (ex->state == Exchange::State::Replied) {
    *size = 0;
    return 1;
  }
  if (ex->state == Exchange::State::Discarding) {
    if (*size > 0) {
      *size = 0;
      return 1;
    }
    ex->state = Exchange::State::Replied;
    return queueReply(c, *ex->response);
  }
  if (*size > 0) {
    ex->rawBytes += *size;
    const size_t limit = limits_.bodyBytes;
    bool tooLarge = ex->rawBytes > limit;
    bool broken = false;
    if (!tooLarge && ex->inflater) {
      auto step = ex->inflater->feed(data, *size, ex->req.body, limit);
      tooLarge = step == Inflater::Step::TooLarge;
      broken = step == Inflater::Step::Broken;
    } else if (!tooLarge) {
      ex->req.body.append(data, *size);
    }
    *size = 0;
    if (tooLarge || broken) {
      // The library takes a reply only once the body is over: the rest is
      // read and dropped (within the request deadline).
      ex->state = Exchange::State::Discarding;
      ex->response = tooLarge ? plain(413, "request body too large") : plain(400, "bad request");
      ex->req.body.clear();
      ex->req.body.shrink_to_fit();
      ex->inflater.reset();
    }
    return 1;
  }

  std::unique_lock lock(mu_);
  switch (ex->state) {
    case Exchange::State::Ready: {
      ApiResponse r = std::move(*ex->response);
      ex->response.reset();
      ex->replied(Exchange::State::Replied);
      lock.unlock();
      return queueReply(c, r);
    }
    case Exchange::State::Cut:
      return 0;
    case Exchange::State::Reading:
      break;
    default:
      return 1;  // resumed without an answer: cannot happen, but never send twice
  }
  // The whole request is here.
  if (ex->inflater && !ex->inflater->ended()) {
    ex->state = Exchange::State::Replied;
    lock.unlock();
    return queueReply(c, plain(400, "bad request"));
  }
  if (stopRequested_) {
    ex->state = Exchange::State::Replied;
    lock.unlock();
    return queueReply(c, plain(503, "shutting down"));
  }
  if (ex->conn != nullptr) ex->conn->busy = true;
  ex->answering = true;
  ++answering_;
  if (ex->adm.quick) {
    lock.unlock();
    ApiResponse r;
    ex->adm.handler(ex->req, r);
    if (r.park) {
      lock.lock();
      if (!stopRequested_ && !r.park->ready()) {
        ex->state = Exchange::State::Parked;
        ex->suspended = true;
        suspended_.push_back(ex);
        MHD_suspend_connection(c);
        ex->parkDeadline = SteadyClock::now() + r.park->limit;
        ex->park = std::move(r.park);
        parked_.push_back(ex);
        cv_.notify_all();
        return 1;
      }
      lock.unlock();
      r = answerOf(*r.park);
    }
    lock.lock();
    ex->replied(Exchange::State::Replied);
    lock.unlock();
    return queueReply(c, r);
  }
  ex->state = Exchange::State::Running;
  ex->suspended = true;
  suspended_.push_back(ex);
  MHD_suspend_connection(c);
  lock.unlock();
  run(ex);
  return 1;
}

void HttpServer::onCompleted(void* reqCls) {
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(reqCls);
  if (holder == nullptr) return;
  {
    std::lock_guard lock(mu_);
    Exchange& ex = **holder;
    ex.mhd = nullptr;
    if (std::exchange(ex.answering, false)) --answering_;
    ex.replied(ex.state == Exchange::State::Replied ? ex.state : Exchange::State::Cut);
    ex.conn = nullptr;
    cv_.notify_all();
  }
  delete holder;
}

void HttpServer::run(std::shared_ptr<Exchange> ex) {
  std::lock_guard lock(jobsMu_);
  jobs_.push_back(std::move(ex));
  if (idleWorkers_ < jobs_.size() && workers_.size() < limits_.workers) {
    workers_.emplace_back([this] { worker(); });
  } else {
    jobsCv_.notify_one();
  }
}

void HttpServer::worker() {
  std::unique_lock lock(jobsMu_);
  for (;;) {
    if (jobs_.empty()) {
      if (jobsEnd_) return;
      ++idleWorkers_;
      jobsCv_.wait(lock, [this] { return jobsEnd_ || !jobs_.empty(); });
      --idleWorkers_;
      continue;
    }
    auto ex = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    bool cut;
    {
      std::lock_guard l(mu_);
      cut = ex->state == Exchange::State::Cut;
    }
    if (!cut) {
      ApiResponse r;
      ex->adm.handler(ex->req, r);
      parkOrFinish(ex, std::move(r));
    }
    ex.reset();
    lock.lock();
  }
}

void HttpServer::parkOrFinish(const std::shared_ptr<Exchange>& ex, ApiResponse res) {
  if (res.park) {
    ApiResponse::Park park = std::move(*res.park);
    res.park.reset();
    std::unique_lock lock(mu_);
    if (!stopRequested_ && ex->state == Exchange::State::Running && !park.ready()) {
      ex->state = Exchange::State::Parked;
      ex->parkDeadline = SteadyClock::now() + park.limit;
      ex->park = std::move(park);
      parked_.push_back(ex);
      cv_.notify_all();
      return;
    }
    lock.unlock();
    res = answerOf(park);
  }
  finish(ex, std::move(res));
}

void HttpServer::finish(const std::shared_ptr<Exchange>& ex, ApiResponse res) {
  std::lock_guard lock(mu_);
  if (!ex->suspended || ex->mhd == nullptr) return;  // cut meanwhile
  ex->response = std::move(res);
  ex->state = Exchange::State::Ready;
  ex->suspended = false;
  suspended_.erase(std::find(suspended_.begin(), suspended_.end(), ex));
  MHD_resume_connection(ex->mhd);
}

void HttpServer::housekeeping() {
  constexpr auto kSweep = std::chrono::milliseconds(250);
  std::unique_lock lock(mu_);
  SteadyTime nextSweep = SteadyClock::now() + kSweep;
  while (!stopping_ && !stopRequested_) {
    SteadyTime until = nextSweep;
    for (const auto& ex : parked_) until = std::min(until, ex->parkDeadline);
    cv_.wait_until(lock, until, [&] { return woken_ || stopRequested_; });
    if (stopRequested_) break;
    bool woken = std::exchange(woken_, false);
    SteadyTime now = SteadyClock::now();

    std::vector<std::shared_ptr<Exchange>> due;
    for (size_t i = 0; i < parked_.size();) {
      auto& ex = parked_[i];
      if (now >= ex->parkDeadline || (woken && ex->park->ready())) {
        due.push_back(std::move(ex));
        parked_[i] = std::move(parked_.back());
        parked_.pop_back();
      } else {
        ++i;
      }
    }
    if (now >= nextSweep) {
      nextSweep = now + kSweep;
      for (Conn* conn : conns_) {
        if (!conn->busy && !conn->cut && now - conn->since > limits_.requestDeadline) {
          conn->cut = true;
          ::shutdown(conn->fd, SHUT_RDWR);  // the library sees the end and closes it
        }
      }
    }
    if (due.empty()) continue;
    lock.unlock();
    for (auto& ex : due) finish(ex, answerOf(*ex->park));
    lock.lock();
  }
}

}  // namespace pellux::core
