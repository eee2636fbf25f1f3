/*
 * Delivers report events over HTTPS from a queue that one worker thread empties in order. enqueue
 * adds an event and returns without waiting for delivery; work wraps it with envelopeOf and hands
 * it to post_, which by default posts to the URL of a Dsn with that Dsn's auth header. The queue
 * and its flags are guarded by mu_, and cv_ serves both the worker and callers of flush. A
 * rate-limit answer makes the worker drop events for a minute, and stop ends it for good.
 */
#include "core/crash/sender.h"

#include <fmt/format.h>

#include "core/host/version.h"

namespace pellux::core {

namespace {

// An error whose text is the service's answer to a delivery; 429 carries
// how long to keep quiet.
const ErrorTag kRateLimited{"rate limited"};

std::string utcTimestamp(SystemTime t) {
  std::time_t secs = SystemClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so time 0 prints as 1970-01-01T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string Dsn::envelopeUrl() const {
  return fmt::format("https://{}{}/api/{}/envelope/", host, path, projectId);
}

std::string Dsn::authHeader(std::string_view client) const {
  std::string h =
      fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, publicKey);
  if (!secret.empty()) h += ", sentry_secret=" + secret;
  return h;
}

std::string reportClient() {
  return std::string("pellux-helper/") + kCoreVersion;
}

Result<Dsn> parseDsn(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  // The text itself stays out of messages: it holds the project's key.
  auto bad = [](std::string_view why) { return Error(fmt::format("report endpoint: {}", why)); };
  if (!text.starts_with(kScheme)) return bad("not an https address");
  std::string_view rest = text.substr(kScheme.size());
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  // An @ after the first slash belongs to the path and does not end a key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return bad("no public key");
  }
  Dsn d;
  std::string_view key = rest.substr(0, at);
  size_t colon = key.find(':');
  d.publicKey = key.substr(0, colon);
  if (colon != std::string_view::npos) d.secret = key.substr(colon + 1);
  rest.remove_prefix(at + 1);
  // Searched again because the earlier position counted from before the key was removed.
  slash = rest.find('/');
  d.host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  while (path.ends_with("/")) path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return bad("no project id");
  d.projectId = path.substr(last + 1);
  d.path = path.substr(0, last);
  // Several of these characters would end the host early in the URL or break up the
  // comma-separated auth header.
  auto token = [](std::string_view s) {
    return !s.empty() && s.find_first_of(" \t\r\n\",;@/?#") == std::string_view::npos;
  };
  if (!token(d.publicKey) || (colon != std::string_view::npos && !token(d.secret))) {
    return bad("malformed key");
  }
  if (!token(d.host)) return bad("no host");
  if (!allDigits(d.projectId)) return bad("the project id is not a number");
  return d;
}

std::string envelopeOf(const ReportEvent& e, SystemTime sentAt, std::string_view client) {
  std::string payload = jsonCompact(toJson(e));
  size_t slash = client.find('/');
  OrderedJson header = OrderedJson::object();
  header["event_id"] = e.eventId;
  header["sent_at"] = utcTimestamp(sentAt);
  header["sdk"] = {
      {"name", std::string(client.substr(0, slash))},
      {"version", std::string(slash == std::string_view::npos ? std::string_view()
                                                              : client.substr(slash + 1))}};
  OrderedJson item = OrderedJson::object();
  item["type"] = "event";
  // Counts the payload's bytes without the newline that follows it.
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  return jsonCompact(header) + "\n" + jsonCompact(item) + "\n" + payload + "\n";
}

ReportSender::ReportSender(Dsn dsn, HttpsOptions options)
    : ReportSender(Post([dsn = std::move(dsn), options = std::move(options)](
                            const Context& ctx, const std::string& envelope) -> Result<void> {
        HttpsRequest r;
        r.method = "POST";
        r.url = dsn.envelopeUrl();
        r.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", dsn.authHeader(reportClient())},
                     {"User-Agent", reportClient()}};
        r.body = envelope;
        HttpsOptions o = options;
        o.maxBody = 4096;
        auto answer = httpsExchange(ctx, o, r);
        if (!answer.ok()) return answer.error();
        // Only 429 gets the tag, which work checks to start its pause; other failures cost just
        // this one event, as nothing is retried.
        if (answer->status == 429) return Error(kRateLimited, "HTTP 429");
        if (answer->status < 200 || answer->status > 299) {
          return Error(fmt::format("HTTP {}", answer->status));
        }
        return {};
      })) {}

ReportSender::ReportSender(Post post) : post_(std::move(post)) {
  // Must be set before the thread starts, since work derives each delivery's context from life_.
  std::tie(life_, endLife_) = Context::withCancel(Context::background());
  worker_ = std::thread([this] { work(); });
}

ReportSender::~ReportSender() {
  stop();
}

void ReportSender::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Cancels the context of a delivery in progress, so that join need not wait out the send timeout
  // when the post heeds it.
  endLife_();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ReportSender::enqueue(ReportEvent e, std::function<void(const Result<void>&)> done) {
  {
    std::lock_guard lock(mu_);
    // The event being delivered has already left the queue, so 32 more can wait behind it.
    if (stop_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back({std::move(e), std::move(done)});
  }
  // notify_one could wake a caller of flush instead of the worker and leave the event waiting.
  cv_.notify_all();
}

bool ReportSender::flush(Duration limit) {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the worker takes an event out before sending it, and busy_
  // covers it until its done callback has returned.
  return cv_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

void ReportSender::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    bool quiet = SteadyClock::now() < quietUntil_;
    // Sending and done run without the lock, so enqueue does not block on the network and done may
    // itself enqueue.
    lock.unlock();

    Result<void> sent = Error("the service asked for a pause; dropped");
    if (!quiet) {
      auto [ctx, release] = Context::withTimeout(life_, kSendTimeout);
      sent = post_(*ctx, envelopeOf(item.event, SystemClock::now(), reportClient()));
      release();
    }
    if (item.done) item.done(sent);

    lock.lock();
    // The service's rate limit: nothing more for a minute.
    if (!sent.ok() && sent.error().is(kRateLimited)) quietUntil_ = SteadyClock::now() + 60s;
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace pellux::core
