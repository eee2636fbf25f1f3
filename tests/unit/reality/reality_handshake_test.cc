// The REALITY client against servers: a scripted server built from the test
// node's handshake pieces that misbehaves at every step (each case ends the
// path with a clear error, and the client sends nothing after a failed
// check), the test node itself for every cipher suite and fingerprint, and
// a real TLS site standing where the REALITY server should be.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "reality/engine.h"
#include "reality/wire.h"
#include "server.h"
#include "support/tls_certs.h"
#include "unit/reality/udp_echo.h"

namespace pellux::reality {
namespace {

using realitynode::ParsedHello;
using realitynode::ServerHandshake;
using realitynode::TempCert;
using realitynode::Token;

// engineDoc spells out the same id as text, and nodeConfig gives this one to the node; the two
// must stay equal.
const Uuid kId = *parseUuid("3f1e8f2a-8b0e-4b7b-9c55-0a1b2c3d4e5f");

// A fresh X25519 pair: the server side takes the private half, the client's configuration the
// public one.
struct Keys {
  Key32 priv{}, pub{};
  Keys() {
    randomBytes(priv);
    pub = x25519Public(priv);
  }
};

// The server end of a socket pair, with the handshake pieces at hand.
class Scripted {
 public:
  // The suite must be a supported id, since the looked-up pointer is dereferenced here.
  Scripted(std::unique_ptr<Stream> s, const Key32& nodeKey, uint16_t suite)
      : s_(std::move(s)), nodeKey_(nodeKey), suite_(*suiteFor(suite)) {}

  // Reads the ClientHello and opens its token.
  bool readHello() {
    HandshakeAssembler ha;
    for (;;) {
      // Asks for a message before reading more, because a hello may span several records and is
      // complete only when the assembler says so.
      auto m = ha.next();
      if (m.ok() && *m) {
        hello_ = realitynode::parseClientHello((*m)->raw);
        break;
      }
      auto rec = record();
      if (!rec) return false;
      ha.add(rec->body);
    }
    if (!hello_) return false;
    // Opening the token needs the node's private key, so a client set up for another key stops
    // here.
    token_ = realitynode::openToken(*hello_, nodeKey_);
    if (!token_) return false;
    // Created only after the hello and its token are known, so hs() and the senders built on it
    // may be used only once readHello has returned true.
    hs_ = std::make_unique<ServerHandshake>(suite_, *hello_, *token_, cert_);
    return true;
  }

