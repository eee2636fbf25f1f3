// The Brain's transport: API fronts, their name resolution, pinned HTTPS
// with rotation, DNS-over-HTTPS and the emergency path.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "base/netaddr.h"
#include "core/brain/brain.h"
#include "core/brain/https.h"
#include "core/host/version.h"

namespace pellux::core {

const ErrorTag kNoAPIDomainAnswers{"no API domain answers"};

namespace {

// The starting value of `last` in the loops below, so that an empty list of fronts, resolvers or
// hosts still yields the coded error.
Error noAnswer() {
  return Error(kNoAPIDomainAnswers, kNoAPIDomainAnswers.name);
}

Bytes toBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Empty parts are kept and the result has at least one element: "a--b" split at '-' gives "a", ""
// and "b", and an empty string gives one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The last four parts joined with dots, when that is an IPv4 address.
std::string lastFourAsIPv4(const std::vector<std::string>& parts) {
  // With fewer than four parts, `parts.end() - 4` would point before the start of the vector.
  if (parts.size() < 4) return "";
  std::string candidate = fmt::format("{}", fmt::join(parts.end() - 4, parts.end(), "."));
  return isIPv4(candidate) ? candidate : "";
}

// A DNS-over-HTTPS JSON answer; only what the lookup reads.
struct dohRecord {
  int64_t Type = 0;
  std::string Data;
};
struct dohAnswer {
  std::vector<dohRecord> Answer;
};
void decodeJson(const Json& j, dohRecord& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "type", out.Type);
  d.field(j, "data", out.Data);
}
void decodeJson(const Json& j, dohAnswer& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "Answer", out.Answer);
}

// The signed payload of "api_domains".
struct domainList {
  std::vector<ApiDomain> domains;
};
void decodeJson(const Json& j, domainList& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "domains", out.domains);
}

}  // namespace

// The host is compared without its trailing dot and in lower case, so `suffix` must itself be
// lower case to match. For "api-203-0-113-7" plus the suffix, the rest splits at '-' into api,
// 203, 0, 113 and 7, and the last four form the address.
std::string nipioIP(std::string_view host, std::string_view suffix) {
  std::string name(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.size() <= 6 || suffix.empty() || !name.ends_with(suffix)) return "";
  // The subtraction cannot wrap, because `ends_with` has shown the name to be at least as long as
  // the suffix.
  std::string rest = name.substr(0, name.size() - suffix.size());
  if (auto ip = lastFourAsIPv4(split(rest, '-')); !ip.empty()) return ip;
  // Reached when the dashes gave no address: "api.203.0.113.7" is a single part when split at '-',
  // but five parts when split at '.'.
  return lastFourAsIPv4(split(rest, '.'));
}

std::optional<std::string> dohAddress(std::string_view body) {
  dohAnswer parsed;
  if (!decodeJsonText(body, parsed).ok()) return std::nullopt;
  for (const auto& record : parsed.Answer) {
    // Type 1 is an A record. Others, such as the CNAMEs that may precede it in an answer, are
    // passed over rather than ending the search.
    if (record.Type != 1) continue;
    if (auto v4 = parseIPv4(record.Data)) return *v4;
  }
  return std::nullopt;
}

std::vector<std::string> emergencyHosts(const nodeConfig& config) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& endpoint) {
    auto hp = splitHostPort(endpoint);
    if (!hp || hp->host.empty()) return;
    // Endpoints that differ only in port collapse into one host, as postEmergency uses the host
    // alone. The linear search keeps the order of first appearance, which is the order of the
    // attempts.
    if (std::find(out.begin(), out.end(), hp->host) == out.end()) out.push_back(hp->host);
  };
  add(config.Endpoint);
  for (const auto& e : config.AltEndpoints) add(e);
  for (const auto& b : config.Backups) {
    add(b.Endpoint);
    for (const auto& e : b.AltEndpoints) add(e);
  }
  return out;
}

