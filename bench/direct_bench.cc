// The direct path against the raw link it rides on, in the same run (root;
// namespaces of its own, see tests/unit/wgcore/direct/direct_world.h):
//   - iperf3 TCP through the direct path (application -> adapter -> router ->
//     userspace stack -> socket on the physical link) beside iperf3 straight
//     over that link, both directions, rounds interleaved, medians; bytes per
//     CPU-second count the iperf3 client's CPU time plus, for the direct
//     path, this process's (router and stack); the server's is left out of
//     both;
//   - connections opened and closed per second, the same two ways;
//   - resident memory of the process with 1000 open direct connections,
//     beside 1000 open connections over the raw link.
// `direct_bench --direct-only SECS` runs only iperf3 through the direct path,
// SECS seconds each way, for a profiler attached to this process.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/testing.h"
#include "unit/wgcore/direct/direct_world.h"

using namespace pellux;
using namespace pellux::wgcore::vodudeve;
using namespace pellux::wgcore::vodudeve::direct_world;
using Steady = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// User + system seconds of this process and of its children waited for.
double cpuSeconds() {
  double t = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    t += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return t;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Bits per second of one iperf3 client run of `secs` seconds to `ip`
// (`reverse`: the server sends), read from its JSON; 0 on failure.
double iperf(const std::string& dir, const std::string& ip, int secs, bool reverse) {
  SpawnOptions o;
  o.outDir = dir;
  std::vector<std::string> argv = {"/usr/bin/iperf3",    "-c", ip,   "-t",
                                   std::to_string(secs), "-J", "-p", "5201"};
  if (reverse) argv.push_back("-R");
  auto r = pellux::testing::run(argv, o);
  auto pos = r.out.find("\"sum_received\"");
  if (pos == std::string::npos) return 0;
  pos = r.out.find("\"bits_per_second\":", pos);
  if (pos == std::string::npos) return 0;
  return std::stod(r.out.substr(pos + 18));
}

// Connections opened, read to the server's close and closed, per second,
// for `secs` seconds to ip:8081 (the server says "bye" and closes). A
// connection that fails or takes over a second counts in `failed`.
double connRate(const std::string& ip, double secs, int& failed) {
  auto end = Steady::now() + std::chrono::duration<double>(secs);
  int n = 0;
  auto a = sockAddr(ip, 8081);
  auto start = Steady::now();
  timeval limit{1, 0};
  while (Steady::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char b[8];
      ssize_t got, total = 0;
      while ((got = recv(s, b, sizeof b, 0)) > 0) total += got;
      ok = got == 0 && total == 3;
    }
    ok ? ++n : ++failed;
    close(s);
  }
  return n / std::chrono::duration<double>(Steady::now() - start).count();
}