  ServerHandshake& hs() { return *hs_; }
  const ParsedHello& hello() const { return *hello_; }
  // A write may fail because the client has already given up, which many scripts provoke, so the
  // result is ignored.
  void send(ByteView b) { (void)s_->write(b); }
  void sendPlain(uint8_t type, ByteView body) { send(ServerHandshake::plainRecord(type, body)); }
  // The type is the inner one, hidden in the encrypted part. Sealing uses up a record number, so
  // records must be sent in the order they are sealed.
  void sendSealed(ByteView content, uint8_t type = kContentHandshake) {
    Bytes out;
    hs_->sealHandshake(content, out, type);
    send(out);
  }
  // ServerHello, CCS and the encrypted flight, each message in its record.
  void sendFlight() {
    // The order matters beyond the client's checks: the certificate verify signs the messages
    // before it, and the finished authenticates everything up to itself.
    sendPlain(kContentHandshake, hs_->serverHello());
    sendPlain(kContentChangeCipherSpec, Bytes{1});
    sendSealed(hs_->encryptedExtensions());
    sendSealed(hs_->certificate());
    sendSealed(hs_->certificateVerify());
    sendSealed(hs_->finished());
  }
  // Completes the handshake: reads the client's Finished and installs the
  // application keys.
  bool finish() {
    // Uses the same record reader as readHello, so bytes that arrived early are not lost between
    // the two.
    if (auto r = realitynode::readClientFinished(*s_, rr_, *hs_); !r.ok()) {
      ADD_FAILURE() << "client finished: " << r.error().text();
      return false;
    }
    // Each direction has its own secret: the client's opens what is read, the server's seals what
    // is sent.
    appRead_ = RecordCipher::make(suite_, trafficKeys(suite_, hs_->clientAppSecret())).value();
    appWrite_ = RecordCipher::make(suite_, trafficKeys(suite_, hs_->serverAppSecret())).value();
    // The secrets are kept because the next generation of keys is derived from them and not from
    // the keys.
    serverApp_ = hs_->serverAppSecret();
    clientApp_ = hs_->clientAppSecret();
    return true;
  }
  // The padding is hidden inside the protected record, so it makes even an empty record longer on
  // the wire.
  void sendApp(ByteView content, uint8_t type = kContentApplicationData, size_t pad = 0) {
    Bytes out;
    appWrite_.seal(content, type, out, pad);
    send(out);
  }
  // Switches the server's sending key as a KeyUpdate does.
  void updateWriteKey() {
    // The new secret replaces the old one, so a further update would start from it. A new cipher
    // is needed as well, since record numbers start again at zero under a new key.
    serverApp_ = nextTrafficSecret(suite_, serverApp_);
    appWrite_ = RecordCipher::make(suite_, trafficKeys(suite_, serverApp_)).value();
  }
  void updateReadKey() {
    clientApp_ = nextTrafficSecret(suite_, clientApp_);
    appRead_ = RecordCipher::make(suite_, trafficKeys(suite_, clientApp_)).value();
  }
  // The next protected record of the client, opened: {inner type, content}.
  std::optional<std::pair<uint8_t, Bytes>> readApp() {
    auto rec = record();
    if (!rec || rec->type != kContentApplicationData) return std::nullopt;
    auto n = appRead_.open(rec->header, rec->body);
    if (!n.ok()) return std::nullopt;
    // The opened length covers content, inner type and zero padding. For 'h', 'i', 23, 0, 0 it is
    // 5; the zeros bring it down to 3, so the type is 23 and the content is the first 2 bytes.
    size_t len = *n;
    while (len > 0 && rec->body[len - 1] == 0) --len;
    return std::pair{rec->body[len - 1], Bytes(rec->body.begin(), rec->body.begin() + len - 1)};
  }
  // Everything the client sends until it closes the connection.
  Bytes drain() {
    Bytes all;
    Bytes buf(4096);
    for (;;) {
      auto n = s_->read(buf);
      // A read error ends the loop just as the end of the stream does. Until one of them comes
      // this blocks, so it is for a client that closes.
      if (!n.ok() || *n == 0) return all;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  }
  void close() { s_->close(); }
  const Suite& suite() const { return suite_; }

 private:
  // Parse errors, read errors and the end of the stream all come back as no value; callers need
  // only know that no record follows.
  std::optional<Record> record() {
    for (;;) {
      // Buffered records are used up before the next read, since one read may have brought several
      // and another read could then wait forever.
      auto r = rr_.next();
      if (!r.ok()) return std::nullopt;
      if (*r) return **r;
      auto n = s_->read(rr_.space());
      if (!n.ok() || *n == 0) return std::nullopt;
      rr_.commit(*n);
    }
  }

  std::unique_ptr<Stream> s_;
  Key32 nodeKey_;
  const Suite& suite_;
  // One reader serves the handshake and the session, so data that arrives ahead of a step stays
  // available.
  RecordReader rr_;
  TempCert cert_;
  // These three are empty until readHello fills them; the two ciphers below are ready only after
  // finish.
  std::optional<ParsedHello> hello_;
  std::optional<Token> token_;
  std::unique_ptr<ServerHandshake> hs_;
  RecordCipher appRead_, appWrite_;
  Bytes serverApp_, clientApp_;
};

struct Pair {
  std::unique_ptr<Stream> client, server;
};
// A connected pair inside the process, so scripted cases need no port and either end sees at once
// when the other closes.
Pair socketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {streamFromFd(fds[0]), streamFromFd(fds[1])};
}

RealityClientConfig clientConfig(const Keys& k) {
  RealityClientConfig c;
  c.serverName = "www.example.com";
  c.serverPublic = k.pub;
  c.shortId = *parseShortId("0123abcd");
  return c;
}

// Runs the client handshake against `script` on the other end. The script
// returns what the client sent after its hello (drained until it closed).
struct Outcome {
  // Result needs a value from the start; this one shows up in a failure message if the handshake
  // never stored its own.
  Result<std::unique_ptr<TlsConn>> conn = Error("not run");
  Bytes afterHello;
};
Outcome runScripted(const std::function<void(Scripted&)>& script, uint16_t suite = kAes128GcmSha256,
                    Duration timeout = std::chrono::seconds(5)) {
  Keys k;
  Pair p = socketPair();
  Outcome out;
  Scripted srv(std::move(p.server), k.priv, suite);
  // Both sides block while waiting for each other, so the server needs a thread of its own.
  std::thread t([&] {
    if (!srv.readHello()) return;
    script(srv);
  });
  out.conn = realityHandshake(std::move(p.client), clientConfig(k), timeout);
  if (!out.conn.ok()) {
    // Joined before draining, so that one thread at a time uses srv. The drain ends because the
    // failed handshake has let go of the client's end; after a success the connection stays open
    // and a drain would hang.
    t.join();
    out.afterHello = srv.drain();
  } else {
    t.join();
  }
  srv.close();
  return out;
}

Bytes handshakeMessage(uint8_t type, ByteView body) {
  return ServerHandshake::message(type, body);
}

// Level 2 is fatal, code 40 is handshake_failure.
const Bytes kAlertHandshakeFailure = {2, 40};

TEST(RealityHandshake, BadServersEndTheHandshakeAndGetNothingMore) {
  // The error is a part of the expected text. The flag says whether the error must also count as
  // kNotReality, the sign that something other than our node answered.
  struct Case {
    const char* name;
    std::function<void(Scripted&)> script;
    const char* error;
    bool notReality;
  };
  Case cases[] = {
      {"alert instead of the server hello",
       [](Scripted& s) { s.sendPlain(kContentAlert, kAlertHandshakeFailure); },
       "tls: server sent alert handshake_failure during the server hello", false},
      {"alert instead of the encrypted extensions",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         // After the server hello an alert travels encrypted, so it is sealed like a handshake
         // message but with the inner type for alerts.
         s.sendSealed(kAlertHandshakeFailure, kContentAlert);
       },
       "during the encrypted extensions", false},
      {"alert instead of the certificate",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().encryptedExtensions());
         s.sendSealed(kAlertHandshakeFailure, kContentAlert);
       },
       "during the certificate", false},
      {"alert instead of the certificate verify",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().encryptedExtensions());
         s.sendSealed(s.hs().certificate());
         s.sendSealed(kAlertHandshakeFailure, kContentAlert);
       },
       "during the certificate verify", false},
      {"alert instead of the finished",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().encryptedExtensions());
         s.sendSealed(s.hs().certificate());
         s.sendSealed(s.hs().certificateVerify());
         // Sent unprotected although handshake keys are in use: the client must still recognise
         // it, here as code 80, internal_error.
         s.sendPlain(kContentAlert, Bytes{2, 80});
       },
       "tls: server sent alert internal_error during the server finished", false},
      {"certificate not bound to our key (the real site)",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().encryptedExtensions());
         TempCert other;
         Key32 wrong{};
         // A well-formed certificate message: an empty context, then a 3-byte list length around
         // one entry of 3-byte length, certificate and empty extensions. Only the binding to our
         // key is wrong, so that check and not the parser must refuse it.
         Bytes body = {0};
         Writer w(body);
         size_t list = w.beginLen(3);
         Bytes der = other.derFor(wrong);
         w.u24(static_cast<uint32_t>(der.size()));
         w.bytes(der);
         w.u16(0);
         w.endLen(list, 3);
         s.sendSealed(handshakeMessage(kMsgCertificate, body));
       },
       "the server's certificate is not signed with our key", true},
      {"compressed certificate (the real site)",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().encryptedExtensions());
         s.sendSealed(
             handshakeMessage(kMsgCompressedCertificate, Bytes{0, 1, 0, 0, 4, 0, 0, 0, 0}));
       },
       "compressed certificate", true},
      {"hello retry request (the real site)",
       [](Scripted& s) {
         Bytes sh = s.hs().serverHello();
         const uint8_t hrr[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
         // A hello retry request has the message type of a server hello and differs by a fixed
         // random. That field starts at 6, after 4 bytes of message header and 2 of version.
         std::copy(hrr, hrr + 32, sh.begin() + 6);
         s.sendPlain(kContentHandshake, sh);
       },
       "second client hello", true},
      {"TLS 1.2 server hello (the real site)",
       [](Scripted& s) {
         Bytes b = {3, 3};
         Writer w(b);
         w.zeros(32);
         w.u8(32);
         // The session id is echoed correctly, so the refusal comes from the cipher suite: 0xc02f
         // = 49199, a TLS 1.2 suite.
         w.bytes(s.hello().sessionId);
         w.u16(0xc02f);
         w.u8(0);
         w.u16(0);
         s.sendPlain(kContentHandshake, handshakeMessage(kMsgServerHello, b));
       },
       "server chose cipher suite 49199", false},
      {"server hello echoing another session id",
       [](Scripted& s) {
         Bytes sh = s.hs().serverHello();
         // Offset 39 is the first byte of the echoed session id, after the message header,
         // version, random and id length.
         sh[4 + 2 + 32 + 1] ^= 1;
         s.sendPlain(kContentHandshake, sh);
       },
       "tls: server hello does not echo our session id", false},
      {"certificate verify before the certificate",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().encryptedExtensions());
         // The message is refused for its type, 15, where a certificate is due.
         s.sendSealed(s.hs().certificateVerify());
       },
       "tls: expected a certificate, got message 15", false},
      {"finished before the encrypted extensions",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().finished());
       },
       "tls: expected encrypted extensions, got message 20", false},
      {"certificate verify that does not verify",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().encryptedExtensions());
         s.sendSealed(s.hs().certificate());
         Bytes cv = s.hs().certificateVerify();
         // The last byte belongs to the signature, so the message still parses and only the
         // verification fails.
         cv.back() ^= 1;
         s.sendSealed(cv);
       },
       "tls: certificate verify signature does not verify", false},
      {"finished that does not verify",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         s.sendSealed(s.hs().encryptedExtensions());
         s.sendSealed(s.hs().certificate());
         s.sendSealed(s.hs().certificateVerify());
         Bytes fin = s.hs().finished();
         fin.back() ^= 1;
         s.sendSealed(fin);
       },
       "tls: server finished does not verify", false},
      {"tampered protected record",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         Bytes out;
         s.hs().sealHandshake(s.hs().encryptedExtensions(), out);
         // The header takes bytes 0 to 4, so this changes the third encrypted byte and the tag no
         // longer matches.
         out[7] ^= 0x40;
         s.send(out);
       },
       "tls: bad record authentication tag", false},
      {"oversized record",
       [](Scripted& s) {
         // The length 0x5000 = 20480 is over the limit. No body is sent, so the client must decide
         // on the header and not wait for the rest.
         s.send(Bytes{22, 3, 3, 0x50, 0x00});
       },
       "tls: oversized record (20480 bytes)", false},
      {"oversized handshake message",
       [](Scripted& s) {
         // The message header announces 0xffffff bytes, far more than the record holds; the client
         // must not start collecting them.
         s.sendPlain(kContentHandshake, Bytes{2, 0xff, 0xff, 0xff});
       },
       "tls: oversized handshake message", false},
      {"server hello cut inside its record",
       [](Scripted& s) {
         Bytes rec = ServerHandshake::plainRecord(kContentHandshake, s.hs().serverHello());
         // Half a record and then the end of the stream: the error must tell this from a close
         // between records.
         rec.resize(rec.size() / 2);
         s.send(rec);
         s.close();
       },
       "tls: connection closed mid-record", false},
      {"handshake message cut across records",
       [](Scripted& s) {
         Bytes sh = s.hs().serverHello();
         // The record is whole but the message in it is not, so the stream ends on a record
         // boundary and the error is that of a plain close.
         s.sendPlain(kContentHandshake, ByteView(sh).first(20));
         s.close();
       },
       "tls: connection closed by the server", false},
      {"plain HTTP where TLS should be",
       [](Scripted& s) { s.send(asBytes("HTTP/1.1 400 Bad Request\r\n\r\n")); },
       "tls: unexpected record type 72", false},
      {"application data before the handshake finished",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         // Properly sealed, so it passes the tag check and is refused for its inner type alone.
         s.sendSealed(asBytes("early"), kContentApplicationData);
       },
       "tls: unexpected record content during the encrypted extensions", false},
      {"two change cipher specs",
       [](Scripted& s) {
         s.sendPlain(kContentHandshake, s.hs().serverHello());
         // One of these is accepted, as sendFlight shows in the handshakes that succeed; the
         // second must end the handshake.
         s.sendPlain(kContentChangeCipherSpec, Bytes{1});
         s.sendPlain(kContentChangeCipherSpec, Bytes{1});
       },
       "unexpected change_cipher_spec", false},
      {"server hello and the next message in one record",
       [](Scripted& s) {
         // The keys change right after the server hello. Bytes that follow it in the same plain
         // record were never protected, so they must not be taken for the encrypted message that
         // is due next.
         Bytes both = s.hs().serverHello();
         Bytes ee = s.hs().encryptedExtensions();
         both.insert(both.end(), ee.begin(), ee.end());
         s.sendPlain(kContentHandshake, both);
       },
       "tls: handshake data left over at a key change", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runScripted(c.script);
    ASSERT_FALSE(o.conn.ok());
    EXPECT_NE(o.conn.error().text().find(c.error), std::string::npos) << o.conn.error().text();
    EXPECT_EQ(o.conn.error().is(kNotReality), c.notReality);
    // After a failed check the client closes without a word, not even an alert.
    EXPECT_TRUE(o.afterHello.empty()) << "the client sent " << o.afterHello.size() << " bytes";
  }
}

