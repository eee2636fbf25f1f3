/*
 * Takes a connection from the stored wish to a live tunnel and back, and publishes its progress as
 * a status that callers can long-poll. Connecting fetches the configuration, brings a tunnel up,
 * sets up the system network, attaches the router, then publishes and supervises the tunnel;
 * dropping detaches the router before the tunnel closes. Both run under opMu_, so a disconnect
 * first stores WantOn as false, which the UntilOff contexts poll to end a connect still holding
 * that lock. Status changes raise a counter and fire a signal under mu_.
 */
#include "core/engine/engine.h"

#include <idn2.h>

#include "core/engine/split.h"

namespace pellux::core {

std::vector<std::string> displaySites(const std::vector<std::string>& sites) {
  std::vector<std::string> out;
  out.reserve(sites.size());
  for (const auto& s : sites) {
    // Stays null if nothing was converted, which idn2_free accepts. "xn--e1afmkfd.xn--p1ai"
    // becomes "пример.рф"; a name libidn2 rejects is kept as stored, so the result has the input's
    // length and order.
    char* unicode = nullptr;
    if (idn2_to_unicode_8z8z(s.c_str(), &unicode, 0) == IDN2_OK && unicode != nullptr) {
      out.emplace_back(unicode);
    } else {
      out.push_back(s);
    }
    idn2_free(unicode);
  }
  return out;
}

Engine::Engine(Store& st, Ring& log, std::unique_ptr<NetSide> net, std::unique_ptr<Brain> brain,
               std::unique_ptr<ConnectSteps> steps, const Clock& clock)
    : st_(st),
      log_(log),
      net_(std::move(net)),
      brain_(std::move(brain)),
      steps_(std::move(steps)),
      clock_(clock),
      notify_(std::make_shared<Signal>()),
      healthSignal_(std::make_shared<Signal>()),
      retrySignal_(std::make_shared<Signal>()) {
  std::tie(life_, endLife_) = Context::withCancel(Context::background());
  // A device that never received the application catalogue starts from the
  // built-in one and asks for the full lists again.
  if (!st_.Read([](const State& s) { return s.AndroidAppsLoaded; })) {
    auto saved = st_.Update([](State& s) {
      s.AndroidApps = defaultAndroidApps();
      s.ListsVer = 0;
    });
    if (!saved.ok()) log_.Add("state: {}", saved.error().text());
  }
  st_.Read([this](const State& s) {
    status_.Tunnel = "off";
    status_.APIOK = true;
    status_.Mode = s.Mode;
    status_.KillSwitch = s.KillSwitch;
    status_.Services = serviceViews(s);
    status_.AndroidApps = androidAppViews(s);
    status_.Sites = displaySites(s.Sites);
  });
}

Engine::~Engine() {
  shutdown();
  // Background tasks use this object, so they must finish before its members go. life_ has ended
  // by now, which tells them to stop early.
  tasks_.join();
  std::lock_guard op(opMu_);
  if (cancel_) cancel_();
}

void Engine::shutdown() {
  endLife_();
}

core::Status Engine::Status() const {
  std::lock_guard lock(mu_);
  core::Status out = status_;
  st_.Read([&out](const State& s) {
    out.Device.ShortID = s.ShortID;
    out.Device.Registered = !s.DeviceID.empty();
    out.AndroidApps = androidAppViews(s);
    out.WantOn = s.WantOn;
  });
  if (updateView_) out.Update = updateView_();
  if (tun_) {
    TransferStats t = tun_->stats();
    out.RX = t.rx;
    out.TX = t.tx;
  }
  return out;
}

core::Status Engine::Wait(uint64_t seq, Duration limit, const Context* abort) const {
  SignalPtr signal;
  uint64_t current = 0;
  {
    // Signal and counter are read under one lock: a change made right afterwards fires the very
    // signal held here, so the wait cannot miss it. With seq 7 and a current 9 there is no wait.
    std::lock_guard lock(mu_);
    signal = notify_;
    current = status_.Seq;
  }
  if (seq == current) signal->waitFor(limit, abort);
  return Status();
}

std::shared_ptr<Tunnel> Engine::tunnel() const {
  std::lock_guard lock(mu_);
  return tun_;
}

uint64_t Engine::seq() const {
  std::lock_guard lock(mu_);
  return status_.Seq;
}

void Engine::set(const std::function<void(core::Status&)>& change) {
  std::lock_guard lock(mu_);
  setLocked(change);
}

void Engine::setLocked(const std::function<void(core::Status&)>& change) {
  change(status_);
  ++status_.Seq;
  fireLocked(notify_);
}

void Engine::fireLocked(SignalPtr& sig) {
  sig->fire();
  // Waiters keep the fired signal they copied; later ones get this fresh one and wait for the next
  // change.
  sig = std::make_shared<Signal>();
}

void Engine::healthChanged() {
  std::lock_guard lock(mu_);
  fireLocked(healthSignal_);
}

void Engine::fail(Failure f) {
  const auto& row = failureRow(f);
  fail(row.code, row.text);
}

void Engine::fail(std::string_view code, std::string_view text) {
  log_.Add("error: {}", code);
  set([&](core::Status& s) {
    s.Tunnel = "error";
    s.Error = text;
    s.ErrorCode = code;
  });
}

void Engine::failFrom(const Error& err) {
  const Error* coded = err.coded();
  if (coded == nullptr) {
    fail(Failure::Internal);
    log_.Add("internal: {}", err.text());
    if (reporter_) reporter_("internal", err);
    return;
  }
  // The status is left alone; a disconnect that caused this sets "off" itself once it gets opMu_.
  if (coded->code() == "cancelled") return;
  fail(coded->code(), coded->userText());
  if (coded->cause() != nullptr) {
    log_.Add("{}: {}", coded->code(), coded->cause()->text());
    // Takes both a cause and an accepted code: "tunnel_failed" with a cause is reported,
    // "server_unreachable" with one is only logged.
    if (reporter_ && isReportedCode(coded->code())) reporter_(coded->code(), *coded->cause());
  }
}

void Engine::Connect() {
  std::lock_guard op(opMu_);
  if (tun_) return;
  // Must come before connecting: UntilOff checks WantOn at once and would cancel the fetch if it
  // were still false.
  auto saved = st_.Update([](State& s) { s.WantOn = true; });
  if (!saved.ok()) log_.Add("state: {}", saved.error().text());
  connectLocked(life_);
}

void Engine::ConnectInBackground() {
  tasks_.spawn([this] { Connect(); });
}

bool Engine::connectLocked(const ContextPtr& parent) {
  if (updateView_ && updateView_().Mandatory) {
    fail(Failure::UpdateRequired);
    return false;
  }
  set([](core::Status& s) {
    s.Tunnel = "connecting";
    s.Error.clear();
    s.ErrorCode.clear();
  });
  if (!net_->physical().ok()) {
    fail(Failure::NoInternet);
    return false;
  }
  std::optional<FetchedConfig> config;
  {
    auto [limited, release] = Context::withTimeout(parent, 40s);
    // Ends at the 40 s limit, with parent or when WantOn turns false, whichever comes first.
    UntilOff off(limited, st_);
    auto fetched = steps_->fetchConfig(off.ctx(), /*fresh=*/false, [this](bool reached) {
      set([reached](core::Status& s) { s.APIOK = reached; });
    });
    release();
    if (!fetched.ok()) {
      failFrom(fetched.error());
      return false;
    }
    config = std::move(*fetched);
  }
  // The walk over candidates and steps is bounded by the plan itself (each
  // step waits for its handshake); it stops early only when the user turns
  // the VPN off.
  Result<std::unique_ptr<Tunnel>> tunnel = Error("no bring-up");
  {
    UntilOff off(parent, st_);
    BringUpHooks hooks;
    hooks.hopReason = [this](std::string_view reason) {
      set([reason](core::Status& s) { s.HopLastReason = reason; });
    };
    if (tun_) hooks.keepRoute = tun_->endpointIP();
    tunnel = steps_->bringUpCandidates(off.ctx(), *config, hooks);
  }
  if (!tunnel.ok()) {
    failFrom(tunnel.error());
    return false;
  }
  std::shared_ptr<Tunnel> tun = std::move(*tunnel);
  RouterConfig rules =
      st_.Read([&tun](const State& s) { return splitConfig(tun->dnsServers(), s); });
  auto up = net_->sysUp(tun->dnsServers(), rules);
  if (!up.ok()) {
    // The tunnel is not in tun_ yet, so dropTunnel could not find it; it is closed and its host
    // route dropped here.
    tun->Close();
    net_->dropEndpointRoute(tun->endpointIP());
    fail(Failure::NetworkSetupFailed);
    log_.Add("network: {}", up.error().text());
    return false;
  }
  router_ = *up;
  router_->SetTunnel(tun->chanTUN(), tun->address());
  {
    std::lock_guard lock(mu_);
    tun_ = tun;
  }
  // Derived from life_, not from parent: parent bounds only this attempt, while supervision lasts
  // as long as the tunnel.
  auto [supervision, stop] = Context::withCancel(life_);
  cancel_ = stop;
  // The health watch and the hop loop of this tunnel; a dark node asks for
  // failover to a backup.
  supervise(supervision, tun);
  log_.Add("tunnel up");
  int64_t now = unixSeconds(clock_.now());
  std::string masking = tun->maskingMode();
  // The node in use: a backup shows its own country.
  std::string country = tun->country();
  set([&](core::Status& s) {
    s.Tunnel = "on";
    s.ConnectedAt = now;
    s.Country = country;
    s.Error.clear();
    s.ErrorCode.clear();
    s.Masking = masking;
  });
  // Runs as a task because its calls may take up to 30 s and opMu_ is held here.
  tasks_.spawn([this] { afterConnect(); });
  return true;
}

namespace {

// The "data" of the backend's "main" answer, as far as the core reads it.
struct mainContent {
  std::optional<Health> health;
};
void decodeJson(const Json& j, mainContent& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "health", out.health);
}
struct mainAnswer {
  std::optional<mainContent> content;
};
void decodeJson(const Json& j, mainAnswer& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "content", out.content);
}

}  // namespace

