/*
 * Runs one StdNetBind per UDP port and presents them to the device as a single bind. Open starts
 * them and wraps their receive functions so that each packet records which bind its sender
 * reached, and Send looks that record up to choose the socket it writes from. The list of binds
 * and the record are shared between these calls, so both are touched under mu_.
 */
#include "multi_port_bind.h"

namespace pellux::testnode {

using wgcore::conn::Endpoint;

MultiPortBind::MultiPortBind(std::vector<uint16_t> ports, wgcore::conn::StdNetBindOptions opts)
    : ports_(std::move(ports)), opts_(opts) {}

Result<wgcore::conn::OpenResult> MultiPortBind::Open(uint16_t port) {
  // The device asks for its configured port; the extra ports come with it.
  std::vector<uint16_t> ports = ports_;
  // The requested port must sit at index 0, because that bind supplies the port reported back and
  // is Send's default. With extra ports {7001, 7002}, Open(7001) leaves the list as it is, while
  // Open(0) gives {0, 7001, 7002}.
  if (ports.empty() || ports.front() != port) ports.insert(ports.begin(), port);
  wgcore::conn::OpenResult out;
  std::vector<std::shared_ptr<wgcore::conn::StdNetBind>> binds;
  for (size_t i = 0; i < ports.size(); ++i) {
    auto b = std::make_shared<wgcore::conn::StdNetBind>(opts_);
    auto r = b->Open(ports[i]);
    if (!r.ok()) {
      for (auto& o : binds) (void)o->Close();
      return r.error();
    }
    if (i == 0) out.port = r->port;
    for (auto& fn : r->fns) {
      // Note the port each remote last wrote to.
      out.fns.push_back(
          {fn.name,
           [this, i, inner = fn.fn](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                    std::span<Endpoint> eps) -> Result<int> {
             auto n = inner(bufs, sizes, eps);
             if (n.ok()) {
               std::lock_guard lock(mu_);
               for (int k = 0; k < *n; ++k) {
                 if (sizes[k] > 0) lastPort_[eps[k].Dst()] = i;  // 0: a buffer left unused
               }
             }
             return n;
           }});
    }
    // One push per successful pass keeps the captured i equal to the bind's index in binds_.
    binds.push_back(std::move(b));
  }
  std::lock_guard lock(mu_);
  binds_ = std::move(binds);
  return out;
}

Result<void> MultiPortBind::Close() {
  std::vector<std::shared_ptr<wgcore::conn::StdNetBind>> binds;
  {
    std::lock_guard lock(mu_);
    binds.swap(binds_);
  }
  for (auto& b : binds) (void)b->Close();
  return {};
}

Result<void> MultiPortBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  for (auto& b : binds_) PELLUX_TRY(b->SetMark(mark));
  return {};
}

Result<void> MultiPortBind::Send(std::span<const std::span<const uint8_t>> bufs,
                                 const Endpoint& ep) {
  // This copy keeps the bind alive once the lock is dropped, even if Close empties binds_
  // meanwhile.
  std::shared_ptr<wgcore::conn::StdNetBind> b;
  {
    std::lock_guard lock(mu_);
    if (binds_.empty()) return Error(wgcore::conn::kNetClosed, wgcore::conn::kNetClosed.name);
    auto it = lastPort_.find(ep.Dst());
    b = binds_[it == lastPort_.end() ? 0 : it->second];
  }
  return b->Send(bufs, ep);
}

Result<Endpoint> MultiPortBind::ParseEndpoint(std::string_view text) {
  auto ap = wgcore::conn::AddrPort::Parse(text);
  if (!ap) return Error("invalid endpoint");
  return Endpoint(*ap);
}

int MultiPortBind::BatchSize() {
  return 128;
}

}  // namespace pellux::testnode