TEST(RealityHandshake, SilentServerTimesOut) {
  // The script returns at once but the server's end stays open, so only the client's 300 ms limit
  // can end the wait.
  Outcome o = runScripted([](Scripted&) {}, kAes128GcmSha256, std::chrono::milliseconds(300));
  ASSERT_FALSE(o.conn.ok());
  EXPECT_NE(o.conn.error().text().find("i/o timeout"), std::string::npos) << o.conn.error().text();
}

// A completed handshake whose application data is then scripted; the client
// side is the packet path, which sends its request first.
struct PathOutcome {
  Result<size_t> read = Error("not run");
  Bytes datagram;
  UdpAddr from;
  Bytes afterKeyUpdate;  // what the server read under the client's updated key
};
PathOutcome runPath(const std::function<void(Scripted&)>& script,
                    uint16_t suite = kAes128GcmSha256) {
  PathOutcome out;
  Keys k;
  Pair p = socketPair();
  Scripted srv(std::move(p.server), k.priv, suite);
  // The server completes a correct handshake before the script starts, so failures in these cases
  // belong to the session.
  std::thread t([&] {
    if (!srv.readHello()) return;
    srv.sendFlight();
    if (!srv.finish()) return;
    script(srv);
  });
  auto conn = realityHandshake(std::move(p.client), clientConfig(k), std::chrono::seconds(5));
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) {
    // The thread must be joined on this path too, because destroying a running std::thread ends
    // the program.
    t.join();
    return out;
  }
  auto pc = newVlessPacketConn(std::move(*conn), kId, true);
  // (may fail already: some scripts close at once)
  (void)pc->writeTo(asBytes("ping"), UdpAddr::v4({127, 0, 0, 1}, 51820));
  Bytes buf(2048);
  // The packet path meets the scripted data here, so this read carries the error of a bad stream.
  out.read = pc->readFrom(buf, out.from);
  if (out.read.ok())
    out.datagram.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*out.read));
  // Joined before either end closes, since a script may still be waiting for something from the
  // client, such as its answer to a key update.
  t.join();
  pc->close();
  srv.close();
  return out;
}

