// Node configuration fetch: the WireGuard key pair, the "get_key" and
// "change_server" commands, the fallback to the last saved configuration
// while the backend is out of reach, and the preshared key.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "core/brain/brain.h"
#include "core/engine/connect_steps.h"
#include "core/host/ring.h"
#include "core/host/secrets.h"
#include "core/host/store.h"

namespace pellux::core {

// A new random X25519 private key.
WgKey newWgKey();
// The public half of an X25519 private key.
Result<WgKey> wgPublicKey(const WgKey& privateKey);

// The stored WireGuard private key ("wg-private"); a missing or unreadable
// one is replaced by a new key, returned with the result of storing it.
Result<WgKey> wgKey(Secrets& sec);

// Fetches the node configuration (for a server change when `fresh`).
// Errors are coded as the user should see them ("server_unreachable",
// "bad_signature", the backend's own code), except a malformed answer and a
// failure to store keys, which stay plain (shown as "internal").
Result<FetchedConfig> fetchConfig(const Context& ctx, bool fresh, Brain& brain, Store& st,
                                  Secrets& sec, Ring& log, const ConnectSteps::ReachFunc& reached);

}  // namespace pellux::core
