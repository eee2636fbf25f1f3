/*
 * Translates stored state into router rules, without side effects, so the same state and DNS list
 * give the same configuration. Each catalogue entry's own default is combined with the user's
 * switch before it is sorted into the rules.
 */
#include "core/engine/split.h"

#include "wgcore/domains/domains.h"
#include "wgcore/vodudeve/ru_nets.h"

namespace pellux::core {

namespace vd = wgcore::vodudeve;

namespace {

template <class Entry>
bool effectiveOn(const Entry& entry, const std::string& key,
                 const std::map<std::string, bool>& choices) {
  // A recorded choice wins even when it is false; the entry's On counts only when the key is
  // absent.
  auto it = choices.find(key);
  return it == choices.end() ? entry.On : it->second;
}

}  // namespace

vd::Config splitConfig(const std::vector<std::string>& dns, const State& st) {
  vd::Config c;
  c.Mode = static_cast<int>(st.Mode);
  c.RUNets = st.RUNets.empty() ? vd::BuiltinRUNets() : st.RUNets;
  if (st.Mode == 0) {
    for (const auto& app : st.AndroidApps) {
      if (effectiveOn(app, app.Package, st.AndroidAppsOn)) c.BypassApps.push_back(app.Package);
    }
  }
  for (const auto& s : st.Services) {
    if (effectiveOn(s, s.ID, st.ServicesOn)) {
      c.Services.push_back({s.ID, s.CIDRs, s.Domains});
    } else {
      // A service that is off still contributes its domains, but not its networks.
      c.OffDomains.insert(c.OffDomains.end(), s.Domains.begin(), s.Domains.end());
    }
  }
  c.Sites = wgcore::domains::CompactDomains(st.Sites, false).kept;
  for (const auto& d : dns) {
    if (auto a = wgcore::conn::Addr::Parse(d)) c.DNS.push_back(*a);
  }
  c.StrictDNS = false;
  return c;
}

}  // namespace pellux::core