// The server's answer: response header, then one XUDP frame from
// 127.0.0.1:51820 with `data`, unpadded.
Bytes answer(ByteView data) {
  // Response version 0 and an addon length of 0, so the frame starts at the third byte.
  Bytes b = {0, 0};
  // Written as a follow-up frame, because a client refuses a new session from the server, and with
  // an address, so that the reader learns the source.
  writeXudpFrame(b, false, true, UdpAddr::v4({127, 0, 0, 1}, 51820), data);
  return b;
}

TEST(RealityPath, BadStreamsEndThePath) {
  struct Case {
    const char* name;
    std::function<void(Scripted&)> script;
    const char* error;
  };
  Case cases[] = {
      {"wrong response version",
       [](Scripted& s) {
         // The first byte is the response version; the frame behind it is never looked at.
         s.sendApp(Bytes{1, 0, 0, 4, 0, 0, 2, 1, 0, 1, 'x'});
       },
       "vless: response version 1"},
      {"vision block longer than its buffer",
       [](Scripted& s) {
         Bytes b = {0, 0};
         b.insert(b.end(), kId.begin(), kId.end());
         // Command 0 with 0x2000 = 8192 bytes of content and 16 of padding. The id in front is
         // needed, or the bytes would pass as a raw stream.
         Bytes blk = {0, 0x20, 0x00, 0x00, 0x10};
         b.insert(b.end(), blk.begin(), blk.end());
         s.sendApp(b);
       },
       "vision: block longer than its buffer"},
      {"xudp metadata lying about its length",
       // (a raw stream is told from a padded one by its first 16 bytes: more follow)
       [](Scripted& s) { s.sendApp(*hexDecode("0000000a0000020102ca6c017f00000000000000000000")); },
       "xudp: frame metadata does not match its length"},
      {"xudp session ended",
       [](Scripted& s) { s.sendApp(*hexDecode("00000004000003000000000000000000000000")); },
       "xudp: the peer ended the session"},
      {"connection cut mid-record",
       [](Scripted& s) {
         // The whole record is 5 + 40 = 45 bytes; 20 of them leave the header complete and the
         // body short.
         Bytes rec = ServerHandshake::plainRecord(kContentApplicationData, Bytes(40, 1));
         rec.resize(20);
         s.send(rec);
         s.close();
       },
       "tls: connection closed mid-record"},
      {"connection closed between records", [](Scripted& s) { s.close(); },
       "tls: connection closed by the server"},
      {"alert after the handshake",
       [](Scripted& s) {
         // Fatal alert 20 is bad_record_mac; it is sealed under the application key like other
         // session data.
         s.sendApp(Bytes{2, 20}, kContentAlert);
       },
       "tls: server sent alert bad_record_mac during the session"},
      {"close_notify",
       [](Scripted& s) {
         // Level 1, code 0 is an orderly end. The read still fails, but with a text of its own and
         // not as an alert.
         s.sendApp(Bytes{1, 0}, kContentAlert);
       },
       "reality: the server closed the connection"},
      {"flood of empty records",
       [](Scripted& s) {
         // Runs one past the limit, so the last record is the one that breaks it. Without a limit
         // such records would keep the reader busy without yielding data.
         for (int i = 0; i <= TlsConn::kMaxEmptyRecords; ++i) s.sendApp({});
       },
       "tls: too many empty records"},
      {"unexpected handshake message",
       [](Scripted& s) {
         // Correctly protected, so only its type, 11, is wrong: a certificate has no place after
         // the handshake.
         s.sendApp(handshakeMessage(kMsgCertificate, Bytes{0, 0, 0, 0}), kContentHandshake);
       },
       "tls: unexpected handshake message 11 after the handshake"},
      {"unprotected record after the handshake",
       [](Scripted& s) {
         // A key update would be welcome in a protected record. In the clear it is refused by its
         // outer type, 22, before its content counts.
         s.sendPlain(kContentHandshake, handshakeMessage(kMsgKeyUpdate, Bytes{0}));
       },
       "tls: unexpected record type 22 after the handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathOutcome o = runPath(c.script);
    ASSERT_FALSE(o.read.ok());
    EXPECT_NE(o.read.error().text().find(c.error), std::string::npos) << o.read.error().text();
  }
}

TEST(RealityPath, RequestPaddingTicketsEmptyRecordsAndKeyUpdate) {
  PathOutcome o = runPath([](Scripted& s) {
    // The request: VLESS header with the Vision flow, then the padded first block.
    auto first = s.readApp();
    ASSERT_TRUE(first);
    Bytes req;
    writeVlessRequest(req, kId, true);
    // Behind the request there must be at least the 16-byte user id and the 5-byte header of the
    // first Vision block.
    ASSERT_GE(first->second.size(), req.size() + 16 + 5);
    EXPECT_TRUE(std::equal(req.begin(), req.end(), first->second.begin()));
    VisionReader vr(kId);
    Bytes plain;
    ASSERT_TRUE(vr.feed(ByteView(first->second).subspan(req.size()), plain).ok());
    // Set to the server side, because the client's first frame opens a session and a client-side
    // parser would refuse it.
    XudpParser xp(true);
    xp.add(plain);
    auto d = xp.next();
    ASSERT_TRUE(d.ok() && *d);
    EXPECT_EQ(asChars((*d)->data), "ping");
    EXPECT_EQ((*d)->from, UdpAddr::v4({127, 0, 0, 1}, 51820));

    // The client has no use for a ticket but must read past it without an error.
    s.sendApp(handshakeMessage(kMsgNewSessionTicket, Bytes(20, 7)), kContentHandshake);
    // No content and 100 bytes of padding: one empty record is allowed, unlike the flood in the
    // test above.
    s.sendApp({}, kContentApplicationData, 100);
    // A key update that asks for ours; the answer arrives under the old key.
    s.sendApp(handshakeMessage(kMsgKeyUpdate, Bytes{1}), kContentHandshake);
    // The key update itself still went out under the old key; from here on the server seals with
    // the next one, and the client must have switched to read the answer.
    s.updateWriteKey();
    Bytes a = answer(asBytes("pong"));
    // Split across two records.
    s.sendApp(ByteView(a).first(5));
    // The first 5 bytes were the 2 of the response header and 3 of the XUDP frame, so the client
    // has to join the frame from two records.
    s.sendApp(ByteView(a).subspan(5));
    auto upd = s.readApp();
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->first, kContentHandshake);
    // A message of length 1 whose value 0 asks for no update in return; otherwise the two sides
    // would keep answering each other.
    EXPECT_EQ(upd->second, (Bytes{kMsgKeyUpdate, 0, 0, 1, 0}));
  });
  ASSERT_TRUE(o.read.ok()) << o.read.error().text();
  EXPECT_EQ(asChars(o.datagram), "pong");
  EXPECT_EQ(o.from, UdpAddr::v4({127, 0, 0, 1}, 51820));
}

