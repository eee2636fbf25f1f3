/*
 * Converts the persistent state to indented JSON text and fills it back in from parsed JSON.
 * encodeState builds the top-level object and hands nested records to the toJson overloads, while
 * the decodeJson overloads read the same keys into the same members. The two directions are
 * separate lists of key names, so a new or renamed field has to be changed in both or its value
 * does not survive a save and a load.
 */
#include "core/host/state.h"

namespace pellux::core {
namespace {

// Starts from an explicit array, so an empty vector becomes [] and not null.
OrderedJson strings(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Works for a record type that has a toJson overload. The call depends on T, so overloads defined
// further down are found by argument-dependent lookup when the template is instantiated.
template <class T>
OrderedJson list(const std::vector<T>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& x : v) a.push_back(toJson(x));
  return a;
}

}  // namespace

// The nested records write all their keys, even for empty values; leaving keys out is done only at
// the top level, in encodeState.
OrderedJson toJson(const ApiDomain& d) {
  OrderedJson j = OrderedJson::object();
  j["domain"] = d.Domain;
  j["pins"] = strings(d.Pins);
  j["ips"] = strings(d.IPs);
  return j;
}

OrderedJson toJson(const SignedBlob& b) {
  OrderedJson j = OrderedJson::object();
  j["payload"] = b.Payload;
  j["sig"] = b.Sig;
  return j;
}

OrderedJson toJson(const Service& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["desc"] = s.Desc;
  j["color"] = s.Color;
  j["glyph"] = s.Glyph;
  j["on"] = s.On;
  j["cidrs"] = strings(s.CIDRs);
  j["domains"] = strings(s.Domains);
  return j;
}

OrderedJson toJson(const AndroidApp& a) {
  OrderedJson j = OrderedJson::object();
  j["name"] = a.Name;
  j["package"] = a.Package;
  j["on"] = a.On;
  return j;
}

OrderedJson toJson(const Health& h) {
  OrderedJson j = OrderedJson::object();
  j["interval_sec"] = h.IntervalSec;
  j["timeout_ms"] = h.TimeoutMS;
  j["tunnel_targets"] = strings(h.TunnelTargets);
  j["ru_targets"] = strings(h.RUTargets);
  OrderedJson verdicts = OrderedJson::object();
  for (const auto& [k, v] : h.Verdicts) verdicts[k] = v;  // std::map: sorted keys
  j["verdicts"] = std::move(verdicts);
  return j;
}

// Most keys are written only when the value differs from empty, zero or false, which keeps the
// text short. A state with nothing set still yields an object with "mode", "killswitch" and
// "want_on".
std::string encodeState(const State& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.DeviceID.empty()) j["device_id"] = s.DeviceID;
  if (!s.ShortID.empty()) j["short_id"] = s.ShortID;
  if (s.Migrated) j["migrated"] = true;
  if (!s.Domains.empty()) j["domains"] = list(s.Domains);
  // Presence decides here, not content: a Config that is set but holds empty values is still
  // written. Health below follows the same rule.
  if (s.Config) j["config"] = toJson(*s.Config);
  // These three are written unconditionally, so an off switch appears as an explicit false and an
  // empty mode as an empty value.
  j["mode"] = s.Mode;
  j["killswitch"] = s.KillSwitch;
  j["want_on"] = s.WantOn;
  if (s.AdaptiveRoutingEnabled) j["adaptive_routing_enabled"] = true;
  if (s.AdaptiveRoutingDiagnostics) j["adaptive_routing_diagnostics"] = true;
  // Zero stands for "not set" in this number and in ObfsPort below, so a stored 0 and an absent
  // key are the same to the writer.
  if (s.ListsVer != 0) j["lists_version"] = s.ListsVer;
  if (!s.ObfsMode.empty()) j["obfs_mode"] = s.ObfsMode;
  if (s.ObfsPort != 0) j["obfs_port"] = s.ObfsPort;
  if (!s.RUNets.empty()) j["ru_nets"] = strings(s.RUNets);
  if (!s.DNSBackup.empty()) {
    OrderedJson m = OrderedJson::object();
    // An entry with no addresses is kept as [], so its key is not lost; only a wholly empty map
    // drops "dns_backup".
    for (const auto& [k, v] : s.DNSBackup) m[k] = strings(v);
    j["dns_backup"] = std::move(m);
  }
  if (!s.DirectNets.empty()) j["direct_nets"] = strings(s.DirectNets);
  if (!s.DirectGW.empty()) j["direct_gw"] = s.DirectGW;
  if (!s.Services.empty()) j["services"] = list(s.Services);
  // Entries are written whatever their value, so a service switched off keeps its entry. The test
  // looks only at whether the map has entries; "android_apps_on" below works alike.
  if (!s.ServicesOn.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : s.ServicesOn) m[k] = v;
    j["services_on"] = std::move(m);
  }
  if (!s.AndroidApps.empty()) j["android_apps"] = list(s.AndroidApps);
  if (!s.AndroidAppsOn.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : s.AndroidAppsOn) m[k] = v;
    j["android_apps_on"] = std::move(m);
  }
  if (s.AndroidAppsLoaded) j["android_apps_loaded"] = true;
  if (!s.Sites.empty()) j["sites"] = strings(s.Sites);
  if (s.Health) j["health"] = toJson(*s.Health);
  if (!s.SelNets.empty()) j["sel_nets"] = strings(s.SelNets);
  if (!s.SelVia.empty()) j["sel_via"] = s.SelVia;
  return jsonIndented(j, 1);
}

