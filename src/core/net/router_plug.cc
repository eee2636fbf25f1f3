/*
 * Adapts vd::Router to the RouterSide interface. The factory from vodudeveRouter builds a
 * routerSide, has its make create the router on the adapter, and hands the object over only if
 * that worked. The remaining methods forward to router_ without a null check, so they rely on make
 * having succeeded. paymentSettings prepares the settings that the factory captures.
 */
#include "core/net/router_plug.h"

#include <arpa/inet.h>

#include "wgcore/direct/direct.h"
#include "wgcore/vodudeve/router.h"

namespace pellux::core {

namespace vd = wgcore::vodudeve;

namespace {

// IPv4 text to a host-order address; 0 when it is not one.
uint32_t hostOrder(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// The router's way around the tunnel: sysNet's physical dialer.
class physDialer final : public vd::Physical {
 public:
  explicit physDialer(DialFunc dial) : dial_(std::move(dial)) {}
  Result<OwnedFd> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    auto s = dial_(ctx, network, address);
    if (!s.ok()) return s.error();
    // release passes the descriptor on, so the OwnedFd closes it and s does not.
    return OwnedFd(s->release());
  }

 private:
  DialFunc dial_;
};

class routerSide final : public RouterSide {
 public:
  explicit routerSide(DialFunc dial) : phys_(std::move(dial)) {}

  // The router's payment resolver is made first and outlives the direct
  // stack, which asks it for alternate addresses.
  Result<void> make(wgcore::tun::Device& adapter, const std::string& addr,
                    std::function<void(std::string_view)> log, const vd::PaymentSettings& payment) {
    vd::RouterOptions o;
    // A shared slot carries the resolver between the two callbacks: the payment one fills it and
    // the direct one reads it when it runs, so payment has to run first. The slot does not own the
    // resolver; the returned unique_ptr does.
    auto resolver = std::make_shared<vd::paymentResolver*>(nullptr);
    o.payment = [payment, resolver](vd::Router& r) {
      auto p = std::make_unique<vd::paymentResolver>(r, payment);
      *resolver = p.get();
      return std::unique_ptr<vd::paymentPath>(std::move(p));
    };
    o.direct = [resolver](vd::Router& r, int mtu) {
      return vd::newDirectStack(r, mtu, vd::DirectLimits{}, nullptr, *resolver);
    };
    auto r = vd::Router::New(adapter, hostOrder(addr), &phys_, std::move(log), std::move(o));
    if (!r.ok()) return Error::wrap("router", r.error());
    router_ = std::move(*r);
    return {};
  }

  void SetConfig(const RouterConfig& cfg) override { router_->SetConfig(cfg); }
  void LoadLearned(const std::vector<LearnedRecord>& records) override {
    router_->LoadLearned(records);
  }
  std::vector<LearnedRecord> Learned() override { return router_->Learned(); }
  void Start() override { router_->Start(); }
  void Close() override { router_->Close(); }
  void SetTunnel(std::shared_ptr<vd::ChanTUN> dev, const std::string& addr) override {
    // Text that is not an IPv4 address reaches the router as 0.
    const uint32_t a = hostOrder(addr);
    router_->SetTunnel(std::move(dev), a);
  }

 private:
  physDialer phys_;  // outlives the router, which dials through it
  // Members are destroyed in reverse order, so being declared after phys_ makes the router go
  // first.
  std::unique_ptr<vd::Router> router_;
};

}  // namespace

vd::PaymentSettings paymentSettings(const Deployment& d) {
  vd::PaymentSettings p;
  p.domain = d.PaymentDomain;
  p.dohURL = d.PaymentDohURL;
  p.resolvers.clear();
  for (const auto& ip : d.PaymentResolvers) {
    if (uint32_t a = hostOrder(ip); a != 0) p.resolvers.push_back(a);
  }
  p.extraRootCerts = d.ExtraRootCerts;
  return p;
}

RouterFactory vodudeveRouter(vd::PaymentSettings payment) {
  // The factory keeps its own copy of payment and passes it on as const, so it can be called more
  // than once.
  return [payment = std::move(payment)](
             wgcore::tun::Device& adapter, const std::string& adapterAddr, DialFunc physical,
             std::function<void(std::string_view)> log) -> Result<std::unique_ptr<RouterSide>> {
    auto side = std::make_unique<routerSide>(std::move(physical));
    PELLUX_TRY(side->make(adapter, adapterAddr, std::move(log), payment));
    return std::unique_ptr<RouterSide>(std::move(side));
  };
}

}  // namespace pellux::core
