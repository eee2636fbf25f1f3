// The switchable WSS bind: staging, taking a path up at Open, carrying
// datagrams both ways, returning to the ordinary bind, and its log lines.
#include "core/tunnel/wss_bind.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "unit/core/tunnel/wss_path.h"

namespace pellux::core {
namespace {

using namespace std::chrono_literals;
using testing::SeqPacketPath;
using wgcore::conn::Endpoint;

// The ordinary bind underneath: counts what reaches it.
class InnerBind final : public wgcore::conn::Bind {
 public:
  Result<wgcore::conn::OpenResult> Open(uint16_t port) override {
    ++opens;
    wgcore::conn::OpenResult r;
    // A request for port 0 gets the fixed 40000, so a test can tell an answer of this bind from a
    // port that was merely handed back by the path.
    r.port = port == 0 ? 40000 : port;
    return r;
  }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  Result<void> SetMark(uint32_t) override {
    ++marks;
    return {};
  }
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint&) override {
    // Counts datagrams, not calls: one batch of two would add 2, so a test sees how many of them
    // bypassed the path.
    sends += static_cast<int>(bufs.size());
    return {};
  }
  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = wgcore::conn::AddrPort::Parse(text);
    if (!ap) return Error("bad endpoint");
    return Endpoint(*ap);
  }
  int BatchSize() override { return 7; }

  int opens = 0, closes = 0, marks = 0, sends = 0;
};

// Collects log lines in order. The lock is needed because a line may come from a thread started
// with std::async while the test's own thread logs or reads; get() returns a copy for the same
// reason.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  TunnelLog fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

Endpoint nodeEp() {
  return Endpoint(*wgcore::conn::AddrPort::Parse("192.0.2.7:443"));
}

// Runs the receive function with a batch of one and a buffer of `room` bytes. `out` and `from` are
// written only on success, so after a failure they still hold what an earlier call left there.
Result<int> receiveOne(const wgcore::conn::ReceiveFunc& f, Bytes& out, Endpoint& from,
                       size_t room = 2048) {
  Bytes buf(room);
  std::span<uint8_t> bufs[1] = {buf};
  int sizes[1] = {0};
  Endpoint eps[1];
  auto r = f.fn(bufs, sizes, eps);
  if (r.ok()) {
    out.assign(buf.begin(), buf.begin() + sizes[0]);
    from = eps[0];
  }
  return r;
}

// Hands all datagrams to the bind in one Send. The spans point into the vector, which is taken by
// value and so stays alive until Send returns.
Result<void> sendAll(wgcore::conn::Bind& b, std::vector<Bytes> datagrams) {
  std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
  return b.Send(spans, nodeEp());
}

