// The steps of a connect that other subsystems provide: fetching the signed
// node configuration and bringing a tunnel up on one of its candidates. The
// engine drives them; tests substitute them.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "core/tunnel.h"

namespace pellux::core {

// What a configuration fetch hands to bring-up.
struct FetchedConfig {
  std::string country;  // node's country, shown in the status
};

class ConnectSteps {
 public:
  virtual ~ConnectSteps() = default;
  // Fetches and verifies the node configuration; `ctx` ends after 40 s or
  // when the user turns the VPN off.
  virtual Result<FetchedConfig> fetchConfig(const ContextPtr& ctx) = 0;
  // Brings a tunnel up on the first candidate that completes a handshake.
  virtual Result<std::unique_ptr<Tunnel>> bringUpCandidates(const ContextPtr& ctx,
                                                            const FetchedConfig& config) = 0;
};

// The steps this build has: fetching is not available yet, so every connect
// ends with an honest error instead of a tunnel.
std::unique_ptr<ConnectSteps> makeUnavailableSteps();

}  // namespace pellux::core
