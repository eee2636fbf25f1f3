// Peer: one remote WireGuard peer of a Device, with its session keys,
// handshake state, endpoint, timers and queues. Peers are created and owned
// by their Device (shared with in-flight work); a Peer never outlives the
// Device that made it in any running task.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "wgcore/conn/conn.h"
#include "wgcore/device/cookie.h"
#include "wgcore/device/elements.h"
#include "wgcore/device/keypair.h"
#include "wgcore/device/queue.h"
#include "wgcore/device/timer_queue.h"

namespace pellux::wgcore::device {

class Device;
struct TrieNode;

// Packets waiting for a session key: a small FIFO of containers that never
// blocks (the oldest container is dropped to make room).
class StagedQueue {
 public:
  bool TryPush(OutboundContainer* c);
  OutboundContainer* TryPop();
  bool Empty();

 private:
  std::mutex mu_;
  OutboundContainer* ring_[QueueStagedSize] = {};
  size_t head_ = 0;
  size_t count_ = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device* device, const NoisePublicKey& publicKey);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Start();
  void Stop();
  // "peer(AbCd…WxYz)": a short form of the public key for log lines.
  std::string String() const;

  // Sends datagrams to the peer's endpoint (through the packet wrapper) and
  // counts them.
  Result<void> SendBuffers(std::span<const std::span<const uint8_t>> bufs);
  void SendKeepalive();
  void StagePackets(OutboundContainer* c);
  void SendStagedPackets();
  void FlushStagedPackets();
  // Clears all keys and the handshake and drops staged packets.
  void ZeroAndFlushAll();
  void SetEndpointFromPacket(const conn::Endpoint& ep);

  struct Stats {
    int64_t lastHandshakeNano = 0;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
  };
  Stats TransferStats() const;

  // Handshake and keys.
  Result<void> SendHandshakeInitiation(bool isRetry);
  Result<void> SendHandshakeResponse();
  Result<void> BeginSymmetricSession();
  // Promotes `kp` if it is the next keypair; true only then.
  bool ReceivedWithKeypair(Keypair* kp);
  void ExpireCurrentKeypairs();
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();

  // Timer hooks.
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersAnyAuthenticatedPacketTraversal();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersStart();
  void timersStop();
  bool timersActive() const;

  const NoisePublicKey& PublicKey() const { return publicKey_; }

  // A container of this peer's (already in its ordered queue) has been
  // sealed or opened: it is marked finished, and whatever is finished at the
  // head of the queue leaves (is sent, or checked and written to the TUN
  // device) in order, on the calling task unless another task is at it.
  void CompleteOutbound(OutboundContainer* c);
  void CompleteInbound(InboundContainer* c);

  // Fields shared with the device's tasks.
  std::atomic<bool> isRunning{false};
  Keypairs keypairs;
  Handshake handshake;
  Device* const device;
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  std::atomic<int64_t> lastHandshakeNano{0};
  std::atomic<int64_t> lastRecvNano{0};
  std::atomic<int64_t> lastDataSentNano{0};

  struct EndpointState {
    std::mutex mu;
    conn::Endpoint val;  // invalid = none
    bool clearSrcOnTx = false;
    bool disableRoaming = false;
  } endpoint;

  struct Timers {
    Timers(std::shared_ptr<TimerQueue> q, Peer* p);
    Timer retransmitHandshake;
    Timer sendKeepalive;
    Timer newHandshake;
    Timer zeroKeyMaterial;
    Timer persistentKeepalive;
    std::atomic<uint32_t> handshakeAttempts{0};
    std::atomic<bool> needAnotherKeepalive{false};
    std::atomic<bool> sentLastMinuteHandshake{false};
  } timers;

  std::mutex stateMu;  // serializes Start and Stop

  struct Queues {
    StagedQueue staged;
    OrderedQueue<OutboundContainer> outbound{QueueOutboundSize};
    OrderedQueue<InboundContainer> inbound{QueueInboundSize};
  } queue;

  CookieGenerator cookieGenerator;
  std::vector<TrieNode*> trieEntries;                    // guarded by the device's AllowedIPs
  std::atomic<uint32_t> persistentKeepaliveInterval{0};  // seconds, 0 = off

 private:
  // The ordered steps: one container at a time, in queue order.
  void SendContainer(OutboundContainer* c);
  void ReceiveContainer(InboundContainer* c);
  // Whether `src` routes to this peer; `last` (lastLen bytes) is the address
  // found so last time, answered without a lookup.
  bool SourceAllowed(std::span<const uint8_t> src, uint8_t (&last)[16], size_t& lastLen);
  // Under the read lock of the device's `net`: the endpoint to send to.
  Result<conn::Endpoint> SendEndpoint();
  // Sends datagrams that are already in their final (wrapped) form.
  Result<void> SendWire(std::span<const std::span<const uint8_t>> bufs, uint64_t bytes);
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();
  const NoisePublicKey publicKey_;
  // Scratch of the ordered steps (one task at a time each).
  std::vector<std::span<const uint8_t>> sendScratch_;
  std::vector<std::span<uint8_t>> writeScratch_;
};

}  // namespace pellux::wgcore::device
