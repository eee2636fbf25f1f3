// What sysNet and the engine need of the split-tunnelling router that sits
// on the tunnel adapter: sysUp creates it on the adapter through a factory
// given to sysNet, configures and starts it; the engine attaches tunnels to
// it; sysDown saves its learned names and closes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/host/learned.h"
#include "core/net/dns_stub.h"
#include "wgcore/tun/tun.h"
#include "wgcore/vodudeve/rules.h"

namespace pellux::wgcore::vodudeve {
class ChanTUN;
}

namespace pellux::core {

// The rule set the engine builds for the router from the settings (routing
// mode, networks, services, sites, the tunnel's DNS servers): the router's
// own configuration. sysNet only hands it on.
using RouterConfig = wgcore::vodudeve::Config;

class RouterSide {
 public:
  // Destruction waits for the router's tasks; by then Close has been called
  // and the adapter closed.
  virtual ~RouterSide() = default;
  // Installs new rules; existing flows are decided again under them.
  virtual void SetConfig(const RouterConfig& cfg) = 0;
  // The learned host names, loaded at start and saved at the end.
  virtual void LoadLearned(const std::vector<LearnedRecord>& records) = 0;
  virtual std::vector<LearnedRecord> Learned() = 0;
  // Starts reading the adapter.
  virtual void Start() = 0;
  // Stops the router's work without waiting for its reads of the adapter;
  // the adapter's owner closes the adapter afterwards, which ends them.
  virtual void Close() = 0;
  // Attaches the tunnel whose device runs on `dev`, with the tunnel's own
  // IPv4 address `addr`; a null `dev` detaches. The router keeps `dev` alive
  // while it may still hand it packets.
  virtual void SetTunnel(std::shared_ptr<wgcore::vodudeve::ChanTUN> dev,
                         const std::string& addr) = 0;
};

// Creates the router on `adapter` (which outlives it), whose address is
// `adapterAddr`. `physical` dials through the physical interface and never
// waits for sysNet's lock, so the router's tasks may dial while sysDown
// waits for them; `log` adds one line to the core's log.
using RouterFactory = std::function<Result<std::unique_ptr<RouterSide>>(
    wgcore::tun::Device& adapter, const std::string& adapterAddr, DialFunc physical,
    std::function<void(std::string_view line)> log)>;

}  // namespace pellux::core