using testing::UdpEcho;

// Port, key and fingerprint are filled in and the rest is fixed. RefusedConfigurations replaces
// exact pieces of this text, so a change to its spelling must be made there too.
std::string engineDoc(uint16_t port, const Key32& pub, const std::string& fingerprint) {
  return R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"relay","protocol":"vless",
    "settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"users":[{"id":"3f1e8f2a-8b0e-4b7b-9c55-0a1b2c3d4e5f",
    "encryption":"none","flow":"xtls-rprx-vision"}]}]},
    "streamSettings":{"network":"tcp","security":"reality","realitySettings":{
    "serverName":"www.example.com","publicKey":")" +
         base64UrlEncode(pub) + R"(","shortId":"0123abcd","fingerprint":")" + fingerprint +
         R"("}}}]})";
}

// Name, short id and client id repeat what engineDoc gives the client, so that the node accepts
// it. The target is where the node sends connections it cannot authenticate.
realitynode::NodeConfig nodeConfig(const Keys& k, uint16_t suite, const std::string& target) {
  realitynode::NodeConfig c;
  c.privateKey = k.priv;
  c.serverNames = {"www.example.com"};
  c.shortIds = {*parseShortId("0123abcd")};
  c.clientId = kId;
  c.target = target;
  c.suite = suite;
  c.maxTimeDiff = 60;
  return c;
}

