/*
 * Answers DNS questions about one domain and its subdomains by DNS over HTTPS, sent through the
 * router's physical dialer. A captured query packet passes a name check, takes a slot and is
 * copied into a background task; the task posts the DNS message, checks the reply and writes it
 * back as a UDP packet, or routes the original packet onward if the lookup failed. The same lookup
 * also finds a different public address for a host, synchronously. Both uses draw on one slot
 * counter, and closing cancels the shared context before it joins the tasks.
 */
#include "wgcore/direct/payment.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "wgcore/vodudeve/dns.h"
#include "wgcore/vodudeve/router.h"

namespace pellux::wgcore::vodudeve {
namespace {

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The one question of a DNS message: its raw bytes (name, type, class) and
// its name read as text.
struct question {
  // A view into the message that was parsed, not a copy, so the message must outlive this struct.
  ByteView raw;
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;
};

// Answers nothing unless the header counts exactly one question and its name, type and class lie
// inside the message. For "a.com" the name takes 7 bytes after the 12-byte header, so it ends at
// offset 19 and raw covers 11 bytes, with type and class included.
std::optional<question> onlyQuestion(ByteView m) {
  if (m.size() < 12 || get16(m.data() + 4) != 1) return std::nullopt;
  auto n = dnsName(m, 12);
  if (!n || n->next + 4 > m.size()) return std::nullopt;
  // Compression in a question would make byte-for-byte comparison
  // meaningless; a query never needs it.
  for (size_t i = 12; i < n->next && m[i] != 0; i += size_t{m[i]} + 1) {
    // The top two bits of a length byte mark a compression pointer; a plain label is at most 63
    // bytes long, so it leaves them clear.
    if ((m[i] & 0xc0) != 0) return std::nullopt;
  }
  return question{m.subspan(12, n->next + 4 - 12), n->name, get16(m.data() + n->next),
                  get16(m.data() + n->next + 2)};
}

std::string rcodeName(int rc) {
  static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  if (rc >= 0 && rc < 6) return names[rc];
  return "RCODE" + std::to_string(rc);
}

// The checksum field must still be zero when this runs, since it is summed with the rest. Carries
// are folded back into the low 16 bits: a sum of 0x1fffe becomes 0xffff, and the result is its
// complement.
uint16_t ipChecksum(const uint8_t* h, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(h + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Takes the address with its first octet in the top byte. The mask on the second octet covers
// 172.16 to 172.31.
bool globalPublic(uint32_t a) {
  uint8_t b0 = uint8_t(a >> 24), b1 = uint8_t(a >> 16);
  if (b0 == 0 || b0 == 127 || b0 >= 224) return false;  // this, loopback, multicast, reserved
  if (b0 == 169 && b1 == 254) return false;             // link-local
  if (b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168)) return false;
  return true;
}

struct curlState {
  Physical* phys = nullptr;
  const Context* ctx = nullptr;
  std::string address;  // where every connection goes
  Bytes body;
  bool tooLong = false;
  std::string dialError;
};

// Ignores the address curl proposes and dials the one in the state, so the connection leaves by
// the physical interface. The dial error is kept here because curl itself would only report a
// failed connection. On success curl owns the descriptor and closes it.
curl_socket_t openSocket(void* arg, curlsocktype, curl_sockaddr*) {
  auto* st = static_cast<curlState*>(arg);
  if (st->phys == nullptr) {
    st->dialError = "no physical path";
    return CURL_SOCKET_BAD;
  }
  auto fd = st->phys->DialContext(*st->ctx, "tcp4", st->address);
  if (!fd.ok()) {
    st->dialError = fd.error().text();
    return CURL_SOCKET_BAD;
  }
  return fd->release();
}

// The socket arrives already connected from openSocket; without this answer curl would call
// connect on it again.
int alreadyConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

size_t collect(char* data, size_t size, size_t n, void* arg) {
  auto* st = static_cast<curlState*>(arg);
  size_t len = size * n;
  // Clamping the body size first keeps this unsigned subtraction from wrapping.
  size_t room = paymentResolver::kMaxResponse + 1 - std::min(st->body.size(),
                                                              paymentResolver::kMaxResponse + 1);
  if (len > room) {
    st->tooLong = true;
    return 0;  // ends the transfer: the body is over the limit
  }
  st->body.insert(st->body.end(), data, data + len);
  return len;
}

// A non-zero answer makes curl abort, which is how a cancelled or expired context ends a transfer
// already under way.
int progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<curlState*>(arg)->ctx->done() ? 1 : 0;
}

// Adds the roots of a PEM file to the verifying store (besides the
// system's).
CURLcode extraRoots(CURL*, void* sslctx, void* arg) {
  const auto* path = static_cast<const std::string*>(arg);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path->c_str(), "r"), BIO_free);
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so the one from the PEM reader is released here.
    X509_free(cert);
  }
  return CURLE_OK;
}

