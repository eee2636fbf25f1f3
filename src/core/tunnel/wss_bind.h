// The WSS transport: a packet path over WebSocket-over-TLS to the node's WSS
// endpoint, and the bind that lets a running device move onto it and back
// without being rebuilt.
//
// Dialling a path is a platform service reached through one process-wide
// hook (setDialWSS). This platform sets none: without the hook no "wss" step
// is planned, no switchable bind is made and nothing here runs. A platform
// that can dial WSS installs its dialer at start, before any tunnel exists.
//
// wssSwitchBind wraps the tunnel's ordinary bind (UDP or REALITY). A path is
// staged; the device's next Open makes it the active one, and from then on
// every datagram goes over the path; the next Close closes the path (its
// totals are logged) and the Open after it, with nothing staged, opens the
// ordinary bind again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/result.h"
#include "core/tunnel/transport.h"
#include "wgcore/conn/conn.h"

namespace pellux::core {

// A datagram did not fit the receiver's buffer; it was not truncated.
extern const ErrorTag kShortBuffer;  // "short buffer"

// One packet path to a node. Each operation may run on its own task at the
// same time as the others.
class wssPacketPath {
 public:
  virtual ~wssPacketPath() = default;
  // Closes the path; a pending receive then returns an error.
  virtual Result<void> close() = 0;
  // The next datagram, whole; an error once the path is closed or broken.
  virtual Result<Bytes> receive(const Context& ctx) = 0;
  // Sends one datagram, whole, within the context's deadline.
  virtual Result<void> send(const Context& ctx, ByteView datagram) = 0;
};

// Opaque to this module: what the engine dials the physical path with, handed
// to the dialer so that it can reach the node outside the tunnel.
class wssNetwork;

// The hook: dials the node's WSS endpoint text within the context.
using dialWSSFunc = std::function<Result<std::shared_ptr<wssPacketPath>>(
    wssNetwork* net, const Context& ctx, const std::string& endpoint)>;

// Installs (or with an empty function removes) the process-wide dialer.
// Called at start, before any tunnel exists.
void setDialWSS(dialWSSFunc dial);
// The installed dialer, empty when WSS is off (always, on this platform).
const dialWSSFunc& dialWSS();
bool haveDialWSS();

// "deadline", "canceled", "closed" (the path or its stream ended) or
// "io_error".
std::string wssErrorKind(const Error& e);

// A path the bind uses, with its totals.
struct wssBindPath {
  std::shared_ptr<wssPacketPath> path;
  wgcore::conn::Endpoint endpoint;  // reported as the source of every datagram
  TunnelLog log;
  std::atomic<bool> closing{false};  // the bind itself is closing the path
  std::atomic<uint64_t> rxPackets{0}, txPackets{0}, rxBytes{0}, txBytes{0};
  std::once_flag readError, writeError;
};

class wssSwitchBind final : public wgcore::conn::Bind {
 public:
  // The sends of one batch share this deadline.
  static constexpr Duration kSendLimit = std::chrono::seconds(3);

  explicit wssSwitchBind(std::shared_ptr<wgcore::conn::Bind> inner);
  ~wssSwitchBind() override;

  // Makes `path` the one the next Open takes up; a path staged before and
  // not taken up is closed.
  void stage(std::shared_ptr<wssPacketPath> path, const wgcore::conn::Endpoint& ep, TunnelLog log);
  // Closes and forgets a staged path the device did not take up.
  void discardStaged();

  Result<wgcore::conn::OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                    const wgcore::conn::Endpoint& ep) override;
  Result<wgcore::conn::Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  int BatchSize() override { return inner_->BatchSize(); }

  // For tests: whether datagrams go over a path now, and whether one waits.
  bool active() const;
  bool staged() const;

 private:
  std::shared_ptr<wgcore::conn::Bind> inner_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<wssBindPath> active_;
  std::shared_ptr<wssBindPath> staged_;
};

}  // namespace pellux::core
