// The UDP bind over real sockets on the loopback interface.
#include "wgcore/conn/std_bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace pellux::wgcore::conn {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBuf = 2016;

struct Received {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<Endpoint> from;
};

// Receives until `want` datagrams arrived (or the function fails).
Result<void> receiveN(ReceiveFunc& fn, size_t want, Received& out, int batch = 64) {
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kBuf));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& s : storage) bufs.emplace_back(s);
  std::vector<int> sizes(batch);
  std::vector<Endpoint> eps(batch);
  while (out.packets.size() < want) {
    std::fill(sizes.begin(), sizes.end(), -1);
    auto n = fn.fn(bufs, sizes, eps);
    if (!n.ok()) return n.error();
    for (int i = 0; i < *n; ++i) {
      if (sizes[i] < 0) return Error("a reported buffer has no size");
      if (sizes[i] == 0) continue;  // left unused
      out.packets.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
      out.from.push_back(eps[i]);
    }
  }
  return {};
}

std::vector<std::vector<uint8_t>> makeDatagrams(size_t n, size_t size, size_t lastSize) {
  std::vector<std::vector<uint8_t>> d(n);
  for (size_t i = 0; i < n; ++i) {
    d[i].resize(i + 1 == n ? lastSize : size);
    for (size_t k = 0; k < d[i].size(); ++k) d[i][k] = static_cast<uint8_t>(i * 31 + k);
  }
  return d;
}

class StdBind : public ::testing::TestWithParam<bool> {};  // offloads on/off

TEST_P(StdBind, BatchesArriveWholeAndInOrderOverBothFamilies) {
  StdNetBindOptions opts;
  opts.gso = opts.gro = GetParam();
  StdNetBind rx(opts), tx(opts);
  auto r = rx.Open(0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->fns.size(), 2u);
  EXPECT_EQ(r->fns[0].name, "receiveIPv4");
  EXPECT_EQ(PrettyName(r->fns[1]), "v6");
  auto t = tx.Open(0);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(tx.GSOActive(), GetParam());
  EXPECT_EQ(rx.GROActive(), GetParam());

  for (int fam = 0; fam < 2; ++fam) {
    std::string host = fam == 0 ? "127.0.0.1" : "[::1]";
    auto ep = tx.ParseEndpoint(host + ":" + std::to_string(r->port));
    ASSERT_TRUE(ep.ok());
    // Runs of equal sizes, then odd sizes: both the super-datagram path and
    // its splitting are exercised.
    auto data = makeDatagrams(100, 1420, 700);
    auto odd = makeDatagrams(7, 300, 1200);
    std::vector<std::span<const uint8_t>> spans;
    for (auto& d : data) spans.emplace_back(d);
    for (auto& d : odd) spans.emplace_back(d);
    ASSERT_TRUE(tx.Send(spans, *ep).ok());

    Received got;
    ASSERT_TRUE(receiveN(r->fns[fam], spans.size(), got).ok());
    ASSERT_EQ(got.packets.size(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      ASSERT_EQ(got.packets[i], std::vector<uint8_t>(spans[i].begin(), spans[i].end())) << i;
      EXPECT_EQ(got.from[i].Dst().port, t->port);
    }
    // The local address the datagram came to is kept as the sticky source.
    EXPECT_EQ(got.from[0].SrcToString(), fam == 0 ? "127.0.0.1" : "::1");
    EXPECT_EQ(got.from[0].DstToString(),
              (fam == 0 ? "127.0.0.1:" : "[::1]:") + std::to_string(t->port));

    // A reply to the received endpoint (with its sticky source) comes back.
    std::vector<uint8_t> reply = {1, 2, 3};
    std::vector<std::span<const uint8_t>> one = {reply};
    ASSERT_TRUE(rx.Send(one, got.from[0]).ok());
    Received back;
    ASSERT_TRUE(receiveN(t->fns[fam], 1, back).ok());
    EXPECT_EQ(back.packets[0], reply);
  }
}

INSTANTIATE_TEST_SUITE_P(Offloads, StdBind, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "GsoGro" : "Plain"; });

