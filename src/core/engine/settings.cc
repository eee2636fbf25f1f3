/*
 * Validates routing choices and service lists, writes them to the stored state, then derives the
 * router rules and the visible status from that state. Settings handles a user request and
 * refreshLists asks the backend for newer lists; both pass received lists through applyLists,
 * which decodes them and lets storeServiceLists decide by version. The state is written first
 * because refreshRouter and showChoices read it back rather than taking the new values as
 * arguments. Operations that touch the router hold opMu_.
 */
#include "core/engine/settings.h"

#include <unordered_set>

#include "base/json_decode.h"
#include "core/engine/engine.h"
#include "core/engine/split.h"
#include "wgcore/domains/domains.h"

namespace pellux::core {

namespace {

struct listsData {
  std::vector<std::string> ruNets;
  std::vector<Service> services;
  // Optional so that a catalogue not sent (keep the stored one) differs from an empty one (replace
  // it).
  std::optional<std::vector<AndroidApp>> apps;
};

struct listsEnvelope {
  int64_t version = 0;
  std::optional<listsData> data;
};

// Holds both accepted shapes of an answer; decodeServiceLists picks one after decoding.
struct listsAnswer {
  std::optional<listsEnvelope> nested;  // "service_lists"
  listsEnvelope top;
};

void decodeJson(const Json& j, listsData& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "ru_nets", out.ruNets);
  d.field(j, "services", out.services);
  d.field(j, "android_apps", out.apps);
}

void decodeJson(const Json& j, listsEnvelope& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "version", out.version);
  d.field(j, "data", out.data);
}

void decodeJson(const Json& j, listsAnswer& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "service_lists", out.nested);
  // Reads the same object a second time as a flat envelope, so "version" and "data" beside
  // "service_lists" land in top.
  decodeJson(j, out.top, d);
}

}  // namespace

// Found by argument-dependent lookup, so not in the unnamed namespace.
void decodeJson(const Json& j, SettingsChange& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "mode", out.mode);
  d.field(j, "services", out.services);
  d.field(j, "apps", out.apps);
  d.field(j, "sites", out.sites);
}

Result<SettingsChange> decodeSettings(std::string_view body) {
  SettingsChange change;
  PELLUX_TRY(decodeJsonText(body, change));
  return change;
}

Result<std::vector<std::string>> cleanSites(const std::vector<std::string>& list,
                                            std::string* offending) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const auto& entry : list) {
    auto name = wgcore::domains::normalize(entry, /*allowPrivateSuffix=*/false);
    if (!name.ok()) {
      if (offending != nullptr) *offending = entry;
      return name.error();
    }
    // Entries past the cap are still normalised above, so an invalid 201st entry fails the whole
    // list. The insert copies the name before the move empties it.
    if (names.size() < kMaxSites && seen.insert(*name).second) names.push_back(std::move(*name));
  }
  // Compacting after the cap means the result can be shorter than kMaxSites even when more names
  // were given.
  return wgcore::domains::CompactDomains(names, /*allowPrivateSuffix=*/false).kept;
}

std::optional<ServiceLists> decodeServiceLists(std::string_view raw) {
  listsAnswer answer;
  if (!decodeJsonText(raw, answer).ok()) return std::nullopt;
  // The choice is made on presence alone: a nested form without "data" gives nullopt even if the
  // top level has one.
  const listsEnvelope& e = answer.nested ? *answer.nested : answer.top;
  if (!e.data) return std::nullopt;
  return ServiceLists{e.version, e.data->ruNets, e.data->services, e.data->apps};
}

bool storeServiceLists(State& st, const ServiceLists& lists) {
  // An equal version is taken again: with 5 stored, 4 is refused while 5 and 6 are written.
  if (lists.version < st.ListsVer) return false;
  st.ListsVer = lists.version;
  st.RUNets = lists.ruNets;
  if (!lists.services.empty()) st.Services = lists.services;
  if (lists.apps) {
    st.AndroidApps = *lists.apps;
    st.AndroidAppsLoaded = true;
  }
  return true;
}

void mergeChoices(std::map<std::string, bool>& into, const std::map<std::string, bool>& choices,
                  size_t maxKey) {
  for (const auto& [key, on] : choices) {
    // Keys absent from choices keep their earlier value, so a request may send just the switches
    // that changed.
    if (key.size() <= maxKey) into[key] = on;
  }
}

// --- Engine operations ---

