/*
 * Turns HTTPS requests into calls on a Backend and its replies into responses, including dropped,
 * slow and cut ones. The constructor sets up TLS and the routes; after that listen() binds,
 * start() serves on a separate thread and stop() ends it, in that order. Handlers share the
 * backend and an atomic request counter, while the ALPN callback stores the last offer under the
 * mutex that offeredAlpn() takes.
 */
#include "testbrain/front.h"

#include <httplib.h>
#include <openssl/ssl.h>

namespace pellux::testbrain {

namespace {

// Walks the client's ALPN list, where a length byte precedes each name. For 2 "h2" 8 "http/1.1", i
// goes 0, 3, 12 = inlen and the recorded text is "h2,http/1.1".
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* seen = static_cast<std::pair<std::mutex*, std::string*>*>(arg);
  std::string offered;
  bool hasHttp11 = false;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (proto == "http/1.1") {
      // `out` must point into the client's list, since `proto` is gone when OpenSSL reads the
      // choice after the callback returns.
      hasHttp11 = true;
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
    }
    offered += (offered.empty() ? "" : ",") + proto;
    i += 1 + n;
  }
  {
    // Handshakes may run on several threads while offeredAlpn() reads from another, so the text is
    // replaced whole under the lock.
    std::lock_guard lock(*seen->first);
    *seen->second = offered;
  }
  // NOACK lets the handshake go on without a chosen protocol, so an offer of h2 alone is recorded
  // but not refused here.
  return hasHttp11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Front::Front(Backend& backend, const TlsIdentity& tls) : backend_(backend) {
  auto* seen = &alpnArg_;
  // A false result from this setup callback leaves the server invalid, which listen() checks
  // before it binds.
  server_ = std::make_unique<httplib::SSLServer>([tls, seen](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(&ctx, selectAlpn, seen);
    return SSL_CTX_use_certificate_chain_file(&ctx, tls.chainFile.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  });
  server_->Post("/v1/x", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    Reply r = backend_.handle(req.body, req.get_header_value("Host"),
                              req.get_header_value("X-App-Version"));
    res.status = r.status;
    if (r.drop) {
      // Headers go out, then the connection closes before the body.
      res.set_content_provider(1024, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(r.body, "application/octet-stream");
  });
  server_->Get(R"(/dl/.+)", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    // The provider runs after this handler has returned; its shared pointer keeps the content
    // alive until then.
    auto plan = std::make_shared<DownloadPlan>(backend_.download(req.path));
    res.status = plan->status;
    if (plan->status != 200) {
      if (!plan->location.empty()) res.set_header("Location", plan->location);
      return;
    }
    // Pieces of 16 KiB, paced by the rate, ended early at the cut (the
    // connection is then closed).
    auto piece = [plan](size_t offset, httplib::DataSink& sink) {
      // A negative cutAt means no cut; 0 ends the body before its first byte.
      if (plan->cutAt >= 0 && offset >= static_cast<size_t>(plan->cutAt)) return false;
      if (offset >= plan->content.size()) {
        sink.done();  // chunked answers only: the last piece
        return true;
      }
      size_t n = std::min<size_t>(16384, plan->content.size() - offset);
      // With 40000 bytes and cutAt 20000 the pieces are 16384 and 3616, and the next call, at
      // offset 20000, returns false.
      if (plan->cutAt >= 0) n = std::min<size_t>(n, static_cast<size_t>(plan->cutAt) - offset);
      if (plan->rate > 0) {
        // The rate is in bytes per second: 16384 bytes at 65536 wait 250000 microseconds before
        // they are written.
        std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / plan->rate));
      }
      return sink.write(plan->content.data() + offset, n);
    };
    if (plan->chunked) {
      res.set_chunked_content_provider("application/octet-stream", piece);
    } else {
      // The full size is announced even when a cut is planned, so the client can tell that the
      // body ended early.
      res.set_content_provider(
          plan->content.size(), "application/octet-stream",
          [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
    }
  });
  server_->Post(
      R"(/api/\d+/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
        ++requests_;
        Reply r = backend_.report(req.path, req.get_header_value("X-Sentry-Auth"),
                                  req.get_header_value("Content-Type"), req.body);
        res.status = r.status;
        if (r.drop) {
          res.set_content_provider(1024, "application/json",
                                   [](size_t, size_t, httplib::DataSink&) { return false; });
          return;
        }
        res.set_content(r.body, "application/json");
      });
  server_->Get("/dns-query", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    res.set_content(backend_.dnsAnswer(req.get_param_value("name")), "application/dns-json");
  });
}

// Destroying a thread that is still joinable would terminate the process, so it is joined here
// first.
Front::~Front() {
  stop();
}

bool Front::listen(const std::string& ip, int port) {
  if (!server_->is_valid()) return false;
  if (port == 0) {
    port_ = server_->bind_to_any_port(ip);
    return port_ > 0;
  }
  port_ = port;
  return server_->bind_to_port(ip, port);
}

// Needs a successful listen(), because the loop returns only once the server runs on the socket
// bound there.
void Front::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

void Front::stop() {
  // Makes a second call, or one without start(), do nothing; the destructor relies on this after
  // an explicit stop().
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string Front::offeredAlpn() const {
  std::lock_guard lock(mu_);
  return alpn_;
}

}  // namespace pellux::testbrain
