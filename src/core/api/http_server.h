// Event-driven HTTP/1.1 server for the local API, bounded against hostile
// local clients: one event thread serves every connection (pipelined
// requests answered in order), handlers that may block run on a small
// worker pool, long polls park without a thread, and every resource a
// client can make the server hold has a limit (HttpLimits).
//
// A request goes through admit() as soon as its headers are complete (the
// body not yet read), so a request that will be refused never has its body
// buffered. An admitted request's body is then read and decoded within the
// body limit (413 beyond it) and its handler runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/api/api_types.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace pellux::core {

struct HttpLimits {
  // Request line and headers of one request, in bytes, and the number of
  // header fields; beyond either: 431.
  size_t headerBytes = 8192;
  size_t headerCount = 64;
  // Request body after removing the transfer and content encodings; beyond
  // it: 413.
  size_t bodyBytes = 1 << 20;
  // Open connections in all, and per local user owning the client socket
  // (per address for clients on other machines) among those that have not
  // yet sent an authenticated request. Beyond them a new connection is
  // closed at once.
  unsigned connections = 2048;
  unsigned connectionsPerClient = 128;
  // A request must arrive whole (line, headers, body) and its reply be
  // taken within this time of the connection opening or of the previous
  // reply; an idle keep-alive connection is closed after it too. Time
  // spent in the handler or parked in a long poll does not count.
  Duration requestDeadline = std::chrono::seconds(10);
  // Handlers that may block run on at most this many threads.
  unsigned workers = 16;
};

// What to do with a request whose headers are complete.
struct Admission {
  // Set: sent as it is, without reading the body.
  std::optional<ApiResponse> reply;
  // Otherwise the body is read and `handler` runs: on the event thread when
  // `quick` (it must not block), else on a worker.
  ApiHandler handler;
  bool quick = false;
  // The request proved its client (a valid token): its connection no
  // longer counts against the client's share of unauthenticated ones.
  bool authenticated = false;
};

class HttpServer {
 public:
  // `admit` runs on the event thread for every request (body empty).
  using AdmitFunc = std::function<Admission(const ApiRequest&)>;

  HttpServer(HttpLimits limits, AdmitFunc admit);
  // Cuts every connection and waits for running handlers.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; port 0 picks a free port.
  Result<void> listen(const std::string& host, int port);
  int port() const { return port_; }
  // Serves until shutdown(); an error when serving could not start.
  Result<void> serve();
  // Answers the parked long polls (given a moment to go out), then cuts
  // every connection; serve() returns. Running handlers are not waited for:
  // their answers are dropped. Safe from any thread, any number of times.
  void shutdown();
  // Re-checks every parked long poll (something it may wait for changed).
  void wake();

  const HttpLimits& limits() const { return limits_; }

  // Everything the server knows about one request; shared between the
  // event thread, the worker running it and the parking lot.
  struct Exchange;
  struct Conn;

 private:
  friend struct ServerCallbacks;

  // Event-thread callbacks (see http_server.cc).
  int onRequest(MHD_Connection* c, const char* url, const char* method, const char* data,
                size_t* size, void** reqCls);
  void onConnection(MHD_Connection* c, void** sockCls, bool started);
  void onCompleted(void* reqCls);

  void run(std::shared_ptr<Exchange> ex);
  void finish(const std::shared_ptr<Exchange>& ex, ApiResponse res);
  void parkOrFinish(const std::shared_ptr<Exchange>& ex, ApiResponse res);
  void housekeeping();
  void worker();

  const HttpLimits limits_;
  const AdmitFunc admit_;
  int listenFd_ = -1;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopRequested_ = false;
  bool stopping_ = false;  // no new suspends, resumes or parks
  std::map<uint64_t, unsigned> perClient_;
  unsigned open_ = 0;
  unsigned answering_ = 0;  // requests with their handlers or their answers on the way
  std::vector<Conn*> conns_;  // open connections (owned by their MHD connection)
  std::vector<std::shared_ptr<Exchange>> parked_;
  std::vector<std::shared_ptr<Exchange>> suspended_;  // handed off the event thread
  bool woken_ = false;

  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<std::shared_ptr<Exchange>> jobs_;
  std::vector<std::thread> workers_;
  unsigned idleWorkers_ = 0;
  bool jobsEnd_ = false;

  std::thread housekeeper_;
};

}  // namespace pellux::core