std::string hostOfURL(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Only the name is lowercased and loses its trailing dot, so the domain must be given in lower
// case without one. With "example.com", "Pay.Example.com." matches, but "notexample.com" does not,
// because the character before the suffix must be a dot.
bool isPaymentHost(std::string_view name, std::string_view domain) {
  if (domain.empty()) return false;
  std::string n(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  if (n == domain) return true;
  return n.size() > domain.size() && n.ends_with(domain) && n[n.size() - domain.size() - 1] == '.';
}

bool paymentDNSQuestion(ByteView payload, std::string_view domain) {
  if (payload.size() < 12) return false;
  if ((payload[2] & 0x80) != 0 || ((payload[2] >> 3) & 0x0f) != 0) return false;  // QR, opcode
  auto q = onlyQuestion(payload);
  return q && q->cls == 1 && isPaymentHost(q->name, domain);
}

// Builds a 20-byte IPv4 header and an 8-byte UDP header with the query's addresses and ports
// swapped, so the application sees the server it asked. A 100-byte response gives a total length
// of 128 and a UDP length of 108. The UDP checksum stays zero, which in IPv4 means none was
// computed.
Bytes paymentDNSReply(ByteView response, const pkt& q) {
  Bytes b(28 + response.size());
  uint8_t* h = b.data();
  h[0] = 0x45;
  put16(h + 2, b.size());
  h[8] = 64;
  h[9] = kProtoUDP;
  for (int i = 0; i < 4; ++i) {
    h[12 + i] = uint8_t(q.dst >> (24 - 8 * i));
    h[16 + i] = uint8_t(q.src >> (24 - 8 * i));
  }
  put16(h + 10, ipChecksum(h, 20));
  put16(h + 20, q.dport);
  put16(h + 22, q.sport);
  put16(h + 24, response.size() + 8);
  if (!response.empty()) std::memcpy(h + 28, response.data(), response.size());
  return b;
}

paymentResolver::paymentResolver(Router& r, PaymentSettings s) : r_(r), s_(std::move(s)) {
  std::tie(ctx_, cancel_) = Context::withCancel(r.ctx());
  static std::once_flag curlInit;
  // Global initialisation must happen once per process, however many resolvers are built.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

paymentResolver::~paymentResolver() {
  close();
}

// Cancelling first makes running lookups stop early; the join then ensures that no task still uses
// this object when its members are destroyed.
void paymentResolver::close() {
  cancel_();
  tasks_.join();
}

bool paymentResolver::isResolver(uint32_t addr) const {
  return std::find(s_.resolvers.begin(), s_.resolvers.end(), addr) != s_.resolvers.end();
}

bool paymentResolver::takeSlot() {
  int n = slots_.load();
  // A failed exchange reloads n, so the loop retries with the current count and never takes it
  // below zero.
  while (n > 0) {
    if (slots_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// True means the packet was taken over and will be answered or rerouted by the task, unless the
// resolver is closing; false leaves it to the caller. The task outlives this call, hence the copy
// of the whole packet.
bool paymentResolver::forwardPaymentDNS(const pkt& p) {
  if (ctx_->done() || !paymentDNSQuestion(p.data, s_.domain)) return false;
  if (!takeSlot()) return false;
  Bytes copy(p.b.begin(), p.b.end());
  tasks_.spawn([this, copy = std::move(copy)]() mutable {
    lookup(std::move(copy));
    slots_.fetch_add(1);
  });
  return true;
}

void paymentResolver::lookup(Bytes packet) {
  auto p = parse(packet);
  if (!p) return;
  auto answer = resolve(*ctx_, p->data);
  if (ctx_->done()) return;  // the router closed meanwhile
  if (!answer.ok()) {
    r_.logf("vodudeve: payment DNS fallback: {}", answer.error().text());
    r_.routeFromApp(*p);
    return;
  }
  // The name cache learns the addresses before the application gets the answer and can connect to
  // one of them.
  r_.learnDNS(*answer);
  r_.writeSys(paymentDNSReply(*answer, *p));
}

Result<Bytes> paymentResolver::resolve(const Context& ctx, ByteView query) {
  auto q = onlyQuestion(query);
  if (!q) return Error("invalid DNS question");
  curlState st;
  st.phys = r_.phys();
  st.ctx = &ctx;
  st.address = ipv4Text(s_.resolvers.empty() ? 0 : s_.resolvers.front()) + ":443";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return Error("resolver: out of memory");
  std::string host = hostOfURL(s_.dohURL);
  // The name resolves to the resolver's address without asking anyone;
  // the socket comes from the physical dialer anyway.
  std::string pin = host + ":443:" + ipv4Text(s_.resolvers.empty() ? 0 : s_.resolvers.front());
  curl_slist* resolveList = curl_slist_append(nullptr, pin.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
  headers = curl_slist_append(headers, "Accept: application/dns-message");
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, s_.dohURL.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Curl does not copy this buffer, so the query must stay valid until the transfer ends; the
  // explicit size lets it contain zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, query.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(3000));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (!s_.extraRootCerts.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, extraRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &s_.extraRootCerts);
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(resolveList);
  curl_slist_free_all(headers);
  // A transfer stopped by collect for its length goes on to the checks below, so it is reported as
  // an invalid response and not as a curl write error.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st.tooLong)) {
    if (!st.dialError.empty()) return Error(st.dialError);
    return Error(curl_easy_strerror(rc));
  }
  if (status != 200) return Error(fmt::format("resolver HTTP status {}", status));
  ByteView m = st.body;
  // The two flag bits require a response (0x80) and refuse a truncated one (0x02).
  if (st.tooLong || m.size() < 12 || (m[2] & 0x80) == 0 || (m[2] & 0x02) != 0) {
    return Error("invalid DNS response");
  }
  auto rq = onlyQuestion(m);
  if (!rq && get16(m.data() + 4) == 1 && !dnsName(m, 12)) return Error("invalid DNS response");
  // The ID and the raw question must equal the query's byte for byte, so even a name returned in
  // different letter case is refused.
  if (get16(m.data()) != get16(query.data()) || !rq || rq->raw.size() != q->raw.size() ||
      !std::equal(rq->raw.begin(), rq->raw.end(), q->raw.begin())) {
    return Error("DNS response does not match the question");
  }
  int code = m[3] & 0x0f;
  // NXDOMAIN (3) is a genuine answer and is passed on; a code such as 2 becomes an error naming
  // SERVFAIL.
  if (code != 0 && code != 3) return Error("resolver DNS status " + rcodeName(code));
  return Bytes(m.begin(), m.end());
}

// Blocks its caller during the lookup and answers nothing when no slot is free, the name is
// malformed, the lookup fails or no other public address is found.
std::optional<uint32_t> paymentResolver::alternateAddress(const Context& ctx,
                                                          std::string_view name,
                                                          uint32_t current) {
  if (!takeSlot()) return std::nullopt;
  // Gives the slot back on every return path below.
  struct release {
    std::atomic<int>& s;
    ~release() { s.fetch_add(1); }
  } give{slots_};
  std::string n(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.size() >= 256 || n.empty()) return std::nullopt;
  // A query header with ID 0, recursion desired and one question.
  Bytes q = {0, 0, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Each label is written after its length, so "pay.example" becomes 3, "pay", 7, "example". After
  // the last label start passes the end and the loop stops; an empty label, as in "a..b", is
  // refused.
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    q.push_back(uint8_t(len));
    q.insert(q.end(), n.begin() + long(start), n.begin() + long(dot));
    start = dot + 1;
  }
  // The root label ends the name, followed by type A and class IN.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  // Expires before the 3-second limit curl is given in resolve, so this one decides here.
  auto [c, cancel] = Context::withTimeout(ctx.ptr(), std::chrono::seconds(2));
  auto answer = resolve(*c, q);
  cancel();
  if (!answer.ok()) return std::nullopt;
  for (uint32_t a : dnsAnswers(*answer).addrs) {
    if (a != current && globalPublic(a)) return a;
  }
  return std::nullopt;
}

}  // namespace pellux::wgcore::vodudeve
