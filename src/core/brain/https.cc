/*
 * Runs one HTTP exchange through libcurl over a socket that the caller's dial function supplies.
 * httpsExchange makes new easy and multi handles for each call and drives them in a loop that also
 * enforces the handshake, header and overall limits. The callbacks run inside curl_multi_perform
 * on the calling thread and leave errors, times and body data in a shared Transfer, which
 * therefore needs no lock. Once the loop ends, the causes recorded there are preferred to
 * libcurl's general error text.
 */
#include "core/brain/https.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/encoding.h"
#include "base/netaddr.h"

namespace pellux::core {

// Tags the error for a chain that validated but held no pinned key, so that a caller can tell it
// from other TLS failures.
const ErrorTag kNotPinned{"certificate key not pinned"};

namespace {

// What libcurl holds for a host name that the dial function resolves
// itself: an entry in the handle's own name cache, so that libcurl never
// asks a resolver. Nothing ever connects to it: every socket comes from
// the dial function, already connected.
constexpr const char* kNameCacheAddress = "192.0.2.0";

void globalInit() {
  // curl_global_init has to finish before other libcurl calls; call_once makes concurrent first
  // exchanges wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// State shared with libcurl's callbacks during one exchange.
struct Transfer {
  const HttpsOptions* options = nullptr;
  const Context* ctx = nullptr;  // the exchange's context (caller's plus the limit)
  std::string address;           // "host:port" handed to the dial function
  // The socket callback can return no more than CURL_SOCKET_BAD, so the real reason is kept here
  // for the final error.
  std::optional<Error> dialError;
  // Set when the dial function returns a socket; the handshake limit counts from here, so time
  // spent dialling is not charged to it.
  std::optional<SteadyTime> connectedAt;
  bool notPinned = false;
  std::optional<Error> setupError;
  HttpsResponse* out = nullptr;
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  bool headSent = false;     // sink->head has run
  bool headersDone = false;  // the final answer's headers have all arrived
};

// The sink's head call, once.
bool sendHead(Transfer* t) {
  // Set before the call, so that a head that returns false is not called a second time.
  t->headSent = true;
  long status = 0;
  // Stays -1 when the answer does not state its length.
  curl_off_t length = -1;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return t->sink->head(status, static_cast<int64_t>(length));
}

curl_socket_t openConnection(void* clientp, curlsocktype purpose, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) {
    t->dialError = Error("unexpected socket kind");
    return CURL_SOCKET_BAD;
  }
  // The loop in httpsExchange stands still until this returns. Passing the exchange's context lets
  // cancellation and the overall limit reach the dial.
  auto sock = t->options->dial(*t->ctx, "tcp", t->address);
  if (!sock.ok()) {
    t->dialError = sock.error();
    return CURL_SOCKET_BAD;
  }
  t->connectedAt = SteadyClock::now();
  // Ownership of the descriptor passes to libcurl, which closes it with the connection.
  return sock->release();
}

// Makes libcurl skip its own connect(), which would otherwise aim at the placeholder address from
// the name cache.
int alreadyConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// Runs after normal chain validation: accepts when a key of the verified
// chain (leaf first) is pinned. The verified chain, not the list the server
// sent: a server could send a pinned certificate that plays no part in the
// chain it is trusted through.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  int ok = X509_verify_cert(store);
  // A chain that fails normal validation is rejected before pins are looked at: a pin narrows what
  // is accepted and cannot rescue a bad chain.
  if (ok <= 0) return ok;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    // The pin covers the public key structure, not the certificate, so a renewed certificate with
    // the same key still matches.
    X509_PUBKEY* key = X509_get_X509_PUBKEY(sk_X509_value(chain, i));
    // A null pointer makes i2d_X509_PUBKEY allocate the buffer, which is why OPENSSL_free follows
    // once the pin is computed.
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(key, &der);
    if (len <= 0) continue;
    std::string pin = spkiPin(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    const auto& pins = t->options->pins;
    if (std::find(pins.begin(), pins.end(), pin) != pins.end()) return 1;
  }
  t->notPinned = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// libcurl calls this with its prepared SSL_CTX before the handshake. Extra roots are added to the
// store already there, so the usual roots keep working.
CURLcode setupTls(CURL*, void* sslctx, void* parm) {
  auto* t = static_cast<Transfer*>(parm);
  auto* c = static_cast<SSL_CTX*>(sslctx);
  const std::string& extra = t->options->extraRoots;
  if (!extra.empty() && X509_STORE_load_file(SSL_CTX_get_cert_store(c), extra.c_str()) != 1) {
    t->setupError = Error(fmt::format("extra root certificates {}: cannot be loaded", extra));
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (t->options->verify && !t->options->pins.empty()) {
    SSL_CTX_set_cert_verify_callback(c, verifyPinned, t);
  }
  return CURLE_OK;
}

// Returning less than len makes libcurl end with CURLE_WRITE_ERROR; the cut and stopped flags let
// httpsExchange tell such a deliberate end from a failure. With a sink, nothing is collected in
// the response body and maxBody does not apply.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * count;
  if (t->sink != nullptr) {
    bool more = (t->headSent || sendHead(t)) &&
                t->sink->chunk({reinterpret_cast<const uint8_t*>(data), len});
    if (more) return len;
    t->out->stopped = true;
    return 0;  // ends the transfer
  }
  std::string& body = t->out->body;
  // The inner min keeps the unsigned subtraction from wrapping. With maxBody 1000 and 900 bytes
  // held, room is 100: a chunk of 300 adds 100 bytes and sets cut, while a chunk of exactly 100
  // fits uncut.
  size_t room = t->options->maxBody - std::min(t->options->maxBody, body.size());
  if (len > room) {
    body.append(data, room);
    t->out->cut = true;
    return 0;  // ends the transfer; the cut body is the answer
  }
  body.append(data, len);
  return len;
}

// Marks the end of the final answer's headers (the empty line after a
// status that is not an interim 1xx).
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * count;
  // libcurl passes one header line per call with its line ending, so a length of at most 2 that
  // starts with CR or LF is the empty line.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->headersDone = true;
  }
  return len;
}

