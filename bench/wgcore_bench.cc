// WireGuard engine benchmarks.
//
//   RawSeal          ChaCha20-Poly1305 seal of 1420-byte payloads on one core
//                    (the same call the encryption workers make).
//   RefSeal          the reference per-packet seal the device is measured
//                    against, independent of the device's code: OpenSSL's
//                    EVP interface keyed with key and nonce for every packet,
//                    then data, final and tag (what a naive caller pays).
//   AeadPath/...     the data path's seal (0) and open (1) of 1420 bytes
//                    through AeadKey (a context keyed once, provider functions
//                    called directly), interleaved in the same run with the
//                    EVP interface on a context keyed once (only the nonce set
//                    per packet, tag through parameters): ns per packet of CPU
//                    time for each, median of 15 alternating repetitions.
//   RawX25519        one X25519 operation as the handshake code performs it.
//   DevicePair/...   two devices in this process over the in-memory network,
//                    1420-byte packets, one direction or both: delivered
//                    packets/s and Gbit/s of inner packets, the ratio to the
//                    raw seal speed measured just before and after each run
//                    (the machine is shared, so the load changes between
//                    runs), and allocations per packet (operator new and
//                    OpenSSL's allocator) while measuring; mask >= 0 puts the
//                    masking wrapper of that mode on both devices (client
//                    role on the sender, node role on the receiver), -1 runs
//                    plain WireGuard.
//   ResponderHandshakes  handshakes/s one device answers, many initiators.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "wgcore/conn/memory_bind.h"
#include "wgcore/device/device.h"
#include "wgcore/obfs/profile.h"
#include "wgcore/obfs/wrapper.h"
#include "wgcore/tun/memory_tun.h"

using namespace pellux;
using namespace pellux::wgcore;
using namespace pellux::wgcore::device;

// ---- allocation counting --------------------------------------------------

namespace {
std::atomic<uint64_t> gNewCalls{0};
std::atomic<uint64_t> gSslCalls{0};

void* SslMalloc(size_t n, const char*, int) {
  gSslCalls.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* SslRealloc(void* p, size_t n, const char*, int) {
  gSslCalls.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void SslFree(void* p, const char*, int) {
  std::free(p);
}
}  // namespace

// The replaced global operators pair malloc with free; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  gNewCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  gNewCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t al) {
  gNewCalls.fetch_add(1, std::memory_order_relaxed);
  size_t a = static_cast<size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

constexpr size_t kPacket = 1420;
double gRawX25519CpuOps = 0;  // X25519 operations per second of CPU time

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> Ipv4(const char* src, const char* dst, size_t total) {
  std::vector<uint8_t> p(total, 0x42);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  auto s = *conn::Addr::Parse(src);
  auto d = *conn::Addr::Parse(dst);
  std::memcpy(p.data() + 12, s.Bytes().data(), 4);
  std::memcpy(p.data() + 16, d.Bytes().data(), 4);
  return p;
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

void RawSeal(benchmark::State& state) {
  Key key;
  RandomBytes(key);
  std::vector<uint8_t> buf(kPacket + 16, 0x42);
  uint64_t counter = 0;
  double c0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    AeadSeal(buf.data(), key, counter++, buf.data(), kPacket, {});
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacket);
  auto t1 = std::chrono::steady_clock::now();
  double cpu = ProcessCpuSeconds() - c0;
  double wall = std::chrono::duration<double>(t1 - t0).count();
  double bits = static_cast<double>(state.iterations()) * kPacket * 8 / 1e9;
  state.counters["Gbit/s"] = bits / wall;
  state.counters["Gbit/cpu_s"] = bits / cpu;
}

void RefSeal(benchmark::State& state) {
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, chacha, nullptr, nullptr, nullptr);
  Key key;
  RandomBytes(key);
  std::vector<uint8_t> buf(kPacket + 16, 0x42);
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  double c0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, 8);
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(kPacket));
    EVP_EncryptFinal_ex(ctx, buf.data() + kPacket, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kPacket);
    benchmark::DoNotOptimize(buf.data());
  }
  auto t1 = std::chrono::steady_clock::now();
  double cpu = ProcessCpuSeconds() - c0;
  double wall = std::chrono::duration<double>(t1 - t0).count();
  double bits = static_cast<double>(state.iterations()) * kPacket * 8 / 1e9;
  state.counters["Gbit/s"] = bits / wall;
  state.counters["Gbit/cpu_s"] = bits / cpu;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(chacha);
}