Brain::Brain(Store& st, Secrets& sec, Ring& log, DialFunc dial, Deployment deployment,
             const Clock& clock)
    : st_(st),
      sec_(sec),
      dial_(std::move(dial)),
      log_(log),
      deployment_(std::move(deployment)),
      clock_(clock) {
  // A list saved by RefreshDomains in an earlier run takes precedence over the deployment's
  // fronts.
  domains_ = st_.Read([](const State& s) { return s.Domains; });
  if (domains_.empty()) domains_ = deployment_.ApiFronts;
  report_ = [this](int64_t minutes) { return reportOutage(minutes); };
  std::tie(life_, endLife_) = Context::withCancel(Context::background());
}

Brain::~Brain() {
  // The context must be cancelled before the join; otherwise the join would wait for running
  // reports to finish by themselves.
  endLife_();
  tasks_.join();
}

std::vector<ApiDomain> Brain::domains() const {
  std::lock_guard lock(mu_);
  return domains_;
}

size_t Brain::current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

// The index is not checked against the list; post reduces it modulo the number of fronts before
// using it.
void Brain::setCurrent(size_t index) {
  std::lock_guard lock(mu_);
  cur_ = index;
}

Result<Bytes> Brain::post(const Context& ctx, ByteView envelope) {
  // The list and the start index are copied under the lock, so the exchange runs without it and
  // RefreshDomains can replace the list meanwhile.
  std::vector<ApiDomain> fronts;
  size_t start = 0;
  {
    std::lock_guard lock(mu_);
    fronts = domains_;
    start = cur_;
  }
  const std::string body(asChars(envelope));
  Error last = noAnswer();
  for (size_t i = 0; i < fronts.size(); ++i) {
    // With three fronts and `start` 2, the order is 2, 0, 1: each front gets one attempt.
    size_t index = (start + i) % fronts.size();
    const ApiDomain& front = fronts[index];
    HttpsOptions options;
    // Host names are resolved here, on every connection, never by a system
    // resolver; addresses are dialled as they are.
    options.dial = [this, &front](const Context& c, std::string_view network,
                                  std::string_view address) -> Result<platform::Socket> {
      auto hp = splitHostPort(address);
      if (!hp || isIPLiteral(hp->host)) return dial_(c, network, address);
      auto ip = resolveAPIHost(c, hp->host, front);
      if (!ip.ok()) return ip.error();
      return dial_(c, network, joinHostPort(*ip, hp->port));
    };
    // Pins belong to the front, so the options are built anew for each attempt.
    options.pins = front.Pins;
    options.extraRoots = deployment_.ExtraRootCerts;
    options.handshakeTimeout = kHandshakeTimeout;
    options.timeout = kFrontTimeout;
    options.maxBody = kMaxAnswer;
    HttpsRequest request{
        "POST",
        "https://" + front.Domain + "/v1/x",
        {{"Content-Type", "application/octet-stream"}, {"X-App-Version", kCoreVersion}},
        body};
    auto answer = httpsExchange(ctx, options, request);
    if (!answer.ok()) {
      // Once the caller's context has ended, further fronts would fail too. Its own error is
      // returned, without the "no API domain answers" tag and without trying the emergency path.
      if (auto err = ctx.err()) return *err;
      last = answer.error();
      continue;
    }
    // A front that answers counts as reached, whatever it says.
    setCurrent(index);
    // A refusal ends the rotation: the other fronts are not asked. The error carries no "no API
    // domain answers" tag, so it does not count as an outage.
    if (answer->status != 200) {
      return Error(fmt::format("brain refused the request (HTTP {})", answer->status));
    }
    return toBytes(answer->body);
  }
  // The emergency path's own error is dropped: the fronts' last error says
  // more about why the API is out of reach.
  auto emergency = postEmergency(ctx, envelope);
  if (emergency.ok()) return emergency;
  // The tag lets noteReach recognise the failure, while the text carries the last front's error
  // for the reader.
  return Error(kNoAPIDomainAnswers, fmt::format("{}: {}", kNoAPIDomainAnswers.name, last.text()));
}

