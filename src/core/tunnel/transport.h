// The tunnel's transport bind: the one seam where the bind a tunnel sends
// through is chosen. A node without REALITY settings gets the plain UDP
// bind. A node with them gets a bind that can move the datagrams onto the
// node's TCP path and back (tcpPathBind), the same object seen twice.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/brain/node_config.h"
#include "wgcore/conn/addr.h"
#include "wgcore/conn/conn.h"

namespace pellux::core {

// Where a tunnel's log lines go (the core's log ring); may be empty.
using TunnelLog = std::function<void(std::string_view line)>;

// A bind that can carry the WireGuard datagrams over the node's TCP path.
class tcpPathBind {
 public:
  virtual ~tcpPathBind() = default;
  // With `on`, datagrams for `ep` travel over the TCP path of `cfg` from now
  // on; without, the path is dropped and datagrams go over UDP again. An
  // error leaves the bind as it was.
  virtual Result<void> SetTCPPath(const nodeConfig& cfg, const wgcore::conn::AddrPort& ep,
                                  bool on) = 0;
  // The bind never carries a TCP path again; what a path holds is released.
  virtual void dispose() = 0;
};

struct transportBind {
  std::shared_ptr<wgcore::conn::Bind> bind;  // handed to the device
  std::shared_ptr<tcpPathBind> tcp;          // the same bind, or null without REALITY settings
};

// The bind for a tunnel to the node of `cfg`.
Result<transportBind> newTransportBind(const nodeConfig& cfg, const TunnelLog& log);

}  // namespace pellux::core