// When the value is not an object, the function returns before touching `out`, which keeps what
// the caller put in it. The other decoders begin with the same check.
void decodeJson(const Json& j, ApiDomain& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "domain", out.Domain);
  d.field(j, "pins", out.Pins);
  d.field(j, "ips", out.IPs);
}

void decodeJson(const Json& j, SignedBlob& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "payload", out.Payload);
  d.field(j, "sig", out.Sig);
}

void decodeJson(const Json& j, Service& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "id", out.ID);
  d.field(j, "name", out.Name);
  d.field(j, "desc", out.Desc);
  d.field(j, "color", out.Color);
  d.field(j, "glyph", out.Glyph);
  d.field(j, "on", out.On);
  d.field(j, "cidrs", out.CIDRs);
  d.field(j, "domains", out.Domains);
}

void decodeJson(const Json& j, AndroidApp& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "name", out.Name);
  d.field(j, "package", out.Package);
  d.field(j, "on", out.On);
}

void decodeJson(const Json& j, Health& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "interval_sec", out.IntervalSec);
  d.field(j, "timeout_ms", out.TimeoutMS);
  d.field(j, "tunnel_targets", out.TunnelTargets);
  d.field(j, "ru_targets", out.RUTargets);
  d.field(j, "verdicts", out.Verdicts);
}

// Reads every key that encodeState can write. Since that function leaves out empty values, a
// missing key is normal input here and not a sign of damage. Start from a fresh State when
// decoding, so that an omitted key stands for the default.
void decodeJson(const Json& j, State& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "device_id", out.DeviceID);
  d.field(j, "short_id", out.ShortID);
  d.field(j, "migrated", out.Migrated);
  d.field(j, "domains", out.Domains);
  d.field(j, "config", out.Config);
  d.field(j, "mode", out.Mode);
  d.field(j, "killswitch", out.KillSwitch);
  d.field(j, "want_on", out.WantOn);
  d.field(j, "adaptive_routing_enabled", out.AdaptiveRoutingEnabled);
  d.field(j, "adaptive_routing_diagnostics", out.AdaptiveRoutingDiagnostics);
  d.field(j, "lists_version", out.ListsVer);
  d.field(j, "obfs_mode", out.ObfsMode);
  d.field(j, "obfs_port", out.ObfsPort);
  d.field(j, "ru_nets", out.RUNets);
  d.field(j, "dns_backup", out.DNSBackup);
  d.field(j, "direct_nets", out.DirectNets);
  d.field(j, "direct_gw", out.DirectGW);
  d.field(j, "services", out.Services);
  d.field(j, "services_on", out.ServicesOn);
  d.field(j, "android_apps", out.AndroidApps);
  d.field(j, "android_apps_on", out.AndroidAppsOn);
  d.field(j, "android_apps_loaded", out.AndroidAppsLoaded);
  d.field(j, "sites", out.Sites);
  d.field(j, "health", out.Health);
  d.field(j, "sel_nets", out.SelNets);
  d.field(j, "sel_via", out.SelVia);
}

}  // namespace pellux::core
