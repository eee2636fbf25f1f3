// The split-tunnelling router's costs, each beside a baseline measured in
// the same run:
//
//   router_bench tun     (root) UDP through a real TUN device and back,
//                        reflected (a) at the TUN itself (raw TUN read/write)
//                        and (b) behind the router, in a ChanTUN with a
//                        loop-back tunnel: packets/s, Gbit/s and bytes per
//                        CPU-second of the forwarding threads, medians of
//                        interleaved rounds, for full-size and small packets,
//                        with a windowed sender and an open-loop one.
//                        `tun raw|router [ROUNDS]` runs one path alone (for
//                        a profiler).
//   router_bench flows   memory per flow and per-packet cost of the flow
//                        table with 100 000 flows, beside the same with one
//                        flow.
//   router_bench learn   learnDNS messages/s on resolver answers and the
//                        memory of a full 50 000-entry cache, beside the
//                        same-run cost of sealing one 1420-byte packet.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "support/testing.h"
#include "wgcore/device/crypto.h"
#include "wgcore/tun/memory_tun.h"
#include "wgcore/tun/native_tun.h"
#include "wgcore/vodudeve/router.h"

using namespace pellux;
using namespace pellux::wgcore;
using namespace pellux::wgcore::vodudeve;
using SteadyNow = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSys = 0xac164701;  // 172.22.71.1
constexpr uint32_t kTun = 0x0a080002;  // 10.8.0.2

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double threadCPU(pthread_t t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Swaps the addresses and the ports of an IPv4 TCP/UDP packet: the reply a
// remote echo would send. The checksums stay valid (the sums do not change).
void reflect(uint8_t* p) {
  uint8_t t[4];
  std::memcpy(t, p + 12, 4);
  std::memmove(p + 12, p + 16, 4);
  std::memcpy(p + 16, t, 4);
  size_t ihl = size_t(p[0] & 0xf) * 4;
  std::memcpy(t, p + ihl, 2);
  std::memmove(p + ihl, p + ihl + 2, 2);
  std::memcpy(p + ihl + 2, t, 2);
}

// ---------------------------------------------------------------- tun

struct Rate {
  double pps = 0, cpuSecs = 0;
  double dropped = 0;  // router: share of the packets read that found the tunnel's queue full
};

// Sends `size`-byte IP packets (UDP) to 198.51.100.10:9 and counts the
// echoes for `secs`; the forwarding CPU is the process's minus the
// harness's own threads'.
//
// With `window` 0 the sender is open-loop: it sends as fast as the kernel
// takes packets (an overload: what the path cannot carry is dropped, in the
// TUN device's queue for the raw path and partly in the tunnel's queue for
// the router, after the router has read it). Otherwise one thread keeps at
// most `window` packets in flight, sending more as echoes come back, as a
// windowed transport does: nothing is dropped and the figure is what the
// path carries, without a sender competing for the two cores.
Rate blast(size_t size, double secs, int window) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  timeval tv{0, 100000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.51.100.10", &to.sin_addr);
  connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  const size_t payload = size - 28;
  constexpr int kSendBatch = 32;
  std::vector<uint8_t> d(payload, 0x5a);
  mmsghdr smsgs[kSendBatch]{};
  iovec siov[kSendBatch];
  for (int i = 0; i < kSendBatch; ++i) {
    siov[i] = {d.data(), d.size()};
    smsgs[i].msg_hdr.msg_iov = &siov[i];
    smsgs[i].msg_hdr.msg_iovlen = 1;
  }
  constexpr int kRecvBatch = 64;
  std::vector<uint8_t> rb(kRecvBatch * 2048);
  mmsghdr rmsgs[kRecvBatch]{};
  iovec riov[kRecvBatch];
  for (int i = 0; i < kRecvBatch; ++i) {
    riov[i] = {rb.data() + i * 2048, 2048};
    rmsgs[i].msg_hdr.msg_iov = &riov[i];
    rmsgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<std::thread> harness;
  if (window == 0) {
    harness.emplace_back([&] {
      while (!stop) sendmmsg(s, smsgs, kSendBatch, 0);
    });
    harness.emplace_back([&] {
      while (!stop) {
        int n = recvmmsg(s, rmsgs, kRecvBatch, MSG_WAITFORONE, nullptr);
        if (n > 0) got.fetch_add(uint64_t(n));
      }
    });
  } else {
    harness.emplace_back([&] {
      uint64_t sent = 0, back = 0;
      while (!stop) {
        if (sent - back + kSendBatch <= uint64_t(window)) {
          int n = sendmmsg(s, smsgs, kSendBatch, 0);
          if (n > 0) sent += uint64_t(n);
          continue;
        }
        int n = recvmmsg(s, rmsgs, kRecvBatch, MSG_WAITFORONE, nullptr);
        if (n > 0) {
          back += uint64_t(n);
          got.fetch_add(uint64_t(n));
        } else {
          sent = back;  // a loss: open the window again after the time-out
        }
      }
    });
  }
  auto harnessCPU = [&] {
    double c = 0;
    for (auto& t : harness) c += threadCPU(t.native_handle());
    return c;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  uint64_t n0 = got.load();
  double c0 = processCPU() - harnessCPU();
  auto t0 = SteadyNow::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  uint64_t n1 = got.load();
  double c1 = processCPU() - harnessCPU();
  double wall = std::chrono::duration<double>(SteadyNow::now() - t0).count();
  stop = true;
  for (auto& t : harness) t.join();
  close(s);
  return {double(n1 - n0) / wall, c1 - c0};
}

// The adapter of one round: a fresh TUN device with the adapter's address
// and a route to 198.51.100.0/24 through it. Closing it removes both.
std::unique_ptr<tun::NativeTun> adapter() {
  auto made = tun::NativeTun::Create("pxb0", 1280);
  if (!made.ok()) {
    std::fprintf(stderr, "tun: %s\n", made.error().text().c_str());
    std::exit(1);
  }
  if (std::system("ip addr add 172.22.71.1/32 dev pxb0 && ip link set pxb0 up && "
                  "ip route add 198.51.100.0/24 dev pxb0 src 172.22.71.1") != 0) {
    std::exit(1);
  }
  return std::move(*made);
}

// Reflects at the TUN device itself.
Rate rawRound(size_t size, double secs, int window) {
  auto dev = adapter();
  tun::NativeTun& t = *dev;
  std::atomic<bool> stop{false};
  std::thread fwd([&] {
    const auto batch = static_cast<size_t>(t.BatchSize());
    std::vector<std::vector<uint8_t>> st(batch, std::vector<uint8_t>(Router::kReadBuffer));
    std::vector<std::span<uint8_t>> bufs(st.begin(), st.end()), out(batch);
    std::vector<int> sizes(batch);
    while (!stop) {
      auto n = t.Read(bufs, sizes, Router::kHeadroom);
      if (!n.ok()) break;
      int k = 0;
      for (int i = 0; i < *n; ++i) {
        uint8_t* p = bufs[i].data() + Router::kHeadroom;
        if (sizes[i] < 28 || p[0] >> 4 != 4) continue;
        reflect(p);
        out[size_t(k++)] = bufs[i].first(Router::kHeadroom + size_t(sizes[i]));
      }
      (void)t.Write(std::span(out).first(size_t(k)), Router::kHeadroom);
    }
  });
  Rate r = blast(size, secs, window);
  stop = true;
  (void)t.Close();
  fwd.join();
  return r;
}

// Behind the router: the tunnel reflects what the router hands it.
Rate routerRound(size_t size, double secs, int window) {
  auto dev = adapter();
  auto made = Router::New(*dev, kSys, nullptr, nullptr);
  if (!made.ok()) {
    std::fprintf(stderr, "router: %s\n", made.error().text().c_str());
    std::exit(1);
  }
  auto& router = *made;
  auto ct = std::make_shared<ChanTUN>();
  router->SetTunnel(ct, kTun);
  router->Start();
  std::thread tunnel([&] {
    // As the WireGuard device does: read batches, write batches at offset 16.
    constexpr size_t kBatch = 128;
    std::vector<std::vector<uint8_t>> st(kBatch, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(st.begin(), st.end()), out(kBatch);
    std::vector<int> sizes(kBatch);
    for (;;) {
      auto n = ct->Read(bufs, sizes, 16);
      if (!n.ok()) return;
      for (int i = 0; i < *n; ++i) {
        reflect(bufs[i].data() + 16);
        out[size_t(i)] = bufs[i].first(16 + size_t(sizes[i]));
      }
      (void)ct->Write(std::span(out).first(size_t(*n)), 16);
    }
  });
  Rate r = blast(size, secs, window);
  r.dropped = double(ct->dropped()) / double(std::max<uint64_t>(router->stats().fromApp.load(), 1));
  router->Close();
  (void)ct->Close();
  tunnel.join();
  (void)dev->Close();  // ends the read loop; the router joins it when it goes
  return r;
}

// `only` "raw" or "router" runs that path alone (for a profiler), `rounds`
// rounds of each size.
int benchTun(const std::string& only, int rounds) {
  if (!pellux::testing::enterPrivateNetns()) {
    std::fprintf(stderr, "needs root (network namespace, /dev/net/tun)\n");
    return 1;
  }
  bool offloads = adapter()->OffloadsActive();
  constexpr int kWindow = 256;
  std::printf(
      "UDP echo through a TUN device (MTU 1280, offloads %s), 2-second rounds, "
      "raw and router interleaved, medians of %d\n",
      offloads ? "on" : "off", rounds);
  for (int window : {kWindow, 0}) {
    if (window != 0) {
      std::printf("\nwindowed sender, %d packets in flight (no losses: what the path carries)\n",
                  window);
    } else {
      std::printf("\nopen-loop sender (overload: as fast as the kernel takes packets)\n");
    }
    std::printf("%-6s %-7s %12s %10s %16s %10s %14s\n", "size", "path", "packets/s", "Gbit/s",
                "bytes/CPU-s", "x raw", "queue drops");
    for (size_t size : {size_t{1280}, size_t{128}}) {
      std::vector<double> raw, routed, rawCpu, routedCpu, drops;
      for (int round = 0; round < rounds; ++round) {
        Rate a = only == "router" ? Rate{} : rawRound(size, 2.0, window);
        Rate b = only == "raw" ? Rate{} : routerRound(size, 2.0, window);
        raw.push_back(a.pps);
        routed.push_back(b.pps);
        rawCpu.push_back(a.pps * double(size) * 2.0 / std::max(a.cpuSecs, 1e-9));
        routedCpu.push_back(b.pps * double(size) * 2.0 / std::max(b.cpuSecs, 1e-9));
        drops.push_back(b.dropped);
      }
      double r = median(raw), q = median(routed);
      std::printf("%-6zu %-7s %12.0f %10.3f %16.3g %10s %14s\n", size, "raw", r,
                  r * double(size) * 8 / 1e9, median(rawCpu), "1.00", "");
      std::printf("%-6zu %-7s %12.0f %10.3f %16.3g %10.2f %13.0f%%\n", size, "router", q,
                  q * double(size) * 8 / 1e9, median(routedCpu), r > 0 ? q / r : 0,
                  median(drops) * 100);
    }
  }
  std::printf(
      "(bytes/CPU-s: bytes forwarded both ways per CPU-second of the forwarding "
      "threads; x raw: packets/s against the raw TUN in the same rounds; queue drops: "
      "share of the packets the router read that found the tunnel's queue full)\n");
  return 0;
}

// ---------------------------------------------------------------- flows

std::vector<uint8_t> udpPacket(uint32_t dst, uint16_t sport) {
  std::vector<uint8_t> p(28 + 32, 0);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = kProtoUDP;
  uint32_t src = kSys;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(src >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[23] = 53 + 1;
  p[25] = 40;
  return p;
}

size_t heapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

struct TableCost {
  double bytesPerFlow, nsPerPacket;
};

TableCost tableCost(size_t flows) {
  tun::MemoryTun sys("Pellux", 1280);
  RouterOptions o;
  o.maxFlows = std::max(flows, Router::kMaxFlows);
  auto made = Router::New(sys, kSys, nullptr, nullptr, std::move(o));
  auto& r = *made;
  auto ct = std::make_shared<ChanTUN>(1);  // a queue that is always full: forwarding is a drop
  r->SetTunnel(ct, kTun);
  (void)ct->toTunnel(std::vector<uint8_t>(20));
  // Flow i: destination 198.51.100.(1 + i / 60000), source port
  // 1024 + i % 60000. Its packet is made in one buffer by patching those
  // fields (the router checks no checksum), so that the cost measured is the
  // router's and not that of fetching a cold packet.
  std::vector<uint8_t> pkt = udpPacket(0, 0);
  auto make = [&](size_t i) {
    uint32_t dst = 0xc6336400 + 1 + uint32_t(i / 60000);
    uint16_t sport = uint16_t(1024 + i % 60000);
    for (int k = 0; k < 4; ++k) pkt[16 + size_t(k)] = uint8_t(dst >> (24 - 8 * k));
    pkt[20] = uint8_t(sport >> 8);
    pkt[21] = uint8_t(sport);
    return std::span<uint8_t>(pkt);
  };
  size_t before = heapInUse();
  for (size_t i = 0; i < flows; ++i) r->fromApp(make(i));
  size_t after = heapInUse();
  // Existing flows in a random order: every lookup misses the caches as it
  // would with many live flows.
  std::vector<uint32_t> order(std::max<size_t>(flows, 1 << 16));
  std::mt19937 rng(1);
  for (auto& x : order) x = uint32_t(rng() % flows);
  std::vector<double> ns;
  for (int round = 0; round < 5; ++round) {
    auto t0 = SteadyNow::now();
    for (uint32_t i : order) r->fromApp(make(i));
    ns.push_back(std::chrono::duration<double, std::nano>(SteadyNow::now() - t0).count() /
                 double(order.size()));
  }
  r->Close();
  (void)sys.Close();
  return {double(after - before) / double(flows), median(ns)};
}

int benchFlows() {
  // Interleaved: one flow, 100 000 flows, three times.
  std::vector<double> oneNs, manyNs, bytes, oneBytes;
  for (int i = 0; i < 3; ++i) {
    TableCost o = tableCost(1);
    oneNs.push_back(o.nsPerPacket);
    oneBytes.push_back(o.bytesPerFlow);
    TableCost m = tableCost(100000);
    manyNs.push_back(m.nsPerPacket);
    bytes.push_back(m.bytesPerFlow);
  }
  double b = median(bytes);
  std::printf(
      "flow table with 100000 flows: %.0f bytes per flow (%.1f MB); per packet %.0f ns, "
      "beside %.0f ns and %.0f bytes with one flow (x%.2f)\n",
      b, b * 100000 / 1e6, median(manyNs), median(oneNs), median(oneBytes),
      median(manyNs) / median(oneNs));
  std::printf(
      "(per packet: fromApp of an existing UDP flow to the tunnel, parse to forward, "
      "flows visited in random order)\n");
  return 0;
}

// ---------------------------------------------------------------- learn

std::vector<std::vector<uint8_t>> resolverAnswers() {
  std::string text =
      pellux::testing::readFileOr(std::string(PELLUX_FIXTURES_DIR) + "/vodudeve/dns_answers.json");
  std::vector<std::vector<uint8_t>> out;
  auto doc = jsonParse(text);
  if (!doc.ok()) return out;
  for (const auto& c : *doc) {
    auto b = hexDecode(c["wire"].get<std::string>());
    if (b && !c.contains("query")) out.push_back(*b);
  }
  return out;
}

double sealNs() {
  device::Key key{};
  std::vector<uint8_t> buf(1420 + 16, 1);
  uint64_t counter = 0;
  auto t0 = SteadyNow::now();
  constexpr int kN = 200000;
  for (int i = 0; i < kN; ++i) device::AeadSeal(buf.data(), key, counter++, buf.data(), 1420, {});
  return std::chrono::duration<double, std::nano>(SteadyNow::now() - t0).count() / kN;
}

int benchLearn() {
  auto answers = resolverAnswers();
  if (answers.empty()) {
    std::fprintf(stderr, "no fixtures at %s\n", PELLUX_FIXTURES_DIR);
    return 1;
  }
  tun::MemoryTun sys("Pellux", 1280);
  auto made = Router::New(sys, kSys, nullptr, nullptr);
  auto& r = *made;
  Config c;
  c.Mode = 2;
  c.Sites = {"video.example", "shop.example"};
  r->SetConfig(c);
  std::vector<double> learnNs, seal;
  for (int round = 0; round < 5; ++round) {
    seal.push_back(sealNs());
    constexpr int kN = 200000;
    auto t0 = SteadyNow::now();
    for (int i = 0; i < kN; ++i) r->learnDNS(answers[size_t(i) % answers.size()]);
    learnNs.push_back(std::chrono::duration<double, std::nano>(SteadyNow::now() - t0).count() / kN);
  }
  double l = median(learnNs), s = median(seal);
  std::printf(
      "learnDNS on %zu resolver answers (CNAME chains, several A records, AAAA-only, "
      "NXDOMAIN): %.0f ns per message, %.2f M messages/s; sealing one 1420-byte packet "
      "%.0f ns in the same run (learnDNS = %.2f seals)\n",
      answers.size(), l, 1e3 / l, s, l / s);

  size_t before = heapInUse();
  {
    learned cache;
    for (uint32_t i = 0; i < learned::kMaxEntries; ++i) {
      cache.add(0x0a000000 + i, "edge-" + std::to_string(i) + ".r.cdn-video.example", 300);
    }
    size_t after = heapInUse();
    std::printf(
        "a full learned cache: %zu entries, %.2f MB (%.0f bytes per entry, names of "
        "about 30 characters)\n",
        cache.size(), double(after - before) / 1e6, double(after - before) / double(cache.size()));
  }
  r->Close();
  (void)sys.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "tun") {
    return benchTun(argc > 2 ? argv[2] : "", argc > 3 ? std::max(std::atoi(argv[3]), 1) : 5);
  }
  if (what == "flows") return benchFlows();
  if (what == "learn") return benchLearn();
  std::fprintf(stderr, "usage: router_bench tun [raw|router|both [ROUNDS]]|flows|learn\n");
  return 2;
}