// ns of CPU time per call of `op` over `n` calls.
template <typename Op>
double CpuNsPerCall(int n, Op&& op) {
  double c0 = ProcessCpuSeconds();
  for (int i = 0; i < n; ++i) op(static_cast<uint64_t>(i));
  return (ProcessCpuSeconds() - c0) / n * 1e9;
}

void AeadPath(benchmark::State& state) {
  const bool open = state.range(0) == 1;
  Key key;
  RandomBytes(key);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (open) {
    EVP_DecryptInit_ex2(ctx, chacha, key.data(), nullptr, nullptr);
  } else {
    EVP_EncryptInit_ex2(ctx, chacha, key.data(), nullptr, nullptr);
  }
  AeadKey sealer(key, AeadKey::Use::Seal), opener(key, AeadKey::Use::Open);
  auto seal = sealer.Take();
  auto opening = opener.Take();
  // Opening needs genuine datagrams: one per counter value used below.
  constexpr int kDistinct = 64;
  std::vector<std::vector<uint8_t>> sealed(kDistinct, std::vector<uint8_t>(kPacket + 16, 0x42));
  for (int i = 0; i < kDistinct; ++i) {
    seal.Seal(sealed[i].data(), static_cast<uint64_t>(i), sealed[i].data(), kPacket);
  }
  std::vector<uint8_t> buf(kPacket + 16, 0x42);
  bool ok = true;
  auto evp = [&](uint64_t i) {
    uint8_t nonce[12] = {};
    const uint64_t counter = i % kDistinct;
    std::memcpy(nonce + 4, &counter, 8);  // little-endian host
    int n = 0;
    uint8_t* tagAt = open ? sealed[counter].data() + kPacket : buf.data() + kPacket;
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string("tag", tagAt, 16),
                        OSSL_PARAM_construct_end()};
    if (open) {
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
      EVP_CIPHER_CTX_set_params(ctx, tag);
      EVP_DecryptUpdate(ctx, buf.data(), &n, sealed[counter].data(), static_cast<int>(kPacket));
      ok &= EVP_DecryptFinal_ex(ctx, buf.data() + kPacket, &n) == 1;
    } else {
      EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
      EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(kPacket));
      EVP_EncryptFinal_ex(ctx, buf.data() + kPacket, &n);
      EVP_CIPHER_CTX_get_params(ctx, tag);
    }
    benchmark::DoNotOptimize(buf.data());
  };
  auto device = [&](uint64_t i) {
    const uint64_t counter = i % kDistinct;
    if (open) {
      ok &= opening.Open(buf.data(), counter, sealed[counter].data(), kPacket + 16);
    } else {
      seal.Seal(buf.data(), counter, buf.data(), kPacket);
    }
    benchmark::DoNotOptimize(buf.data());
  };
  std::vector<double> evpNs, deviceNs;
  for (auto _ : state) {
    for (int rep = 0; rep < 15; ++rep) {
      evpNs.push_back(CpuNsPerCall(20000, evp));
      deviceNs.push_back(CpuNsPerCall(20000, device));
    }
  }
  if (!ok) state.SkipWithError("an open failed");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double e = median(evpNs), d = median(deviceNs);
  state.counters["evp_ns"] = e;
  state.counters["device_ns"] = d;
  state.counters["evp_min_max"] =
      *std::max_element(evpNs.begin(), evpNs.end()) - *std::min_element(evpNs.begin(), evpNs.end());
  state.counters["device_min_max"] = *std::max_element(deviceNs.begin(), deviceNs.end()) -
                                     *std::min_element(deviceNs.begin(), deviceNs.end());
  state.counters["device_Gbit/cpu_s"] = kPacket * 8 / d;
  state.counters["x_evp"] = e / d;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(chacha);
}

// The same seal loop for a fixed time, outside Google Benchmark: the device
// pair measures it just before and just after its own run, so that the ratio
// compares figures taken under the same load from the machine's other users.
struct SealRate {
  double wallGbps = 0;
  double cpuGbps = 0;
};
SealRate MeasureSeal(Duration d) {
  Key key;
  RandomBytes(key);
  std::vector<uint8_t> buf(kPacket + 16, 0x42);
  uint64_t n = 0;
  double c0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto until = t0 + d;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 256; ++i, ++n) AeadSeal(buf.data(), key, n, buf.data(), kPacket, {});
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = ProcessCpuSeconds() - c0;
  double bits = static_cast<double>(n) * kPacket * 8 / 1e9;
  return {bits / wall, bits / cpu};
}

