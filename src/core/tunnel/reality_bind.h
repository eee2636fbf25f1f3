// realityBind: the device's bind when the node has REALITY settings. It wraps
// the plain UDP bind and, on request, carries the device's datagrams through
// the in-process proxy engine instead: UDP-over-VLESS inside one TCP
// connection protected by REALITY, delivered on the node to its WireGuard
// port on loopback. The device sees only a bind whose receive functions
// include one more: the REALITY path's.
//
// For the tunnel: newTransportBind() at start; SetTCPPath(cfg, ep, mode ==
// "reality_tcp") at start and at every switch; dispose() from Close().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task_group.h"
#include "core/brain/node_config.h"
#include "core/tunnel/transport.h"
#include "reality/engine.h"
#include "wgcore/conn/conn.h"

namespace pellux::core {

// A running engine and its packet path.
struct realityPath {
  std::shared_ptr<reality::Instance> instance;
  std::shared_ptr<reality::PacketConn> pc;
};

// The engine configuration document of one path.
std::string realityEngineConfig(const std::string& address, const std::string& publicKey,
                                const std::string& shortId, const std::string& serverName,
                                int64_t port, const std::string& clientId);

// Starts an engine and opens its UDP packet path. The first call installs
// the program's system dialer (dialRealitySystem) in the engine.
Result<realityPath> startRealityUDP(const std::string& address, const std::string& publicKey,
                                    const std::string& shortId, const std::string& serverName,
                                    int64_t port, const std::string& clientId);

// Dials through the operating system, bounded by `timeout` (20 s).
Result<std::unique_ptr<reality::Stream>> dialRealitySystem(std::string_view address,
                                                           Duration timeout);

// Substitutes startRealityUDP in tests.
using realityStarter = std::function<decltype(startRealityUDP)>;

class realityBind final : public wgcore::conn::Bind, public tcpPathBind {
 public:
  static constexpr size_t kQueue = 128;  // datagrams read and not yet received
  static constexpr size_t kReadBuffer = 65535;

  explicit realityBind(std::shared_ptr<wgcore::conn::Bind> udp, realityStarter start = nullptr);
  ~realityBind() override;

  Result<wgcore::conn::OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override { return udp_->SetMark(mark); }
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                    const wgcore::conn::Endpoint& ep) override;
  Result<wgcore::conn::Endpoint> ParseEndpoint(std::string_view text) override {
    return udp_->ParseEndpoint(text);
  }
  int BatchSize() override { return udp_->BatchSize(); }

  Result<void> SetTCPPath(const nodeConfig& cfg, const wgcore::conn::AddrPort& ep,
                          bool active) override;
  void dispose() override { clearTCPPath(true); }

  // For tests: the current generation and whether datagrams go over REALITY.
  uint64_t generation() const;
  bool isActive() const;

 private:
  struct proxyPacket {
    Bytes data;
    reality::UdpAddr addr;
    uint64_t gen = 0;
  };

  void clearTCPPath(bool disposeToo);
  void renewChangedLocked();
  void readerTask(std::shared_ptr<reality::PacketConn> pc, uint64_t gen);
  Result<int> receive(uint64_t epoch, std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                      std::span<wgcore::conn::Endpoint> eps);

  std::shared_ptr<wgcore::conn::Bind> udp_;
  realityStarter start_;

  mutable std::mutex mu_;       // guards every field below
  std::condition_variable cv_;  // wakes receive functions on every change below
  bool active_ = false;
  bool closed_ = true;
  bool disposed_ = false;
  uint64_t gen_ = 0;
  std::string key_;
  std::shared_ptr<reality::PacketConn> pc_;
  std::shared_ptr<reality::Instance> instance_;
  uint64_t changed_ = 0;    // the "changed" signal: bumped at every change of the path
  uint64_t openEpoch_ = 0;  // the "closedCh" signal: renewed by Open, fired by Close
  std::vector<proxyPacket> ring_;
  size_t head_ = 0, count_ = 0;

  TaskGroup readers_;  // one reader task per path
};

}  // namespace pellux::core
