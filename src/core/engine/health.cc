/*
 * Checks stored health settings against fixed bounds, then uses the result to run DNS lookups or
 * HTTP HEAD requests. The dial function passed in decides the path, so one target list serves both
 * the tunnel checks and the direct ones. A healthSettings value is read-only input to every check,
 * and the checks block their caller until an answer, a limit or the end of the context.
 */
#include "core/engine/health.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/brain/deployment.h"
#include "core/brain/https.h"

namespace pellux::core {

namespace {

// Both ends are inclusive, and a value outside is dropped, not clamped: a stored interval of 10 s
// gives the default 60 s, not 15 s.
constexpr int64_t kMinIntervalSec = 15, kMaxIntervalSec = 3600;
constexpr int64_t kMinTimeoutMS = 1000, kMaxTimeoutMS = 30000;
constexpr size_t kMaxTargets = 10;
constexpr size_t kMaxVerdictChars = 200;

// Characters of UTF-8 text (bytes that do not continue a sequence).
size_t utf8Chars(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so "Нет", six bytes long, counts as 3.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The accepted entries of a stored target list (empty: keep the default).
std::vector<std::string> acceptedTargets(const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  for (const auto& url : stored) {
    // The cap counts accepted entries only: 3 bad URLs followed by 12 good ones yield the first 10
    // good ones.
    if (out.size() == kMaxTargets) break;
    if (!targetHost(url).empty()) out.push_back(url);
  }
  return out;
}

}  // namespace

const healthTargets& builtinHealthTargets() {
  static const healthTargets t{builtinDeployment().HealthTunnelTargets,
                               builtinDeployment().HealthRUTargets};
  return t;
}

std::string targetHost(const std::string& url) {
  auto hp = urlHostPort(url, /*allowHttp=*/true);
  return hp.ok() ? hp->host : "";
}

healthSettings effectiveHealth(const std::optional<Health>& stored, const healthTargets& defaults) {
  healthSettings h;
  h.tunnelTargets = defaults.tunnel;
  h.ruTargets = defaults.ru;
  h.verdicts = {
      {kVerdictNoInternet, "Нет интернета"},
      {kVerdictWhitelist, "Белые списки: оператор пропускает только российские сайты"},
      {kVerdictServerUnreachable, "Сервер не отвечает, переподключаемся"},
  };
  // Everything above is already a complete set of defaults, so the steps below only ever override
  // single values.
  if (!stored) return h;
  if (stored->IntervalSec >= kMinIntervalSec && stored->IntervalSec <= kMaxIntervalSec) {
    h.interval = std::chrono::seconds(stored->IntervalSec);
  }
  if (stored->TimeoutMS >= kMinTimeoutMS && stored->TimeoutMS <= kMaxTimeoutMS) {
    h.timeout = std::chrono::milliseconds(stored->TimeoutMS);
  }
  // An accepted list replaces the default whole; the two are not mixed.
  if (auto t = acceptedTargets(stored->TunnelTargets); !t.empty()) h.tunnelTargets = std::move(t);
  if (auto t = acceptedTargets(stored->RUTargets); !t.empty()) h.ruTargets = std::move(t);
  for (const auto& [verdict, text] : stored->Verdicts) {
    if (!text.empty() && utf8Chars(text) <= kMaxVerdictChars) h.verdicts[verdict] = text;
  }
  return h;
}

std::string verdictText(const healthSettings& h, const std::string& verdict) {
  auto it = h.verdicts.find(verdict);
  return it != h.verdicts.end() ? it->second : verdict;
}

bool tunnelAlive(const Context& ctx, const DialFunc& dial, const std::vector<std::string>& dns,
                 const healthSettings& h) {
  for (const auto& server : dns) {
    for (const auto& url : h.tunnelTargets) {
      std::string host = targetHost(url);
      if (host.empty()) continue;
      if (ctx.done()) return false;
      // Each lookup gets its own limit, so the time adds up: 2 servers and 3 targets at 6 s can
      // take about 36 s.
      auto [lookup, release] = Context::withTimeout(ctx.ptr(), h.timeout);
      bool ok = lookupIPv4(*lookup, dial, server, host).ok();
      release();
      if (ok) return true;
    }
  }
  return false;
}

bool probeTunnel(const Context& ctx, const DialFunc& dial, const std::vector<std::string>& servers,
                 Duration timeout, const healthSettings& h) {
  // Needed before the wait below: with no servers, failed == servers.size() would hold at once (0
  // == 0) and the result would be false.
  if (servers.empty()) return true;
  std::string host = h.tunnelTargets.empty() ? "" : targetHost(h.tunnelTargets.front());
  if (host.empty()) host = kProbeFallbackHost;
  if (timeout < std::chrono::nanoseconds(1)) timeout = kDefaultProbeTimeout;
  // Named, not a structured binding: the lookup tasks capture it.
  auto limited = Context::withTimeout(ctx.ptr(), timeout);
  const ContextPtr probe = limited.first;
  const CancelFunc release = limited.second;

  // Lives in this stack frame and is used by the lookup threads, so they must all be joined before
  // the function returns.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t failed = 0;
    bool answered = false;
  } shared;
  std::vector<std::thread> lookups;
  lookups.reserve(servers.size());
  for (const auto& server : servers) {
    lookups.emplace_back([&, server] {
      bool ok = lookupIPv4(*probe, dial, server, host).ok();
      std::lock_guard lock(shared.mu);
      // Each lookup records exactly one outcome, a success or a failure; the wait below relies on
      // that to know when all have failed.
      shared.answered |= ok;
      shared.failed += !ok;
      shared.cv.notify_all();
    });
  }
  bool answered;
  {
    std::unique_lock lock(shared.mu);
    // Has no time limit of its own: it ends because the shared probe context limits the lookups.
    // With 3 servers, 2 failures keep it waiting for the third.
    shared.cv.wait(lock, [&] { return shared.answered || shared.failed == servers.size(); });
    answered = shared.answered;
  }
  release();  // the lookups still running end now
  // Destroying a thread that is still joinable would terminate the process; releasing first keeps
  // this join short.
  for (auto& t : lookups) t.join();
  return answered;
}

bool reachable(const Context& ctx, const DialFunc& dial, const std::vector<std::string>& urls,
               Duration limit) {
  HttpsOptions o;
  o.dial = dial;
  o.timeout = limit;
  o.allowHttp = true;
  o.maxBody = 0;
  for (const auto& url : urls) {
    if (ctx.done()) return false;
    HttpsRequest r;
    r.method = "HEAD";
    r.url = url;
    // The status is not looked at, so a 404 or 500 also proves the host was reached.
    if (httpsExchange(ctx, o, r).ok()) return true;
  }
  return false;
}

std::string directVerdict(const Context& ctx, const DialFunc& dial, const healthSettings& h) {
  // The two probes run one after the other. A context already done makes both false, which reads
  // as no_internet, so the verdict only means something while ctx is live.
  bool ru = reachable(ctx, dial, h.ruTargets, h.timeout);
  bool world = reachable(ctx, dial, h.tunnelTargets, h.timeout);
  if (!ru && !world) return kVerdictNoInternet;
  if (ru && !world) return kVerdictWhitelist;
  return kVerdictServerUnreachable;
}

}  // namespace pellux::core