// Opens `n` connections to ip:9000 (a listener that never accepts) and
// answers the resident-memory growth in KiB once all are open.
long rssWithOpen(const std::string& ip, int n, std::vector<int>& socks) {
  long before = rssKiB();
  auto a = sockAddr(ip, 9000);
  timeval limit{2, 0};
  for (int i = 0; i < n; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      break;
    }
    socks.push_back(s);
  }
  std::this_thread::sleep_for(300ms);
  return rssKiB() - before;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int directOnly =
      argc == 3 && std::string(argv[1]) == "--direct-only" ? std::atoi(argv[2]) : 0;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (!pellux::testing::enterPrivateNetns()) {
    std::fprintf(stderr, "needs root\n");
    return 1;
  }
  pellux::testing::TempDir dir;
  Topology w;
  if (auto e = w.build(dir.path()); !e.empty()) {
    std::fprintf(stderr, "topology: %s\n", e.c_str());
    return 1;
  }
  if (auto e = w.startRouter(); !e.empty()) {
    std::fprintf(stderr, "router: %s\n", e.c_str());
    return 1;
  }
  const std::string raw = "10.88.0.2";  // the far end of the physical link
  Site rawSite(*w.ru, raw);
  SpawnOptions o;
  o.outDir = dir.path();
  pellux::testing::Process server(w.ru->command({"/usr/bin/iperf3", "-s", "-p", "5201"}), o);
  std::this_thread::sleep_for(500ms);
  if (directOnly > 0) {
    for (bool reverse : {false, true}) {
      double b = iperf(dir.path(), kRU, directOnly, reverse);
      std::printf("direct path, %s: %.2f Gbit/s\n",
                  reverse ? "application receives" : "application sends", b / 1e9);
    }
    server.signal(SIGTERM);
    server.wait(2000ms);
    return 0;
  }

  // A listener that never accepts: connections complete in the kernel.
  int lst = -1;
  w.ru->inside([&] {
    lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = sockAddr("0.0.0.0", 9000);
    bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lst, 4096);
  });
  std::vector<int> rawSocks, directSocks;
  long rawKiB = rssWithOpen(raw, 1000, rawSocks);
  long directKiB = rssWithOpen(kRU, 1000, directSocks);
  auto per = [](long kib, size_t n) { return n == 0 ? 0.0 : double(kib) / double(n); };
  std::printf(
      "resident memory growth of this process with 1000 open connections "
      "(before any other load; %ld KiB resident now)\n",
      rssKiB());
  std::printf("  raw link      %6ld KiB  %5.1f KiB per connection (%zu open)\n", rawKiB,
              per(rawKiB, rawSocks.size()), rawSocks.size());
  std::printf(
      "  direct path   %6ld KiB  %5.1f KiB per connection (%zu open; %lld held by the "
      "stack)\n",
      directKiB, per(directKiB, directSocks.size()), directSocks.size(),
      static_cast<long long>(w.stats->tcpLive.load()));
  for (int s : rawSocks) close(s);
  for (int s : directSocks) close(s);
  close(lst);

  struct Way {
    const char* name;
    bool reverse;
    std::vector<double> link, direct, linkCPU, directCPU;
  };
  std::array<Way, 2> ways{Way{"application sends", false, {}, {}, {}, {}},
                          Way{"application receives", true, {}, {}, {}, {}}};
  constexpr int kRounds = 3, kSecs = 2;
  // Bits per second and bytes per CPU-second of one run.
  auto measure = [&](const std::string& ip, bool reverse, std::vector<double>& bps,
                     std::vector<double>& perCPU) {
    double cpu0 = cpuSeconds();
    double b = iperf(dir.path(), ip, kSecs, reverse);
    double cpu = cpuSeconds() - cpu0;
    bps.push_back(b);
    if (cpu > 0) perCPU.push_back(b / 8 * kSecs / cpu);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (auto& way : ways) {
      measure(raw, way.reverse, way.link, way.linkCPU);
      measure(kRU, way.reverse, way.direct, way.directCPU);
    }
  }
  std::printf(
      "iperf3 TCP, %d interleaved rounds of %d s, medians "
      "(MB/CPU-s: iperf3 client + router and stack)\n",
      kRounds, kSecs);
  for (auto& way : ways) {
    std::printf("  %s\n", way.name);
    std::printf("    raw link      %8.2f Gbit/s  %6.0f MB/CPU-s\n", median(way.link) / 1e9,
                median(way.linkCPU) / 1e6);
    std::printf("    direct path   %8.2f Gbit/s  %6.0f MB/CPU-s  (%.2f x raw)\n",
                median(way.direct) / 1e9, median(way.directCPU) / 1e6,
                median(way.direct) / std::max(median(way.link), 1.0));
  }
  std::printf("  packets dropped by the stack: %llu\n",
              static_cast<unsigned long long>(w.stats->dropped.load()));

  std::vector<double> cd, cr;
  int rawFailed = 0, directFailed = 0;
  for (int round = 0; round < kRounds; ++round) {
    cr.push_back(connRate(raw, 1, rawFailed));
    cd.push_back(connRate(kRU, 1, directFailed));
  }
  std::printf("connections opened and closed per second, %d interleaved rounds of 1 s, medians\n",
              kRounds);
  std::printf("  raw link      %8.0f /s  (%d failed or over 1 s)\n", median(cr), rawFailed);
  std::printf("  direct path   %8.0f /s  (%.2f x raw; %d failed or over 1 s)\n", median(cd),
              median(cd) / std::max(median(cr), 1.0), directFailed);

  server.signal(SIGTERM);
  server.wait(2000ms);
  return 0;
}