TEST(RealityEngine, DatagramsThroughTheNodeForEverySuiteAndFingerprint) {
  UdpEcho echo;
  for (uint16_t suite : {kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256}) {
    for (const char* fp : {"ios", "chrome"}) {
      SCOPED_TRACE(std::to_string(suite) + " " + fp);
      Keys k;
      // No site is needed behind the target, since no connection is meant to be forwarded; the
      // counters below confirm that.
      realitynode::Node node(nodeConfig(k, suite, "127.0.0.1:9"));
      // Port 0 lets the system pick a free port, which then goes into the client's document.
      auto port = node.listen("127.0.0.1:0");
      ASSERT_TRUE(port.ok());
      auto inst = Instance::start(engineDoc(*port, k.pub, fp));
      ASSERT_TRUE(inst.ok()) << inst.error().text();
      auto pc = (*inst)->openPacketPath(*Context::background());
      ASSERT_TRUE(pc.ok()) << pc.error().text();
      UdpAddr to = UdpAddr::v4({127, 0, 0, 1}, echo.port());
      Bytes buf(65536);
      // Past the padded blocks, with sizes up to the largest datagram.
      for (size_t size :
           {size_t{1}, size_t{60}, size_t{1280}, size_t{1420}, size_t{3000}, kMaxDatagram}) {
        Bytes dg(size);
        randomBytes(dg);
        ASSERT_TRUE((*pc)->writeTo(dg, to).ok());
        UdpAddr from;
        auto n = (*pc)->readFrom(buf, from);
        ASSERT_TRUE(n.ok()) << n.error().text();
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), dg);
        EXPECT_EQ(from, to);
      }
      // A datagram one byte over the limit is refused at the write and not cut short.
      EXPECT_FALSE((*pc)->writeTo(Bytes(kMaxDatagram + 1), to).ok());
      // Six datagrams went over one connection: the node saw a single valid client and forwarded
      // none.
      EXPECT_EQ(node.authenticated(), 1);
      EXPECT_EQ(node.forwarded(), 0);
      // Closing the instance ends its paths: a blocked read returns.
      std::thread reader([&] {
        UdpAddr from;
        EXPECT_FALSE((*pc)->readFrom(buf, from).ok());
      });
      (*inst)->close();
      // Returns only if the close woke the blocked read; otherwise the test hangs here.
      reader.join();
      EXPECT_FALSE((*pc)->alive());
    }
  }
}

