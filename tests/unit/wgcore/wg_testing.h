// Helpers for the WireGuard engine suites: a hand-moved clock, a log
// recorder, IP packet builders and a pair of devices on an in-memory network.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "wgcore/conn/memory_bind.h"
#include "wgcore/device/device.h"
#include "wgcore/tun/memory_tun.h"

namespace pellux::wgcore::testing {

class ManualClock final : public Clock {
 public:
  SystemTime now() const override { return SystemTime(Duration(wall_.load())); }
  SteadyTime steadyNow() const override { return SteadyTime(Duration(steady_.load())); }
  void Advance(Duration d) {
    wall_.fetch_add(d.count());
    steady_.fetch_add(d.count());
  }

 private:
  // Start at a plausible wall time and far from the steady epoch.
  std::atomic<int64_t> wall_{std::chrono::nanoseconds(1'700'000'000s).count()};
  std::atomic<int64_t> steady_{std::chrono::nanoseconds(100'000s).count()};
};

class LogRecorder {
 public:
  device::Logger logger(bool echo = false);
  bool Contains(const std::string& part);
  size_t Count(const std::string& part);
  // Waits (real time) until a line containing `part` appears.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = 3000ms);
  std::vector<std::string> Lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An IPv4 packet with a correct total length (checksums are not checked by the device).
std::vector<uint8_t> Ipv4Packet(const std::string& src, const std::string& dst, size_t payload,
                                uint8_t fill = 0xab);
std::vector<uint8_t> Ipv6Packet(const std::string& src, const std::string& dst, size_t payload);

std::string Hex(const device::Key& k);

// Polls `pred` (real time) until it holds.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds timeout = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

struct Node {
  std::string name;
  conn::Addr addr;
  std::shared_ptr<tun::MemoryTun> tun;
  std::shared_ptr<conn::MemoryBind> bind;
  std::unique_ptr<device::Device> dev;
  device::NoisePrivateKey sk;
  device::NoisePublicKey pk;
  device::NoisePublicKey remote;  // the other node's public key
  LogRecorder logs;

  std::shared_ptr<device::Peer> peer() const;
};

struct PairOptions {
  bool manualTimers = true;
  int batch = 1;
  int workers = 2;
  bool blockingBind = false;
  int keepalive = 0;  // persistent keepalive of the initiator's peer, seconds
  bool echoLogs = false;
  bool realTime = false;  // the real clock instead of the hand-moved one
};

// Two devices: `a` (inner 10.9.0.1, underlay 192.0.2.1) knows `b`'s endpoint
// (198.51.100.2:51820, inner 10.9.0.2); `b` learns `a`'s from the handshake.
// Both are Up when the constructor returns.
class DevicePair {
 public:
  explicit DevicePair(PairOptions opts = {});
  ~DevicePair();

  // Moves both clocks, fires every due timer of both devices and lets the
  // traffic that caused settle.
  void Advance(Duration d);
  // Waits (real time) until the network has been quiet for a moment.
  void Settle();
  void RunTimers();
  // Sends one packet a->b (or b->a) and waits until it comes out of the other TUN.
  bool Deliver(Node& from, Node& to, size_t payload = 100,
               std::chrono::milliseconds timeout = 3000ms);

  ManualClock clock;
  std::shared_ptr<conn::MemoryNetwork> net;
  Node a;
  Node b;
  PairOptions opts;

 private:
  void Make(Node& n, const std::string& name, const std::string& addr);
};

inline const conn::AddrPort kServerEndpoint = *conn::AddrPort::Parse("198.51.100.2:51820");

}  // namespace pellux::wgcore::testing
