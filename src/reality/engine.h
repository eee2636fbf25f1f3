// The in-process proxy engine of the REALITY path: started from a JSON
// configuration document with one VLESS outbound over TCP with REALITY
// security, it opens UDP packet paths through that outbound. Each path is
// one TCP connection: a REALITY handshake, then a VLESS Mux request with the
// Vision flow, then UDP datagrams framed as XUDP.
//
// The document (keys as the configuration writer spells them):
//   {"log": {"loglevel": "none"},
//    "outbounds": [{"tag": "relay", "protocol": "vless",
//      "settings": {"vnext": [{"address": "192.0.2.1", "port": 443,
//        "users": [{"id": "<uuid>", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
//      "streamSettings": {"network": "tcp", "security": "reality",
//        "realitySettings": {"serverName": "example.com", "publicKey": "<base64url>",
//          "shortId": "<hex>", "fingerprint": "ios"}}}]}
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "reality/stream.h"
#include "reality/tls_client.h"
#include "reality/vless.h"

namespace pellux::reality {

// Time limits of the engine's own connections.
inline constexpr Duration kDialTimeout = std::chrono::seconds(20);
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(20);

struct OutboundConfig {
  std::string address;  // IP literal
  uint16_t port = 0;
  Uuid id{};
  bool vision = true;  // flow "xtls-rprx-vision"; empty flow is refused
  RealityClientConfig reality;
};

// Reads and checks the document; the error names what is wrong.
Result<OutboundConfig> parseEngineConfig(std::string_view json);

// Replaces the dialer of the engine's own connections (the default dials
// through the operating system). Call before the first start.
void setSystemDialer(SystemDialer dialer);

// A UDP packet path through the outbound. readFrom runs on one task at a
// time; writeTo may be called from several tasks, also during readFrom.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into `buf` (cut to its size); returns the bytes stored.
  virtual Result<size_t> readFrom(std::span<uint8_t> buf, UdpAddr& from) = 0;
  virtual Result<void> writeTo(ByteView data, const UdpAddr& to) = 0;
  // Every datagram of `batch` to `to`, in order, in as few TLS records and
  // stream writes as they fit.
  virtual Result<void> writeBatch(std::span<const std::span<const uint8_t>> batch,
                                  const UdpAddr& to) = 0;
  // Ends the path; blocked calls return errors.
  virtual void close() = 0;
  // False once the connection under the path has failed or was closed.
  virtual bool alive() const = 0;
};

class Instance {
 public:
  static Result<std::shared_ptr<Instance>> start(std::string_view configJson);
  ~Instance();

  // Dials the server and runs the REALITY handshake (bounded by
  // kDialTimeout and kHandshakeTimeout, and by `ctx`).
  Result<std::shared_ptr<PacketConn>> openPacketPath(const Context& ctx);
  // Closes every path this instance opened.
  void close();

  const OutboundConfig& config() const { return cfg_; }
  // For tests: the handshake's random source and clock.
  void setHooksForTest(HandshakeHooks hooks);

 private:
  explicit Instance(OutboundConfig cfg) : cfg_(std::move(cfg)) {}

  OutboundConfig cfg_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<PacketConn>> paths_;
  std::optional<HandshakeHooks> hooks_;
};

// The packet path over an established TLS connection (also used by tests).
std::shared_ptr<PacketConn> newVlessPacketConn(std::unique_ptr<TlsConn> tls, const Uuid& id,
                                               bool vision, RandomFn rand = nullptr);

}  // namespace pellux::reality