void Engine::afterConnect() {
  auto [ctx, release] = Context::withTimeout(life_, 30s);
  brain_->RefreshDomains(*ctx);
  brain_->migrateIfNeeded(*ctx);
  auto main = brain_->Call(*ctx, "main", OrderedJson::object());
  mainAnswer answer;
  // A failed call, a refusal, text that does not decode or absent health settings each leave the
  // stored ones as they are.
  if (main.ok() && main->OK && main->Data && decodeJsonText(*main->Data, answer).ok() &&
      answer.content && answer.content->health) {
    auto saved = st_.Update([&answer](State& s) { s.Health = answer.content->health; });
    if (!saved.ok()) log_.Add("state: {}", saved.error().text());
    healthChanged();
  }
  // The service lists are refreshed here too once they are kept up to date.
  release();
}

void Engine::disconnect(std::string_view reason) {
  // Stored before taking opMu_: a connect under way holds that lock, and its UntilOff notices the
  // change within about 200 ms and cancels its context. In the other order this call would wait
  // for the whole attempt.
  auto saved = st_.Update([](State& s) { s.WantOn = false; });
  if (!saved.ok()) log_.Add("state: {}", saved.error().text());
  std::lock_guard op(opMu_);
  ++recoveryGen_;  // a recovery in its pause ends
  log_.Add("tunnel: disconnect requested reason={}", reason);
  dropTunnel();
  sysDown();
  log_.Add("tunnel down reason={}", reason);
  set([](core::Status& s) {
    s.Tunnel = "off";
    s.Error.clear();
    s.ErrorCode.clear();
    s.ConnectedAt = 0;
    s.Country.clear();
  });
}