// Returns one record per call, since the socket pair keeps record boundaries. End of stream and a
// failed read both give empty bytes, and with nothing queued on an open path the call blocks.
Bytes readFar(int fd) {
  Bytes buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Follows one bind through a whole cycle, so the counters of `inner` add up from step to step: a
// number that does not move is as much the point as one that does.
TEST(WSSSwitchBind, MovesOntoAStagedPathAndBackToTheOrdinaryBind) {
  auto inner = std::make_shared<InnerBind>();
  wssSwitchBind b(inner);
  Log log;
  EXPECT_EQ(b.BatchSize(), 7);

  // No path: everything is the ordinary bind's.
  auto opened = b.Open(0);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->port, 40000);
  EXPECT_EQ(inner->opens, 1);
  ASSERT_TRUE(sendAll(b, {{1}}).ok());
  EXPECT_EQ(inner->sends, 1);
  ASSERT_TRUE(b.SetMark(5).ok());
  EXPECT_EQ(inner->marks, 1);

  // Staged: still the ordinary bind until the device reopens.
  auto [path, far] = SeqPacketPath::make();
  ASSERT_TRUE(path);
  b.stage(path, nodeEp(), log.fn());
  EXPECT_TRUE(b.staged());
  EXPECT_FALSE(b.active());
  ASSERT_TRUE(b.Close().ok());
  EXPECT_EQ(inner->closes, 1);
  opened = b.Open(23456);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->port, 23456);  // the port asked for; the ordinary bind stays closed
  EXPECT_EQ(inner->opens, 1);
  ASSERT_EQ(opened->fns.size(), 1u);
  EXPECT_TRUE(b.active());
  EXPECT_FALSE(b.staged());

  // Datagrams go over the path, whole and in order; the endpoint is not used.
  ASSERT_TRUE(sendAll(b, {Bytes(100, 0xaa), Bytes(1400, 0xbb)}).ok());
  EXPECT_EQ(inner->sends, 1);
  EXPECT_EQ(readFar(far), Bytes(100, 0xaa));
  EXPECT_EQ(readFar(far), Bytes(1400, 0xbb));
  ASSERT_TRUE(b.SetMark(9).ok());
  EXPECT_EQ(inner->marks, 1);

  // What arrives is reported from the node's endpoint.
  Bytes reply(321, 0xcc);
  ASSERT_EQ(::send(far, reply.data(), reply.size(), 0), 321);
  Bytes got;
  Endpoint from;
  ASSERT_TRUE(receiveOne(opened->fns[0], got, from).ok());
  EXPECT_EQ(got, reply);
  EXPECT_EQ(from, nodeEp());

  // The device's next Close closes the path (its receiver ends quietly) and
  // logs the totals; the Open after it brings the ordinary bind back.
  auto pending = std::async(std::launch::async, [&, fn = opened->fns[0]] {
    Bytes d;
    Endpoint e;
    return receiveOne(fn, d, e);
  });
  // Gives the receiver time to reach its blocking read, so that Close meets a pending call and has
  // to wake it.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(b.Close().ok());
  // Waiting for the result also ends the receiver's use of the log before the lines are compared.
  auto ended = pending.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().is(wgcore::conn::kNetClosed));
  EXPECT_EQ(path->closes, 1);
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(readFar(far), Bytes());  // end of stream at the far end
  ASSERT_TRUE(b.Open(0).ok());
  EXPECT_EQ(inner->opens, 2);
  EXPECT_FALSE(b.active());
  ASSERT_TRUE(sendAll(b, {{2}}).ok());
  EXPECT_EQ(inner->sends, 2);

  // The totals cover the path alone: 100 + 1400 = 1500 bytes sent in two packets. The one-byte
  // datagrams sent before and after went to the ordinary bind and are not in them. The second send
  // adds no line.
  EXPECT_EQ(log.get(), (std::vector<std::string>{
                           "wss: first send bytes=100",
                           "wss: first receive bytes=321",
                           "wss: bind closed rx_packets=1 rx_bytes=321 tx_packets=2 tx_bytes=1500 "
                           "close_error=false",
                       }));
  ::close(far);
}

TEST(WSSSwitchBind, ADatagramLargerThanTheBufferIsRefusedNotCut) {
  wssSwitchBind b(std::make_shared<InnerBind>());
  auto [path, far] = SeqPacketPath::make();
  b.stage(path, nodeEp(), {});
  auto opened = b.Open(0);
  ASSERT_TRUE(opened.ok());
  // With the room of 1000 bytes given below, the first datagram is too large and the second fits.
  Bytes big(1500, 1), small(60, 2);
  ::send(far, big.data(), big.size(), 0);
  ::send(far, small.data(), small.size(), 0);
  Bytes got;
  Endpoint from;
  auto r = receiveOne(opened->fns[0], got, from, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kShortBuffer));
  // The refused datagram is used up: the next receive yields the 60-byte one, not the remaining
  // 500 bytes of the first.
  ASSERT_TRUE(receiveOne(opened->fns[0], got, from, 1000).ok());
  EXPECT_EQ(got, small);
  ::close(far);
}

