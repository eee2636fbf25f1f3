// The router's rule configuration built from the stored settings and lists.
#pragma once

#include <string>
#include <vector>

#include "core/host/state.h"
#include "wgcore/vodudeve/rules.h"

namespace pellux::core {

// The router Config for a tunnel whose DNS servers are `dns` (texts; those
// that are no IP address are left out): the stored routing mode; the stored
// Russian networks, or the built-in list when none are stored; in mode 0 the
// packages of the applications that are on; every service that is on with
// its networks and domains; the domains of the services that are off; the
// stored sites compacted; strict DNS off.
wgcore::vodudeve::Config splitConfig(const std::vector<std::string>& dns, const State& st);

}  // namespace pellux::core
