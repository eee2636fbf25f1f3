// The test backend's hold on running testnodes: through a node's control
// socket (testnode's "control"), the peer of a client that was just handed a
// configuration is added to the node, with the same preshared key.
#pragma once

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"

namespace pellux::testbrain {

// Adds or updates the peer `clientPublicKey` (32 bytes) at the node behind
// `controlPath` with `psk` (32 bytes; empty: none) and exactly `allowedIPs`.
Result<void> addNodePeer(const std::string& controlPath, ByteView clientPublicKey, ByteView psk,
                         const std::vector<std::string>& allowedIPs);

}  // namespace pellux::testbrain
