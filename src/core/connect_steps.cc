/*
 * Provides connect steps that return an error at once and ignore their arguments, so a connect
 * driven by them gets no tunnel.
 */
#include "core/connect_steps.h"

namespace pellux::core {
namespace {

class UnavailableSteps final : public ConnectSteps {
 public:
  Result<FetchedConfig> fetchConfig(const ContextPtr&) override {
    return Error("node configuration: fetching is not available in this build");
  }
  // Fails by itself too, whether or not a fetch came first.
  Result<std::unique_ptr<Tunnel>> bringUpCandidates(const ContextPtr&,
                                                    const FetchedConfig&) override {
    return Error("bring-up: tunnels are not available in this build");
  }
};

}  // namespace

std::unique_ptr<ConnectSteps> makeUnavailableSteps() {
  return std::make_unique<UnavailableSteps>();
}

}  // namespace pellux::core