std::string limitText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Whole seconds print as such: 2000 ms gives "2s", 1500 ms gives "1500ms".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

Result<HostPort> urlHostPort(const std::string& url, bool allowHttp) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error("malformed URL");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  HostPort out;
  bool ok =
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      (std::string_view(scheme) == "https" || (allowHttp && std::string_view(scheme) == "http")) &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    std::string_view h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    out = {std::string(h), port};
  }
  // The && chain may stop early and leave later pointers null, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  if (!ok) return Error(allowHttp ? "not an http or https URL" : "not an https URL");
  return out;
}

std::string spkiPin(const uint8_t* der, size_t len) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, len, digest);
  return base64Encode(ByteView(digest, sizeof digest));
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte above 127 would give a negative index
  // into kHex. Each byte is escaped on its own, so a UTF-8 "é" becomes "%C3%A9". A space becomes
  // "+", which suits a query but not a path.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<HttpsResponse> httpsExchange(const Context& ctx, const HttpsOptions& options,
                                    const HttpsRequest& request) {
  globalInit();
  const std::string what = fmt::format("{} {}", request.method, request.url);
  auto hp = urlHostPort(request.url, options.allowHttp);
  if (!hp.ok()) return Error::wrap(what, hp.error());

  // A child of the caller's context, so cancelling the caller ends the exchange too. A zero
  // timeout adds no limit of its own.
  auto [exchange, release] = options.timeout > Duration::zero()
                                 ? Context::withTimeout(ctx.ptr(), options.timeout)
                                 : Context::withCancel(ctx.ptr());
  struct Release {
    CancelFunc fn;
    ~Release() { fn(); }
  } releaseAtEnd{release};

  HttpsResponse response;
  Transfer t;
  t.options = &options;
  t.ctx = exchange.get();
  t.address = joinHostPort(hp->host, hp->port);
  t.out = &response;
  t.sink = request.sink;

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return Error(what + ": cannot create a transfer");
  CURL* e = easy.get();
  t.easy = e;

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // For a non-empty list append returns the same head, so the old pointer must be released
    // before reset, or reset would free the list it is about to hold. On failure the list so far
    // stays owned.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  addHeader("Expect:");  // no 100-continue round trip before the body
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  std::unique_ptr<curl_slist, SlistFree> resolve;
  if (!isIPLiteral(hp->host)) {
    std::string entry = fmt::format("{}:{}:{}", hp->host, hp->port, kNameCacheAddress);
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.allowHttp ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A 3xx is returned as the answer. The dial address is worked out once from the request URL, so
  // a followed redirect would still be dialled at the first host.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string also overrides proxy variables from the environment; with a proxy in force
  // libcurl would speak to the dialled server as if it were that proxy.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options.verify ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options.verify ? 2L : 0L);
  // A resumed session carries no certificate chain to verify, so verifyPinned would have nothing
  // to check.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // Certificates are read for each exchange: a shared cached store would
  // not see the extra roots added below.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, setupTls);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openConnection);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the request body must stay unchanged until
    // the exchange ends. The explicit size allows zero bytes in it.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    return Error(what + ": unsupported method");
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return Error(what + ": cannot start the transfer");
  }
  std::optional<Error> failure;
  std::optional<CURLcode> result;
  {
    CURLM* m = multi.get();
    // May run on the cancelling thread; curl_multi_wakeup is the multi call that libcurl allows
    // from another thread. Leaving this block destroys the callback, which waits for a running
    // one, so the multi handle is not touched after it is freed.
    std::stop_callback wake(exchange->token(), [m] { curl_multi_wakeup(m); });
    const SteadyTime started = SteadyClock::now();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        failure = Error(fmt::format("{}: {}", what, curl_multi_strerror(mc)));
        break;
      }
      int queued = 0;
      // Checked before the context, so an answer that completes just as the exchange's own limit
      // expires is kept.
      if (CURLMsg* msg = curl_multi_info_read(m, &queued);
          msg != nullptr && msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        break;
      }
      // Leaves both failure and result empty, which the code after the loop reads as cancelled or
      // timed out.
      if (exchange->done()) break;
      SteadyTime now = SteadyClock::now();
      SteadyTime wakeAt = now + 1s;
      if (auto dl = exchange->deadline()) wakeAt = std::min(wakeAt, *dl);
      curl_off_t tlsDone = 0;  // microseconds from the start until the handshake ended
      if (t.connectedAt) curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
      if (options.headerTimeout > Duration::zero() && tlsDone != 0 && !t.headersDone) {
        // Counts from the end of the handshake: if that came 300 ms after the start and
        // headerTimeout is 5 s, the limit falls 5.3 s after the start.
        SteadyTime limit = started + std::chrono::microseconds(tlsDone) + options.headerTimeout;
        if (now >= limit) {
          failure = Error(what + ": timeout awaiting response headers");
          break;
        }
        wakeAt = std::min(wakeAt, limit);
      }
      if (options.handshakeTimeout > Duration::zero() && t.connectedAt && tlsDone == 0) {
        SteadyTime limit = *t.connectedAt + options.handshakeTimeout;
        if (now >= limit) {
          failure = Error(what + ": TLS handshake timeout");
          break;
        }
        wakeAt = std::min(wakeAt, limit);
      }
      // The conversion truncates, so 0.4 ms left would give a wait of 0; the minimum of 1 ms keeps
      // the loop from spinning.
      auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
      curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<int64_t>(1, waitMs)), nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  // Asks the caller's context, not the exchange's: a caller's cancellation is returned as it is,
  // while the exchange's own limit falls through to the timeout message below.
  if (auto err = ctx.err()) return *err;
  if (failure) return *failure;
  if (!result) return Error(fmt::format("{}: timeout after {}", what, limitText(options.timeout)));
  bool endedByUs = *result == CURLE_WRITE_ERROR && (response.cut || response.stopped);
  if (*result != CURLE_OK && !endedByUs) {
    // These recorded causes come first because libcurl would report them as a general connection
    // or TLS error.
    if (t.dialError) return Error::wrap(what, *t.dialError);
    if (t.notPinned) return Error::wrap(what, Error(kNotPinned, kNotPinned.name));
    if (t.setupError) return Error::wrap(what, *t.setupError);
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(*result);
    return Error(fmt::format("{}: {}", what, reason));
  }
  long status = 0;
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  response.status = status;
  // An answer without a body, such as one to HEAD, does not reach onBody, so the sink gets its
  // head call here.
  if (t.sink != nullptr && !t.headSent && !sendHead(&t)) response.stopped = true;
  response.httpVersion = version == CURL_HTTP_VERSION_2_0   ? 20
                         : version == CURL_HTTP_VERSION_1_0 ? 10
                                                            : 11;
  return response;
}

}  // namespace pellux::core