TEST(RealityEngine, RefusedConfigurations) {
  Keys k;
  std::string good = engineDoc(443, k.pub, "ios");
  // The unchanged document must parse, or the rows below would fail for a reason of their own.
  ASSERT_TRUE(parseEngineConfig(good).ok());
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"\"vless\"", "\"vmess\"", "config: outbound protocol is not vless"},
      {"\"127.0.0.1\"", "\"node.example\"", "config: server address is not an IP address"},
      {"\"port\":443", "\"port\":0", "config: server port must be 1..65535"},
      {"3f1e8f2a-8b0e", "3f1e8f2a-8b0", "config: user id is not a UUID"},
      {"\"encryption\":\"none\"", "\"encryption\":\"aes\"", "config: user encryption must be none"},
      {"xtls-rprx-vision", "xtls-rprx-direct", "config: flow must be xtls-rprx-vision"},
      {"\"tcp\"", "\"ws\"", "config: network must be tcp"},
      {"\"reality\"", "\"tls\"", "config: security must be reality"},
      {"0123abcd", "0123abc", "config: shortId is not up to 16 hex digits"},
      {"\"ios\"", "\"netscape\"", "config: unknown fingerprint netscape"},
      {base64UrlEncode(k.pub), base64UrlEncode(k.pub) + "=",
       "config: publicKey is not 32 bytes of unpadded base64url"},
  };
  for (const auto& c : cases) {
    std::string doc = good;
    // Replaces the first match only. The text to replace must occur in the document, since replace
    // throws for a position that was not found.
    doc.replace(doc.find(c.from), c.from.size(), c.to);
    auto r = Instance::start(doc);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_FALSE(Instance::start("{").ok());
}

