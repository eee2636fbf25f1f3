// Arbitrary datagrams into a running device that has a live session with a
// peer this harness plays. The harness holds the peer's keys but never uses
// them while fuzzing, so:
//   - nothing may ever come out of the device's TUN (that would be a forged
//     transport message accepted), and
//   - the device may never answer with a handshake response (that would be a
//     forged initiation accepted).
// Cookie replies and keepalives from the device are fine.
//
// The harness renews its session before the keypair ages out.
//
// Input: a sequence of chunks [len:2 LE][flags:1][bytes]; flag 1 sets the
// receiver index of a transport message to the live session's, flag 2 puts a
// valid MAC1 on a handshake message so that it reaches the handshake code.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "wgcore/conn/memory_bind.h"
#include "wgcore/device/device.h"
#include "wgcore/tun/memory_tun.h"

using namespace pellux;
using namespace pellux::wgcore;
using namespace pellux::wgcore::device;

namespace {

[[noreturn]] void Forgery(const char* what) {
  std::fprintf(stderr, "FORGERY ACCEPTED: %s\n", what);
  std::abort();
}

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// The device's clock: the harness moves it 100 us per input, so the session
// outlives long runs and an under-load period ends after some inputs.
class HarnessClock final : public Clock {
 public:
  SystemTime now() const override {
    return SystemTime(std::chrono::seconds(1'700'000'000)) + Duration(ns_.load());
  }
  SteadyTime steadyNow() const override { return SteadyTime(Duration(ns_.load())); }
  void Advance(Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(1000s).count()};
};

struct Harness;
Harness& H();

// The datagram the harness itself sends in each session.
const uint8_t kInner[32] = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 10, 0, 0, 1};

struct Harness {
  HarnessClock clock;
  std::shared_ptr<conn::MemoryNetwork> net = std::make_shared<conn::MemoryNetwork>();
  std::shared_ptr<tun::MemoryTun> tunDev = std::make_shared<tun::MemoryTun>();
  std::unique_ptr<Device> dev;
  conn::AddrPort deviceAt = *conn::AddrPort::Parse("198.51.100.2:51820");
  conn::AddrPort peerAt = *conn::AddrPort::Parse("192.0.2.1:51000");
  std::shared_ptr<conn::MemoryBind> peerBind;
  conn::ReceiveFunc peerRecv;
  NoisePrivateKey sr = NewPrivateKey(), si = NewPrivateKey();
  NoisePublicKey pr = PublicKeyOf(sr), pi = PublicKeyOf(si);
  CookieGenerator macs{clock};
  uint32_t sessionIndex = 0;
  SteadyTime sessionStart{};
  uint32_t nextSender = 0x5e550000;

  // Responses to our own initiations, from the drain thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> response;
  // Checked by the network filter and the TUN sink.
  std::atomic<bool> refreshing{false};
  std::atomic<uint32_t> expectReceiver{0};
  std::thread drain;

  Harness() {
    auto bind =
        std::make_shared<conn::MemoryBind>(net, deviceAt.addr, conn::MemoryBindOptions{1, 4096});
    dev = NewDevice(tunDev, bind, {}, DeviceOptions{&clock, true, 2});
    if (!dev->IpcSet("private_key=" + Hex(sr) + "\nlisten_port=51820\npublic_key=" + Hex(pi) +
                     "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n")
             .ok() ||
        !dev->Up().ok()) {
      std::abort();
    }
    macs.Init(pr);
    peerBind = std::make_shared<conn::MemoryBind>(net, peerAt.addr);
    auto opened = peerBind->Open(peerAt.port);
    if (!opened.ok()) std::abort();
    peerRecv = opened->fns[0];
    drain = std::thread([this] { Drain(); });

    // Only the harness's own packet, in its own session, may reach the TUN;
    // only answers to the harness's own initiations may leave as responses.
    tunDev->SetSink([this](std::span<const uint8_t> p) {
      if (!refreshing.load() || p.size() != sizeof kInner ||
          std::memcmp(p.data(), kInner, sizeof kInner)) {
        Forgery("a packet reached the TUN device");
      }
    });
    net->SetFilter(
        [this](const conn::AddrPort& src, const conn::AddrPort&, std::span<const uint8_t> d) {
          if (src == deviceAt && d.size() == MessageResponseSize &&
              ReadLE32(d.data()) == MessageResponseType &&
              !(refreshing.load() && ReadLE32(d.data() + 8) == expectReceiver.load())) {
            Forgery("the device answered a handshake initiation");
          }
          return true;
        });
    NewSession();
    // libFuzzer ends with exit(), and OpenSSL cleans up in an exit handler:
    // stop the device's tasks first (handlers run in reverse order).
    std::atexit([] { H().Stop(); });
  }

