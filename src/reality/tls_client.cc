/*
 * Runs the client side of a TLS 1.3 handshake with REALITY authentication, then carries
 * application data over the resulting keys. realityHandshake sets a deadline and drives
 * ClientHandshake::run, which sends a sealed hello, checks the server's flight message by message
 * and hands stream, buffered records and keys to a TlsConn. Each key depends on a hash of the
 * transcript so far, so the order of append, hash and key derivation is fixed. After that, reads
 * follow the server's key updates, while writes are serialised by wmu_.
 */
#include "reality/tls_client.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>

#include "reality/wire.h"

namespace pellux::reality {

// Lets callers tell a peer that answers like an ordinary site from a broken or failing TLS
// connection.
const ErrorTag kNotReality{"the server is not the REALITY server"};

namespace {

constexpr uint8_t kHelloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

constexpr uint16_t kSigEd25519 = 0x0807;

Error notReality(const std::string& why) {
  return Error(kNotReality, "reality: " + why + " (answered as the real site)");
}

Error alertError(ByteView body, const char* stage) {
  if (body.size() != 2) return Error(std::string("tls: malformed alert during ") + stage);
  return Error("tls: server sent alert " + alertName(body[1]) + " during " + stage);
}

// Reads one record from `s` into `rr`; the end of the stream is an error.
Result<Record> readRecord(Stream& s, RecordReader& rr) {
  // Records already buffered are returned first; the stream is read only when the reader lacks a
  // complete one.
  for (;;) {
    auto r = rr.next();
    if (!r.ok()) return r.error();
    if (*r) return **r;
    auto n = s.read(rr.space());
    if (!n.ok()) return Error::wrap("tls: read", n.error());
    if (*n == 0) {
      // A partly received record means the stream was cut in the middle, which the error tells
      // apart from an end between records.
      return Error(rr.partial() ? "tls: connection closed mid-record"
                                : "tls: connection closed by the server");
    }
    rr.commit(*n);
  }
}

// Splits an opened inner plaintext into its content and content type.
Result<std::pair<std::span<uint8_t>, uint8_t>> innerPlaintext(std::span<uint8_t> inner) {
  // TLS 1.3 puts the real content type after the content, followed by optional zero padding. The
  // bytes 68 69 17 00 00 shrink to n = 3, giving content 68 69 and type 0x17.
  size_t n = inner.size();
  while (n > 0 && inner[n - 1] == 0) --n;
  if (n == 0) return Error("tls: protected record without a content type");
  if (n - 1 > kMaxPlaintext) return Error("tls: oversized record plaintext");
  return std::pair{inner.first(n - 1), inner[n - 1]};
}

// State of a single handshake. The read cipher is a member because nextMessage needs it; the
// handshake write cipher stays local to run, which seals one message with it.
class ClientHandshake {
 public:
  ClientHandshake(Stream& s, const RealityClientConfig& cfg, const HandshakeHooks& hooks)
      : s_(s), cfg_(cfg), hooks_(hooks) {}

  // Takes `owned` (the stream behind s_) only on success.
  Result<std::unique_ptr<TlsConn>> run(std::unique_ptr<Stream>& owned);

 private:
  Result<HandshakeMessage> nextMessage(const char* stage);
  Result<void> readServerHello(HandshakeMessage m);
  Result<Key32> checkCertificate(ByteView body);
  void append(const HandshakeMessage& m) {
    transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
  }
  // Needs suite_, so it cannot be called before readServerHello has succeeded.
  Bytes hash() const { return digest(*suite_, transcript_); }