void RawX25519(benchmark::State& state) {
  NoisePrivateKey sk = NewPrivateKey();
  NoisePublicKey pk = PublicKeyOf(NewPrivateKey());
  Key out;
  double c0 = ProcessCpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(SharedSecret(out, sk, pk));
  }
  double cpu = ProcessCpuSeconds() - c0;
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ops/cpu_s"] = static_cast<double>(state.iterations()) / cpu;
  gRawX25519CpuOps = static_cast<double>(state.iterations()) / cpu;
}

struct Side {
  std::shared_ptr<tun::MemoryTun> tun;
  std::shared_ptr<conn::MemoryBind> bind;
  std::unique_ptr<Device> dev;
  std::atomic<uint64_t> sunk{0};
};

// One device pair, traffic generated at the TUN of one side (or both) and
// counted at the other's.
void DevicePair(benchmark::State& state) {
  const bool both = state.range(0) == 2;
  const int batch = static_cast<int>(state.range(1));
  const SealRate sealBefore = MeasureSeal(500ms);
  const int mask = static_cast<int>(state.range(2));
  auto net = std::make_shared<conn::MemoryNetwork>();
  Side a, b;
  conn::MemoryBindOptions bo;
  bo.batchSize = batch;
  bo.blockWhenFull = true;
  bo.queueSlots = 4096;
  for (Side* s : {&a, &b}) {
    s->tun = std::make_shared<tun::MemoryTun>("bench", 1420, batch);
    s->tun->SetSink([s](std::span<const uint8_t> p) {
      if (p.size() == kPacket) s->sunk.fetch_add(1, std::memory_order_relaxed);
    });
  }
  a.bind = std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("192.0.2.1"), bo);
  b.bind = std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("198.51.100.2"), bo);
  a.dev = NewDevice(a.tun, a.bind, {});
  b.dev = NewDevice(b.tun, b.bind, {});
  auto ska = NewPrivateKey(), skb = NewPrivateKey();
  (void)b.dev->IpcSet("private_key=" + Hex(skb) + "\nlisten_port=51820\npublic_key=" +
                      Hex(PublicKeyOf(ska)) + "\nallowed_ip=10.9.0.1/32\n");
  (void)a.dev->IpcSet("private_key=" + Hex(ska) + "\npublic_key=" + Hex(PublicKeyOf(skb)) +
                      "\nendpoint=198.51.100.2:51820\nallowed_ip=10.9.0.2/32\n");
  if (mask >= 0) {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    auto prof = obfs::Builtin().ProfileFor(mask, key);
    a.dev->SetPacketWrapper(*obfs::Wrapper::New(obfs::Role::Client, *prof));
    b.dev->SetPacketWrapper(*obfs::Wrapper::New(obfs::Role::Node, *prof));
  }
  (void)a.dev->Up();
  (void)b.dev->Up();

  std::atomic<bool> run{true};
  auto generator = [&run](std::vector<uint8_t> tmpl) {
    return [&run, tmpl = std::move(tmpl)](std::span<uint8_t> buf) -> size_t {
      if (!run.load(std::memory_order_relaxed)) return 0;
      std::memcpy(buf.data(), tmpl.data(), tmpl.size());
      return tmpl.size();
    };
  };
  a.tun->SetGenerator(generator(Ipv4("10.9.0.1", "10.9.0.2", kPacket)));
  if (both) b.tun->SetGenerator(generator(Ipv4("10.9.0.2", "10.9.0.1", kPacket)));
  auto poolCreated = [&] {
    uint64_t n = 0;
    for (Side* side : {&a, &b}) {
      auto& p = side->dev->pool();
      // A container also allocates its element list once.
      n += p.inboundContainers.Created() + p.outboundContainers.Created();
      n += p.inboundContainers.Allocations() + p.outboundContainers.Allocations() +
           p.messageBuffers.Allocations() + p.inboundElements.Allocations() +
           p.outboundElements.Allocations() + p.handshakeElements.Allocations();
    }
    return n;
  };
  // Handshake done, then steady state: the generators outrun the workers, so
  // the queues fill up to their capacity and the pools grow with them. Measure
  // once the pools have stopped growing for a second (or after 20 s at most).
  while (b.sunk.load() == 0) std::this_thread::sleep_for(1ms);
  {
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    uint64_t last = poolCreated();
    auto stableSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < giveUp &&
           std::chrono::steady_clock::now() - stableSince < 1s) {
      std::this_thread::sleep_for(100ms);
      uint64_t now = poolCreated();
      if (now != last) {
        last = now;
        stableSince = std::chrono::steady_clock::now();
      }
    }
  }
  uint64_t packets = 0, news = 0, ssl = 0, grown = 0;
  double cpu = 0;
  for (auto _ : state) {
    uint64_t p0 = a.sunk.load() + b.sunk.load();
    uint64_t n0 = gNewCalls.load(), s0 = gSslCalls.load(), g0 = poolCreated();
    double c0 = ProcessCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(250ms);
    uint64_t p1 = a.sunk.load() + b.sunk.load();
    uint64_t n1 = gNewCalls.load(), s1 = gSslCalls.load(), g1 = poolCreated();
    double c1 = ProcessCpuSeconds();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    packets += p1 - p0;
    news += n1 - n0;
    ssl += s1 - s0;
    grown += g1 - g0;
    cpu += c1 - c0;
  }
  run = false;
  a.dev->Close();
  b.dev->Close();
  const SealRate sealAfter = MeasureSeal(500ms);
  const double sealGbps = (sealBefore.wallGbps + sealAfter.wallGbps) / 2;
  const double sealCpuGbps = (sealBefore.cpuGbps + sealAfter.cpuGbps) / 2;

  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.SetBytesProcessed(static_cast<int64_t>(packets * kPacket));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(packets) * kPacket * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
  // Every allocation while measuring, and those that were not the pools
  // growing to a new deepest queue fill.
  state.counters["allocs/pkt"] =
      static_cast<double>(news + ssl) / static_cast<double>(std::max<uint64_t>(packets, 1));
  state.counters["pool_growth"] = static_cast<double>(grown);
  state.counters["other_allocs"] = static_cast<double>(news + ssl - std::min(news + ssl, grown));
  double cpuPerPacket = cpu / static_cast<double>(std::max<uint64_t>(packets, 1));
  state.counters["cpu_ns/pkt"] = cpuPerPacket * 1e9;
  {
    double seconds = 0.25 * static_cast<double>(state.iterations());
    double gbps = static_cast<double>(packets) * kPacket * 8 / 1e9 / seconds;
    // Raw seal measured around this run (before and after, averaged).
    state.counters["seal_Gbit/s"] = sealGbps;
    state.counters["x_raw_seal"] = gbps / sealGbps;
    // What two otherwise idle cores would carry at this CPU cost per packet,
    // against one core sealing at the raw CPU cost.
    state.counters["x_raw_seal_2cpu"] = (2.0 / cpuPerPacket) * kPacket * 8 / 1e9 / sealCpuGbps;
  }
}

