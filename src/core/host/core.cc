#include "core/host/core.h"

#include <fmt/ranges.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "core/api/http_api.h"
#include "core/api/settings_routes.h"
#include "core/api/update_routes.h"
#include "core/brain/brain.h"
#include "core/brain/deployment.h"
#include "core/brain/fetch.h"
#include "core/crash/crash.h"
#include "core/engine/bringup.h"
#include "core/engine/engine.h"
#include "core/host/datadir.h"
#include "core/host/ring.h"
#include "core/host/store.h"
#include "core/host/version.h"
#include "core/net/router_plug.h"
#include "core/net/sysnet.h"
#include "core/update/updater.h"
#include "platform/network.h"
#include "platform/session.h"
#include "platform/system.h"

namespace pellux::core {

namespace {

// The backend client's clock, with its monotonic time moved forward by the
// whole seconds written in a file (read on every use; a missing or
// unreadable file counts as 0). Only the outage accounting reads that time,
// so a test can let a long outage pass in a moment. Wall-clock time, which
// the backend checks, stays real.
class SkewedClock final : public Clock {
 public:
  explicit SkewedClock(std::string path) : path_(std::move(path)) {}
  SystemTime now() const override { return realClock().now(); }
  SteadyTime steadyNow() const override {
    int64_t seconds = 0;
    std::ifstream f(path_);
    if (!(f >> seconds) || seconds < 0) seconds = 0;
    return realClock().steadyNow() + std::chrono::seconds(seconds);
  }

 private:
  std::string path_;
};

}  // namespace

Result<void> runCore(const ContextPtr& ctx, Secrets& secrets) {
  Ring ring;
  auto store = Store::open(dataDir());
  if (!store.ok()) return store.error();
  Store& st = **store;
  auto deployment = loadDeployment(dataDir());
  if (!deployment.ok()) return deployment.error();
  if (!deployment->Overridden.empty()) {
    ring.Add("deployment: {} overrides {}", kDeploymentFile,
             fmt::join(deployment->Overridden, ", "));
  }
  auto net = std::make_unique<sysNet>(ring, st, systemParts(vodudeveRouter(paymentSettings(*deployment))));
  // Backend traffic, downloads and reports always take the physical path,
  // never the tunnel.
  DialFunc physicalDial = [n = net.get()](const Context& c, std::string_view network,
                                          std::string_view address) {
    return n->dialPhysical(c, network, address);
  };
  auto reports = initCrashReports(ring, *deployment, dataDir(), physicalDial);
  reports->installCrashHandlers();

  // A secret that does not open stops the core rather than being replaced.
  if (auto secret = getOrMake(secrets, "device-secret", 32); !secret.ok()) {
    return Error::wrap("key store", secret.error());
  }

  // PELLUX_OUTAGE_CLOCK_SKEW: file with seconds that the outage accounting's
  // clock runs ahead (tests of outage reports).
  std::unique_ptr<Clock> skewed;
  if (const char* path = std::getenv("PELLUX_OUTAGE_CLOCK_SKEW"); path != nullptr && *path) {
    skewed = std::make_unique<SkewedClock>(path);
    ring.Add("clock: outage accounting reads its clock skew from {}", path);
  }
  const Clock& brainClock = skewed ? *skewed : realClock();

  auto brain = std::make_unique<Brain>(st, secrets, ring, physicalDial, *deployment, brainClock);
  auto steps = std::make_unique<liveSteps>(*brain, st, secrets, ring, *net);
  Engine engine(st, ring, std::move(net), std::move(brain), std::move(steps));
  engine.setReporter(
      [&reports](std::string_view code, const Error& err) { reports->reportError(code, &err); });
  // Delivery ends before the engine, which owns the dial function's object,
  // goes away; queued reports get a moment first.
  struct EndReports {
    CrashReports& r;
    ~EndReports() {
      r.flush(2s);
      r.stopSending();
    }
  } endReports{*reports};

  auto sessions = platform::makeSessions();
  UpdaterOptions uo;
  uo.dataDir = dataDir();
  uo.signingKey = deployment->SigningPublicKey;
  uo.checkVersion = [&engine](const Context& c, const OrderedJson& args) {
    return engine.brain().Call(c, "check_version", args);
  };
  uo.client = [&physicalDial, roots = deployment->ExtraRootCerts] {
    HttpsOptions o;
    o.dial = physicalDial;
    o.extraRoots = roots;
    o.handshakeTimeout = 15s;
    o.headerTimeout = 30s;
    return o;
  };
  uo.changed = [&engine] { engine.set([](core::Status&) {}); };
  uo.bundleVersion = kBundleVersion;
  updater upd(ring, *sessions, std::move(uo));
  engine.setUpdateView([&upd] { return upd.view(); });
  upd.afterUpdateStart();
  engine.net().cleanupStale();

  auto token = uiToken(ring);
  if (!token.ok()) return token.error();

  // Room for every API connection the limits admit, beside the tunnel's own.
  platform::raiseOpenFileLimit(apiLimits().connections + 4096);
  ApiServer api(engine, ring, *token, ctx);
  for (auto& r : updateRoutes(upd, *reports, ctx)) addRoute(api, r.method, r.path, r.fn);
  for (auto& r : settingsRoutes(engine)) addRoute(api, r.method, r.path, r.fn);
  PELLUX_TRY(api.listen(kApiHost, kApiPort));
  ring.Add("core {} started", kCoreVersion);
  // PELLUX_TEST_CRASH: the main flow crashes here ("segv", "throw"), for the
  // tests of crash reports.
  if (const char* how = std::getenv("PELLUX_TEST_CRASH"); how != nullptr) crashForTest(how);

  if (st.Read([](const State& s) { return s.WantOn; })) engine.ConnectInBackground();

  // Ends serving when the core is told to stop (waiting long polls are
  // answered, every connection is cut at once); also released when serving
  // ends by itself. The tear-down below never waits for an API client.
  auto [serving, endServing] = Context::withCancel(ctx);
  std::thread watcher([&engine, &api, serving = serving] {
    serving->wait();
    engine.shutdown();
    api.shutdown();
  });
  Result<void> served = api.serve();
  endServing();
  watcher.join();

  {
    std::lock_guard op(engine.opMu());
    engine.dropTunnel();
    engine.sysDown();
  }
  return served;
}

}  // namespace pellux::core
