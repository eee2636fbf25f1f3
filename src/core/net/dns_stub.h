// The core's own DNS stub: A queries over UDP to a given server, through a
// caller-supplied dial function (so queries can be pinned to an interface).
// Never uses the system's resolver.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/socket.h"

namespace pellux::core {

using DialFunc = std::function<Result<platform::Socket>(
    const Context& ctx, std::string_view network, std::string_view address)>;

// The first IPv4 address of `host` as `server` ("ip") answers it on port 53.
// An answer without addresses is an error ("... no such host").
Result<std::string> lookupIPv4(const Context& ctx, const DialFunc& dial, const std::string& server,
                               const std::string& host);

}  // namespace pellux::core
