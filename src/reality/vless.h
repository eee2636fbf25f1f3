// What travels inside the TLS stream: the VLESS request and response
// headers, the Vision flow's padding blocks, and UDP datagrams framed as
// XUDP (Mux.Cool frames of session 0). Parsers are incremental: the stream
// may split or join their units anywhere. Every length is bounded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "reality/client_hello.h"

namespace pellux::reality {

using Uuid = std::array<uint8_t, 16>;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", either case.
std::optional<Uuid> parseUuid(std::string_view text);

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";
inline constexpr uint8_t kCommandTcp = 1;
inline constexpr uint8_t kCommandUdp = 2;
inline constexpr uint8_t kCommandMux = 3;
// Largest buffer a Vision block or XUDP frame is cut from.
inline constexpr size_t kVisionBuffer = 8192;
// Largest datagram the path carries.
inline constexpr size_t kMaxDatagram = 8192 - 666;

// A UDP address as the frames carry it.
struct UdpAddr {
  std::array<uint8_t, 16> ip{};
  uint8_t len = 0;  // 4 or 16; 0 when absent
  uint16_t port = 0;
  bool operator==(const UdpAddr&) const = default;
  ByteView bytes() const { return {ip.data(), len}; }
  static UdpAddr v4(std::array<uint8_t, 4> a, uint16_t port);
};

// The request of a Mux session (command 3, which carries no address), with
// the Vision flow named in its addons when `vision`.
void writeVlessRequest(Bytes& out, const Uuid& id, bool vision);

// The server's response header: version 0, addons length, addons.
class VlessResponseParser {
 public:
  // Consumes header bytes from the front of `in`; true once it is complete.
  Result<bool> feed(ByteView& in);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Version, AddonsLen, Addons, Done } state_ = State::Version;
  size_t addonsLeft_ = 0;
};

// The sending side of Vision: the first `padded` writes become padded
// blocks (the first one after the user id), the last of them marked "end";
// every later write goes out raw.
class VisionWriter {
 public:
  VisionWriter(const Uuid& id, int padded) : id_(id), left_(padded) {}
  void write(ByteView content, Bytes& out, const RandomFn& rand);

 private:
  Uuid id_;
  bool first_ = true;
  int left_;
};

// The receiving side of Vision. A stream that starts with our user id is
// padded: blocks are unwrapped until one is marked other than "continue",
// then the rest is raw. A stream that does not start with it is raw.
class VisionReader {
 public:
  explicit VisionReader(const Uuid& id) : id_(id) {}
  // Appends the content carried by `in` to `out`.
  Result<void> feed(ByteView in, Bytes& out);

 private:
  enum class State { Detect, Header, Content, Padding, Raw } state_ = State::Detect;
  Uuid id_;
  std::array<uint8_t, 16> head_{};
  size_t headN_ = 0;
  uint8_t command_ = 0;
  size_t contentLeft_ = 0, paddingLeft_ = 0;
};

// Appends one XUDP frame carrying `datagram` to `to`: "new" with the
// address for the first frame of the session, "keep" after that (with the
// address when `withAddr`).
void writeXudpFrame(Bytes& out, bool first, bool withAddr, const UdpAddr& to, ByteView datagram);

struct XudpDatagram {
  ByteView data;
  UdpAddr from;  // the frame's address (source or destination); len 0 when absent
};

// Parses XUDP frames from the (unpadded) stream. The client side takes
// only "keep" frames from the server; the server side (`fromClient`) also
// takes the "new" frame that opens the session.
class XudpParser {
 public:
  explicit XudpParser(bool fromClient = false) : fromClient_(fromClient) {}
  void add(ByteView in);
  // The next datagram, nothing when more bytes are needed, or an error for
  // a frame that is malformed or ends the session. The view stays valid
  // until the next add() or next().
  Result<std::optional<XudpDatagram>> next();

  static constexpr size_t kMaxMeta = 512;

 private:
  bool fromClient_;
  Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace pellux::reality
