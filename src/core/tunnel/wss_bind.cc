/*
 * Lets one bind object switch between an ordinary bind and a WSS packet path while the device
 * holds on to it. A path moves from staged_ to active_ in Open and out of active_ in Close, and
 * Send looks at active_ for each batch to choose where it goes. mu_ guards just these two
 * pointers: each method copies or moves the pointer out under the lock and does its I/O or closing
 * after releasing it. The shared_ptr copies keep a path alive for operations still running when
 * the bind lets go of it.
 */
#include "core/tunnel/wss_bind.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace pellux::core {

namespace conn = wgcore::conn;

const ErrorTag kShortBuffer{"short buffer"};

namespace {

// A function-local static is built on first use, so the hook works even when called during static
// initialisation. Access to the stored function is not locked, hence the rule that it is set
// before any tunnel exists.
dialWSSFunc& hook() {
  static dialWSSFunc dial;
  return dial;
}

void logLine(const wssBindPath& p, const std::string& line) {
  if (p.log) p.log(line);
}

Result<void> closePath(const std::shared_ptr<wssBindPath>& p) {
  if (!p) return {};
  // Set before the close, so that a receive or send which fails because of it is not logged as a
  // transport error.
  p->closing = true;
  return p->path->close();
}

}  // namespace

void setDialWSS(dialWSSFunc dial) {
  hook() = std::move(dial);
}

const dialWSSFunc& dialWSS() {
  return hook();
}

bool haveDialWSS() {
  return static_cast<bool>(hook());
}

std::string wssErrorKind(const Error& e) {
  if (e.is(kDeadlineExceeded)) return "deadline";
  if (e.is(kCanceled)) return "canceled";
  if (e.is(conn::kNetClosed)) return "closed";
  return "io_error";
}

wssSwitchBind::wssSwitchBind(std::shared_ptr<conn::Bind> inner) : inner_(std::move(inner)) {}

wssSwitchBind::~wssSwitchBind() {
  std::shared_ptr<wssBindPath> a, s;
  {
    std::unique_lock lock(mu_);
    a = std::move(active_);
    s = std::move(staged_);
  }
  (void)closePath(a);
  (void)closePath(s);
}

void wssSwitchBind::stage(std::shared_ptr<wssPacketPath> path, const conn::Endpoint& ep,
                          TunnelLog log) {
  auto p = std::make_shared<wssBindPath>();
  p->path = std::move(path);
  p->endpoint = ep;
  p->log = std::move(log);
  std::shared_ptr<wssBindPath> replaced;
  {
    std::unique_lock lock(mu_);
    // The old path is swapped out under the lock but closed after it, so a slow close does not
    // hold up Send or Open.
    replaced = std::exchange(staged_, std::move(p));
  }
  (void)closePath(replaced);
}

void wssSwitchBind::discardStaged() {
  std::shared_ptr<wssBindPath> s;
  {
    std::unique_lock lock(mu_);
    s = std::move(staged_);
  }
  (void)closePath(s);
}

bool wssSwitchBind::active() const {
  std::shared_lock lock(mu_);
  return active_ != nullptr;
}

bool wssSwitchBind::staged() const {
  std::shared_lock lock(mu_);
  return staged_ != nullptr;
}

Result<conn::OpenResult> wssSwitchBind::Open(uint16_t port) {
  std::shared_ptr<wssBindPath> p;
  {
    std::unique_lock lock(mu_);
    // With nothing staged this leaves active_ null, which is how a reopen returns to the inner
    // bind.
    active_ = std::move(staged_);
    staged_.reset();
    p = active_;
  }
  if (!p) return inner_->Open(port);

  conn::ReceiveFunc fn;
  fn.name = "receiveWSS";
  fn.fn = [p](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
              std::span<conn::Endpoint> eps) -> Result<int> {
    // There is no deadline here: the call waits until a datagram arrives or the path is closed or
    // breaks.
    auto d = p->path->receive(*Context::background());
    if (!d.ok()) {
      if (!p->closing) {
        std::call_once(p->readError, [&] {
          logLine(*p, fmt::format("wss: receive ended reason=wss_error error={}",
                                  wssErrorKind(d.error())));
        });
      }
      // Every receive failure is reported as a closed connection, whatever its cause; the actual
      // kind appears only in the log, and once per path.
      return Error(conn::kNetClosed, "use of closed network connection");
    }
    // One datagram is delivered per call, so just the first slot of each span is used. A datagram
    // of 1500 bytes for a 1400-byte buffer is refused whole.
    if (bufs.empty() || d->size() > bufs[0].size()) {
      return Error(kShortBuffer, "short buffer");
    }
    std::memcpy(bufs[0].data(), d->data(), d->size());
    sizes[0] = static_cast<int>(d->size());
    eps[0] = p->endpoint;
    p->rxBytes += d->size();
    // fetch_add returns the count before the addition, so only the first datagram sees 0 and is
    // logged.
    if (p->rxPackets.fetch_add(1) == 0) {
      logLine(*p, fmt::format("wss: first receive bytes={}", d->size()));
    }
    return 1;
  };
  conn::OpenResult out;
  out.fns.push_back(std::move(fn));
  // The requested port is echoed back as the opened one, although no local UDP port is opened
  // while a path is active.
  out.port = port;
  return out;
}

Result<void> wssSwitchBind::Close() {
  std::shared_ptr<wssBindPath> p;
  {
    std::unique_lock lock(mu_);
    p = std::move(active_);
  }
  // The inner bind is closed only when no path was active, since Open leaves it unopened
  // otherwise. An error from closing a path goes to the log and the caller gets success.
  if (!p) return inner_->Close();
  auto closed = closePath(p);
  logLine(*p, fmt::format("wss: bind closed rx_packets={} rx_bytes={} tx_packets={} tx_bytes={} "
                          "close_error={}",
                          p->rxPackets.load(), p->rxBytes.load(), p->txPackets.load(),
                          p->txBytes.load(), closed.ok() ? "false" : "true"));
  return {};
}

Result<void> wssSwitchBind::SetMark(uint32_t mark) {
  {
    std::shared_lock lock(mu_);
    // The mark is meant for the inner bind's sockets; with a path active it is accepted and
    // dropped.
    if (active_) return {};
  }
  return inner_->SetMark(mark);
}

Result<void> wssSwitchBind::Send(std::span<const std::span<const uint8_t>> bufs,
                                 const conn::Endpoint& ep) {
  std::shared_ptr<wssBindPath> p;
  {
    std::shared_lock lock(mu_);
    p = active_;
  }
  if (!p) return inner_->Send(bufs, ep);
  // The limit covers the batch, not each datagram: if the first takes 2 of the 3 seconds, the rest
  // share the remaining one. `ep` is not consulted on a path, which leads to a single node.
  auto [ctx, release] = Context::withTimeout(Context::background(), kSendLimit);
  for (auto buf : bufs) {
    auto r = p->path->send(*ctx, ByteView(buf.data(), buf.size()));
    if (!r.ok()) {
      release();
      if (!p->closing) {
        std::call_once(p->writeError, [&] {
          logLine(*p, fmt::format("wss: send failed reason=wss_error error={}",
                                  wssErrorKind(r.error())));
        });
      }
      // The first failure ends the batch; datagrams before it have been sent and counted, those
      // after it are not tried.
      return r.error();
    }
    p->txBytes += buf.size();
    if (p->txPackets.fetch_add(1) == 0) {
      logLine(*p, fmt::format("wss: first send bytes={}", buf.size()));
    }
  }
  release();
  return {};
}

}  // namespace pellux::core