// Once the segment size is steady, coalesced datagrams are received straight
// into the caller's buffers; sizes that change, single datagrams of other
// sizes, runs longer than the buffers offered and small batches must still
// come out whole and in order.
TEST(StdBindGro, ScatteredReceiveKeepsEveryDatagramInOrder) {
  StdNetBind rx, tx;
  auto r = rx.Open(0);
  auto t = tx.Open(0);
  ASSERT_TRUE(r.ok() && t.ok());
  if (!rx.GROActive() || !tx.GSOActive()) GTEST_SKIP() << "no UDP GSO/GRO here";
  auto ep = *tx.ParseEndpoint("127.0.0.1:" + std::to_string(r->port));

  struct Phase {
    std::vector<std::pair<size_t, size_t>> runs;  // (count, size); each run is one send
    int batch;
  };
  const Phase steady{{{60, 1312}}, 128};
  std::vector<Phase> phases(6, steady);  // the size becomes the expected one
  phases.push_back({{{120, 1312}, {1, 500}}, 128});
  phases.push_back({{{60, 1312}}, 7});  // more than the buffers: the rest spills
  phases.push_back({{{1, 148}, {40, 1312}, {3, 80}, {1, 1400}, {20, 1312}}, 128});
  phases.push_back({{{60, 1000}}, 128});  // another size: split by copying, then learnt
  for (int i = 0; i < 5; ++i) phases.push_back({{{50, 1000}}, 64});
  phases.push_back({{{50, 1000}, {1, 1312}, {50, 1000}}, 1});
  phases.push_back({{{200, 1000}}, 128});

  const uint64_t before = rx.ReceivedInPlace();
  uint32_t serial = 0;
  for (size_t p = 0; p < phases.size(); ++p) {
    std::vector<std::vector<uint8_t>> sent;
    for (auto [count, size] : phases[p].runs) {
      std::vector<std::span<const uint8_t>> spans;
      size_t first = sent.size();
      for (size_t i = 0; i < count; ++i, ++serial) {
        std::vector<uint8_t> d(size);
        for (size_t k = 0; k < size; ++k) d[k] = static_cast<uint8_t>(serial * 7 + k);
        std::memcpy(d.data(), &serial, sizeof serial);
        sent.push_back(std::move(d));
      }
      for (size_t i = first; i < sent.size(); ++i) spans.emplace_back(sent[i]);
      ASSERT_TRUE(tx.Send(spans, ep).ok());
    }
    Received got;
    ASSERT_TRUE(receiveN(r->fns[0], sent.size(), got, phases[p].batch).ok());
    ASSERT_EQ(got.packets.size(), sent.size()) << "phase " << p;
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(got.packets[i], sent[i]) << "phase " << p << ", datagram " << i;
      ASSERT_EQ(got.from[i].Dst().port, t->port);
    }
  }
  EXPECT_GT(rx.ReceivedInPlace(), before);
}

TEST(StdBindLifecycle, OpenCloseReopenAndClosedErrors) {
  StdNetBind b;
  auto r = b.Open(0);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->port, 0);
  EXPECT_EQ(b.Open(0).error().text(), "bind is already open");

  // A blocked receive wakes with the closed-connection error.
  std::atomic<bool> woke{false};
  Result<void> outcome;
  std::thread waiter([&] {
    Received got;
    outcome = receiveN(r->fns[0], 1, got);
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load());
  ASSERT_TRUE(b.Close().ok());
  waiter.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is(kNetClosed));

  std::vector<uint8_t> d(10);
  std::vector<std::span<const uint8_t>> one = {d};
  EXPECT_TRUE(b.Send(one, *b.ParseEndpoint("127.0.0.1:9")).error().is(kNetClosed));
  EXPECT_TRUE(b.BindSocketToInterface4(1, false).error().is(kNetClosed));

  auto again = b.Open(r->port);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->port, r->port);
}

TEST(StdBindLifecycle, ParseEndpointIsNumericOnly) {
  StdNetBind b;
  auto v4 = b.ParseEndpoint("203.0.113.7:443");
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(v4->DstIP().Is4());
  auto v6 = b.ParseEndpoint("[2001:db8::1]:51820");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->DstIP().Is6());
  EXPECT_FALSE(b.ParseEndpoint("example.com:443").ok());
  EXPECT_FALSE(b.ParseEndpoint("203.0.113.7").ok());
}

TEST(StdBindLifecycle, BlackholedFamilyDropsSilentlyAndOversizeIsSkipped) {
  StdNetBind rx, tx;
  auto r = rx.Open(0);
  auto t = tx.Open(0);
  ASSERT_TRUE(r.ok() && t.ok());
  auto pinned = tx.BindSocketToInterface6(1, /*blackhole=*/true);
  ASSERT_TRUE(pinned.ok()) << pinned.error().text();
  std::vector<uint8_t> small(100, 7);
  std::vector<std::span<const uint8_t>> one = {small};
  ASSERT_TRUE(tx.Send(one, *tx.ParseEndpoint("[::1]:" + std::to_string(r->port))).ok());

  // A datagram larger than any message buffer is skipped; the next arrives.
  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(r->port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<uint8_t> huge(4000, 1);
  sendto(raw, huge.data(), huge.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(raw);
  ASSERT_TRUE(tx.Send(one, *tx.ParseEndpoint("127.0.0.1:" + std::to_string(r->port))).ok());
  Received got;
  ASSERT_TRUE(receiveN(r->fns[0], 1, got).ok());
  EXPECT_EQ(got.packets[0], small);

  // Nothing came in over IPv6.
  std::atomic<bool> any6{false};
  std::thread probe([&] {
    Received g6;
    if (receiveN(r->fns[1], 1, g6).ok()) any6 = true;
  });
  std::this_thread::sleep_for(100ms);
  (void)rx.Close();
  probe.join();
  EXPECT_FALSE(any6.load());
}

}  // namespace
}  // namespace pellux::wgcore::conn
