// An HTTPS front serving a testbrain Backend: POST /v1/x (envelopes) and
// GET /dns-query (DNS-over-HTTPS JSON answers).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testbrain/backend.h"

namespace httplib {
class SSLServer;
}

namespace pellux::testbrain {

struct TlsIdentity {
  std::string chainFile;  // PEM: the certificate, then the chain the server presents
  std::string keyFile;    // PEM private key
};

class Front {
 public:
  Front(Backend& backend, const TlsIdentity& tls);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Binds `ip`:`port` (0 picks a port) in the calling thread's network
  // namespace. False when the identity did not load or the bind failed.
  bool listen(const std::string& ip, int port);
  int port() const { return port_; }
  // Serves on a thread of its own until stop().
  void start();
  void stop();

  // ALPN protocols the last client offered, comma-separated.
  std::string offeredAlpn() const;
  int requests() const { return requests_.load(); }

 private:
  Backend& backend_;
  mutable std::mutex mu_;
  std::string alpn_;                                            // mu_
  std::pair<std::mutex*, std::string*> alpnArg_{&mu_, &alpn_};  // the ALPN callback's
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace pellux::testbrain