  void Stop() {
    dev->Close();
    (void)peerBind->Close();
    if (drain.joinable()) drain.join();
  }

  void Drain() {
    uint8_t buf[2048];
    for (;;) {
      std::span<uint8_t> bufs[1] = {std::span<uint8_t>(buf)};
      int size = 0;
      conn::Endpoint ep;
      if (!peerRecv.fn(bufs, std::span(&size, 1), std::span(&ep, 1)).ok()) return;
      if (size == static_cast<int>(MessageResponseSize) && ReadLE32(buf) == MessageResponseType) {
        std::lock_guard lock(mu);
        response.assign(buf, buf + size);
        cv.notify_all();
      }
    }
  }

  // A real handshake and one real packet: the device gets a fresh current
  // keypair whose index fuzzed transport messages can name.
  void NewSession() {
    refreshing = true;
    for (int attempt = 0;; ++attempt) {
      if (attempt == 20) std::abort();
      clock.Advance(2s);  // past any under-load period and the flood limit
      Key ss;
      SharedSecret(ss, si, pr);
      noise::State st = noise::InitialState(pr);
      NoisePrivateKey ei = NewPrivateKey();
      MessageInitiation init;
      init.Sender = ++nextSender;
      expectReceiver = init.Sender;
      noise::CreateInitiation(st, ei, pi, pr, ss, tai64n::Now(clock), init);
      uint8_t ib[MessageInitiationSize];
      init.Marshal(ib);
      macs.AddMacs(ib);
      {
        std::lock_guard lock(mu);
        response.clear();
      }
      net->Inject(peerAt, deviceAt, ib);
      std::vector<uint8_t> got;
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(2), [&] {
          return response.size() == MessageResponseSize &&
                 ReadLE32(response.data() + 8) == init.Sender;
        });
        got = response;
      }
      MessageResponse resp;
      if (!MessageResponse::Unmarshal(got, resp) || resp.Receiver != init.Sender ||
          !noise::ConsumeResponse(st, ei, si, NoisePresharedKey{}, resp)) {
        continue;  // the device was busy with the fuzzer's traffic: again
      }
      Key send, recv;
      noise::DeriveTransportKeys(st.chainKey, send, recv);
      uint64_t before = tunDev->WrittenPackets();
      uint8_t pkt[32 + sizeof kInner] = {};
      WriteLE32(pkt, MessageTransportType);
      WriteLE32(pkt + 4, resp.Sender);
      AeadSeal(pkt + 16, send, 0, kInner, sizeof kInner, {});
      Wipe(send);
      Wipe(recv);
      net->Inject(peerAt, deviceAt, pkt);
      for (int i = 0; i < 2000 && tunDev->WrittenPackets() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (tunDev->WrittenPackets() == before) continue;
      sessionIndex = resp.Sender;
      sessionStart = clock.steadyNow();
      break;
    }
    refreshing = false;
  }
};

Harness& H() {
  static Harness* h = new Harness();  // lives until the process ends
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = H();
  h.clock.Advance(std::chrono::microseconds(100));
  if (h.clock.steadyNow() - h.sessionStart > 150s) h.NewSession();
  size_t at = 0;
  while (at + 3 <= size) {
    size_t len = data[at] | size_t{data[at + 1]} << 8;
    uint8_t flags = data[at + 2];
    at += 3;
    len = std::min(len, size - at);
    len = std::min<size_t>(len, conn::MemoryBind::kMaxDatagram);
    uint8_t d[conn::MemoryBind::kMaxDatagram];
    std::memcpy(d, data + at, len);
    at += len;
    uint32_t type = len >= 4 ? ReadLE32(d) : 0;
    if ((flags & 1) && type == MessageTransportType && len >= 8) WriteLE32(d + 4, h.sessionIndex);
    if ((flags & 2) && (len == MessageInitiationSize || len == MessageResponseSize)) {
      h.macs.AddMacs(std::span<uint8_t>(d, len));
    }
    // Wait for room rather than drop: the point is to reach the device.
    for (int tries = 0;
         !h.net->Inject(h.peerAt, h.deviceAt, std::span<const uint8_t>(d, len)) && tries < 1000;
         ++tries) {
      std::this_thread::yield();
    }
  }
  return 0;
}
