// A minimal client of the reporting service's protocol: the endpoint named
// by a DSN, events sent as envelopes over HTTPS by the caller's dial
// function (the physical path), from a queue worked by a thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "core/brain/https.h"
#include "core/crash/event.h"

namespace pellux::core {

// The parts of a DSN: https://<public key>[:<secret>]@<host>[:<port>][/<path>]/<project id>.
struct Dsn {
  std::string publicKey;
  std::string secret;  // deprecated by the service; empty when none
  std::string host;    // with ":port" when the DSN has one
  std::string path;    // "" or "/prefix"
  std::string projectId;
  // https://<host><path>/api/<project id>/envelope/
  std::string envelopeUrl() const;
  // The X-Sentry-Auth header's value.
  std::string authHeader(std::string_view client) const;
};

// Only https DSNs are taken: reports travel over the same verified
// transport as everything else the core sends. Errors name the problem.
Result<Dsn> parseDsn(std::string_view text);

// The envelope of one event: its header line, the item header line, the
// event's JSON and a final newline.
std::string envelopeOf(const ReportEvent& e, SystemTime sentAt, std::string_view client);

// The client name and version sent with every envelope.
std::string reportClient();
// Limits: queued events (more are dropped), one delivery.
inline constexpr size_t kMaxQueued = 32;
inline constexpr Duration kSendTimeout = 10s;

class ReportSender {
 public:
  // What one delivery does; the default posts over HTTPS with `options`.
  using Post = std::function<Result<void>(const Context& ctx, const std::string& envelope)>;

  ReportSender(Dsn dsn, HttpsOptions options);
  explicit ReportSender(Post post);  // tests
  // Stops the worker; events still queued are dropped.
  ~ReportSender();
  // Stops the worker now; events queued before or after are dropped.
  void stop();
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;

  // Queues `e` for delivery; `done` (may be empty) runs on the worker with
  // the delivery's result. Dropped (done not run) when the queue is full.
  void enqueue(ReportEvent e, std::function<void(const Result<void>&)> done = {});
  // Waits until every queued event has been delivered or given up, at most
  // `limit`; true when the queue drained.
  bool flush(Duration limit);

 private:
  struct Item {
    ReportEvent event;
    std::function<void(const Result<void>&)> done;
  };
  void work();

  Post post_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;   // mu_
  bool busy_ = false;        // mu_: an event is being delivered
  bool stop_ = false;        // mu_
  SteadyTime quietUntil_{};  // mu_: the service asked for a pause (429)
  ContextPtr life_;
  CancelFunc endLife_;
  std::thread worker_;
};

}  // namespace pellux::core
