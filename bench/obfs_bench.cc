// Cost of masking one 1420-byte WireGuard transport message (client Wrap plus
// node Unwrap) beside the same-run cost of the device's encryption of that
// message (ChaCha20-Poly1305 sealing of its 1388-byte payload), and the heap
// allocations per packet of each (C++ allocations and OpenSSL's, counted
// through hooks installed before anything runs).
//
//   build/bench/obfs_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "wgcore/obfs/wrapper.h"

namespace {

std::atomic<uint64_t> allocations{0};

void* countedMalloc(size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* countedRealloc(void* p, size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void plainFree(void* p, const char*, int) {
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // operator new above is malloc
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace pellux;
using namespace pellux::wgcore;
using namespace pellux::wgcore::obfs;

constexpr size_t kMessage = 1420;
constexpr size_t kPayload = kMessage - 32;  // header 16, tag 16

std::array<uint8_t, 32> key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 13 + 1);
  return k;
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/pkt"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
}

// The device's encryption of the message: one keyed context, a nonce per packet.
void BM_Seal(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto k = key();
  EVP_EncryptInit_ex2(ctx, cipher, k.data(), nullptr, nullptr);
  std::vector<uint8_t> buf(kPayload + 16, 0x5a);
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    int n = 0, f = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), int(kPayload));
    EVP_EncryptFinal_ex(ctx, buf.data() + n, &f);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kPayload);
    benchmark::DoNotOptimize(buf.data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// A client and a node of one mode that have met: the node learned the
// client's identifiers from an initiation. `msg` is a transport message.
struct MaskedPair {
  std::shared_ptr<Wrapper> client, node;
  device::PeerAddr nodeAddr = device::PeerAddr::V4({198, 51, 100, 1}, 443);
  device::PeerAddr clientAddr = device::PeerAddr::V4({192, 0, 2, 7}, 40000);
  std::vector<uint8_t> out = std::vector<uint8_t>(device::kWrapBufferSize);
  std::vector<uint8_t> msg = std::vector<uint8_t>(kMessage, 0x22);

  // False (and the benchmark marked failed) when the initiation does not
  // come through.
  bool Meet(benchmark::State& state, int mode) {
    Profile p = *Builtin().ProfileFor(mode, key());
    client = Wrapper::New(Role::Client, p).value();
    node = Wrapper::New(Role::Node, p).value();
    std::vector<uint8_t> init(148, 0x11);
    init[0] = 1, init[1] = init[2] = init[3] = 0;
    msg[0] = 4, msg[1] = msg[2] = msg[3] = 0;
    msg[15] = 0;
    auto w = client->Wrap(out, init, nodeAddr);
    if (!w.ok() || !node->Unwrap(std::span(out.data(), w->size()), clientAddr).ok()) {
      state.SkipWithError("initiation did not come through");
      return false;
    }
    return true;
  }
};

void BM_WrapUnwrap(benchmark::State& state) {
  const int mode = int(state.range(0));
  state.SetLabel(ModeName(mode));
  MaskedPair m;
  if (!m.Meet(state, mode)) return;
  // Warm the per-thread contexts and the session outside the measurement.
  for (int i = 0; i < 8; ++i) {
    auto x = m.client->Wrap(m.out, m.msg, m.nodeAddr);
    (void)m.node->Unwrap(std::span(m.out.data(), x->size()), m.clientAddr);
  }
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    auto wrapped = m.client->Wrap(m.out, m.msg, m.nodeAddr);
    auto back = m.node->Unwrap(std::span(m.out.data(), wrapped->size()), m.clientAddr);
    if (!back.ok() || back->size() != kMessage) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(back->data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

// The client's own share: Wrap of the client role, and Unwrap of the client
// role of a message the node dressed (its first bytes restored each time,
// since Unwrap undresses in place).
void BM_ClientSide(benchmark::State& state) {
  const int mode = int(state.range(0));
  const bool wrap = state.range(1) == 0;
  state.SetLabel(std::string(ModeName(mode)) + (wrap ? " wrap" : " unwrap"));
  MaskedPair m;
  if (!m.Meet(state, mode)) return;
  for (int i = 0; i < 8; ++i) {
    auto x = m.node->Wrap(m.out, m.msg, m.clientAddr);
    (void)m.client->Unwrap(std::span(m.out.data(), x->size()), m.nodeAddr);
    (void)m.client->Wrap(m.out, m.msg, m.nodeAddr);
  }
  auto dressed = m.node->Wrap(m.out, m.msg, m.clientAddr);
  const std::vector<uint8_t> saved(dressed->begin(), dressed->end());
  std::vector<uint8_t> pkt = saved;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    if (wrap) {
      auto r = m.client->Wrap(m.out, m.msg, m.nodeAddr);
      benchmark::DoNotOptimize(r->data());
    } else {
      std::memcpy(pkt.data(), saved.data(), 64);
      auto r = m.client->Unwrap(pkt, m.nodeAddr);
      if (!r.ok() || r->size() != kMessage) {
        state.SkipWithError("unwrap failed");
        break;
      }
      benchmark::DoNotOptimize(r->data());
    }
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

// The device's way: a batch of 32 messages dressed where they lie by the
// client (WrapInPlace) and undressed together by the node (UnwrapMany), per
// message.
void BM_Batch(benchmark::State& state) {
  const int mode = int(state.range(0));
  state.SetLabel(std::string(ModeName(mode)) + " batch of 32");
  MaskedPair m;
  if (!m.Meet(state, mode)) return;
  constexpr size_t kBatch = 32, kHeadroom = 64;
  std::vector<std::vector<uint8_t>> bufs(kBatch,
                                         std::vector<uint8_t>(kHeadroom + device::kWrapBufferSize));
  std::vector<device::WrapSlot> wraps(kBatch);
  std::vector<device::UnwrapSlot> unwraps(kBatch);
  // The body never moves: dressing writes around it and undressing puts the
  // message header back in front of it, so each round starts from the same
  // message.
  auto round = [&] {
    for (size_t i = 0; i < kBatch; ++i) {
      wraps[i].room = bufs[i];
      wraps[i].off = kHeadroom;
      wraps[i].len = kMessage;
    }
    m.client->WrapInPlace(wraps, m.nodeAddr);
    for (size_t i = 0; i < kBatch; ++i) {
      const size_t at = size_t(wraps[i].out.data() - bufs[i].data());
      unwraps[i] = {std::span(bufs[i]).subspan(at), wraps[i].out.size(), m.clientAddr, {}};
    }
    m.node->UnwrapMany(unwraps);
    for (size_t i = 0; i < kBatch; ++i) {
      if (unwraps[i].out.data() != bufs[i].data() + kHeadroom ||
          unwraps[i].out.size() != kMessage) {
        return false;
      }
    }
    return true;
  };
  for (auto& b : bufs) std::copy(m.msg.begin(), m.msg.end(), b.begin() + kHeadroom);
  for (int i = 0; i < 4; ++i) (void)round();
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch));
  state.counters["allocs/pkt"] = benchmark::Counter(double(allocations.load() - before) /
                                                    double(state.iterations() * int64_t(kBatch)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage * kBatch));
}

BENCHMARK(BM_Seal);
BENCHMARK(BM_Batch)->Arg(kModeQuicMain)->Arg(kModeQuicV2)->Arg(kModeLegacy)->Arg(kModeStun);
BENCHMARK(BM_WrapUnwrap)->Arg(kModeQuicMain)->Arg(kModeQuicV2)->Arg(kModeStun);
BENCHMARK(BM_ClientSide)->ArgsProduct({{kModeQuicMain, kModeQuicV2, kModeStun}, {0, 1}});

// Keeps each run's time per packet for the closing comparison.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
        real[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e9 / unit;
        cpu[r.benchmark_name()] = r.GetAdjustedCPUTime() * 1e9 / unit;
      }
    }
  }
  std::map<std::string, double> real, cpu;  // ns per packet
};

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything.
  if (!CRYPTO_set_mem_functions(countedMalloc, countedRealloc, plainFree)) {
    std::fprintf(stderr, "cannot hook OpenSSL's allocator\n");
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!reporter.cpu.contains("BM_Seal")) return 0;
  // Real time drifts with the load of the machine; CPU time of the one
  // benchmark thread is the steadier figure, and both are shown.
  auto line = [&](const std::string& what, double cpu, double real) {
    std::printf("%-34s %6.0f ns CPU = %5.1f %%   %6.0f ns real = %5.1f %%\n", what.c_str(), cpu,
                100.0 * cpu / reporter.cpu["BM_Seal"], real,
                100.0 * real / reporter.real["BM_Seal"]);
  };
  std::printf(
      "\nper %zu-byte transport message, as a share of the same-run ChaCha20-Poly1305 seal "
      "(goal <= 10 %%):\n",
      kMessage);
  line("seal (baseline)", reporter.cpu["BM_Seal"], reporter.real["BM_Seal"]);
  for (int mode : {kModeQuicMain, kModeQuicV2, kModeLegacy, kModeStun}) {
    const std::string m = std::to_string(mode);
    const std::string rt = "BM_WrapUnwrap/" + m;
    if (reporter.cpu.contains(rt)) {
      line(std::string(ModeName(mode)) + " client wrap + node unwrap", reporter.cpu[rt],
           reporter.real[rt]);
    }
    const std::string b = "BM_Batch/" + m;
    if (reporter.cpu.contains(b)) {
      line(std::string(ModeName(mode)) + " batch wrap + unwrap, per msg", reporter.cpu[b] / 32,
           reporter.real[b] / 32);
    }
    const std::string w = "BM_ClientSide/" + m + "/0", u = "BM_ClientSide/" + m + "/1";
    if (reporter.cpu.contains(w) && reporter.cpu.contains(u)) {
      line(std::string(ModeName(mode)) + " client wrap + client unwrap",
           reporter.cpu[w] + reporter.cpu[u], reporter.real[w] + reporter.real[u]);
    }
  }
  return 0;
}
