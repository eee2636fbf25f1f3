/*
 * Builds a userspace WireGuard device with one peer, then moves it between masking modes,
 * endpoints and transports while it runs, by handing it small pieces of configuration text.
 * startTunnel checks its inputs before the device exists, stacks the binds (transport bind inside,
 * WSS bind outside) and configures the peer before bringing the device up. Later moves go through
 * switchTo; switchToWSS stages a path first and relies on the port change inside switchTo to make
 * the device reopen its bind. stepMu_ covers just the recorded mode, endpoint and WSS time, so a
 * reader never waits for a whole switch.
 */
#include "core/tunnel/tunnel.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <thread>

#include "core/tunnel/derive.h"
#include "wgcore/device/constants.h"

namespace pellux::core::tunnel {

namespace conn = wgcore::conn;
namespace device = wgcore::device;
namespace obfs = wgcore::obfs;

namespace {

constexpr int kListenPortBase = 20000;
constexpr int kListenPortSpan = 40000;
constexpr int kListenPortTries = 4;
// Short: a bring-up step ends as soon as its handshake is seen, and a
// connect waits for nothing else after it.
constexpr Duration kHandshakePoll = 10ms;

}  // namespace

Result<std::unique_ptr<Tunnel>> startTunnel(ByteView priv, ByteView psk, std::string_view mode,
                                            bool wss, const nodeConfig& cfg,
                                            const conn::AddrPort& ep, TunnelLog log) {
  auto profile = profileFor(mode, cfg);
  if (!profile.ok()) return profile.error();
  if (mode == kModeRealityTCP && !cfg.TCPReality) {
    return Error("reality: node has no REALITY settings");
  }
  auto wrap = obfs::Wrapper::New(obfs::Role::Client, *profile);
  if (!wrap.ok()) return wrap.error();

  // The handshake retransmission timeout is process-wide; it is set even
  // when a later step fails.
  const obfs::FullProfile full = effectiveProfile(cfg).Profile;
  device::SetRekeyTimeout(std::chrono::milliseconds(full.Timing.TimingRetransmitBaseMS));

  auto prefix = conn::Prefix::Parse(cfg.Address);
  if (!prefix) {
    return Error::wrap("address", Error(fmt::format("not an IP prefix: \"{}\"", cfg.Address)));
  }
  // The prefix's own address, host bits kept.
  auto addr = conn::Addr::Parse(std::string_view(cfg.Address).substr(0, cfg.Address.find('/')));
  // The length is checked here because the decoded key is later copied whole into a fixed-size
  // NoisePublicKey, and that copy has no bound of its own.
  auto srvKey = base64Decode(cfg.ServerKey);
  if (!srvKey || srvKey->size() != 32) return Error("server key");

  auto ct = std::make_shared<wgcore::vodudeve::ChanTUN>(wgcore::vodudeve::ChanTUN::kQueuePackets,
                                                        wgcore::vodudeve::ChanTUN::kMTU);
  auto tb = newTransportBind(cfg, log);
  if (!tb.ok()) return tb.error();
  if (tb->tcp) {
    // Called for every mode, with `on` false unless the step is "reality_tcp". On failure the bind
    // is disposed by hand, since no Tunnel exists yet whose Close would do it.
    if (auto r = tb->tcp->SetTCPPath(cfg, ep, mode == kModeRealityTCP); !r.ok()) {
      tb->tcp->dispose();
      return r.error();
    }
  }

  // Plain new, because the constructor is private: this function is a friend, std::make_unique is
  // not.
  std::unique_ptr<Tunnel> t(new Tunnel());
  // The wrapping must come before NewDevice, which is given the outermost bind. tcpBind_ still
  // refers to the inner one, so the TCP path can be switched underneath the WSS bind.
  if (wss) {
    t->wssBind_ = std::make_shared<wssSwitchBind>(tb->bind);
    tb->bind = t->wssBind_;
  }
  t->dev_ = device::NewDevice(ct, tb->bind, device::Logger{});
  t->bind_ = tb->bind;
  t->tcpBind_ = tb->tcp;
  t->wrap_ = *wrap;
  t->ct_ = ct;
  t->cfg_ = cfg;
  t->srvHex_ = hexEncode(*srvKey);
  t->endpoint_ = ep;
  t->addr_ = addr ? *addr : prefix->addr();
  t->mode_ = std::string(mode);
  // Installed before Up, so the first handshake already passes through the wrapper. wrap_ shares
  // the same object, which is how switchTo changes the masking of a running device.
  t->dev_->SetPacketWrapper(*wrap);

  // Order matters in this text: private_key belongs to the device, and every line after public_key
  // belongs to that peer. Keys are written in hex here, although the node's key arrives in base64.
  std::string text = "private_key=" + hexEncode(priv) + "\n";
  text += fmt::format("public_key={}\nendpoint={}\npersistent_keepalive_interval={}\n", t->srvHex_,
                      ep.String(), full.Timing.PersistentKeepaliveSec);
  if (psk.size() == 32) text += "preshared_key=" + hexEncode(psk) + "\n";
  for (const auto& ip : cfg.AllowedIPs) text += "allowed_ip=" + ip + "\n";
  if (auto r = t->apply(text); !r.ok()) {
    t->Close();
    return Error::wrap("configure", r.error());
  }
  device::NoisePublicKey pk{};
  std::copy(srvKey->begin(), srvKey->end(), pk.begin());
  t->peer_ = t->dev_->LookupPeer(pk);
  if (!t->peer_) {
    t->Close();
    return Error("configured peer missing");
  }
  if (auto r = t->dev_->Up(); !r.ok()) {
    t->Close();
    return r.error();
  }
  return t;
}

// Members are destroyed in reverse order of declaration, which would take dev_ before peer_; the
// explicit resets turn that round.
Tunnel::~Tunnel() {
  Close();
  peer_.reset();  // before the device that made it
  dev_.reset();
}

Result<void> Tunnel::apply(const std::string& text) {
  return dev_->IpcSet(text);
}

Result<void> Tunnel::switchTo(std::string_view mode, const conn::AddrPort& ep) {
  if (mode == kModeRealityTCP && !tcpBind_) return Error("reality: node has no REALITY settings");
  // Done before the port change, so the bind is on the right path when the device reopens it. Any
  // mode other than "reality_tcp" drops a TCP path left from an earlier step.
  if (tcpBind_) PELLUX_TRY(tcpBind_->SetTCPPath(cfg_, ep, mode == kModeRealityTCP));
  const std::string current = this->mode();
  if (mode == current) {
    wrap_->Reset();
  } else {
    auto profile = profileFor(mode, cfg_);
    if (!profile.ok()) return profile.error();
    PELLUX_TRY(wrap_->SetProfile(*profile));
  }
  PELLUX_TRY(rebind());
  if (ep != endpoint()) {
    // update_only keeps the device from creating a second, half-configured peer should the key be
    // unknown; only the endpoint of the existing peer changes.
    PELLUX_TRY(
        apply(fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n", srvHex_, ep.String())));
  }
  {
    // Recorded after the last step that can fail, so a failed switch still reads out as the old
    // mode and endpoint.
    std::lock_guard lock(stepMu_);
    mode_ = std::string(mode);
    endpoint_ = ep;
    if (mode == kModeWSS) wssSince_ = SystemClock::now();
  }
  dev_->Rehandshake();
  return {};
}

Result<void> Tunnel::switchToWSS(const conn::AddrPort& ep, std::shared_ptr<wssPacketPath> path,
                                 TunnelLog log) {
  if (!wssBind_) {
    (void)path->close();
    return Error("wss: the tunnel has no WSS bind");
  }
  // Parsed by the bind itself, so datagrams from the WSS path carry the same kind of endpoint as
  // those of the ordinary bind.
  auto bep = wssBind_->ParseEndpoint(ep.String());
  if (!bep.ok()) {
    (void)path->close();
    return bep.error();
  }
  wssBind_->stage(std::move(path), *bep, std::move(log));
  auto r = switchTo(kModeWSS, ep);
  // After a successful switch the reopened bind has already taken the path and this does nothing;
  // it matters when switchTo fails before the reopen.
  wssBind_->discardStaged();
  return r;
}

SystemTime Tunnel::wssSince() const {
  std::lock_guard lock(stepMu_);
  return wssSince_;
}

Result<void> Tunnel::rebind() {
  Result<void> last = Error("rebind: no attempt");
  for (int i = 0; i < kListenPortTries; ++i) {
    uint8_t r[2];
    if (RAND_bytes(r, sizeof r) != 1) return Error("rebind: no random bytes");
    // Two random bytes form 0..65535, which is folded into the span: bytes 0xC3 0x50 give 50000,
    // 50000 % 40000 is 10000, and the port is 30000. Each try draws afresh, as the previous port
    // may have been in use.
    int port = kListenPortBase + ((r[0] << 8) | r[1]) % kListenPortSpan;
    last = apply(fmt::format("listen_port={}\n", port));
    if (last.ok()) return {};
  }
  return last;
}

// `since` is compared in wall-clock time, while the timeout runs on the steady clock, so setting
// the system clock does not stretch or cut the wait. The device is looked at before the deadline
// is checked: a zero timeout still looks once, and 25 ms means naps of 10, 10 and 5 ms followed by
// a last look.
bool Tunnel::waitHandshake(SystemTime since, Duration timeout, const Context* abort) const {
  const SteadyTime until = SteadyClock::now() + timeout;
  for (;;) {
    if (auto link = dev_->LinkState(); link && link->LastHandshake > since) return true;
    SteadyTime now = SteadyClock::now();
    if (now >= until) return false;
    Duration nap = std::min<Duration>(kHandshakePoll, until - now);
    if (abort != nullptr) {
      if (abort->waitFor(nap)) return false;
    } else {
      std::this_thread::sleep_for(nap);
    }
  }
}

void Tunnel::Close() {
  // Runs once however often it is called; the destructor calls it again after an explicit Close.
  // The device goes first, so it has stopped using the bind when the TCP path is disposed.
  std::call_once(closed_, [this] {
    if (dev_) dev_->Close();
    if (tcpBind_) tcpBind_->dispose();
  });
}

TransferStats Tunnel::stats() const {
  TransferStats out;
  if (!peer_) return out;
  device::Peer::Stats s = peer_->TransferStats();
  out.rx = s.rxBytes;
  out.tx = s.txBytes;
  // Zero means no handshake so far; lastHandshake then keeps its default value.
  if (s.lastHandshakeNano > 0) {
    out.lastHandshake =
        SystemTime(std::chrono::duration_cast<SystemTime::duration>(Duration(s.lastHandshakeNano)));
  }
  return out;
}

std::string Tunnel::endpointIP() const {
  return endpoint().addr.String();
}

std::string Tunnel::mode() const {
  std::lock_guard lock(stepMu_);
  return mode_;
}

conn::AddrPort Tunnel::endpoint() const {
  std::lock_guard lock(stepMu_);
  return endpoint_;
}

void Tunnel::setKeys(Bytes priv, Bytes psk) {
  priv_ = std::move(priv);
  psk_ = std::move(psk);
}

}  // namespace pellux::core::tunnel
