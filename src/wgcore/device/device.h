// Device: a userspace WireGuard interface. It turns IP packets read from a TUN
// Device into encrypted datagrams sent through a Bind, and the reverse.
//
// Tasks: one TUN reader and one TUN event reader; per worker slot (one per
// processor) an encryption, a decryption and a handshake worker; one receive
// task per receive function of the open bind; the rate limiter's cleaner; the
// timer queue's firing thread.
//
// Data runs to completion on the task that has it: the TUN reader seals,
// wraps and sends what it read, a receive task unwraps, opens and writes to
// the TUN device what it received. Only when a task has more than one
// container's worth at once do the containers before its last go to the
// encryption or decryption workers. Each peer keeps its datagrams in order
// through its ordered queues: whichever task finishes a container sends (or
// writes) what is finished at the head of the queue.
//
// Lock order: state mutex -> ipcMutex -> net lifecycle mutex -> net lock ->
// staticIdentity -> peers -> a peer's handshake lock -> its keypairs lock.
#pragma once

#include <atomic>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/signal.h"
#include "wgcore/conn/conn.h"
#include "wgcore/device/allowedips.h"
#include "wgcore/device/cookie.h"
#include "wgcore/device/elements.h"
#include "wgcore/device/indextable.h"
#include "wgcore/device/logger.h"
#include "wgcore/device/noise.h"
#include "wgcore/device/packet_wrapper.h"
#include "wgcore/device/peer.h"
#include "wgcore/device/pool.h"
#include "wgcore/device/queue.h"
#include "wgcore/device/timer_queue.h"
#include "wgcore/ratelimiter/ratelimiter.h"
#include "wgcore/tun/tun.h"

namespace pellux::wgcore::device {

enum class DeviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
const char* ToString(DeviceState s);

struct DeviceOptions {
  // Time source of every protocol rule and timer; the real clock when null.
  const Clock* clock = nullptr;
  // Timers fire only from Timers().RunDue() (tests with a hand-moved clock).
  bool manualTimers = false;
  // Workers of each kind; 0 = one per processor.
  int workers = 0;
};

struct KeyHash {
  size_t operator()(const NoisePublicKey& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

class Device {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Result<void> Up();
  Result<void> Down();
  void Close();
  // Raised once Close has finished.
  const Signal& Wait() const { return closed_; }
  DeviceState State() const { return state_.state.load(); }

  // The configuration protocol.
  Result<void> IpcSet(std::string_view text);
  Result<void> IpcSetOperation(std::istream& in);
  Result<std::string> IpcGet();
  Result<void> IpcGetOperation(std::ostream& out);
  // Serves framed get/set requests on `stream` until it ends.
  void IpcHandle(std::iostream& stream);

  Result<void> SetPrivateKey(const NoisePrivateKey& sk);
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
  Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  size_t PeerCount();

  int BatchSize();
  std::shared_ptr<conn::Bind> Bind();
  Result<void> BindUpdate();
  Result<void> BindClose();
  Result<void> BindSetMark(uint32_t mark);
  uint16_t ListenPort();

  bool IsUnderLoad();
  int MTU() const { return tun_.mtu.load(); }
  NoisePublicKey PublicKey();

  // Handshake messages.
  Result<MessageInitiation> CreateMessageInitiation(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg);
  Result<MessageResponse> CreateMessageResponse(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg);
  void DeleteKeypair(const std::shared_ptr<Keypair>& kp);
  Result<void> SendHandshakeCookie(const HandshakeElement& elem);

  TimerQueue& Timers() { return *timers_; }
  const Clock& clock() const { return clock_; }
  const Logger& log() const { return log_; }
  IndexTable& indexTable() { return indexTable_; }
  AllowedIPs& allowedips() { return allowedips_; }

  // Pools shared with the peers' tasks.
  struct Pools {
    WaitPool<InboundContainer> inboundContainers;
    WaitPool<OutboundContainer> outboundContainers;
    WaitPool<MessageBuffer> messageBuffers;
    WaitPool<InboundElement> inboundElements;
    WaitPool<OutboundElement> outboundElements;
    WaitPool<HandshakeElement> handshakeElements;
  };
  Pools& pool() { return pool_; }
  void PutOutboundContainer(OutboundContainer* c);
  void PutInboundContainer(InboundContainer* c);

  BoundedQueue<OutboundContainer*>& encryptionQueue() { return queue_.encryption; }
  BoundedQueue<InboundContainer*>& decryptionQueue() { return queue_.decryption; }
  tun::Device& tunDevice() { return *tun_.device; }
  bool isUp() const { return state_.state.load() == DeviceState::Up; }
  bool isClosed() const { return state_.state.load() == DeviceState::Closed; }

  // The packet-wrapper hook: every datagram sent is rewritten by the
  // installed wrapper just before the bind, every datagram received is
  // restored just after it. Replaces the wrapper atomically (datagrams in
  // flight keep the one they picked up); null switches wrapping off. May be
  // called at any time from any task.
  void SetPacketWrapper(std::shared_ptr<PacketWrapper> w);
  // The installed wrapper, or null; valid for the device's lifetime.
  PacketWrapper* packetWrapper() const { return wrapper_.cur.load(std::memory_order_acquire); }

  // The link state of the first peer, or nothing when the device has none.
  std::optional<device::LinkState> LinkState();
  // Starts a new handshake with every peer at once, regardless of the
  // minimum interval between initiations.
  void Rehandshake();

  // Sends a datagram that is not bound to a peer (cookie replies), through the
  // packet-wrapper path. Under the read lock of `net`.
  Result<void> sendMaybeWrapped(std::span<const std::span<const uint8_t>> bufs,
                                const conn::Endpoint& ep);
  // Wraps every datagram into a pooled buffer and sends what wrapped in one
  // bind call; datagrams the wrapper refuses are left out (logged). Returns
  // the bytes handed to the bind. Under the read lock of `net`, with a bind.
  Result<uint64_t> wrapAndSend(PacketWrapper& w, std::span<const std::span<const uint8_t>> bufs,
                               const conn::Endpoint& ep);
  // Read lock of `net` around sends; the bind, when one is open.
  std::shared_mutex& netLock() { return net_.mu; }
  conn::Bind* bindLocked() { return net_.bind.get(); }

 private:
  friend std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device>,
                                           std::shared_ptr<conn::Bind>, Logger, DeviceOptions);
  friend class Peer;
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger log,
         DeviceOptions opts);

