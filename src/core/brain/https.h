// One HTTPS exchange over libcurl, with every connection made by the
// caller's dial function: libcurl never resolves a name and never opens a
// socket of its own. Used by the backend client (fronts, DNS-over-HTTPS,
// the emergency path), the update download and the error reports.
//
// Each call uses a fresh handle: connections and TLS sessions are never
// reused between calls. Only https URLs are accepted; redirects are not
// followed (a 3xx answer is returned as it is); proxy settings of the
// environment are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "core/net/dns_stub.h"

namespace pellux::core {

// "certificate key not pinned": none of the verified chain's keys is in the
// pin list.
extern const ErrorTag kNotPinned;

struct HttpsOptions {
  // Makes every connection: called with "tcp" and the URL's "host:port"
  // (port 443 when the URL has none), returns a connected stream socket.
  DialFunc dial;
  // Accepted SubjectPublicKeyInfo pins: standard base64 of the SHA-256 of
  // the DER form. Empty: no pinning beyond certificate validation.
  std::vector<std::string> pins;
  // Certificate chain and host name validation against the system roots
  // plus `extraRoots`. Off only where the payload authenticates itself.
  bool verify = true;
  std::string extraRoots;  // PEM file trusted besides the system roots; "" = none
  // Limit of the TLS handshake, counted from the moment the connection is
  // made; zero: none of its own.
  Duration handshakeTimeout{0};
  // Limit from the end of the TLS handshake until the answer's status line
  // and headers have arrived; zero: none of its own.
  Duration headerTimeout{0};
  // Limit of the whole exchange (dial, handshake, request, answer); zero:
  // only the caller's context.
  Duration timeout{0};
  // Longer answer bodies are cut at this size (no error).
  size_t maxBody = SIZE_MAX;
  // Also plain http URLs (reachability checks only: nothing is trusted from
  // such an answer but its arrival).
  bool allowHttp = false;
};

// Takes an answer's body as it arrives, instead of it being kept in the
// response. Either call returning false ends the transfer at once; the
// exchange then succeeds with `stopped` set in the response.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before the first piece of the body (for an answer without a body:
  // when it has arrived), with the status and the announced length (-1 when
  // none was announced).
  virtual bool head(long status, int64_t length) = 0;
  virtual bool chunk(std::span<const uint8_t> data) = 0;
};

struct HttpsRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;             // https://host[:port]/path[?query]
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;          // POST only
  BodySink* sink = nullptr;  // not owned; null: the body goes into the response
};

struct HttpsResponse {
  long status = 0;
  std::string body;
  bool cut = false;      // the body was longer than maxBody
  bool stopped = false;  // the request's sink ended the transfer
  long httpVersion = 0;  // 11 or 20 (HTTP/1.1, HTTP/2)
};

// Runs the exchange. Errors: the caller's context error when `ctx` ended;
// "<METHOD> <url>: <reason>" otherwise, where the reason is the dial's
// error, kNotPinned, "TLS handshake timeout", "timeout awaiting response
// headers", "timeout after <limit>" or the transfer's failure. A non-2xx
// status is not an error.
Result<HttpsResponse> httpsExchange(const Context& ctx, const HttpsOptions& options,
                                    const HttpsRequest& request);

// Host (without brackets) and port (the scheme's default when absent) of an
// https URL, or also of an http one with `allowHttp`.
Result<HostPort> urlHostPort(const std::string& url, bool allowHttp = false);

// Standard base64 of the SHA-256 of a DER-encoded SubjectPublicKeyInfo.
std::string spkiPin(const uint8_t* der, size_t len);

// Go-style query escaping: letters, digits and "-_.~" stay, " " becomes
// "+", everything else %XX.
std::string queryEscape(std::string_view s);

}  // namespace pellux::core