// Many initiators (each a peer of the responder) send initiations; the
// driver keeps fewer than 100 in flight so the responder is never under load.
void ResponderHandshakes(benchmark::State& state) {
  constexpr int kPeers = 512;
  constexpr int kRounds = 6;
  struct ManualClock final : Clock {
    std::atomic<int64_t> ns{std::chrono::nanoseconds(100'000s).count()};
    SystemTime now() const override {
      return SystemTime(std::chrono::seconds(1'700'000'000)) + Duration(ns.load());
    }
    SteadyTime steadyNow() const override { return SteadyTime(Duration(ns.load())); }
  } clock;
  auto net = std::make_shared<conn::MemoryNetwork>();
  conn::MemoryBindOptions bo;
  bo.queueSlots = 8192;
  auto tunDev = std::make_shared<tun::MemoryTun>();
  auto bind = std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("198.51.100.2"), bo);
  DeviceOptions o;
  o.clock = &clock;
  o.manualTimers = true;
  auto dev = NewDevice(tunDev, bind, {}, o);
  NoisePrivateKey skr = NewPrivateKey();
  NoisePublicKey pkr = PublicKeyOf(skr);
  std::string cfg = "private_key=" + Hex(skr) + "\nlisten_port=51820\n";
  std::vector<NoisePrivateKey> initSk(kPeers);
  for (auto& k : initSk) {
    k = NewPrivateKey();
    cfg += "public_key=" + Hex(PublicKeyOf(k)) + "\n";
  }
  (void)dev->IpcSet(cfg);
  (void)dev->Up();

  // Initiations for every round, made beforehand.
  std::vector<std::vector<uint8_t>> msgs;
  msgs.reserve(kPeers * kRounds);
  CookieGenerator gen(clock);
  gen.Init(pkr);
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPeers; ++i) {
      Key ss;
      SharedSecret(ss, initSk[i], pkr);
      noise::State st = noise::InitialState(pkr);
      MessageInitiation m;
      m.Sender = static_cast<uint32_t>(r * kPeers + i + 1);
      noise::CreateInitiation(st, NewPrivateKey(), PublicKeyOf(initSk[i]), pkr, ss,
                              tai64n::Stamp(SystemTime(std::chrono::seconds(1'700'000'000 + r))),
                              m);
      std::vector<uint8_t> b(MessageInitiationSize);
      m.Marshal(std::span<uint8_t, MessageInitiationSize>(b.data(), b.size()));
      gen.AddMacs(b);
      msgs.push_back(std::move(b));
    }
  }

  auto me = std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("192.0.2.1"), bo);
  auto opened = me->Open(51000);
  std::atomic<uint64_t> responses{0};
  std::thread drain([&] {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> bufs[1] = {buf};
    int size;
    conn::Endpoint ep;
    while (opened->fns[0].fn(bufs, std::span(&size, 1), std::span(&ep, 1)).ok()) {
      if (size == static_cast<int>(MessageResponseSize)) responses.fetch_add(1);
    }
  });
  const conn::AddrPort to = *conn::AddrPort::Parse("198.51.100.2:51820");
  const conn::AddrPort from = me->LocalAddrPort();

  uint64_t done = 0;
  double seconds = 0;
  double c0 = ProcessCpuSeconds();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t base = responses.load();
    size_t sent = 0;
    for (int r = 0; r < kRounds; ++r) {
      clock.ns.fetch_add(std::chrono::nanoseconds(25ms).count());  // past the flood limit
      for (int i = 0; i < kPeers; ++i) {
        while (sent - (responses.load() - base) >= 100) std::this_thread::sleep_for(20us);
        net->Inject(from, to, msgs[static_cast<size_t>(r * kPeers + i)]);
        ++sent;
      }
      while (responses.load() - base < sent) std::this_thread::sleep_for(20us);
    }
    auto t1 = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    done += sent;
  }
  (void)me->Close();
  drain.join();
  dev->Close();
  double cpu = ProcessCpuSeconds() - c0;
  state.counters["handshakes/s"] = static_cast<double>(done) / seconds;
  state.counters["cpu_us/hs"] = cpu / static_cast<double>(done) * 1e6;
  // A responder makes four X25519 operations per handshake (one to read the
  // initiation, a key pair and two exchanges for the response): the figure a
  // core doing nothing else would reach is a quarter of the raw rate.
  if (gRawX25519CpuOps > 0) {
    state.counters["x_raw_x25519/4"] = static_cast<double>(done) / cpu / (gRawX25519CpuOps / 4);
  }
}

}  // namespace

BENCHMARK(RawSeal)->MinTime(1.0);
BENCHMARK(RefSeal)->MinTime(1.0);
BENCHMARK(AeadPath)->ArgName("open")->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK(RawX25519)->MinTime(1.0);
BENCHMARK(DevicePair)
    ->ArgNames({"dirs", "batch", "mask"})
    ->Args({1, 1, -1})
    ->Args({1, 32, -1})
    ->Args({1, 128, -1})
    ->Args({1, 128, obfs::kModeQuicMain})
    ->Args({1, 128, obfs::kModeQuicV2})
    ->Args({1, 128, obfs::kModeStun})
    ->Args({2, 32, -1})
    ->Args({2, 128, -1})
    ->Args({2, 128, obfs::kModeQuicMain})
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// One iteration: the prepared initiations carry fixed timestamps, which a
// second pass would replay.
BENCHMARK(ResponderHandshakes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Count OpenSSL's allocations too; must come before OpenSSL allocates.
  CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree);
  benchmark::Initialize(&argc, argv);
  // RawX25519 runs before ResponderHandshakes and leaves its figure for the ratio.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
