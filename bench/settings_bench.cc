// What a settings change costs once it reaches a router that holds 10 000
// flows: SetConfig between mode 0 with the built-in Russian networks and
// mode 2 with 50 services (100 networks and 200 domains each), 1000 sites
// and 100 switched-off domains, each change re-deciding every flow. Beside
// it, in the same interleaved rounds: the same SetConfig on a router with no
// flows, and compile of the same configuration alone. Also the engine's own
// validation of a 200-site list (cleanSites).
//
//   settings_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/engine/settings.h"
#include "wgcore/tun/memory_tun.h"
#include "wgcore/vodudeve/router.h"
#include "wgcore/vodudeve/ru_nets.h"

using namespace pellux;
using namespace pellux::wgcore;
using namespace pellux::wgcore::vodudeve;
using SteadyNow = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSys = 0xac164701;  // 172.22.71.1
constexpr uint32_t kTun = 0x0a080002;  // 10.8.0.2
constexpr size_t kFlows = 10000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

struct Configs {
  Config all;        // mode 0, the built-in Russian networks
  Config selective;  // mode 2, services, sites, switched-off domains
  std::vector<uint32_t> destinations;
};

Configs makeConfigs() {
  Configs c;
  std::mt19937 rng(1);
  c.all.Mode = 0;
  c.all.RUNets = BuiltinRUNets();
  c.all.DNS = {*conn::Addr::Parse("10.8.0.1")};
  c.selective = c.all;
  c.selective.Mode = 2;
  for (int s = 0; s < 50; ++s) {
    Service svc;
    svc.ID = "service" + std::to_string(s);
    for (int n = 0; n < 100; ++n) {
      int bits = 16 + static_cast<int>(rng() % 9);
      svc.CIDRs.push_back(dotted(static_cast<uint32_t>(rng())) + "/" + std::to_string(bits));
    }
    for (int d = 0; d < 200; ++d) {
      svc.Domains.push_back("svc" + std::to_string(s) + "-d" + std::to_string(d) + ".com");
    }
    c.selective.Services.push_back(std::move(svc));
  }
  for (int i = 0; i < 1000; ++i)
    c.selective.Sites.push_back("usersite" + std::to_string(i) + ".org");
  for (int i = 0; i < 100; ++i) c.selective.OffDomains.push_back("off" + std::to_string(i) + ".ru");

  // Destinations: a third in the Russian networks, a third in the services'
  // networks, a third elsewhere; most flows change path between the two.
  auto ru = newPrefixSet(c.all.RUNets);
  std::vector<std::string> svcNets;
  for (const auto& s : c.selective.Services)
    svcNets.insert(svcNets.end(), s.CIDRs.begin(), s.CIDRs.end());
  auto svc = newPrefixSet(svcNets);
  auto inSet = [&](const prefixSet& set) {
    auto r = set.at(rng() % set.size());
    return r.lo + static_cast<uint32_t>(rng() % (uint64_t{r.hi} - r.lo + 1));
  };
  for (size_t i = 0; i < kFlows; ++i) {
    switch (i % 3) {
      case 0:
        c.destinations.push_back(inSet(ru));
        break;
      case 1:
        c.destinations.push_back(inSet(svc));
        break;
      default:
        c.destinations.push_back(static_cast<uint32_t>(rng()));
    }
  }
  return c;
}

std::vector<uint8_t> udpPacket(uint32_t dst, uint16_t sport) {
  std::vector<uint8_t> p(28 + 32, 0);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = kProtoUDP;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(kSys >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[23] = 123;
  p[25] = 40;
  return p;
}

// A router holding one UDP flow per destination, all decided for the
// tunnel (mode 1) when they started.
struct Loaded {
  tun::MemoryTun sys{"Pellux", 1280};
  std::unique_ptr<Router> router;
  std::shared_ptr<ChanTUN> chan = std::make_shared<ChanTUN>(1);

  explicit Loaded(const std::vector<uint32_t>& destinations) {
    auto made = Router::New(sys, kSys, nullptr, nullptr);
    router = std::move(*made);
    Config everything;
    everything.Mode = 1;
    router->SetConfig(everything);
    router->SetTunnel(chan, kTun);
    (void)chan->toTunnel(std::vector<uint8_t>(20));  // always full: tunnel packets are dropped
    for (size_t i = 0; i < destinations.size(); ++i) {
      auto p = udpPacket(destinations[i], uint16_t(1024 + i % 60000));
      router->fromApp(p);
    }
  }
  ~Loaded() {
    router->Close();
    (void)sys.Close();
  }
};

double msOf(const std::function<void()>& fn) {
  auto t0 = SteadyNow::now();
  fn();
  return std::chrono::duration<double, std::milli>(SteadyNow::now() - t0).count();
}

}  // namespace

int main() {
  Configs c = makeConfigs();
  Loaded full(c.destinations);
  Loaded empty({});
  auto [tunnelFlows, directFlows] = full.router->Flows();
  size_t held = tunnelFlows + directFlows;
  std::vector<double> withFlows, noFlows, compileOnly;
  for (int round = 0; round < 7; ++round) {
    for (const Config* cfg : {&c.selective, &c.all}) {
      withFlows.push_back(msOf([&] { full.router->SetConfig(*cfg); }));
      noFlows.push_back(msOf([&] { empty.router->SetConfig(*cfg); }));
      compileOnly.push_back(msOf([&] { (void)compile(uint64_t(round) + 1, *cfg); }));
    }
  }
  std::printf(
      "SetConfig on a router holding %zu flows (of %zu started), mode 0 <-> mode 2 "
      "with 50 services, 1000 sites: median %.2f ms per change; the same on a router with no "
      "flows %.2f ms; compile of the configuration alone %.2f ms (re-deciding the flows: %.2f ms, "
      "%.0f ns per flow)\n",
      held, kFlows, median(withFlows), median(noFlows), median(compileOnly),
      median(withFlows) - median(noFlows),
      (median(withFlows) - median(noFlows)) * 1e6 / double(kFlows));

  std::vector<std::string> sites;
  for (int i = 0; i < 250; ++i)
    sites.push_back("https://www.Site" + std::to_string(i) + ".example/path");
  std::vector<double> clean;
  for (int round = 0; round < 7; ++round)
    clean.push_back(msOf([&] { (void)core::cleanSites(sites); }));
  std::printf("cleanSites of 250 URLs (cut to 200): median %.2f ms\n", median(clean));
  return 0;
}
