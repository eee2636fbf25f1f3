// The direct path against the raw link it rides on, in the same run (root;
// namespaces of its own, see tests/unit/wgcore/direct/direct_world.h):
//   - iperf3 TCP through the direct path (application -> adapter -> router ->
//     userspace stack -> socket on the physical link) beside iperf3 straight
//     over that link, rounds interleaved, medians; the bench process's CPU
//     time (router and stack) gives bytes per CPU-second of the direct path;
//   - connections opened and closed per second, the same two ways;
//   - resident memory of the process with 1000 open direct connections,
//     beside 1000 open connections over the raw link.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// User + system seconds of this process.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Bits per second of one iperf3 client run of `secs` seconds to `ip`, read
// from its JSON; 0 on failure.
double iperf(const std::string& dir, const std::string& ip, int secs) {
  SpawnOptions o;
  o.outDir = dir;
  auto r = pellux::testing::run(
      {"/usr/bin/iperf3", "-c", ip, "-t", std::to_string(secs), "-J", "-p", "5201"}, o);
  auto pos = r.out.find("\"sum_received\"");
  if (pos == std::string::npos) return 0;
  pos = r.out.find("\"bits_per_second\":", pos);
  if (pos == std::string::npos) return 0;
  return std::stod(r.out.substr(pos + 18));
}

// Connections opened, read to the server's close and closed, per second,
// for `secs` seconds to ip:8081 (the server says "bye" and closes).
double connRate(const std::string& ip, double secs) {
  auto end = Steady::now() + std::chrono::duration<double>(secs);
  int n = 0;
  auto a = sockAddr(ip, 8081);
  auto start = Steady::now();
  while (Steady::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char b[8];
      while (recv(s, b, sizeof b, 0) > 0) {
      }
      ++n;
    }
    close(s);
  }
  return n / std::chrono::duration<double>(Steady::now() - start).count();
}

// Opens `n` connections to ip:9000 (a listener that never accepts) and
// answers the resident-memory growth in KiB once all are open.
long rssWithOpen(const std::string& ip, int n, std::vector<int>& socks) {
  long before = rssKiB();
  auto a = sockAddr(ip, 9000);
  for (int i = 0; i < n; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

int main() {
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

  std::vector<double> direct, link, perCPU;
  for (int round = 0; round < 3; ++round) {
    link.push_back(iperf(dir.path(), raw, 3));
    double cpu0 = cpuSeconds();
    double bps = iperf(dir.path(), kRU, 3);
    double cpu = cpuSeconds() - cpu0;
    direct.push_back(bps);
    if (cpu > 0) perCPU.push_back(bps / 8 * 3 / cpu);
  }
  std::printf("iperf3 TCP, 3 rounds of 3 s, medians\n");
  std::printf("  raw link      %8.2f Gbit/s\n", median(link) / 1e9);
  std::printf("  direct path   %8.2f Gbit/s  (%.2f x raw; %.0f MB per CPU-second of the "
              "router and stack)\n",
              median(direct) / 1e9, median(direct) / std::max(median(link), 1.0),
              median(perCPU) / 1e6);

  std::vector<double> cd, cr;
  for (int round = 0; round < 3; ++round) {
    cr.push_back(connRate(raw, 2));
    cd.push_back(connRate(kRU, 2));
  }
  std::printf("connections opened and closed per second, 3 rounds of 2 s, medians\n");
  std::printf("  raw link      %8.0f /s\n", median(cr));
  std::printf("  direct path   %8.0f /s  (%.2f x raw)\n", median(cd),
              median(cd) / std::max(median(cr), 1.0));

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
  std::printf("resident memory growth with 1000 open connections\n");
  std::printf("  raw link      %6ld KiB (%zu open)\n", rawKiB, rawSocks.size());
  std::printf("  direct path   %6ld KiB (%zu open; %lld held by the stack)\n", directKiB,
              directSocks.size(), static_cast<long long>(w.stats->tcpLive.load()));
  for (int s : rawSocks) close(s);
  for (int s : directSocks) close(s);
  close(lst);
  server.signal(SIGTERM);
  server.wait(2000ms);
  return 0;
}
