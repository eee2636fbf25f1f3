// The TLS 1.3 client of the REALITY path: one connection, no resumption, no
// early data, no client certificate, no HelloRetryRequest. The handshake
// authenticates the server by REALITY's temporary certificate; a server
// that fails the check gets nothing more from us (not even our Finished),
// and the connection is closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "reality/client_hello.h"
#include "reality/reality_auth.h"
#include "reality/stream.h"
#include "reality/tls_crypto.h"
#include "reality/tls_record.h"

namespace pellux::reality {

// The server proved to be someone else: the real site the REALITY server
// forwards strangers to, or a box in the middle.
extern const ErrorTag kNotReality;

struct RealityClientConfig {
  std::string serverName;
  Key32 serverPublic{};
  ShortId shortId{};
  ClientVersion version = kClientVersion;
  Fingerprint fingerprint = Fingerprint::Ios;
};

// Substitutes for tests: the random source and the Unix clock.
struct HandshakeHooks {
  RandomFn rand;
  std::function<uint32_t()> unixTime;
};

// A protected byte stream after the handshake. read() runs on one thread at
// a time; write() may run on any number of threads, also during read().
class TlsConn {
 public:
  TlsConn(std::unique_ptr<Stream> s, RecordReader rr, const Suite& suite, RecordCipher rd,
          RecordCipher wr, Bytes readSecret, Bytes writeSecret);

  // Application data (at least one byte), or 0 after the server's
  // close_notify. Empty records, session tickets and key updates are
  // handled here.
  Result<size_t> read(std::span<uint8_t> buf);
  // Splits `data` into records of at most 16384 bytes and sends them.
  Result<void> write(ByteView data);
  // Ends the connection; wakes a blocked read() and write().
  void close();
  uint16_t suite() const { return suite_.id; }

  // Consecutive records without content accepted before the peer is taken
  // for a flood.
  static constexpr int kMaxEmptyRecords = 256;

 private:
  Result<void> handlePostHandshake(ByteView msgs);
  Result<void> writeRecordsLocked(ByteView data, uint8_t type);

  std::unique_ptr<Stream> s_;
  RecordReader rr_;
  const Suite& suite_;
  RecordCipher rd_;
  Bytes readSecret_;
  std::span<uint8_t> pending_;  // decrypted content not yet returned
  HandshakeAssembler post_;     // post-handshake messages
  int empties_ = 0;
  bool eof_ = false;

  std::mutex wmu_;  // guards wr_, writeSecret_, wbuf_ and writes to s_
  RecordCipher wr_;
  Bytes writeSecret_;
  Bytes wbuf_;
};

// Runs the handshake on `s` within `timeout`. On failure the stream is closed.
Result<std::unique_ptr<TlsConn>> realityHandshake(std::unique_ptr<Stream> s,
                                                  const RealityClientConfig& cfg, Duration timeout,
                                                  const HandshakeHooks* hooks = nullptr);

}  // namespace pellux::reality
