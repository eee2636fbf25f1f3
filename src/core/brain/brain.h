// Brain: the core's client of the backend API.
//
// Transport (brain/api.cc): the list of API fronts with its refresh, name
// resolution without the system resolver (front addresses, the wildcard-DNS
// naming scheme, DNS-over-HTTPS through resolvers contacted by address),
// pinned HTTPS with rotation across fronts, and the emergency path through
// the node addresses of the last signed configuration. Every connection is
// made by the dial function, which the core sets to the physical-path
// dialer, so API traffic never enters the tunnel.
//
// Commands (brain.cc): registration on first use, sealed command requests
// and their answers, signed records, the one-time install id migration.
// Outage accounting (outage.cc): how long the API was out of reach,
// reported once it answers again.
//
// Locks: mu guards keys, device, domains and cur and is never held across
// network I/O; regMu serialises registration (taken before mu); omu guards
// the outage fields and is never held together with mu.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"
#include "core/brain/deployment.h"
#include "core/net/dns_stub.h"
#include "core/brain/node_config.h"
#include "core/host/ring.h"
#include "core/host/secrets.h"
#include "core/brain/signed.h"
#include "core/host/store.h"
#include "envelope/envelope.h"

namespace pellux::core {

// "no API domain answers": every front and the emergency path failed (the
// text then continues with the last front's error), or DNS-over-HTTPS found
// no usable answer.
extern const ErrorTag kNoAPIDomainAnswers;

// Limits of the transport.
inline constexpr size_t kMaxAnswer = size_t{8} << 20;      // API answer bodies
inline constexpr size_t kMaxDohAnswer = size_t{64} << 10;  // DNS-over-HTTPS bodies
inline constexpr Duration kFrontTimeout = 20s;             // one attempt at a front
inline constexpr Duration kHandshakeTimeout = 10s;         // its TLS handshake
inline constexpr Duration kDohTimeout = 8s;                // one resolver
inline constexpr Duration kEmergencyTimeout = 8s;          // one node address
inline constexpr Duration kOutageReportTimeout = 15s;
// Outages shorter than this are not reported.
inline constexpr Duration kMinOutage = 60s;

// The plaintext of every answer.
struct brainResult {
  bool OK = false;                  // "ok"
  std::optional<std::string> Data;  // "data": raw JSON text, absent when the answer had none
  std::string Error;                // "error": machine-readable reason when not OK
  std::string Message;              // "message": human-readable text
  bool operator==(const brainResult&) const = default;
};

// {"ok", "data", "error", "message"}, the last three left out when empty.
OrderedJson toJson(const brainResult& r);
// Decodes an answer's plaintext: a JSON object; members of the wrong type
// are errors, unknown members are ignored.
Result<brainResult> decodeBrainResult(std::string_view text);

class Brain {
 public:
  // Reports an outage of the given whole minutes to the backend.
  using ReportFunc = std::function<Result<void>(int64_t minutes)>;

  // `domains` starts as the stored list when it is not empty, else the
  // deployment's fronts. Keys and device id stay empty until ensure().
  Brain(Store& st, Secrets& sec, Ring& log, DialFunc dial, Deployment deployment,
        const Clock& clock = realClock());
  // Ends running outage reports and waits for them.
  ~Brain();
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;

  // --- commands ---

  // Sends `command` with `args` (null: no arguments) and returns the
  // backend's answer whatever its "ok". Errors: those of ensure (no
  // exchange made), of post, "answer does not open: <envelope error>", and
  // the answer's decoding error.
  Result<brainResult> Call(const Context& ctx, std::string_view command, const OrderedJson& args);
  // Makes the device keys and id ready, registering when no valid id is
  // stored. "device secret: ..." when the secret cannot be read or is not
  // 32 bytes.
  Result<void> ensure(const Context& ctx);
  // Registers the device with `secret`; "registration refused" when the
  // answer does not decode or says no.
  Result<void> registerDevice(const Context& ctx, ByteView secret);
  // The one-time install id migration; called after each successful connect.
  void migrateIfNeeded(const Context& ctx);
  // Whether the stored state has a device id.
  bool Registered() const;

  // Verifies a signed record with the deployment's key and decodes it.
  template <class T>
  Result<void> open(const SignedBlob& blob, T& out) const {
    return openSigned(blob, deployment_.SigningPublicKey, out);
  }

  // --- outage accounting ---

  // After every exchange of Call: `err` is null on success. Only "no API
  // domain answers" and an expired caller deadline count as out of reach.
  void noteReach(const pellux::Error* err);
  void sendOutage(Duration outage);
  // "diag" with {"minutes", "verdict": "api_unreachable"}, own 15 s limit.
  Result<void> reportOutage(int64_t minutes);
  // Replaces the report function (tests).
  void setReport(ReportFunc report);

  // --- transport ---

  // One API exchange: the fronts in turn from the one that answered last,
  // then the emergency path.
  Result<Bytes> post(const Context& ctx, ByteView envelope);
  // IPv4 address of a front's host: its first IPv4 address, the wildcard-DNS
  // scheme, then DNS-over-HTTPS.
  Result<std::string> resolveAPIHost(const Context& ctx, const std::string& host,
                                     const ApiDomain& front);
  // A record of `name` from the deployment's resolvers, in order.
  Result<std::string> doh(const Context& ctx, const std::string& name);
  // The API through the node addresses of the stored configuration.
  Result<Bytes> postEmergency(const Context& ctx, ByteView envelope);
  void setCurrent(size_t index);
  // Fetches and installs a new list of fronts; failures leave the old list.
  void RefreshDomains(const Context& ctx);

  std::vector<ApiDomain> domains() const;
  size_t current() const;
  const Deployment& deployment() const { return deployment_; }

 private:
  mutable std::mutex mu_;
  Store& st_;
  Secrets& sec_;
  std::optional<envelope::Keys> keys_;  // mu_
  envelope::DeviceId device_{};         // mu_; all zero until registered or loaded
  std::vector<ApiDomain> domains_;      // mu_
  size_t cur_ = 0;                      // mu_
  DialFunc dial_;
  Ring& log_;
  const Deployment deployment_;
  const Clock& clock_;

  std::mutex regMu_;  // one registration at a time; before mu_

  std::mutex omu_;
  std::optional<SteadyTime> downSince_;  // omu_; first unreachable exchange
  Duration outage_{0};                   // omu_; not yet reported
  ReportFunc report_;                    // omu_

  ContextPtr life_;  // ends at destruction; outage reports run under it
  CancelFunc endLife_;
  TaskGroup tasks_;
};

// The wildcard-DNS naming scheme: the IPv4 address carried in the leftmost
// labels of a name under `suffix` ("api-203-0-113-7" + suffix or
// "api.203.0.113.7" + suffix), or empty.
std::string nipioIP(std::string_view host, std::string_view suffix);

// The first type-1 record of a DNS-over-HTTPS JSON answer whose data is an
// IPv4 address; none when the body does not decode or has no such record.
std::optional<std::string> dohAddress(std::string_view body);

// Hosts of the configuration's endpoints, alternative endpoints and those
// of its backups, in that order, without duplicates.
std::vector<std::string> emergencyHosts(const nodeConfig& config);

// Whole minutes, halves rounded away from zero, at least 1.
int64_t outageMinutes(Duration outage);

// A UUID in text form (canonical, "urn:uuid:", braced or 32 hex digits).
std::optional<envelope::DeviceId> parseUUID(std::string_view text);

}  // namespace pellux::core