Result<void> Engine::Settings(const SettingsChange& change) {
  std::lock_guard op(opMu_);
  auto save = [this](const std::function<void(State&)>& fn) {
    // A failed save is logged and does not stop the request.
    if (auto saved = st_.Update(fn); !saved.ok()) log_.Add("state: {}", saved.error().text());
  };
  if (change.sites) {
    // Sites come first because they can be refused: a bad entry returns before services,
    // applications or mode are stored.
    auto sites = cleanSites(*change.sites);
    if (!sites.ok()) {
      return codedError(sites.error().is(wgcore::domains::kPublicSuffix)
                            ? Failure::BadSitePublicSuffix
                            : Failure::BadSiteNotDomain);
    }
    save([&](State& s) { s.Sites = std::move(*sites); });
  }
  if (change.services) {
    save([&](State& s) { mergeChoices(s.ServicesOn, *change.services, kMaxServiceKey); });
  }
  if (change.apps) {
    save([&](State& s) { mergeChoices(s.AndroidAppsOn, *change.apps, kMaxAppKey); });
  }
  Result<void> result;
  if (change.mode && (*change.mode < 0 || *change.mode > 2)) {
    // What was stored above still reaches the router and the status.
    result = codedError(Failure::UnknownMode);
  } else if (change.mode) {
    int64_t mode = *change.mode;
    auto [ctx, release] = Context::withTimeout(life_, kActivateModeLimit);
    OrderedJson args = OrderedJson::object();
    args["mode"] = mode;
    auto answer = brain_->Call(*ctx, "activate_mode", args);
    release();
    // The answer matters only for the lists it may carry; the mode is stored below whatever the
    // backend said.
    if (answer.ok() && answer->OK && answer->Data) applyLists(*answer->Data);
    save([mode](State& s) { s.Mode = mode; });
  }
  refreshRouter();
  showChoices();
  return result;
}

void Engine::applyLists(std::string_view raw) {
  auto lists = decodeServiceLists(raw);
  if (!lists) return;
  int64_t had = 0;
  bool taken = false;
  auto saved = st_.Update([&](State& s) {
    // Read inside the same update that compares versions, so the log line names the version the
    // lists were really measured against.
    had = s.ListsVer;
    taken = storeServiceLists(s, *lists);
  });
  if (!saved.ok()) log_.Add("state: {}", saved.error().text());
  if (!taken) {
    log_.Add("service lists: version {} is older than the stored {}, ignored", lists->version, had);
  }
}

void Engine::refreshLists(const ContextPtr& parent) {
  auto [ctx, release] = Context::withTimeout(parent, kRefreshListsLimit);
  // Sent to the backend and kept for comparison after applyLists, to tell whether the stored
  // version moved.
  int64_t before = st_.Read([](const State& s) { return s.ListsVer; });
  OrderedJson args = OrderedJson::object();
  args["version"] = before;
  auto answer = brain_->Call(*ctx, "service_lists", args);
  release();
  if (!answer.ok() || !answer->OK || !answer->Data) return;
  applyLists(*answer->Data);
  // With the version unchanged, the router and the status are left alone.
  if (st_.Read([](const State& s) { return s.ListsVer; }) == before) return;
  {
    // Taken only now, so the backend call above does not hold up other operations for up to
    // kRefreshListsLimit.
    std::lock_guard op(opMu_);
    refreshRouter();
  }
  State st = st_.Get();
  set([&st](core::Status& s) {
    s.Services = serviceViews(st);
    s.AndroidApps = androidAppViews(st);
  });
}

void Engine::refreshRouter() {
  // Nothing to update without a router and a tunnel; the choices stay in the stored state. Callers
  // hold opMu_, which keeps tun_ from being swapped meanwhile.
  if (router_ == nullptr || !tun_) return;
  // The rules from the stored settings and lists, with the tunnel's DNS
  // servers: flows whose path changes are cut by the router.
  std::vector<std::string> dns = tun_->dnsServers();
  router_->SetConfig(st_.Read([&dns](const State& s) { return splitConfig(dns, s); }));
  router_->SetTunnel(tun_->chanTUN(), tun_->address());
}

void Engine::showChoices() {
  // One snapshot feeds all the fields, so the status does not mix choices from different moments.
  State st = st_.Get();
  set([&st](core::Status& s) {
    s.Mode = st.Mode;
    s.KillSwitch = st.KillSwitch;
    s.Services = serviceViews(st);
    s.Sites = displaySites(st.Sites);
    s.AndroidApps = androidAppViews(st);
  });
}

}  // namespace pellux::core