  Stream& s_;
  const RealityClientConfig& cfg_;
  const HandshakeHooks& hooks_;
  RecordReader rr_;
  HandshakeAssembler hs_;
  // Raw handshake messages in order, without record headers, starting with the sealed client
  // hello.
  Bytes transcript_;
  ClientHello hello_;
  Key32 authKey_{};
  const Suite* suite_ = nullptr;
  Key32 serverShare_{};
  // Set once the handshake read key is installed; from then on handshake messages must arrive
  // protected.
  bool encrypted_ = false;
  bool sawProtected_ = false;
  bool sawCcs_ = false;
  RecordCipher rd_;
};

// Returns the next complete handshake message, reading and decrypting records as needed. `stage`
// serves the error texts alone. Alerts end the handshake with an error.
Result<HandshakeMessage> ClientHandshake::nextMessage(const char* stage) {
  for (;;) {
    // The assembler is asked first, since one record may hold several messages and one message may
    // span several records.
    auto m = hs_.next();
    if (!m.ok()) return m.error();
    if (*m) return **m;
    auto rec = readRecord(s_, rr_);
    if (!rec.ok()) return rec.error();
    Record r = *rec;
    switch (r.type) {
      case kContentAlert:
        return alertError(r.body, stage);
      case kContentChangeCipherSpec:
        // Compatibility mode: one CCS between the hellos and the first
        // protected record, ignored.
        if (!encrypted_ || sawProtected_ || sawCcs_ || r.body.size() != 1 || r.body[0] != 1) {
          return Error(std::string("tls: unexpected change_cipher_spec during ") + stage);
        }
        sawCcs_ = true;
        continue;
      case kContentHandshake:
        if (encrypted_) {
          return Error(std::string("tls: unprotected handshake record during ") + stage);
        }
        if (r.body.empty()) return Error("tls: empty handshake record");
        if (r.body.size() > kMaxPlaintext) return Error("tls: oversized record plaintext");
        hs_.add(r.body);
        continue;
      case kContentApplicationData: {
        if (!encrypted_) {
          return Error(std::string("tls: unexpected application data during ") + stage);
        }
        sawProtected_ = true;
        auto n = rd_.open(r.header, r.body);
        if (!n.ok()) return n.error();
        // The plaintext lies at the front of the record body, and open returned its length.
        auto inner = innerPlaintext(r.body.first(*n));
        if (!inner.ok()) return inner.error();
        auto [content, type] = *inner;
        if (type == kContentAlert) return alertError(content, stage);
        if (type != kContentHandshake) {
          return Error(std::string("tls: unexpected record content during ") + stage);
        }
        if (content.empty()) return Error("tls: empty handshake record");
        hs_.add(content);
        continue;
      }
    }
  }
}

// Accepts one narrow answer: TLS 1.3, a known suite, our session id and one X25519 share. On
// success suite_ and serverShare_ are set, and run relies on both.
Result<void> ClientHandshake::readServerHello(HandshakeMessage m) {
  if (m.type != kMsgServerHello) {
    return Error("tls: expected a server hello, got message " + std::to_string(m.type));
  }
  Reader r(m.body);
  uint16_t legacy = r.u16();
  ByteView random = r.bytes(32);
  ByteView sid = r.vec8();
  uint16_t suite = r.u16();
  uint8_t compression = r.u8();
  ByteView exts = r.vec16();
  // Reader failures are collected and tested once here; the fixed-size comparisons below depend on
  // this check having passed.
  if (!r.ok() || !r.empty()) return Error("tls: malformed server hello");
  // TLS 1.3 marks a HelloRetryRequest by this fixed random in a server hello. The seal covers one
  // specific hello, so no second one is sent.
  if (std::memcmp(random.data(), kHelloRetryRandom, 32) == 0) {
    return notReality("the server asked for a second client hello");
  }
  if (legacy != 0x0303 || compression != 0) return Error("tls: malformed server hello");
  // The comparison uses the sealed id in hello_.msg, the value that was really sent.
  if (sid.size() != 32 ||
      std::memcmp(sid.data(), hello_.msg.data() + ClientHello::kSessionIdAt, 32) != 0) {
    return Error("tls: server hello does not echo our session id");
  }
  suite_ = suiteFor(suite);
  if (!suite_) return Error("tls: server chose cipher suite " + std::to_string(suite));
  bool version = false, share = false;
  Reader e(exts);
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    Reader body(e.vec16());
    if (!e.ok()) break;
    if (type == 0x002b) {
      // `version` doubles as a duplicate check: a second supported_versions extension fails here,
      // as `share` does for a second key share.
      if (version || body.u16() != 0x0304 || !body.ok() || !body.empty()) {
        return Error("tls: server hello supported_versions is not TLS 1.3");
      }
      version = true;
    } else if (type == 0x0033) {
      uint16_t group = body.u16();
      ByteView key = body.vec16();
      if (share || !body.ok() || !body.empty() || group != 0x001d || key.size() != 32) {
        return Error("tls: server key share is not an X25519 key");
      }
      // The size was checked just above, so the copy stays within the 32 bytes.
      std::memcpy(serverShare_.data(), key.data(), 32);
      share = true;
    } else {
      return Error("tls: unexpected extension " + std::to_string(type) + " in server hello");
    }
  }
  if (!e.ok()) return Error("tls: malformed server hello extensions");
  // Without supported_versions the answer is from an older TLS version, which a REALITY server
  // would not give.
  if (!version) return notReality("the server did not choose TLS 1.3");
  if (!share) return Error("tls: server hello has no key share");
  return {};
}

// Authenticates the first certificate alone and returns its public key, with which run then checks
// the certificate verify signature. No chain, name or validity period is examined; the proof is
// the HMAC under authKey_.
Result<Key32> ClientHandshake::checkCertificate(ByteView body) {
  Reader r(body);
  ByteView context = r.vec8();
  Reader list(r.vec24());
  if (!r.ok() || !r.empty() || !context.empty()) return Error("tls: malformed certificate");
  ByteView der = list.vec24();
  list.vec16();  // extensions of the first entry
  if (!list.ok() || der.empty()) return Error("tls: malformed certificate");
  // Further entries are walked only to check the framing.
  while (list.ok() && !list.empty()) {
    list.vec24();
    list.vec16();
  }
  if (!list.ok()) return Error("tls: malformed certificate");
  Key32 pub{};
  if (!verifyRealityCertificate(der, authKey_, pub)) {
    return notReality("the server's certificate is not signed with our key");
  }
  return pub;
}

Result<std::unique_ptr<TlsConn>> ClientHandshake::run(std::unique_ptr<Stream>& owned) {
  hello_ = buildClientHello(cfg_.fingerprint, cfg_.serverName, hooks_.rand);
  // The key share's private key is used twice: here with the server's static key for
  // authentication, and below with its TLS share for the traffic secrets.
  auto key = realityAuthKey(hello_.keySharePrivate, cfg_.serverPublic, hello_.random);
  if (!key.ok()) return key.error();
  authKey_ = *key;
  sealSessionId(hello_, authKey_, realityToken(cfg_.version, hooks_.unixTime(), cfg_.shortId));
  // Taken after sealing, because the server hashes the hello as received, sealed session id
  // included.
  transcript_ = hello_.msg;
  {
    Bytes rec;
    Writer w(rec);
    w.u8(kContentHandshake);
    w.u16(0x0301);
    w.u16(static_cast<uint16_t>(hello_.msg.size()));
    w.bytes(hello_.msg);
    if (auto r = s_.write(rec); !r.ok()) return Error::wrap("tls: write", r.error());
  }

  auto sh = nextMessage("the server hello");
  if (!sh.ok()) return sh.error();
  PELLUX_TRY(readServerHello(*sh));
  append(*sh);
  // Messages may not straddle a key change. Leftover plaintext would otherwise be taken for part
  // of the protected flight.
  if (!hs_.empty()) return Error("tls: handshake data left over at a key change");
  auto shared = x25519(hello_.keySharePrivate, serverShare_);
  if (!shared.ok()) return Error::wrap("tls", shared.error());
  // The hash here covers exactly the client hello and the server hello.
  HandshakeSecrets hs = handshakeSecrets(*suite_, *shared, hash());
  auto rd = RecordCipher::make(*suite_, trafficKeys(*suite_, hs.server));
  auto wr = RecordCipher::make(*suite_, trafficKeys(*suite_, hs.client));
  if (!rd.ok()) return rd.error();
  if (!wr.ok()) return wr.error();
  rd_ = std::move(*rd);
  // From this point nextMessage decrypts with rd_ and refuses unprotected handshake records.
  encrypted_ = true;

  auto ee = nextMessage("the encrypted extensions");
  if (!ee.ok()) return ee.error();
  if (ee->type != kMsgEncryptedExtensions) {
    return Error("tls: expected encrypted extensions, got message " + std::to_string(ee->type));
  }
  {
    Reader r(ee->body);
    // The extensions are walked to check their framing; their values are not used.
    Reader list(r.vec16());
    while (list.ok() && !list.empty()) {
      list.u16();
      list.vec16();
    }
    if (!r.ok() || !r.empty() || !list.ok()) return Error("tls: malformed encrypted extensions");
  }
  append(*ee);

  auto cert = nextMessage("the certificate");
  if (!cert.ok()) return cert.error();
  if (cert->type == kMsgCompressedCertificate) {
    return notReality("the server sent a compressed certificate");
  }
  if (cert->type != kMsgCertificate) {
    return Error("tls: expected a certificate, got message " + std::to_string(cert->type));
  }
  auto certKey = checkCertificate(cert->body);
  if (!certKey.ok()) return certKey.error();
  // Appended before the certificate verify is read, because that signature covers the transcript
  // up to and including the certificate.
  append(*cert);

  auto cv = nextMessage("the certificate verify");
  if (!cv.ok()) return cv.error();
  if (cv->type != kMsgCertificateVerify) {
    return Error("tls: expected a certificate verify, got message " + std::to_string(cv->type));
  }
  {
    Reader r(cv->body);
    uint16_t alg = r.u16();
    ByteView sig = r.vec16();
    if (!r.ok() || !r.empty()) return Error("tls: malformed certificate verify");
    if (alg != kSigEd25519) return Error("tls: certificate verify is not an Ed25519 signature");
    // The signed content is 64 spaces, the context string, a zero byte and the transcript hash.
    // With a 32-byte hash that makes 64 + 33 + 1 + 32 = 130 bytes.
    Bytes content(64, 0x20);
    Writer w(content);
    w.str("TLS 1.3, server CertificateVerify");
    w.u8(0);
    w.bytes(hash());
    if (!ed25519Verify(*certKey, content, sig)) {
      return Error("tls: certificate verify signature does not verify");
    }
  }
  append(*cv);

  auto fin = nextMessage("the server finished");
  if (!fin.ok()) return fin.error();
  if (fin->type != kMsgFinished) {
    return Error("tls: expected finished, got message " + std::to_string(fin->type));
  }
  {
    // The server's finished covers everything before itself, so it is checked before being
    // appended.
    Bytes want = finishedData(*suite_, hs.server, hash());
    if (fin->body.size() != want.size() ||
        CRYPTO_memcmp(fin->body.data(), want.data(), want.size()) != 0) {
      return Error("tls: server finished does not verify");
    }
  }
  append(*fin);
  if (!hs_.empty()) return Error("tls: handshake data left over at a key change");

  // Application secrets use the transcript through the server's finished. The client's finished
  // below hashes the same bytes, so nothing is appended in between.
  ApplicationSecrets app = applicationSecrets(*suite_, hs.handshake, hash());
  // Starts with an unprotected change_cipher_spec record: type, version 3 3, length 1, body 1. The
  // sealed finished is added behind it and both leave in one write.
  Bytes flight = {kContentChangeCipherSpec, 3, 3, 0, 1, 1};
  {
    Bytes msg;
    Writer w(msg);
    w.u8(kMsgFinished);
    Bytes verify = finishedData(*suite_, hs.client, hash());
    w.u24(static_cast<uint32_t>(verify.size()));
    w.bytes(verify);
    wr->seal(msg, kContentHandshake, flight);
  }
  if (auto r = s_.write(flight); !r.ok()) return Error::wrap("tls: write", r.error());

  auto ard = RecordCipher::make(*suite_, trafficKeys(*suite_, app.server));
  auto awr = RecordCipher::make(*suite_, trafficKeys(*suite_, app.client));
  if (!ard.ok()) return ard.error();
  if (!awr.ok()) return awr.error();
  // Lifts the handshake's time limit, which would otherwise cut off the session later.
  s_.setDeadline(std::nullopt);
  // The record reader moves along with the stream, as it may already hold records that arrived
  // behind the server's finished. `owned` is given up here and nowhere earlier.
  return std::make_unique<TlsConn>(std::move(owned), std::move(rr_), *suite_, std::move(*ard),
                                   std::move(*awr), std::move(app.server), std::move(app.client));
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<Stream> s, RecordReader rr, const Suite& suite, RecordCipher rd,
                 RecordCipher wr, Bytes readSecret, Bytes writeSecret)
    : s_(std::move(s)),
      rr_(std::move(rr)),
      suite_(suite),
      rd_(std::move(rd)),
      readSecret_(std::move(readSecret)),
      wr_(std::move(wr)),
      writeSecret_(std::move(writeSecret)) {}

// Returns at most the rest of one record, or 0 after the server's close_notify. `buf` must not be
// empty, or waiting data would look like the end of the stream.
Result<size_t> TlsConn::read(std::span<uint8_t> buf) {
  for (;;) {
    // pending_ is a view into the record buffer, not a copy, so it is used up before another
    // record is read.
    if (!pending_.empty()) {
      size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      return n;
    }
    if (eof_) return size_t{0};
    auto rec = readRecord(*s_, rr_);
    if (!rec.ok()) return rec.error();
    if (rec->type == kContentAlert) return alertError(rec->body, "the session");
    if (rec->type != kContentApplicationData) {
      return Error("tls: unexpected record type " + std::to_string(rec->type) +
                   " after the handshake");
    }
    auto n = rd_.open(rec->header, rec->body);
    if (!n.ok()) return n.error();
    auto inner = innerPlaintext(rec->body.first(*n));
    if (!inner.ok()) return inner.error();
    auto [content, type] = *inner;
    if (type == kContentApplicationData) {
      if (content.empty()) {
        // Counts records in a row that bring no application data, handshake records included, so a
        // peer cannot keep this loop busy forever. Real data resets the count.
        if (++empties_ > kMaxEmptyRecords) return Error("tls: too many empty records");
        continue;
      }
      empties_ = 0;
      pending_ = content;
    } else if (type == kContentHandshake) {
      if (content.empty()) return Error("tls: empty handshake record");
      if (++empties_ > kMaxEmptyRecords) return Error("tls: too many records without data");
      post_.add(content);
      PELLUX_TRY(handlePostHandshake(content));
    } else if (type == kContentAlert) {
      // Description 0 is close_notify, the orderly end. eof_ makes later reads return 0 without
      // touching the stream.
      if (content.size() == 2 && content[1] == 0) {
        eof_ = true;
        return size_t{0};
      }
      return alertError(content, "the session");
    } else {
      return Error("tls: unexpected record content after the handshake");
    }
  }
}

// Works from post_ and not from its argument, since a message may have begun in an earlier record.
// An incomplete message stays there until more arrives.
Result<void> TlsConn::handlePostHandshake(ByteView) {
  for (;;) {
    auto m = post_.next();
    if (!m.ok()) return m.error();
    if (!*m) return {};
    const HandshakeMessage& msg = **m;
    // Sessions are not resumed, so tickets are dropped.
    if (msg.type == kMsgNewSessionTicket) continue;
    if (msg.type != kMsgKeyUpdate) {
      return Error("tls: unexpected handshake message " + std::to_string(msg.type) +
                   " after the handshake");
    }
    if (msg.body.size() != 1 || msg.body[0] > 1) return Error("tls: malformed key update");
    bool requested = msg.body[0] == 1;
    // Anything behind a key update in the same record was sent under the old key, yet belongs to
    // the new one, so it is refused.
    if (!post_.empty()) return Error("tls: handshake data left over at a key change");
    readSecret_ = nextTrafficSecret(suite_, readSecret_);
    auto rd = RecordCipher::make(suite_, trafficKeys(suite_, readSecret_));
    if (!rd.ok()) return rd.error();
    rd_ = std::move(*rd);
    if (requested) {
      // Holding wmu_ from the reply to the cipher swap keeps application data from slipping in
      // between under the wrong key.
      std::lock_guard lk(wmu_);
      // The final 0 asks for no update in return, so the two sides do not answer each other
      // endlessly.
      const uint8_t update[] = {kMsgKeyUpdate, 0, 0, 1, 0};
      // The reply goes out under the current key; the server switches its read key on receiving
      // it, so the secret advances afterwards.
      PELLUX_TRY(writeRecordsLocked(update, kContentHandshake));
      writeSecret_ = nextTrafficSecret(suite_, writeSecret_);
      auto wr = RecordCipher::make(suite_, trafficKeys(suite_, writeSecret_));
      if (!wr.ok()) return wr.error();
      wr_ = std::move(*wr);
    }
  }
}

// The caller must hold wmu_, which guards wbuf_ and wr_. Data of 2 * kMaxPlaintext + 1 bytes
// becomes three records in one stream write; empty data still makes one record.
Result<void> TlsConn::writeRecordsLocked(ByteView data, uint8_t type) {
  wbuf_.clear();
  do {
    size_t n = std::min(data.size(), kMaxPlaintext);
    wr_.seal(data.first(n), type, wbuf_);
    data = data.subspan(n);
  } while (!data.empty());
  auto r = s_->write(wbuf_);
  if (!r.ok()) return Error::wrap("tls: write", r.error());
  return {};
}

Result<void> TlsConn::write(ByteView data) {
  std::lock_guard lk(wmu_);
  return writeRecordsLocked(data, kContentApplicationData);
}

void TlsConn::close() {
  // try_lock, because a writer stuck on a full socket may hold the mutex. In that case the close
  // alert is skipped and closing the stream wakes the writer.
  if (wmu_.try_lock()) {
    std::lock_guard lk(wmu_, std::adopt_lock);
    const uint8_t closeNotify[] = {1, 0};
    // Limits how long the close alert can wait on a peer that has stopped reading; its failure is
    // ignored.
    s_->setDeadline(SteadyClock::now() + std::chrono::milliseconds(200));
    (void)writeRecordsLocked(closeNotify, kContentAlert);
  }
  s_->close();
}

Result<std::unique_ptr<TlsConn>> realityHandshake(std::unique_ptr<Stream> s,
                                                  const RealityClientConfig& cfg, Duration timeout,
                                                  const HandshakeHooks* hooks) {
  HandshakeHooks real{[](std::span<uint8_t> b) { randomBytes(b); },
                      [] { return static_cast<uint32_t>(std::time(nullptr)); }};
  const HandshakeHooks& h = hooks ? *hooks : real;
  // One absolute deadline spans all reads and writes of the handshake, so a slow peer cannot
  // stretch it by sending a little at a time.
  s->setDeadline(SteadyClock::now() + timeout);
  // On success run moves `s` into the TlsConn; on failure `s` still owns the stream, so closing
  // through `ref` is valid there.
  Stream& ref = *s;
  ClientHandshake hs(ref, cfg, h);
  auto r = hs.run(s);
  if (!r.ok()) ref.close();
  return r;
}

}  // namespace pellux::reality
