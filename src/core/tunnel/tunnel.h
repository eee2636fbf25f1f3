// Tunnel: one live WireGuard connection to one node. A userspace WireGuard
// device with exactly one peer (the node), fed by a queue-backed ChanTUN,
// sending through the transport bind, every datagram dressed by the masking
// Wrapper installed through the device's packet-wrapper hook.
//
// A switch of masking mode, port, endpoint or transport never rebuilds the
// device: keys, peer and the ChanTUN stay; the masking profile, the local UDP
// port, the peer's endpoint and the bind's path change, then a handshake
// starts at once.
//
// Calling order: startTunnel once; then any number of switchTo, rebind,
// stats and waitHandshake; Close last. switchTo and rebind are called by one
// task at a time (the engine's operation lock); stats, waitHandshake and the
// read-outs may be called from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/result.h"
#include "core/brain/node_config.h"
#include "core/engine/tunnel.h"
#include "core/hop/loop.h"
#include "core/tunnel/transport.h"
#include "core/tunnel/wss_bind.h"
#include "wgcore/conn/addr.h"
#include "wgcore/device/device.h"
#include "wgcore/obfs/wrapper.h"
#include "wgcore/vodudeve/chan_tun.h"

namespace pellux::core::tunnel {

class Tunnel;

// Builds, configures and brings up a tunnel to the node of `cfg` on endpoint
// `ep` in step `mode` (a masking mode name or "reality_tcp"). `priv` is the
// device's private key; `psk` the preshared key, used only when it is 32
// bytes long. `wss` puts the switchable WSS bind around the transport bind
// (only when a WSS dialer is installed: see wss_bind.h). Errors, in the order checked: those of
// profileFor; "reality: node has no REALITY settings" for "reality_tcp" on
// a node without them; "address: <cause>"; "server key"; the transport
// bind's; "configure: <cause>"; "configured peer missing"; the device's.
Result<std::unique_ptr<Tunnel>> startTunnel(ByteView priv, ByteView psk, std::string_view mode,
                                            bool wss, const nodeConfig& cfg,
                                            const wgcore::conn::AddrPort& ep, TunnelLog log = {});

class Tunnel final : public core::Tunnel, public HopLink {
 public:
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Moves the tunnel to step `mode` on `ep`: the TCP path on or off, a new
  // masking profile (the same mode: a fresh masking session), a new local
  // port, the peer's endpoint when it changed, then a handshake at once. A
  // failure part-way leaves what was already changed; the caller counts it
  // as a failed hop.
  Result<void> switchTo(std::string_view mode, const wgcore::conn::AddrPort& ep) override;
  // Moves the tunnel onto the WSS `path` to the node at `ep` (step "wss"):
  // the path is staged in the WSS bind and taken up when the switch reopens
  // the bind. Whatever the outcome, a path still staged afterwards is closed;
  // so is `path` when the tunnel has no WSS bind or `ep` does not parse.
  Result<void> switchToWSS(const wgcore::conn::AddrPort& ep, std::shared_ptr<wssPacketPath> path,
                           TunnelLog log);
  // When the tunnel last moved onto a WSS path (the epoch when never).
  SystemTime wssSince() const;
  // Moves the device to a random local UDP port in 20000..59999 (4 tries);
  // the device closes and reopens its bind.
  Result<void> rebind();
  // True as soon as the device reports a handshake later than `since`;
  // false once `timeout` has passed or `abort` (may be null) ended. Polls
  // every 10 ms.
  bool waitHandshake(SystemTime since, Duration timeout, const Context* abort = nullptr) const;

  // The engine's face.
  void Close() override;
  TransferStats stats() const override;
  std::string endpointIP() const override;
  std::string maskingMode() const override { return mode(); }
  std::vector<std::string> dnsServers() const override { return cfg_.DNS; }
  std::string country() const override { return cfg_.Country; }
  std::string serverKey() const override { return cfg_.ServerKey; }
  std::shared_ptr<wgcore::vodudeve::ChanTUN> chanTUN() override { return ct_; }
  std::string address() const override { return addr_.String(); }
  HopLink* hopLink() override { return this; }

  // The hop loop's face.
  std::optional<wgcore::device::LinkState> linkState() override { return dev_->LinkState(); }
  uint64_t rxBytes() const override { return stats().rx; }

  std::string mode() const override;
  wgcore::conn::AddrPort endpoint() const override;
  const nodeConfig& config() const override { return cfg_; }
  // The tunnel's own address inside the tunnel (from the node's Address).
  const wgcore::conn::Addr& addr() const { return addr_; }
  // The keys the tunnel was started with; the caller stores them after a
  // successful start (a server change reuses them).
  void setKeys(Bytes priv, Bytes psk);
  const Bytes& privateKey() const { return priv_; }
  const Bytes& presharedKey() const { return psk_; }

  wgcore::device::Device& device() { return *dev_; }
  wgcore::obfs::Wrapper& wrapper() { return *wrap_; }

 private:
  friend Result<std::unique_ptr<Tunnel>> startTunnel(ByteView, ByteView, std::string_view, bool,
                                                     const nodeConfig&,
                                                     const wgcore::conn::AddrPort&, TunnelLog);
  Tunnel() = default;
  // Applies configuration text to the device.
  Result<void> apply(const std::string& text);

  std::shared_ptr<wgcore::device::Peer> peer_;
  std::unique_ptr<wgcore::device::Device> dev_;
  std::shared_ptr<wgcore::conn::Bind> bind_;
  std::shared_ptr<tcpPathBind> tcpBind_;    // null without REALITY settings
  std::shared_ptr<wssSwitchBind> wssBind_;  // null unless asked for
  std::shared_ptr<wgcore::obfs::Wrapper> wrap_;
  std::shared_ptr<wgcore::vodudeve::ChanTUN> ct_;
  nodeConfig cfg_;
  std::string srvHex_;  // the node's public key, 64 lowercase hex digits
  wgcore::conn::Addr addr_;
  Bytes priv_, psk_;

  // The current step. Written by switchTo only; guarded so that status
  // read-outs on other tasks see a whole value.
  mutable std::mutex stepMu_;
  wgcore::conn::AddrPort endpoint_;
  std::string mode_;
  SystemTime wssSince_{};

  std::once_flag closed_;
};

}  // namespace pellux::core::tunnel