void Engine::dropTunnel() {
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  if (router_) router_->SetTunnel(nullptr, "");
  std::shared_ptr<Tunnel> tun;
  {
    // Moved out under mu_ but closed after its release, so that status readers do not wait for
    // Close. A caller that got the pointer from tunnel() keeps the object alive.
    std::lock_guard lock(mu_);
    tun = std::move(tun_);
    tun_.reset();
  }
  if (tun) {
    tun->Close();
    net_->dropEndpointRoute(tun->endpointIP());
  }
}

void Engine::sysDown() {
  // net_ owns the router, so this pointer is cleared before net_ takes the network down.
  router_ = nullptr;
  net_->sysDown();
}

UntilOff::UntilOff(const ContextPtr& parent, const Store& st) {
  std::tie(ctx_, cancel_) = Context::withCancel(parent);
  // The thread refers to st, which must outlive this object. WantOn is read before the first wait,
  // so a context made while it is false ends at once.
  watcher_ = std::thread([this, &st] {
    for (;;) {
      if (!st.Read([](const State& s) { return s.WantOn; })) {
        cancel_();
        return;
      }
      if (ctx_->waitFor(200ms)) return;
    }
  });
}

UntilOff::~UntilOff() {
  // Without this the join would last until WantOn turns false or parent ends. It also ends ctx()
  // for anyone still holding it.
  cancel_();
  watcher_.join();
}

}  // namespace pellux::core
