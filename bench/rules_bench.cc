// Split-routing decisions against a realistic rule set: the built-in network
// list, 50 services of 100 networks and 200 domains each, and 1000 sites.
//
//   RawSeal        ChaCha20-Poly1305 seal of one 1420-byte packet (the
//                  per-packet work of the WireGuard device), the baseline.
//   Decide/mode    rules::decide over 4096 prepared destinations: a third
//                  with a name of a listed domain (a subdomain of it), a third
//                  with a name listed nowhere, a third without a name; a
//                  quarter of the addresses in the built-in list, a quarter
//                  in a service network. Reports ns per decision and that
//                  cost as a percentage of one seal, both in CPU time, the
//                  seal measured just before and just after the run.
//   Compile        compile() of the whole configuration (done on every
//                  settings or list change, not per packet).
//
// On the shared machine run with repetitions and interleaving, and read the
// medians:
//   rules_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//               --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "wgcore/device/crypto.h"
#include "wgcore/vodudeve/ru_nets.h"
#include "wgcore/vodudeve/rules.h"

using namespace pellux::wgcore;
using namespace pellux::wgcore::vodudeve;

namespace {

constexpr size_t kPacket = 1420;
constexpr size_t kDestinations = 4096;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

struct Fixture {
  Config cfg;
  std::vector<std::string> listed;  // every service domain and site
  std::vector<pktInfo> pkts;
  std::vector<std::string> names;

  Fixture() {
    std::mt19937 rng(1);
    cfg.RUNets = BuiltinRUNets();
    for (int s = 0; s < 50; ++s) {
      Service svc;
      svc.ID = "service" + std::to_string(s);
      for (int n = 0; n < 100; ++n) {
        int bits = 16 + static_cast<int>(rng() % 9);
        svc.CIDRs.push_back(dotted(static_cast<uint32_t>(rng())) + "/" + std::to_string(bits));
      }
      for (int d = 0; d < 200; ++d) {
        std::string name = "svc" + std::to_string(s) + "-d" + std::to_string(d) +
                           (d % 3 == 0 ? ".cdn-edge.net" : ".com");
        svc.Domains.push_back(name);
        listed.push_back(name);
      }
      cfg.Services.push_back(std::move(svc));
    }
    for (int i = 0; i < 1000; ++i) {
      cfg.Sites.push_back("www.usersite" + std::to_string(i) + ".org");
      listed.push_back("usersite" + std::to_string(i) + ".org");
    }
    for (int i = 0; i < 100; ++i) cfg.OffDomains.push_back("off" + std::to_string(i) + ".ru");
    cfg.DNS = {*conn::Addr::Parse("10.8.0.1")};

    auto ru = newPrefixSet(cfg.RUNets);
    auto svc = newPrefixSet(cfg.Services[7].CIDRs);
    auto inSet = [&](const prefixSet& set) {
      auto r = set.at(rng() % set.size());
      return r.lo + static_cast<uint32_t>(rng() % (uint64_t{r.hi} - r.lo + 1));
    };
    const char* sub[] = {"", "www.", "cdn.", "r3---sn-4g5e6nzz.", "img.static."};
    for (size_t i = 0; i < kDestinations; ++i) {
      pktInfo p;
      p.proto = i % 5 == 0 ? kProtoUDP : kProtoTCP;
      p.dport = i % 5 == 0 ? 53 : 443;
      switch (rng() % 4) {
        case 0:
          p.dst = inSet(ru);
          break;
        case 1:
          p.dst = inSet(svc);
          break;
        default:
          p.dst = static_cast<uint32_t>(rng());
          break;
      }
      pkts.push_back(p);
      switch (i % 3) {
        case 0:
          names.push_back(sub[rng() % 5] + listed[rng() % listed.size()]);
          break;
        case 1:
          names.push_back("api.host" + std::to_string(rng() % 100000) + ".example.net");
          break;
        default:
          names.emplace_back();
          break;
      }
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// CPU nanoseconds per sealed packet, over about `seconds`.
double sealNs(double seconds) {
  device::Key key;
  device::RandomBytes(key);
  std::vector<uint8_t> buf(kPacket + 16, 0x42);
  uint64_t n = 0;
  double c0 = cpuSeconds();
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 256; ++i, ++n) {
      device::AeadSeal(buf.data(), key, n, buf.data(), kPacket, {});
    }
  }
  benchmark::DoNotOptimize(buf.data());
  return (cpuSeconds() - c0) * 1e9 / static_cast<double>(n);
}

void RawSeal(benchmark::State& state) {
  device::Key key;
  device::RandomBytes(key);
  std::vector<uint8_t> buf(kPacket + 16, 0x42);
  uint64_t n = 0;
  double c0 = cpuSeconds();
  for (auto _ : state) {
    device::AeadSeal(buf.data(), key, n++, buf.data(), kPacket, {});
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["cpu_ns"] = (cpuSeconds() - c0) * 1e9 / static_cast<double>(state.iterations());
}

void Decide(benchmark::State& state) {
  const Fixture& f = fixture();
  Config cfg = f.cfg;
  cfg.Mode = static_cast<int>(state.range(0));
  const rules r = compile(1, cfg);
  std::vector<std::string_view> names(f.names.begin(), f.names.end());
  const double sealBefore = sealNs(0.3);
  uint64_t tunnel = 0;
  size_t i = 0;
  double c0 = cpuSeconds();
  for (auto _ : state) {
    tunnel += r.decide(f.pkts[i], names[i]) == Decision::Tunnel;
    i = (i + 1) % kDestinations;
  }
  double ns = (cpuSeconds() - c0) * 1e9 / static_cast<double>(state.iterations());
  const double seal = (sealBefore + sealNs(0.3)) / 2;
  benchmark::DoNotOptimize(tunnel);
  state.counters["cpu_ns"] = ns;
  state.counters["seal_cpu_ns"] = seal;
  state.counters["pct_of_seal"] = 100 * ns / seal;
  state.counters["tunnel_share"] =
      static_cast<double>(tunnel) / static_cast<double>(state.iterations());
}

void Compile(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    rules r = compile(1, f.cfg);
    benchmark::DoNotOptimize(r.gen);
  }
}

}  // namespace

BENCHMARK(RawSeal);
BENCHMARK(Decide)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(Compile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