TEST(WSSSwitchBind, PathErrorsAreLoggedOncePerPathAndNotWhenTheBindClosesIt) {
  {
    // The far end goes away: sends fail, the receiver ends; one line each.
    wssSwitchBind b(std::make_shared<InnerBind>());
    Log log;
    auto [path, far] = SeqPacketPath::make();
    b.stage(path, nodeEp(), log.fn());
    auto opened = b.Open(0);
    ASSERT_TRUE(opened.ok());
    ::close(far);
    // The peer is gone, so the path's send returns an error; MSG_NOSIGNAL in the path keeps it
    // from ending the process with SIGPIPE. The repeat must fail too, but without a second line.
    EXPECT_FALSE(sendAll(b, {{1}}).ok());
    EXPECT_FALSE(sendAll(b, {{1}}).ok());
    Bytes got;
    Endpoint from;
    for (int i = 0; i < 2; ++i) {
      auto r = receiveOne(opened->fns[0], got, from);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(wgcore::conn::kNetClosed));
    }
    EXPECT_EQ(log.get(), (std::vector<std::string>{
                             "wss: send failed reason=wss_error error=io_error",
                             "wss: receive ended reason=wss_error error=closed",
                         }));
  }
  {
    // A send in flight when the bind closes its path fails unlogged, and a
    // failed close shows in the totals line.
    class StuckPath final : public wssPacketPath {
     public:
      // Marks the path closed and releases both waiters before it fails, so a blocked send or
      // receive ends even though the close reports an error.
      Result<void> close() override {
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
        return Error("close failed");
      }
      Result<Bytes> receive(const Context&) override {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed; });
        return Error(wgcore::conn::kNetClosed, "closed");
      }
      Result<void> send(const Context&, ByteView) override {
        std::unique_lock lock(mu);
        // Tells the test that the send is now inside the path, which a sleep could only make
        // likely.
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return closed; });
        return Error("broken pipe");
      }
      std::mutex mu;
      std::condition_variable cv;
      bool closed = false, entered = false;
    };
    auto path = std::make_shared<StuckPath>();
    wssSwitchBind b(std::make_shared<InnerBind>());
    Log log;
    b.stage(path, nodeEp(), log.fn());
    ASSERT_TRUE(b.Open(0).ok());
    auto sending = std::async(std::launch::async, [&] { return sendAll(b, {{1}}); });
    {
      // The predicate also covers a send that entered before this wait began. The block around it
      // matters: close() takes the same mutex, so the lock must be gone before the bind is closed.
      std::unique_lock lock(path->mu);
      path->cv.wait(lock, [&] { return path->entered; });
    }
    // The path's failed close does not fail the bind's Close; it appears only as close_error=true.
    ASSERT_TRUE(b.Close().ok());
    EXPECT_FALSE(sending.get().ok());
    // The interrupted send counts as neither a packet nor bytes, and leaves no "first send" and no
    // "send failed" line.
    EXPECT_EQ(log.get(), (std::vector<std::string>{
                             "wss: bind closed rx_packets=0 rx_bytes=0 tx_packets=0 tx_bytes=0 "
                             "close_error=true",
                         }));
  }
}

TEST(WSSSwitchBind, PathsNotTakenUpAreClosed) {
  auto [first, far1] = SeqPacketPath::make();
  auto [second, far2] = SeqPacketPath::make();
  auto [third, far3] = SeqPacketPath::make();
  {
    wssSwitchBind b(std::make_shared<InnerBind>());
    b.stage(first, nodeEp(), {});
    b.stage(second, nodeEp(), {});  // replaces (and closes) the first
    EXPECT_EQ(first->closes, 1);
    b.discardStaged();
    EXPECT_EQ(second->closes, 1);
    EXPECT_FALSE(b.staged());
    b.discardStaged();  // nothing staged: nothing happens
    b.stage(third, nodeEp(), {});
    // Open moves the path from staged to active, so from here on it is the bind's end that closes
    // it, once.
    ASSERT_TRUE(b.Open(0).ok());
    EXPECT_EQ(third->closes, 0);
  }
  EXPECT_EQ(third->closes, 1);  // the bind's end closes its active path
  for (int fd : {far1, far2, far3}) ::close(fd);
}

// The kind follows the error's code, not its text: wrapping keeps it, as the second case shows,
// and an error without a code falls to "io_error".
TEST(WSSSwitchBind, ErrorKinds) {
  struct Case {
    Error e;
    const char* kind;
  } cases[] = {
      {Error(kDeadlineExceeded, "context deadline exceeded"), "deadline"},
      {Error::wrap("send", Error(kDeadlineExceeded, "x")), "deadline"},
      {Error(kCanceled, "context canceled"), "canceled"},
      {Error(wgcore::conn::kNetClosed, "use of closed network connection"), "closed"},
      {Error("connection reset by peer"), "io_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(wssErrorKind(c.e), c.kind) << c.e.text();
}

// The hook is shared by the whole process, so the test removes it again at the end; otherwise
// later tests would find it installed.
TEST(WSSSwitchBind, TheDialHookIsAbsentUnlessInstalled) {
  EXPECT_FALSE(haveDialWSS());
  setDialWSS([](wssNetwork*, const Context&, const std::string&) {
    return Result<std::shared_ptr<wssPacketPath>>(Error("no"));
  });
  EXPECT_TRUE(haveDialWSS());
  EXPECT_FALSE(dialWSS()(nullptr, *Context::background(), "wss://node.test/").ok());
  setDialWSS({});
  EXPECT_FALSE(haveDialWSS());
}

}  // namespace
}  // namespace pellux::core
