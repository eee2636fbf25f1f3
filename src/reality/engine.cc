/*
 * Turns a JSON configuration into UDP packet paths carried inside one REALITY TLS connection
 * apiece. Instance::start parses the document; openPacketPath then dials, runs the handshake and
 * wraps the resulting TlsConn in a VlessPacketConn. Outgoing datagrams pass through the XUDP
 * framer, the Vision writer and TLS; incoming bytes take the reverse route through the response
 * parser, Vision reader and XUDP parser. The instance holds weak references to its paths, so
 * callers own them while close() can still reach them.
 */
#include "reality/engine.h"

#include <atomic>
#include <cstring>

#include "base/json.h"
#include "base/netaddr.h"

namespace pellux::reality {
namespace {

std::mutex gDialerMu;
SystemDialer gDialer;  // empty: dialTcp

// Hands back a copy, so the dial itself, which can take seconds, runs without gDialerMu held.
SystemDialer currentDialer() {
  std::lock_guard lk(gDialerMu);
  if (gDialer) return gDialer;
  return [](std::string_view address, Duration timeout) { return dialTcp(address, timeout); };
}

// The pointer refers into `obj` and lasts no longer than the parsed document. Null covers both a
// missing key and a value that is not an object.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing key and a value of another type both come back as an empty string, so callers need a
// single check for either.
std::string stringAt(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Later array elements are ignored: a second outbound, server or user has no effect.
const Json* firstOf(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_array() && !v->empty() ? &(*v)[0] : nullptr;
}

class VlessPacketConn final : public PacketConn {
 public:
  // The initialiser of vw_ calls drawPadded, which uses rand_, so rand_ must stay declared before
  // vw_. An empty `rand` is replaced by randomBytes.
  VlessPacketConn(std::unique_ptr<TlsConn> tls, const Uuid& id, bool vision, RandomFn rand)
      : tls_(std::move(tls)),
        id_(id),
        rand_(rand ? std::move(rand) : RandomFn([](std::span<uint8_t> b) { randomBytes(b); })),
        vw_(id, vision ? drawPadded() : 0),
        vr_(id),
        rbuf_(kMaxPlaintext) {}

  ~VlessPacketConn() override { close(); }

  Result<size_t> readFrom(std::span<uint8_t> buf, UdpAddr& from) override {
    for (;;) {
      // Datagrams already parsed go out before the connection is read again, because one TLS read
      // can complete several of them.
      auto d = xp_.next();
      if (!d.ok()) return fail(d.error());
      if (*d) {
        const XudpDatagram& dg = **d;
        size_t n = std::min(buf.size(), dg.data.size());
        std::memcpy(buf.data(), dg.data.data(), n);
        // A frame without a source address is credited to the destination last written. target_
        // belongs to the write side, hence the lock.
        if (dg.from.len) {
          from = dg.from;
        } else {
          std::lock_guard lk(wmu_);
          from = target_;
        }
        return n;
      }
      auto n = tls_->read(rbuf_);
      if (!n.ok()) return fail(n.error());
      if (*n == 0) return fail(Error("reality: the server closed the connection"));
      ByteView in(rbuf_.data(), *n);
      // The VLESS response header precedes the tunnelled data and may be split over several reads,
      // so Vision decoding waits until it is complete.
      if (!resp_.done()) {
        auto done = resp_.feed(in);
        if (!done.ok()) return fail(done.error());
        if (!*done) continue;
      }
      plain_.clear();
      if (auto r = vr_.feed(in, plain_); !r.ok()) return fail(r.error());
      xp_.add(plain_);
    }
  }

  Result<void> writeTo(ByteView data, const UdpAddr& to) override {
    std::span<const uint8_t> one[1] = {data};
    return writeBatch(one, to);
  }

  Result<void> writeBatch(std::span<const std::span<const uint8_t>> batch,
                          const UdpAddr& to) override {
    for (const auto& d : batch) {
      // The sizes of the whole batch are checked before any state changes, so a refused batch
      // sends nothing and leaves the path alive.
      if (d.size() > kMaxDatagram) return Error("reality: datagram too large for the path");
    }
    if (to.len != 4 && to.len != 16) return Error("reality: bad datagram destination");
    // Held through the TLS write, so the order of frames on the wire matches the order in which
    // started_, target_ and vw_ advance.
    std::lock_guard lk(wmu_);
    if (dead_.load()) return Error("reality: the packet path is closed");
    out_.clear();
    for (const auto& d : batch) {
      frame_.clear();
      bool first = !started_;
      // The address-change flag compares with the previous frame. Three datagrams to A on a new
      // path pass first=true, then two frames with both flags false; a following batch to B sets
      // the change flag on its first frame alone.
      writeXudpFrame(frame_, first, !first && to != target_, to, d);
      // The request header goes out with the first frame, in the same write.
      if (first) writeVlessRequest(out_, id_, true);
      vw_.write(frame_, out_, rand_);
      target_ = to;
      started_ = true;
    }
    auto r = tls_->write(out_);
    // The writer state has already moved past these frames, so a failed write cannot be retried
    // and ends the path.
    if (!r.ok()) {
      dead_.store(true);
      return r.error();
    }
    return {};
  }

  void close() override {
    // Runs once and does not take wmu_, so it can interrupt a writer that is blocked while holding
    // that lock.
    if (closed_.exchange(true)) return;
    dead_.store(true);
    tls_->close();
  }

  bool alive() const override { return !dead_.load(); }

 private:
  // Maps one random byte to 1..6; 255 gives 1 + 3 = 4.
  int drawPadded() {
    uint8_t r[1];
    rand_(r);
    return 1 + r[0] % 6;
  }
  Error fail(Error e) {
    dead_.store(true);
    return e;
  }

  std::unique_ptr<TlsConn> tls_;
  Uuid id_;
  RandomFn rand_;
  std::atomic<bool> dead_{false};
  // Separate from dead_, because a failed read or write marks the path dead without closing the
  // connection, and close() must still do that.
  std::atomic<bool> closed_{false};

  std::mutex wmu_;  // the write side below
  bool started_ = false;
  UdpAddr target_;
  VisionWriter vw_;
  Bytes frame_, out_;

  // The read side, used by one task at a time.
  VlessResponseParser resp_;
  VisionReader vr_;
  XudpParser xp_;
  Bytes rbuf_, plain_;
};

}  // namespace

// Checks run from the outside in and stop at the first problem. `vision` keeps its default of
// true, since no other flow gets through.
Result<OutboundConfig> parseEngineConfig(std::string_view json) {
  auto doc = jsonParse(json);
  if (!doc.ok()) return Error::wrap("config", doc.error());
  const Json* out = firstOf(*doc, "outbounds");
  if (!out) return Error("config: no outbound");
  if (stringAt(*out, "protocol") != "vless") return Error("config: outbound protocol is not vless");
  const Json* settings = member(*out, "settings");
  const Json* server = settings ? firstOf(*settings, "vnext") : nullptr;
  if (!server) return Error("config: no vnext server");
  OutboundConfig c;
  c.address = stringAt(*server, "address");
  if (!isIPLiteral(c.address)) return Error("config: server address is not an IP address");
  const Json* port = member(*server, "port");
  // The range is tested on the 64-bit value before narrowing; 65537 cast first would become port
  // 1.
  if (!port || !port->is_number_integer() || port->get<int64_t>() < 1 ||
      port->get<int64_t>() > 65535) {
    return Error("config: server port must be 1..65535");
  }
  c.port = static_cast<uint16_t>(port->get<int64_t>());
  const Json* user = firstOf(*server, "users");
  if (!user) return Error("config: no user");
  auto id = parseUuid(stringAt(*user, "id"));
  if (!id) return Error("config: user id is not a UUID");
  c.id = *id;
  if (std::string enc = stringAt(*user, "encryption"); enc != "none") {
    return Error("config: user encryption must be none");
  }
  std::string flow = stringAt(*user, "flow");
  if (flow != kFlowVision) return Error("config: flow must be " + std::string(kFlowVision));
  const Json* stream = member(*out, "streamSettings");
  if (!stream || stringAt(*stream, "network") != "tcp") return Error("config: network must be tcp");
  if (stringAt(*stream, "security") != "reality") return Error("config: security must be reality");
  const Json* rs = member(*stream, "realitySettings");
  if (!rs) return Error("config: no realitySettings");
  c.reality.serverName = stringAt(*rs, "serverName");
  if (c.reality.serverName.empty() || c.reality.serverName.size() > 253) {
    return Error("config: serverName is missing");
  }
  auto pub = parseRealityPublicKey(stringAt(*rs, "publicKey"));
  if (!pub) return Error("config: publicKey is not 32 bytes of unpadded base64url");
  c.reality.serverPublic = *pub;
  auto sid = parseShortId(stringAt(*rs, "shortId"));
  if (!sid) return Error("config: shortId is not up to 16 hex digits");
  c.reality.shortId = *sid;
  std::string fp = stringAt(*rs, "fingerprint");
  // An absent or empty fingerprint selects the Chrome shape.
  auto f = fingerprintFor(fp.empty() ? "chrome" : fp);
  if (!f) return Error("config: unknown fingerprint " + fp);
  c.reality.fingerprint = *f;
  return c;
}

// An empty dialer brings back the default, dialTcp.
void setSystemDialer(SystemDialer dialer) {
  std::lock_guard lk(gDialerMu);
  gDialer = std::move(dialer);
}

// Parses the configuration without touching the network; connections start in openPacketPath.
Result<std::shared_ptr<Instance>> Instance::start(std::string_view configJson) {
  auto cfg = parseEngineConfig(configJson);
  if (!cfg.ok()) return cfg.error();
  return std::shared_ptr<Instance>(new Instance(std::move(*cfg)));
}

Instance::~Instance() {
  close();
}

void Instance::setHooksForTest(HandshakeHooks hooks) {
  std::lock_guard lk(mu_);
  hooks_ = std::move(hooks);
}

Result<std::shared_ptr<PacketConn>> Instance::openPacketPath(const Context& ctx) {
  std::optional<HandshakeHooks> hooks;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error("reality: instance closed");
    // Copied so that the slow dial and handshake run without mu_, leaving close() free to proceed.
    hooks = hooks_;
  }
  std::string addr = joinHostPort(cfg_.address, std::to_string(cfg_.port));
  auto s = currentDialer()(addr, kDialTimeout);
  if (!s.ok()) return s.error();
  Stream* raw = s->get();
  std::stop_callback cancel(ctx.token(), [raw] { raw->close(); });
  auto tls =
      realityHandshake(std::move(*s), cfg_.reality, kHandshakeTimeout, hooks ? &*hooks : nullptr);
  if (!tls.ok()) return tls.error();
  // Cancellation may arrive just as the handshake succeeds; the finished connection is then closed
  // instead of returned.
  if (auto e = ctx.err()) {
    (*tls)->close();
    return *e;
  }
  RandomFn rand = hooks ? hooks->rand : nullptr;
  auto pc = newVlessPacketConn(std::move(*tls), cfg_.id, cfg_.vision, rand);
  std::lock_guard lk(mu_);
  // close() may have run during the dial, when this path was not yet in paths_, so the flag is
  // tested again under the lock that guards the list.
  if (closed_) {
    pc->close();
    return Error("reality: instance closed");
  }
  // Drops entries whose paths their callers have released, which keeps the list from growing with
  // each open.
  std::erase_if(paths_, [](const std::weak_ptr<PacketConn>& w) { return w.expired(); });
  paths_.push_back(pc);
  return pc;
}

void Instance::close() {
  std::vector<std::weak_ptr<PacketConn>> paths;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // The list is taken out under the lock and the paths are closed after it is released, as
    // closing one may wait on the network.
    paths.swap(paths_);
  }
  for (auto& w : paths) {
    if (auto p = w.lock()) p->close();
  }
}

std::shared_ptr<PacketConn> newVlessPacketConn(std::unique_ptr<TlsConn> tls, const Uuid& id,
                                               bool vision, RandomFn rand) {
  return std::make_shared<VlessPacketConn>(std::move(tls), id, vision, std::move(rand));
}

}  // namespace pellux::reality
