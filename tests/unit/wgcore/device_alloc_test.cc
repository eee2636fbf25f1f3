// The data path allocates nothing per packet once the pools have grown to the
// traffic's depth. Every heap allocation of the process (malloc and friends,
// and so operator new and OpenSSL's allocations too) is counted by the
// replacements below; a window of packets in flight keeps the queue depth
// bounded, so after a warm-up the pools have nothing left to grow into and
// any allocation during the measured run is one the packets caused.
//
// The count is a fact, not a timing: a single allocation per packet anywhere
// on the path (encryption, decryption, the sequential tasks, timers, the
// in-memory edges) makes the figure at least 1 per packet and fails the test.
// Built only without sanitizers, which bring their own allocator.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "wg_testing.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* p);
}

namespace {
std::atomic<uint64_t> gAllocations{0};

void Count() {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
  Count();
  return __libc_realloc(p, size);
}
void* memalign(size_t align, size_t size) noexcept {
  Count();
  return __libc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size) noexcept {
  Count();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, size_t align, size_t size) noexcept {
  Count();
  void* p = __libc_memalign(align, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept {
  __libc_free(p);
}
}

namespace pellux::wgcore::testing {
namespace {

using namespace device;

// Feeds one TUN with copies of a packet while fewer than `window` are in flight
// towards the other side, and counts what comes out there.
struct Flow {
  std::vector<uint8_t> packet;
  size_t window = 0;
  std::atomic<uint64_t> generated{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> wrong{0};

  tun::MemoryTun::Generator Generator() {
    return [this](std::span<uint8_t> buf) -> size_t {
      if (generated.load() - delivered.load() >= window) return 0;
      generated.fetch_add(1);
      std::memcpy(buf.data(), packet.data(), packet.size());
      return packet.size();
    };
  }
  tun::MemoryTun::Sink Sink() {
    return [this](std::span<const uint8_t> p) {
      if (p.size() == packet.size() && std::memcmp(p.data(), packet.data(), p.size()) == 0) {
        delivered.fetch_add(1);
      } else {
        wrong.fetch_add(1);
      }
    };
  }
};

TEST(DeviceAllocations, NonePerPacketInSteadyState) {
  struct Case {
    bool bothWays;
    int batch;
    size_t window;  // packets in flight per direction
  };
  // both ways  batch  window
  const Case cases[] = {
      {false, 1, 64},
      {true, 32, 256},
  };
  constexpr uint64_t kWarmup = 5'000;
  constexpr uint64_t kMeasured = 50'000;  // per direction

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "both ways " << c.bothWays << ", batch " << c.batch);
    PairOptions o;
    o.batch = c.batch;
    DevicePair p(o);
    ASSERT_TRUE(p.Deliver(p.a, p.b));
    ASSERT_TRUE(p.Deliver(p.b, p.a));

    Flow ab, ba;
    ab.packet = Ipv4Packet("10.9.0.1", "10.9.0.2", 1400);
    ba.packet = Ipv4Packet("10.9.0.2", "10.9.0.1", 1400);
    ab.window = ba.window = c.window;
    std::vector<std::pair<Flow*, Node*>> flows = {{&ab, &p.a}};
    if (c.bothWays) flows.emplace_back(&ba, &p.b);
    p.b.tun->SetSink(ab.Sink());
    p.a.tun->SetSink(ba.Sink());
    std::vector<tun::MemoryTun::Generator> gens;
    for (auto& [flow, from] : flows) gens.push_back(flow->Generator());

    // Runs until every flow has delivered `total`; a reader that found the
    // window full sleeps until the generator is handed to it again.
    auto runUntil = [&](uint64_t total) {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      for (;;) {
        bool done = true;
        for (size_t i = 0; i < flows.size(); ++i) {
          Flow& f = *flows[i].first;
          if (f.delivered.load() < total) done = false;
          if (f.generated.load() - f.delivered.load() <= f.window / 2) {
            flows[i].second->tun->SetGenerator(gens[i]);
          }
        }
        if (done || std::chrono::steady_clock::now() > deadline) return done;
        std::this_thread::sleep_for(100us);
      }
    };

    // What the pools themselves allocate (new objects, longer free lists).
    auto poolAllocations = [&] {
      uint64_t n = 0;
      for (Node* node : {&p.a, &p.b}) {
        auto& pl = node->dev->pool();
        n += pl.inboundContainers.Allocations() + pl.outboundContainers.Allocations() +
             pl.messageBuffers.Allocations() + pl.inboundElements.Allocations() +
             pl.outboundElements.Allocations() + pl.handshakeElements.Allocations();
      }
      return n;
    };

    ASSERT_TRUE(runUntil(kWarmup));
    const uint64_t poolBefore = poolAllocations();
    const uint64_t before = gAllocations.load();
    const uint64_t delivered0 = ab.delivered.load() + ba.delivered.load();
    ASSERT_TRUE(runUntil(kWarmup + kMeasured));
    const uint64_t allocations = gAllocations.load() - before;
    const uint64_t byPools = poolAllocations() - poolBefore;
    const uint64_t packets = ab.delivered.load() + ba.delivered.load() - delivered0;

    for (auto& [flow, from] : flows) from->tun->SetGenerator(nullptr);
    EXPECT_EQ(ab.wrong.load() + ba.wrong.load(), 0u);
    const double perPacket = static_cast<double>(allocations) / static_cast<double>(packets);
    std::printf(
        "%s, batch %d: %llu allocations over %llu packets (%.6f per packet), %llu of them by the "
        "pools\n",
        c.bothWays ? "both ways" : "one way", c.batch, static_cast<unsigned long long>(allocations),
        static_cast<unsigned long long>(packets), perPacket,
        static_cast<unsigned long long>(byPools));
    RecordProperty(c.bothWays ? "allocations_both_ways" : "allocations_one_way",
                   std::to_string(allocations));
    // Room for the odd amortised growth (a free list doubling, a timer heap
    // slot); one allocation per packet would be at least `packets`.
    EXPECT_LT(allocations * 100, packets);
  }
}

}  // namespace
}  // namespace pellux::wgcore::testing
