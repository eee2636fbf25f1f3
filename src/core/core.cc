/*
 * Runs the core from start to stop: it opens the store, loads the deployment and the device
 * secret, builds the engine from its parts, and serves the API until the context ends or serving
 * ends by itself. A failure before serving returns its error, before any connect was started.
 * After serving, the tunnel is dropped under the engine's operation lock and the result of serving
 * is returned.
 */
#include "core/core.h"

#include <fmt/ranges.h>

#include <thread>

#include "core/brain.h"
#include "core/datadir.h"
#include "core/deployment.h"
#include "core/engine.h"
#include "core/fetch.h"
#include "core/http_api.h"
#include "core/ring.h"
#include "core/store.h"
#include "core/sysnet.h"
#include "core/version.h"
#include "platform/network.h"

namespace pellux::core {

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
  // A secret that does not open stops the core rather than being replaced.
  if (auto secret = getOrMake(secrets, "device-secret", 32); !secret.ok()) {
    return Error::wrap("key store", secret.error());
  }

  auto net = std::make_unique<sysNet>(ring, st, platform::makeNetwork());
  // Backend traffic always takes the physical path, never the tunnel.
  auto brain = std::make_unique<Brain>(
      st, secrets, ring,
      [n = net.get()](const Context& c, std::string_view network, std::string_view address) {
        return n->dialPhysical(c, network, address);
      },
      *deployment);
  auto steps = makeConnectSteps(*brain, st, secrets, ring);
  // The engine takes ownership here. The raw pointer in the dial function stays valid, since
  // moving a unique_ptr does not move its object.
  Engine engine(st, ring, std::move(net), std::move(brain), std::move(steps));
  engine.net().cleanupStale();

  auto token = uiToken(ring);
  if (!token.ok()) return token.error();

  ApiServer api(engine, ring, *token, ctx);
  PELLUX_TRY(api.listen(kApiHost, kApiPort));
  ring.Add("core {} started", kCoreVersion);

  if (st.Read([](const State& s) { return s.WantOn; })) engine.ConnectInBackground();

  // Ends serving when the core is told to stop; also released when serving
  // ends by itself.
  auto [serving, endServing] = Context::withCancel(ctx);
  std::thread watcher([&engine, &api, serving = serving] {
    serving->wait();
    engine.shutdown();
    api.shutdown();
  });
  Result<void> served = api.serve();
  endServing();
  // The watcher uses locals of this function, so it has to end first. If serving ended by itself,
  // endServing has woken it; otherwise this join would wait for the outer context.
  watcher.join();

  {
    std::lock_guard op(engine.opMu());
    engine.dropTunnel();
    engine.net().sysDown();
  }
  return served;
}

}  // namespace pellux::core