// The sources that need no network come first; DNS-over-HTTPS is asked only when neither the
// front's list nor the host name gives an address. Entries in `front.IPs` that are not IPv4 are
// skipped.
Result<std::string> Brain::resolveAPIHost(const Context& ctx, const std::string& host,
                                          const ApiDomain& front) {
  for (const auto& ip : front.IPs) {
    if (auto v4 = parseIPv4(ip)) return *v4;
  }
  if (auto ip = nipioIP(host, deployment_.WildcardDnsSuffix); !ip.empty()) return ip;
  return doh(ctx, host);
}

Result<std::string> Brain::doh(const Context& ctx, const std::string& name) {
  Error last = noAnswer();
  for (const auto& resolver : deployment_.DohResolvers) {
    if (auto err = ctx.err()) return *err;
    HttpsOptions options;
    // The connection goes to the resolver's configured address while the URL keeps its server
    // name, so finding a resolver needs no name lookup. `ip` is captured by value.
    options.dial = [this, ip = resolver.IP](const Context& c, std::string_view network,
                                            std::string_view address) {
      auto hp = splitHostPort(address);
      return dial_(c, network, joinHostPort(ip, hp ? hp->port : "443"));
    };
    options.extraRoots = deployment_.ExtraRootCerts;
    options.timeout = kDohTimeout;
    options.maxBody = kMaxDohAnswer;
    HttpsRequest request{
        "GET",
        "https://" + resolver.ServerName + "/dns-query?type=A&name=" + queryEscape(name),
        {{"Accept", "application/dns-json"}},
        ""};
    auto answer = httpsExchange(ctx, options, request);
    if (!answer.ok()) {
      last = answer.error();
      continue;
    }
    // The status is not examined: the body decides.
    if (auto ip = dohAddress(answer->body)) return *ip;
    // A resolver that answered without a usable address replaces an earlier resolver's transport
    // error, so the result describes the last one asked.
    last = noAnswer();
  }
  return last;
}

Result<Bytes> Brain::postEmergency(const Context& ctx, ByteView envelope) {
  auto saved = st_.Read([](const State& s) { return s.Config; });
  nodeConfig config;
  // The stored configuration is opened again on each use, so node addresses are taken only from a
  // record that passes the signature check. Without one there is nobody to ask.
  if (!saved || !open(*saved, config).ok()) return noAnswer();

  HttpsOptions options;
  options.dial = dial_;
  // Node addresses carry no certificate a client could validate; the
  // envelope alone authenticates the exchange.
  options.verify = false;
  options.timeout = kEmergencyTimeout;
  options.maxBody = kMaxAnswer;
  const std::string body(asChars(envelope));
  Error last = noAnswer();
  for (const auto& host : emergencyHosts(config)) {
    HttpsRequest request{"POST",
                         "https://" + joinHostPort(host, "443") + "/v1/x",
                         {{"Content-Type", "application/octet-stream"}},
                         body};
    auto answer = httpsExchange(ctx, options, request);
    if (!answer.ok()) {
      if (auto err = ctx.err()) return *err;
      last = answer.error();
      continue;
    }
    // Unlike in post, a status other than 200 does not end the search: the next host is tried.
    if (answer->status == 200) {
      log_.Add("API reached by the emergency path");
      return toBytes(answer->body);
    }
    last = Error(fmt::format("HTTP {} <nil>", answer->status));
  }
  return last;
}

// Steps before the lock leave the old list in place on failure: the call, the decoding, the
// signature check and the test for an empty list, which would leave post without fronts.
void Brain::RefreshDomains(const Context& ctx) {
  auto result = Call(ctx, "api_domains", nullptr);
  if (!result.ok() || !result->OK || !result->Data) return;
  SignedBlob blob;
  if (!decodeJsonText(*result->Data, blob).ok()) return;
  domainList list;
  if (!open(blob, list).ok() || list.domains.empty()) return;
  {
    std::lock_guard lock(mu_);
    domains_ = list.domains;
    // The index referred to the old list, so the new one is tried from its beginning.
    cur_ = 0;
  }
  // Saved outside the lock. If saving fails, the new list still serves this run, but the next
  // start reads the old one.
  auto saved = st_.Update([&list](State& s) { s.Domains = list.domains; });
  if (!saved.ok()) log_.Add("state: {}", saved.error().text());
}

}  // namespace pellux::core
