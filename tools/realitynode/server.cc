/*
 * Accepts TCP connections and decides from the TLS ClientHello whether the client holds a valid
 * token. Bytes read before that decision are kept: a stranger's are replayed to the target site
 * and the connection is then relayed both ways. A token holder gets a TLS 1.3 handshake built
 * here, then a VLESS session whose UDP frames go to loopback ports. The key recovered from the
 * token also marks the certificate, so each end shows the other that it knows the shared secret.
 * Connections run as tasks, and shutdown closes their registered streams before joining them.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/netaddr.h"
#include "reality/wire.h"

namespace pellux::realitynode {

using namespace reality;

// Returns nullopt when the framing is broken, which serve() treats as a stranger. A missing name
// or key share is no error here: the field stays empty and the later name or token check refuses
// it.
std::optional<ParsedHello> parseClientHello(ByteView msg) {
  Reader m(msg);
  if (m.u8() != kMsgClientHello) return std::nullopt;
  Reader r(m.vec24());
  // Requires exactly one whole message, because these bytes are reused unchanged as the token's
  // associated data and as the start of the handshake transcript.
  if (!m.ok() || !m.empty()) return std::nullopt;
  ParsedHello h;
  h.msg.assign(msg.begin(), msg.end());
  r.u16();
  ByteView random = r.bytes(32);
  ByteView sid = r.vec8();
  Reader suites(r.vec16());
  r.vec8();  // compression methods
  Reader exts(r.vec16());
  if (!r.ok() || random.size() != 32) return std::nullopt;
  std::memcpy(h.random.data(), random.data(), 32);
  h.sessionId.assign(sid.begin(), sid.end());
  while (suites.ok() && !suites.empty()) h.suites.push_back(suites.u16());
  while (exts.ok() && !exts.empty()) {
    uint16_t type = exts.u16();
    Reader body(exts.vec16());
    // Extension 0x0000 is server_name, and entry type 0 is a host name. Only the first entry is
    // looked at.
    if (type == 0x0000) {
      Reader list(body.vec16());
      if (list.u8() == 0) {
        ByteView name = list.vec16();
        if (list.ok()) h.serverName.assign(asChars(name));
      }
    } else if (type == 0x0033) {
      Reader list(body.vec16());
      while (list.ok() && !list.empty()) {
        uint16_t group = list.u16();
        ByteView key = list.vec16();
        // Group 0x001d is X25519, the one group this server can answer. Shares for other groups
        // are passed over.
        if (list.ok() && group == 0x001d && key.size() == 32)
          h.x25519Share.assign(key.begin(), key.end());
      }
    }
  }
  if (!exts.ok()) return std::nullopt;
  return h;
}

// The 32-byte session id is a sealed token: 16 bytes of ciphertext and a 16-byte GCM tag. Its key
// comes from X25519 between the node's private key and the client's share, so only someone who
// knows the node's public key can make one. The hello random serves twice: its first 20 bytes salt
// the key derivation and its last 12 are the nonce.
std::optional<Token> openToken(const ParsedHello& h, const Key32& nodePrivate) {
  if (h.sessionId.size() != 32 || h.x25519Share.size() != 32) return std::nullopt;
  auto shared = x25519(nodePrivate, h.x25519Share);
  if (!shared.ok()) return std::nullopt;
  Bytes prk = hkdfExtract(EVP_sha256(), ByteView(h.random).first(20), *shared);
  Bytes okm = hkdfExpand(EVP_sha256(), prk, asBytes("REALITY"), 32);
  Bytes aad = h.msg;
  // The session id can't cover itself, so the associated data is the hello with those 32 bytes
  // zeroed. Work on a copy: h.msg must keep the real bytes for the transcript.
  std::memset(aad.data() + ClientHello::kSessionIdAt, 0, 32);
  auto plain = aes256GcmOpen(okm, ByteView(h.random).subspan(20, 12), h.sessionId, aad);
  if (!plain || plain->size() != 16) return std::nullopt;
  Token t;
  std::memcpy(t.authKey.data(), okm.data(), 32);
  std::memcpy(t.plain.data(), plain->data(), 16);
  return t;
}

// Reads two fields of the opened token: bytes 4 to 7 are the client's Unix time, big-endian, and
// bytes 8 to 15 the short id, which must equal a configured one in full.
bool acceptToken(const Token& t, const NodeConfig& cfg, int64_t now) {
  ShortId sid{};
  std::memcpy(sid.data(), t.plain.data() + 8, 8);
  if (std::find(cfg.shortIds.begin(), cfg.shortIds.end(), sid) == cfg.shortIds.end()) return false;
  if (cfg.maxTimeDiff > 0) {
    // Each byte is widened before shifting, so a top byte of 0x80 or more can't overflow an int.
    // Bytes 65 53 f1 00 give 1700000000; with a limit of 60, a clock reading 1700000060 passes and
    // 1700000061 is refused.
    int64_t ts = int64_t(t.plain[4]) << 24 | int64_t(t.plain[5]) << 16 | int64_t(t.plain[6]) << 8 |
                 t.plain[7];
    if (std::llabs(now - ts) > cfg.maxTimeDiff) return false;
  }
  return true;
}

// Makes one self-signed Ed25519 certificate that is reused for all handshakes. What differs per
// client is written into a copy by derFor.
TempCert::TempCert() {
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kc);
  EVP_PKEY_keygen(kc, &key_);
  EVP_PKEY_CTX_free(kc);
  size_t n = pub_.size();
  EVP_PKEY_get_raw_public_key(key_, pub_.data(), &n);
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key_);
  // Ed25519 does its own hashing, so the digest has to be null here and in sign().
  X509_sign(x, key_, nullptr);
  int len = i2d_X509(x, nullptr);
  der_.resize(static_cast<size_t>(len));
  // i2d_X509 moves the pointer it is given past the bytes written, hence the separate variable.
  unsigned char* p = der_.data();
  i2d_X509(x, &p);
  X509_free(x);
}

TempCert::~TempCert() {
  EVP_PKEY_free(key_);
}

// The signature is the last field of the DER and an Ed25519 signature is 64 bytes, so the tail can
// be overwritten with an HMAC-SHA512, also 64 bytes, without touching any length. The MAC covers
// the raw public key under the token's key, so a client that derived the same key can recompute it
// and know it reached the node. The certificate's self-signature no longer verifies after this.
Bytes TempCert::derFor(const Key32& authKey) const {
  Bytes d = der_;
  Bytes mac = hmac(EVP_sha512(), authKey, pub_);
  std::memcpy(d.data() + d.size() - 64, mac.data(), 64);
  return d;
}

Bytes TempCert::sign(ByteView message) const {
  Bytes sig(64);
  size_t n = sig.size();
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestSignInit(c, nullptr, nullptr, nullptr, key_);
  EVP_DigestSign(c, sig.data(), &n, message.data(), message.size());
  EVP_MD_CTX_free(c);
  return sig;
}

// Starts the transcript with the client's hello. The message methods each append to it, so call
// each once, in the order serverHello, encryptedExtensions, certificate, certificateVerify,
// finished; another order changes the hashes and the client would reject the handshake.
ServerHandshake::ServerHandshake(const Suite& suite, const ParsedHello& hello, const Token& token,
                                 const TempCert& cert)
    : suite_(suite), hello_(hello), token_(token), cert_(cert) {
  append(hello.msg);
  randomBytes(ephemeral_);
}

Bytes ServerHandshake::message(uint8_t type, ByteView body) {
  Bytes m;
  Writer w(m);
  w.u8(type);
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  return m;
}

// Frames a record sent in the clear. The length field has 16 bits, so the body must stay below
// 65536 bytes.
Bytes ServerHandshake::plainRecord(uint8_t type, ByteView body) {
  Bytes r;
  Writer w(r);
  w.u8(type);
  w.u16(0x0303);
  w.u16(static_cast<uint16_t>(body.size()));
  w.bytes(body);
  return r;
}

// Answers with X25519 and TLS 1.3, echoing the session id as the protocol requires. It also sets
// up the handshake ciphers, so it must run before sealHandshake or clientHandshakeCipher is used.
Bytes ServerHandshake::serverHello() {
  Bytes b;
  Writer w(b);
  w.u16(0x0303);
  Key32 random;
  randomBytes(random);
  w.bytes(random);
  w.u8(static_cast<uint8_t>(hello_.sessionId.size()));
  w.bytes(hello_.sessionId);
  w.u16(suite_.id);
  w.u8(0);
  size_t exts = w.beginLen(2);
  w.u16(0x0033);
  // 36 is the group (2), the key length (2) and the key (32).
  w.u16(36);
  w.u16(0x001d);
  w.u16(32);
  w.bytes(x25519Public(ephemeral_));
  // The 0x0303 above is only the legacy version field; TLS 1.3 is really chosen by this
  // supported_versions extension, with 0x0304.
  w.u16(0x002b);
  w.u16(2);
  w.u16(0x0304);
  w.endLen(exts, 2);
  Bytes m = message(kMsgServerHello, b);
  append(m);
  auto shared = x25519(ephemeral_, hello_.x25519Share);
  // The handshake secrets depend on the hash of both hellos, so this has to follow the append of
  // the ServerHello.
  hs_ = handshakeSecrets(suite_, shared.ok() ? ByteView(*shared) : ByteView(), hash());
  swr_ = std::move(RecordCipher::make(suite_, trafficKeys(suite_, hs_.server)).value());
  crd_ = std::move(RecordCipher::make(suite_, trafficKeys(suite_, hs_.client)).value());
  return m;
}

Bytes ServerHandshake::encryptedExtensions() {
  const uint8_t body[] = {0, 0};
  Bytes m = message(kMsgEncryptedExtensions, body);
  append(m);
  return m;
}

Bytes ServerHandshake::certificate() {
  Bytes b;
  Writer w(b);
  // An empty request context. The 3-byte list length then covers the certificate's own length, its
  // DER and the empty extensions: a 300-byte certificate gives 305.
  w.u8(0);
  size_t list = w.beginLen(3);
  Bytes der = cert_.derFor(token_.authKey);
  w.u24(static_cast<uint32_t>(der.size()));
  w.bytes(der);
  w.u16(0);
  w.endLen(list, 3);
  Bytes m = message(kMsgCertificate, b);
  append(m);
  return m;
}

// Signs 64 spaces, a fixed label, a zero byte and the transcript hash up to the Certificate. The
// hash must be taken before this message is appended. The signature is a real one by the key in
// the certificate, whose own signature field holds the MAC.
Bytes ServerHandshake::certificateVerify() {
  Bytes content(64, 0x20);
  Writer c(content);
  c.str("TLS 1.3, server CertificateVerify");
  c.u8(0);
  c.bytes(hash());
  Bytes sig = cert_.sign(content);
  Bytes b;
  Writer w(b);
  // 0x0807 is the TLS code for Ed25519.
  w.u16(0x0807);
  w.u16(static_cast<uint16_t>(sig.size()));
  w.bytes(sig);
  Bytes m = message(kMsgCertificateVerify, b);
  append(m);
  return m;
}

// The hash is taken at two points. The server's verify data covers the transcript before this
// message; the application secrets and the client's expected Finished cover it afterwards. The
// client's message can be computed now because it is the next one in the transcript.
Bytes ServerHandshake::finished() {
  Bytes m = message(kMsgFinished, finishedData(suite_, hs_.server, hash()));
  append(m);
  ApplicationSecrets app = applicationSecrets(suite_, hs_.handshake, hash());
  capp_ = app.client;
  sapp_ = app.server;
  clientFinished_ = message(kMsgFinished, finishedData(suite_, hs_.client, hash()));
  return m;
}

Bytes ServerHandshake::expectedClientFinished() const {
  return clientFinished_;
}

// Appends one encrypted record to out. TLS 1.3 takes each nonce from a record counter, so records
// must be sent in the order they were sealed.
void ServerHandshake::sealHandshake(ByteView msgs, Bytes& out, uint8_t type) {
  swr_.seal(msgs, type, out);
}

// Alternates between taking a whole message from the assembler and decrypting one more record into
// it. The caller's RecordReader is used because it may already hold bytes that arrived behind the
// hello, and bytes after the Finished stay in it for the session that follows.
Result<void> readClientFinished(Stream& s, RecordReader& rr, ServerHandshake& hs) {
  HandshakeAssembler ha;
  for (;;) {
    auto m = ha.next();
    if (!m.ok()) return m.error();
    if (*m) {
      Bytes want = hs.expectedClientFinished();
      // CRYPTO_memcmp compares equal lengths only, so the size is checked first.
      if ((*m)->raw.size() != want.size() ||
          CRYPTO_memcmp((*m)->raw.data(), want.data(), want.size()) != 0) {
        return Error("client finished does not verify");
      }
      return {};
    }
    std::optional<Record> rec;
    for (;;) {
      auto r = rr.next();
      if (!r.ok()) return r.error();
      if (*r) {
        rec = **r;
        break;
      }
      auto n = s.read(rr.space());
      if (!n.ok()) return n.error();
      if (*n == 0) return Error("client left during the handshake");
      rr.commit(*n);
    }
    // TLS 1.3 clients may send this unencrypted record for compatibility; it carries nothing and
    // must not reach the cipher.
    if (rec->type == kContentChangeCipherSpec) continue;
    if (rec->type != kContentApplicationData) return Error("unexpected record from the client");
    auto n = hs.clientHandshakeCipher().open(rec->header, rec->body);
    if (!n.ok()) return n.error();
    // The plaintext is the content, one type byte and optional zero padding, so the last nonzero
    // byte is the type. A 36-byte Finished with 3 bytes of padding opens to 40 bytes; len drops to
    // 37 and 36 go to the assembler.
    size_t len = *n;
    while (len > 0 && rec->body[len - 1] == 0) --len;
    if (len == 0 || rec->body[len - 1] != kContentHandshake)
      return Error("client sent no finished");
    ha.add(rec->body.first(len - 1));
  }
}

Node::Node(NodeConfig cfg) : cfg_(std::move(cfg)) {}

Node::~Node() {
  close();
}

// Returns the port actually bound, read back from the socket, so asking for port 0 yields the one
// the kernel picked.
Result<uint16_t> Node::listen(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return Error("listen: bad address " + address);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  std::string host = hp->host;
  if (auto v4 = parseIPv4(host)) host = "::ffff:" + *v4;
  if (host.empty()) host = "::";
  if (inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) {
    return Error("listen: bad address " + address);
  }
  lfd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(lfd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 64) != 0) {
    return Error(std::string("listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
  // Must exist before the accept task starts, as the loop polls it.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  tasks_.spawn([this] { acceptLoop(); });
  return ntohs(sa.sin6_port);
}

// Only the first call does the work, so the destructor may follow an explicit close. The flag is
// set before the eventfd is written, so the accept loop finds it set when it wakes.
void Node::close() {
  if (closing_.exchange(true)) return;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  {
    std::lock_guard lk(mu_);
    for (Stream* s : live_) s->close();
  }
  // The descriptors are closed only after the join, because the accept loop polls them until it
  // ends and their numbers could otherwise be reused under it.
  tasks_.join();
  if (lfd_ >= 0) ::close(lfd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Node::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{lfd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (closing_.load()) return;
    // Also covers an interrupted poll, where revents still holds the zeros set above.
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    tasks_.spawn([this, fd] { serve(fd); });
  }
}

namespace {
// Registers a stream for shutdown while it lives.
class LiveGuard {
 public:
  // A caller that has seen shutdown begin passes closing, and the stream is closed at once, since
  // close() may already have walked the list.
  LiveGuard(std::mutex& mu, std::vector<Stream*>& live, Stream* s, bool closing)
      : mu_(mu), live_(live), s_(s) {
    std::lock_guard lk(mu_);
    live_.push_back(s_);
    if (closing) s_->close();
  }
  // Unregistering takes the same lock as close(), so a stream in the list is never destroyed while
  // close() is using it. The guard must therefore be declared after the stream it names.
  ~LiveGuard() {
    std::lock_guard lk(mu_);
    std::erase(live_, s_);
  }

 private:
  std::mutex& mu_;
  std::vector<Stream*>& live_;
  Stream* s_;
};
}  // namespace

void Node::serve(int fd) {
  std::unique_ptr<TlsConn> tls;  // outlives the guard of the stream it takes over
  std::unique_ptr<Stream> s = streamFromFd(fd);
  LiveGuard guard(mu_, live_, s.get(), closing_.load());
  // One 20-second limit covers the whole handshake, so a silent client can't hold the task. Both
  // outcomes clear it before relaying.
  s->setDeadline(SteadyClock::now() + std::chrono::seconds(20));
  RecordReader rr;
  HandshakeAssembler ha;
  Bytes early;
  std::optional<ParsedHello> hello;
  // Everything read before the decision is kept, to be replayed to the real
  // site when the client is not ours.
  while (!hello) {
    auto space = rr.space();
    auto n = s->read(space);
    if (!n.ok() || *n == 0) return;
    // The raw bytes are copied before commit hands them to the record parser, since a replay needs
    // them exactly as received, record headers included.
    early.insert(early.end(), space.begin(), space.begin() + static_cast<ptrdiff_t>(*n));
    rr.commit(*n);
    // Caps what is buffered for a client that never completes a hello.
    bool stranger = early.size() > 65536;
    for (;;) {
      auto rec = rr.next();
      // Anything but a handshake record marks a stranger, such as a plain HTTP request.
      if (!rec.ok() || (*rec && (*rec)->type != kContentHandshake)) {
        stranger = true;
        break;
      }
      if (!*rec) break;
      ha.add((*rec)->body);
    }
    if (!stranger) {
      auto m = ha.next();
      if (!m.ok()) {
        stranger = true;
      } else if (*m) {
        hello = parseClientHello((*m)->raw);
        if (!hello) stranger = true;
      }
    }
    if (stranger) return forward(*s, early);
  }
  std::optional<Token> token;
  const Suite* suite = suiteFor(cfg_.suite);
  // The name is checked first, so the key exchange is done only for configured names. Whichever
  // check fails, the result is the same: the connection goes to the target and the node itself
  // answers nothing.
  bool named = std::find(cfg_.serverNames.begin(), cfg_.serverNames.end(), hello->serverName) !=
               cfg_.serverNames.end();
  if (named) token = openToken(*hello, cfg_.privateKey);
  if (!token || !acceptToken(*token, cfg_, std::time(nullptr)) || !suite ||
      std::find(hello->suites.begin(), hello->suites.end(), cfg_.suite) == hello->suites.end()) {
    return forward(*s, early);
  }
  ServerHandshake hs(*suite, *hello, *token, cert_);
  // The whole server flight goes out in one write: the hello in the clear, a compatibility
  // ChangeCipherSpec, then four sealed messages. The calls must stay in this order, as each hashes
  // what came before.
  Bytes flight = ServerHandshake::plainRecord(kContentHandshake, hs.serverHello());
  const uint8_t ccs[] = {1};
  Bytes c = ServerHandshake::plainRecord(kContentChangeCipherSpec, ccs);
  flight.insert(flight.end(), c.begin(), c.end());
  hs.sealHandshake(hs.encryptedExtensions(), flight);
  hs.sealHandshake(hs.certificate(), flight);
  hs.sealHandshake(hs.certificateVerify(), flight);
  hs.sealHandshake(hs.finished(), flight);
  if (!s->write(flight).ok()) return;
  // From here on a failure just ends the connection. The node has already answered with its own
  // hello, so the client can't be handed to the target any more.
  if (!readClientFinished(*s, rr, hs).ok()) return;
  s->setDeadline(std::nullopt);
  authenticated_.fetch_add(1);
  auto rd = RecordCipher::make(*suite, trafficKeys(*suite, hs.clientAppSecret()));
  auto wr = RecordCipher::make(*suite, trafficKeys(*suite, hs.serverAppSecret()));
  // The reader moves along with the stream because it may already hold application data. The
  // guard's raw pointer stays valid, as tls now owns the same stream.
  tls = std::make_unique<TlsConn>(std::move(s), std::move(rr), *suite, std::move(*rd),
                                  std::move(*wr), hs.clientAppSecret(), hs.serverAppSecret());
  relayVless(*tls);
}

// Replays the bytes read so far, then copies both ways, client to target on a second thread and
// target to client on this one. The counter goes up before dialling, so connections whose dial
// fails are counted too.
void Node::forward(Stream& client, ByteView early) {
  forwarded_.fetch_add(1);
  auto t = dialTcp(cfg_.target, std::chrono::seconds(10));
  if (!t.ok()) return;
  std::unique_ptr<Stream> target = std::move(*t);
  // The target is registered as well, so shutdown can also end a relay waiting on the site.
  LiveGuard guard(mu_, live_, target.get(), closing_.load());
  client.setDeadline(std::nullopt);
  if (!target->write(early).ok()) return;
  // When either direction ends, both streams are closed, which brings the other direction's read
  // to an end. The thread uses this function's locals by reference, so it must be joined before
  // returning.
  std::thread up([&] {
    Bytes buf(16384);
    for (;;) {
      auto n = client.read(buf);
      if (!n.ok() || *n == 0 || !target->write(ByteView(buf.data(), *n)).ok()) break;
    }
    target->close();
    client.close();
  });
  Bytes buf(16384);
  for (;;) {
    auto n = target->read(buf);
    if (!n.ok() || *n == 0 || !client.write(ByteView(buf.data(), *n)).ok()) break;
  }
  target->close();
  client.close();
  up.join();
}

namespace {

bool loopback(const UdpAddr& a) {
  if (a.len == 4) return a.ip[0] == 127;
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.len != 16) return false;
  if (std::memcmp(a.ip.data(), kLoop6, 16) == 0) return true;
  return std::memcmp(a.ip.data(), kMapped, 12) == 0 && a.ip[12] == 127;
}

// Writes IPv4 in mapped form, because the relay's one UDP socket is IPv6.
sockaddr_in6 toSockaddr(const UdpAddr& a) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(a.port);
  if (a.len == 4) {
    sa.sin6_addr.s6_addr[10] = 0xff;
    sa.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&sa.sin6_addr.s6_addr[12], a.ip.data(), 4);
  } else {
    std::memcpy(&sa.sin6_addr, a.ip.data(), 16);
  }
  return sa;
}

UdpAddr fromSockaddr(const sockaddr_in6& sa) {
  UdpAddr a;
  const uint8_t* b = sa.sin6_addr.s6_addr;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    a.len = 4;
    std::memcpy(a.ip.data(), b + 12, 4);
  } else {
    a.len = 16;
    std::memcpy(a.ip.data(), b, 16);
  }
  a.port = ntohs(sa.sin6_port);
  return a;
}

}  // namespace

// Reads the VLESS request, then runs the session on two threads: this one unpacks frames from the
// client and sends datagrams, the other packs replies. They share the TLS connection and one UDP
// socket.
void Node::relayVless(TlsConn& conn) {
  TlsConn* tls = &conn;
  // Request: version, user id, addons, command.
  Bytes req;
  Bytes buf(16384);
  size_t headerLen = 0;
  bool vision = false;
  for (;;) {
    // Parsing restarts from the first byte after every read, and a failed parse just means more
    // bytes are needed.
    Reader r(req);
    uint8_t version = r.u8();
    ByteView id = r.bytes(16);
    ByteView addons = r.vec8();
    uint8_t command = r.u8();
    if (r.ok()) {
      // Only the mux command, which carries XUDP, is served. A wrong version, user id or command
      // closes the connection without a response.
      if (version != 0 || std::memcmp(id.data(), cfg_.clientId.data(), 16) != 0 ||
          command != kCommandMux) {
        tls->close();
        return;
      }
      Reader a(addons);
      // 0x0a is the protobuf tag for field 1 with a length prefix (1 << 3 | 2), here the flow
      // name.
      if (!addons.empty() && a.u8() == 0x0a) vision = asChars(a.vec8()) == kFlowVision;
      headerLen = r.pos();
      break;
    }
    if (req.size() > 512) return tls->close();
    auto n = tls->read(buf);
    if (!n.ok() || *n == 0) return tls->close();
    req.insert(req.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  int udp = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int zero = 0;
  setsockopt(udp, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  std::atomic<bool> stop{false};
  std::thread down([&] {
    VisionWriter vw(cfg_.clientId, vision ? 3 : 0);
    RandomFn rand = [](std::span<uint8_t> b) { randomBytes(b); };
    Bytes dg(65536), frame, out;
    bool first = true;
    while (!stop.load()) {
      pollfd p{udp, POLLIN, 0};
      // The timeout bounds how long this thread takes to notice stop when no datagram arrives:
      // about 200 ms.
      if (::poll(&p, 1, 200) <= 0) continue;
      // What is waiting goes out in one write (up to 64 datagrams).
      out.clear();
      for (int i = 0; i < 64; ++i) {
        sockaddr_in6 from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp, dg.data(), dg.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        if (n == 0 || static_cast<size_t>(n) > kMaxDatagram) continue;
        frame.clear();
        writeXudpFrame(frame, false, true, fromSockaddr(from), ByteView(dg.data(), size_t(n)));
        // The response header is sent once, ahead of the first frame and outside the Vision
        // framing. It waits for the first reply, so a session without replies never gets it.
        if (first) {
          out.push_back(0);  // response version
          out.push_back(0);  // no addons
          first = false;
        }
        vw.write(frame, out, rand);
      }
      if (!out.empty() && !tls->write(out).ok()) break;
    }
  });
  VisionReader vr(cfg_.clientId);
  XudpParser xp(true);
  Bytes plain;
  // Bytes that came in behind the request header are already session data, so they are handled
  // before the next read.
  ByteView in = ByteView(req).subspan(headerLen);
  UdpAddr target;  // the session's destination, named by its first frame
  for (;;) {
    plain.clear();
    if (!vr.feed(in, plain).ok()) break;
    xp.add(plain);
    bool bad = false;
    for (;;) {
      auto d = xp.next();
      if (!d.ok()) {
        bad = true;
        break;
      }
      if (!*d) break;
      if ((*d)->from.len) target = (*d)->from;
      if (!loopback(target)) continue;  // this node relays to itself only
      sockaddr_in6 to = toSockaddr(target);
      ::sendto(udp, (*d)->data.data(), (*d)->data.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    if (bad) break;
    auto n = tls->read(buf);
    if (!n.ok() || *n == 0) break;
    in = ByteView(buf.data(), *n);
  }
  // The order matters: set stop, close the connection so a write under way can't hold the thread,
  // join it, and only then close the socket it polls.
  stop.store(true);
  tls->close();
  down.join();
  ::close(udp);
}

}  // namespace pellux::realitynode
