// Datagrams per second through the UDP bind on loopback, 1420-byte
// datagrams, one sending and one receiving thread, beside the same-run
// baseline of one datagram per system call (sendto/recvfrom).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "wgcore/conn/std_bind.h"

using namespace pellux::wgcore::conn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kSize = 1420;
constexpr auto kRun = std::chrono::seconds(3);

struct Figure {
  double pps;
  // Counts payload bytes only, without UDP, IP or link headers: 100000 datagrams/s gives 100000 *
  // 1420 * 8 / 1e9 = 1.136 Gbit/s.
  double gbps() const { return pps * kSize * 8 / 1e9; }
};

// Counts what arrives rather than what was sent, so datagrams dropped at a full receive buffer
// lower the figure.
Figure baseline() {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  // 7 << 20 is 7340032 bytes, 7 MiB. The FORCE options need CAP_NET_ADMIN; the results are
  // ignored, so without it the sockets keep their default buffers.
  int size = 7 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at 0, so the kernel picked one; getsockname writes it back into a, which the
  // sender then uses as its destination.
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  // Wakes recv after 200 ms without data, so the loop gets back to its deadline check; a timeout
  // returns -1 and is not counted.
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<uint8_t> d(kSize, 0x5a);
    while (!stop) sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  });
  std::vector<uint8_t> buf(2048);
  uint64_t n = 0;
  auto end = Clock::now() + kRun;
  auto start = Clock::now();
  while (Clock::now() < end) {
    if (recv(rx, buf.data(), buf.size(), 0) > 0) ++n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // The thread uses tx and a by reference, so it must end before the sockets are closed and the
  // locals go away.
  sender.join();
  close(rx);
  close(tx);
  return {n / secs};
}

Figure throughBind(bool offloads, int batch) {
  StdNetBindOptions o;
  o.gso = o.gro = offloads;
  o.batchSize = batch;
  StdNetBind rx(o), tx(o);
  auto r = rx.Open(0);
  auto t = tx.Open(0);
  if (!r.ok() || !t.ok()) std::abort();
  auto ep = *tx.ParseEndpoint("127.0.0.1:" + std::to_string(r->port));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Every buffer in the batch has the same size and goes to the same endpoint.
    std::vector<std::vector<uint8_t>> data(batch, std::vector<uint8_t>(kSize, 0x5a));
    std::vector<std::span<const uint8_t>> spans;
    for (auto& d : data) spans.emplace_back(d);
    while (!stop) (void)tx.Send(spans, ep);
  });
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& s : storage) bufs.emplace_back(s);
  // sizes and eps run parallel to bufs: entry i describes the datagram in buffer i.
  std::vector<int> sizes(batch);
  std::vector<Endpoint> eps(batch);
  uint64_t n = 0;
  auto start = Clock::now();
  auto end = start + kRun;
  while (Clock::now() < end) {
    // Only the first receive function from Open is driven, which keeps the receiving side to one
    // thread.
    auto got = r->fns[0].fn(bufs, sizes, eps);
    if (!got.ok()) break;
    for (int i = 0; i < *got; ++i) n += sizes[i] > 0;  // a size of 0: a buffer left unused
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  (void)rx.Close();
  // tx, spans and stop must outlive the sender, so it is joined before the return destroys them.
  sender.join();
  return {n / secs};
}

}  // namespace

int main() {
  // The three runs follow one another, so they do not compete for the CPU, and both ratios below
  // divide by this result.
  Figure base = baseline();
  Figure plain = throughBind(false, 64);
  Figure offload = throughBind(true, 64);
  std::printf("UDP over loopback, %zu-byte datagrams, 1 sender + 1 receiver thread:\n", kSize);
  std::printf("  one datagram per syscall (baseline): %9.0f datagrams/s  %5.2f Gbit/s\n", base.pps,
              base.gbps());
  std::printf("  bind, recvmmsg/sendmmsg batches of 64: %7.0f datagrams/s  %5.2f Gbit/s  (%.2fx)\n",
              plain.pps, plain.gbps(), plain.pps / base.pps);
  std::printf("  bind, plus UDP GSO/GRO:                %7.0f datagrams/s  %5.2f Gbit/s  (%.2fx)\n",
              offload.pps, offload.gbps(), offload.pps / base.pps);
  return 0;
}