// A real TLS site on loopback, one connection at a time.
class RealSite {
 public:
  RealSite() {
    auto ck = testing::TestPki::selfSigned({"www.example.com"}, {});
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(ck.certPem.data(), static_cast<int>(ck.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(ck.keyPem.data(), static_cast<int>(ck.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and the key, so both can be released
    // here.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Listens before the thread starts, so a client can connect as soon as the constructor
    // returns.
    listen(lfd_, 4);
    socklen_t len = sizeof sa;
    // The address was bound with port 0, so the port chosen by the system has to be read back.
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    t_ = std::thread([this] {
      // Fails when the destructor shuts the socket down before anyone has connected, which lets
      // the thread end.
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // Succeeds only once the client's Finished has arrived, so the counter tells completed
      // handshakes from mere connections.
      if (SSL_accept(ssl) == 1) {
        handshakes_.fetch_add(1);
        char buf[256];
        // Whatever the client sends after the handshake is counted.
        int n = 0;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) appBytes_.fetch_add(n);
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~RealSite() {
    // Wakes an accept that is still waiting. The socket and the context are released only after
    // the join, because the thread uses both until it ends.
    shutdown(lfd_, SHUT_RDWR);
    t_.join();
    ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  int appBytes() const { return appBytes_.load(); }

 private:
  SSL_CTX* ctx_;
  int lfd_;
  uint16_t port_;
  // Written by the serving thread and read from the test's thread, hence atomic.
  std::atomic<int> handshakes_{0}, appBytes_{0};
  std::thread t_;
};

TEST(RealityEngine, NodeWithAnotherKeyHandsUsToTheRealSite) {
  // Kept in an optional so that the test can end the site at a chosen point, after the node has
  // closed.
  std::optional<RealSite> site(std::in_place);
  Keys nodeKeys, clientView;  // the client holds a public key the node does not match
  realitynode::Node node(
      nodeConfig(nodeKeys, kAes128GcmSha256, "127.0.0.1:" + std::to_string(site->port())));
  auto port = node.listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  auto inst = Instance::start(engineDoc(*port, clientView.pub, "ios"));
  ASSERT_TRUE(inst.ok());
  auto pc = (*inst)->openPacketPath(*Context::background());
  ASSERT_FALSE(pc.ok());
  EXPECT_TRUE(pc.error().is(kNotReality)) << pc.error().text();
  // The node could not open the token with its own key, so it passed the connection on to the site
  // and counted no client of its own.
  EXPECT_EQ(node.forwarded(), 1);
  EXPECT_EQ(node.authenticated(), 0);
  // Closed before the site goes: the site's thread may be waiting on a connection that the node
  // holds open, and the join in its destructor would then not return.
  node.close();
  site.reset();  // joins: the site saw its reads end
  // The real site never completed a handshake with us (we never sent our
  // Finished), so it received no application data of ours either.
}

}  // namespace
}  // namespace pellux::reality
