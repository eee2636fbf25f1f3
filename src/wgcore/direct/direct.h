// The direct path: flows the router decides "direct" carry the adapter's
// address and arrived on the adapter every route points to, so they cannot
// simply be written to the physical network. The direct stack terminates
// them in a userspace TCP/IP stack (lwIP) that answers the application as
// if it were the remote host, and re-originates each TCP connection and each
// UDP association over a socket pinned to the physical interface (the
// router's `Physical` dialer). What the stack sends goes back to the adapter
// through the router's `writeSys`.
//
// Threads. lwIP is built bare-metal (NO_SYS) and guarded by one lock: the
// stack's own thread runs its timers and relays every upstream socket
// through one epoll set; the router's thread, when it finds the stack free,
// takes in a whole batch of packets itself (input, writes upstream, output
// to the adapter), which spares a hand-off and a wake-up per batch;
// otherwise its packets are queued for the stack's thread, woken once per
// batch. Dialers and aborts reach the stack through a command queue. Dials block
// (the `Physical` interface is blocking), so a pool of dial workers runs
// them, each bounded by a deadline that starts when the attempt is queued.
//
// TCP. The application's SYN is held while the upstream is dialled; only a
// successful dial lets the stack answer it (SYN-ACK), a failed one answers
// it with a reset. Data is relayed both ways with back-pressure (nothing is
// read from one side that the other cannot take), half-close is passed on
// both ways, and 1 second after the upstream has finished the connection is
// closed. An upstream reset is passed to the application as a reset. Once
// the application has finished its side, the connection is reset both ways
// when nothing moves to or from the upstream for 60 seconds (a server that
// neither reads, answers nor closes would otherwise hold it for ever).
//
// UDP. One association per (application address, port, destination,
// port), re-originated over a connected UDP socket; DNS answers from port
// 53 feed the router's name cache. An association with no datagram in
// either direction for 60 seconds ends.
//
// Limits, which hold under floods and stalled peers:
//   - TCP connections at once (dialling, relaying or lingering): 4096 (the
//     pcb pool); connection attempts being dialled: 4096; more are answered
//     with a reset;
//   - UDP associations: 4096; datagrams of a new association queued while
//     it dials: 8; more are dropped;
//   - packets waiting for the stack: 1024; more are dropped (TCP
//     retransmits);
//   - memory: lwIP's fixed pools and heap (lwipopts.h, about 48 MiB of
//     segment data at most) plus, per connection, at most one 64 KiB chunk
//     read from the upstream that the stack could not take yet.
// Only one direct stack exists in a process at a time (lwIP keeps global
// state); building a second one fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/result.h"
#include "wgcore/vodudeve/paths.h"

namespace pellux::wgcore::vodudeve {

class Router;
class paymentResolver;

struct DirectLimits {
  size_t maxConns = 4096;
  size_t maxDialing = 4096;
  size_t maxUDP = 4096;
  int dialWorkers = 128;
  Duration dialTimeout = 10s;
  Duration udpIdle = 60s;
  Duration linger = 1s;           // after the upstream finished
  Duration acceptTimeout = 30s;   // dialled, but the application never completed
  Duration finishedIdle = 60s;    // the application finished; nothing moved upstream
  Duration helloWait = 750ms;     // for a ClientHello on port 443
  Duration helloAnswerWait = 2s;  // for the answer to a payment ClientHello
};

// Counters for tests, benchmarks and diagnostics.
struct DirectStats {
  std::atomic<uint64_t> tcpOpened{0};   // upstream dialled and connection accepted
  std::atomic<uint64_t> tcpRefused{0};  // SYN answered with a reset (dial failed or full)
  std::atomic<uint64_t> tcpClosed{0};   // connections whose resources were freed
  std::atomic<uint64_t> udpOpened{0};
  std::atomic<uint64_t> udpClosed{0};
  std::atomic<uint64_t> dropped{0};       // packets or datagrams dropped for want of room
  std::atomic<uint64_t> paymentRetry{0};  // payment ClientHellos moved to another address
  std::atomic<int64_t> tcpLive{0};        // connections now held (any state)
  std::atomic<int64_t> udpLive{0};
};

// Builds the direct stack of `r` for an adapter of `mtu` bytes; it counts
// into `stats` when given. With `payment` (which outlives the stack), a
// payment ClientHello that gets no answer within 2 seconds moves to another
// address of the host. Errors carry the stack's own text.
Result<std::unique_ptr<directPath>> newDirectStack(Router& r, int mtu, DirectLimits limits = {},
                                                   std::shared_ptr<DirectStats> stats = nullptr,
                                                   paymentResolver* payment = nullptr);

}  // namespace pellux::wgcore::vodudeve
