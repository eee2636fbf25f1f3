// The split-tunnelling router as sysNet's RouterSide: the factory the core
// passes to sysNet, which makes a Router on the adapter with the physical
// dialer as its way around the tunnel, the direct stack that re-originates
// direct flows over that dialer, and the payment resolver.
#pragma once

#include "core/brain/deployment.h"
#include "core/net/router_side.h"
#include "wgcore/direct/payment.h"

namespace pellux::core {

// The payment handling's settings from the deployment data: its domain, its
// DoH URL, its resolver addresses (IPv4 texts, validated by the deployment
// parser; one that does not parse is left out) and the extra trusted roots.
wgcore::vodudeve::PaymentSettings paymentSettings(const Deployment& d);

// Makes the router on the adapter, with the direct stack and the payment
// resolver configured by `payment`.
RouterFactory vodudeveRouter(wgcore::vodudeve::PaymentSettings payment);

}  // namespace pellux::core