  Result<void> changeState(DeviceState want);
  Result<void> upLocked();
  Result<void> downLocked();
  void closeBind();
  Result<void> bindUpdateLocked();
  // Peers are taken out of the map and the trie under the peers lock, then
  // stopped outside it.
  void stopRemovedPeer(const std::shared_ptr<Peer>& peer);
  std::vector<std::shared_ptr<Peer>> peerList();
  Result<void> ipcSetLocked(std::istream& in);
  Result<void> ipcGetLocked(std::string& out);

  // Seals every element of `c` in place and, with a wrapper installed, wraps
  // it where it lies.
  void SealContainer(OutboundContainer* c);
  // Opens every element of `c` in place (marking which authenticated).
  void OpenContainer(InboundContainer* c);
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  void RoutineHandshake(int id);
  void RoutineReadFromTUN();
  void RoutineTUNEventReader();
  void RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv);
  void handleHandshake(HandshakeElement& elem);

  const Clock& clock_;
  Logger log_;
  std::shared_ptr<TimerQueue> timers_;

  struct {
    std::atomic<DeviceState> state{DeviceState::Down};
    std::mutex mu;
  } state_;

  struct {
    std::mutex stopping;  // serializes bind updates and closes
    std::shared_mutex mu;
    std::shared_ptr<conn::Bind> bind;
    uint16_t port = 0;
    uint32_t fwmark = 0;
    bool brokenRoaming = false;
    std::vector<std::thread> receivers;  // guarded by `stopping`
  } net_;

  struct {
    std::shared_mutex mu;
    NoisePrivateKey privateKey{};
    NoisePublicKey publicKey{};
  } staticIdentity_;

  struct {
    std::shared_mutex mu;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, KeyHash> keyMap;
  } peers_;

  struct Rate {
    explicit Rate(const Clock& c) : limiter(c) {}
    std::atomic<int64_t> underLoadUntil{0};  // steady clock, nanoseconds
    ratelimiter::Ratelimiter limiter;
  } rate_;

  AllowedIPs allowedips_;
  IndexTable indexTable_;
  CookieChecker cookieChecker_;
  Pools pool_;

  struct {
    BoundedQueue<OutboundContainer*> encryption{QueueOutboundSize};
    BoundedQueue<InboundContainer*> decryption{QueueInboundSize};
    BoundedQueue<HandshakeElement*> handshake{QueueHandshakeSize};
  } queue_;

  struct {
    std::shared_ptr<tun::Device> device;
    std::atomic<int32_t> mtu{DefaultMTU};
  } tun_;

  struct {
    // The installed wrapper, null when none. Every wrapper ever installed is
    // kept in `kept` until the device is destroyed, so a task that loaded the
    // pointer uses it without a reference count (a tunnel installs one
    // wrapper per device and changes its profile instead of replacing it).
    std::atomic<PacketWrapper*> cur{nullptr};
    std::mutex mu;
    std::vector<std::shared_ptr<PacketWrapper>> kept;  // guarded by mu
  } wrapper_;

  std::shared_mutex ipcMutex_;
  Signal closed_;

  std::vector<std::thread> workers_;
  std::thread tunReader_;
  std::thread tunEventReader_;
  std::mutex closerMu_;
  std::thread closer_;  // a Close started by a failing TUN reader
};

// The remote side of `ep` as a packet wrapper sees it.
PeerAddr PeerAddrOf(const conn::Endpoint& ep);

// Creates a device (Down, no key, no peers) and starts its tasks.
std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun,
                                  std::shared_ptr<conn::Bind> bind, Logger logger,
                                  DeviceOptions opts = {});

}  // namespace pellux::wgcore::device
