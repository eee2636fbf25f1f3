#include "core/tunnel/transport.h"

#include <atomic>

#include "wgcore/conn/std_bind.h"

namespace pellux::core {

namespace {

namespace conn = wgcore::conn;

// The TCP path is not part of this build yet. This bind stands where the
// REALITY bind goes: over UDP it is the plain bind; switched to the TCP path
// it sends nothing, so a "reality_tcp" step ends as a step that got no
// handshake and the plan moves on, and the log says why.
class noTCPPathBind final : public conn::Bind, public tcpPathBind {
 public:
  explicit noTCPPathBind(TunnelLog log) : log_(std::move(log)) {}

  Result<conn::OpenResult> Open(uint16_t port) override { return udp_->Open(port); }
  Result<void> Close() override { return udp_->Close(); }
  Result<void> SetMark(uint32_t mark) override { return udp_->SetMark(mark); }
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                    const conn::Endpoint& ep) override {
    if (onTCP_.load(std::memory_order_acquire)) return {};  // the path that is not there
    return udp_->Send(bufs, ep);
  }
  Result<conn::Endpoint> ParseEndpoint(std::string_view text) override {
    return udp_->ParseEndpoint(text);
  }
  int BatchSize() override { return udp_->BatchSize(); }

  Result<void> SetTCPPath(const nodeConfig&, const conn::AddrPort& ep, bool on) override {
    if (on && log_) {
      log_("reality: the REALITY transport is not built in yet; step reality_tcp on " +
           ep.String() + " sends nothing");
    }
    onTCP_.store(on, std::memory_order_release);
    return {};
  }
  void dispose() override { onTCP_.store(false, std::memory_order_release); }

 private:
  TunnelLog log_;
  std::shared_ptr<conn::Bind> udp_ = conn::NewStdNetBind();
  std::atomic<bool> onTCP_{false};
};

}  // namespace

Result<transportBind> newTransportBind(const nodeConfig& cfg, const TunnelLog& log) {
  if (!cfg.TCPReality) return transportBind{conn::NewStdNetBind(), nullptr};
  auto b = std::make_shared<noTCPPathBind>(log);
  return transportBind{b, b};
}

}  // namespace pellux::core
