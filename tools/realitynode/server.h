// The node side of the REALITY path, for tests and the demo: it opens the
// REALITY token in a ClientHello, answers authenticated clients with its own
// TLS 1.3 handshake and a temporary certificate bound to the token's key,
// relays their VLESS UDP datagrams to loopback UDP ports, and forwards every
// other connection byte for byte to the real site.
//
// The handshake pieces are exposed one by one so that tests can script a
// server that misbehaves at any step.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "reality/reality_auth.h"
#include "reality/stream.h"
#include "reality/tls_client.h"
#include "reality/tls_crypto.h"
#include "reality/tls_record.h"
#include "reality/vless.h"

namespace pellux::realitynode {

using reality::Key32;

struct NodeConfig {
  Key32 privateKey{};                    // static X25519 key of the node
  std::vector<std::string> serverNames;  // names accepted in the SNI
  std::vector<reality::ShortId> shortIds;
  reality::Uuid clientId{};
  std::string target;  // the real site, "ip:port"
  uint16_t suite = reality::kAes128GcmSha256;
  int64_t maxTimeDiff = 0;  // seconds of clock skew accepted; 0: not checked
};

struct ParsedHello {
  Bytes msg;  // the handshake message with its header
  Key32 random{};
  Bytes sessionId;
  std::string serverName;
  Bytes x25519Share;  // empty when not offered
  std::vector<uint16_t> suites;
};

// Nothing when the message is not a ClientHello this node can read.
std::optional<ParsedHello> parseClientHello(ByteView msg);

struct Token {
  Key32 authKey{};
  std::array<uint8_t, 16> plain{};  // version, 0, time, short id
};

// Opens the session id's token; nothing when it does not open.
std::optional<Token> openToken(const ParsedHello& h, const Key32& nodePrivate);

// True when the token passes the node's policy (short id, clock).
bool acceptToken(const Token& t, const NodeConfig& cfg, int64_t now);

// The temporary Ed25519 certificate and its key.
class TempCert {
 public:
  TempCert();
  ~TempCert();
  // The certificate's DER with its signature replaced by the HMAC of its
  // public key under `authKey`.
  Bytes derFor(const Key32& authKey) const;
  Bytes sign(ByteView message) const;
  const Key32& publicKey() const { return pub_; }

 private:
  EVP_PKEY* key_ = nullptr;
  Bytes der_;
  Key32 pub_{};
};

// The server's half of an authenticated handshake, one message at a time.
// Each builder appends its message to the transcript.
class ServerHandshake {
 public:
  ServerHandshake(const reality::Suite& suite, const ParsedHello& hello, const Token& token,
                  const TempCert& cert);

  Bytes serverHello();  // also derives the handshake keys
  Bytes encryptedExtensions();
  Bytes certificate();
  Bytes certificateVerify();
  Bytes finished();  // also derives the application secrets
  // The client's Finished as it must be.
  Bytes expectedClientFinished() const;

  // A plaintext record of `type`.
  static Bytes plainRecord(uint8_t type, ByteView body);
  // A handshake message: type, 24-bit length, body.
  static Bytes message(uint8_t type, ByteView body);
  // Protected records under the server handshake key.
  void sealHandshake(ByteView msgs, Bytes& out, uint8_t type = reality::kContentHandshake);

  const reality::Suite& suite() const { return suite_; }
  reality::RecordCipher& clientHandshakeCipher() { return crd_; }
  reality::RecordCipher& serverHandshakeCipher() { return swr_; }
  const Bytes& clientAppSecret() const { return capp_; }
  const Bytes& serverAppSecret() const { return sapp_; }

 private:
  void append(ByteView m) { transcript_.insert(transcript_.end(), m.begin(), m.end()); }
  Bytes hash() const { return reality::digest(suite_, transcript_); }

  const reality::Suite& suite_;
  const ParsedHello& hello_;
  Token token_;
  const TempCert& cert_;
  Bytes transcript_;
  Key32 ephemeral_{};
  reality::HandshakeSecrets hs_;
  reality::RecordCipher swr_, crd_;
  Bytes clientFinished_, capp_, sapp_;
};

// Reads records from `s` until the client's Finished arrives and checks it.
Result<void> readClientFinished(reality::Stream& s, reality::RecordReader& rr, ServerHandshake& hs);

// The node: listens, and serves each connection on its own task.
class Node {
 public:
  explicit Node(NodeConfig cfg);
  ~Node();
  // Listens on "ip:port" (port 0: any); returns the bound port.
  Result<uint16_t> listen(const std::string& address);
  void close();

  // Counters for tests.
  int authenticated() const { return authenticated_.load(); }
  int forwarded() const { return forwarded_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  void forward(reality::Stream& client, ByteView early);
  void relayVless(reality::TlsConn& tls);

  NodeConfig cfg_;
  TempCert cert_;
  int lfd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> closing_{false};
  std::atomic<int> authenticated_{0}, forwarded_{0};
  std::mutex mu_;
  std::vector<reality::Stream*> live_;  // streams to close on shutdown
  TaskGroup tasks_;
};

}  // namespace pellux::realitynode
