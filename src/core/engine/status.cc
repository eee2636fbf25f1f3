/*
 * Builds the lists the status shows and renders the status as JSON. serviceViews and
 * androidAppViews merge the stored catalogues with the user's switches; their results are placed
 * in a Status, which toJson later writes out without consulting the stored state again.
 */
#include "core/engine/status.h"

namespace pellux::core {

OrderedJson toJson(const UpdateView& u) {
  OrderedJson j = OrderedJson::object();
  j["available"] = u.Available;
  // Empty texts and zero numbers are left out, while the three flags are written even when false.
  // A reader must take a missing "done" as 0, for example.
  if (!u.Latest.empty()) j["latest"] = u.Latest;
  j["mandatory"] = u.Mandatory;
  if (!u.Notes.empty()) j["notes"] = u.Notes;
  if (!u.URL.empty()) j["url"] = u.URL;
  j["auto"] = u.Auto;
  if (u.Size != 0) j["size"] = u.Size;
  if (!u.State.empty()) j["state"] = u.State;
  if (u.Done != 0) j["done"] = u.Done;
  if (!u.ErrorCode.empty()) j["error_code"] = u.ErrorCode;
  if (!u.Error.empty()) j["error"] = u.Error;
  return j;
}

OrderedJson toJson(const Status& s) {
  // Unlike the update object, this one carries all its keys every time, so an empty error appears
  // as "" and not as a missing key.
  OrderedJson j = OrderedJson::object();
  j["seq"] = s.Seq;
  j["tunnel"] = s.Tunnel;
  j["error"] = s.Error;
  j["error_code"] = s.ErrorCode;
  j["connected_at"] = s.ConnectedAt;
  j["mode"] = s.Mode;
  j["killswitch"] = s.KillSwitch;
  j["country"] = s.Country;
  j["rx"] = s.RX;
  j["tx"] = s.TX;
  OrderedJson device = OrderedJson::object();
  device["short_id"] = s.Device.ShortID;
  device["registered"] = s.Device.Registered;
  j["device"] = std::move(device);
  j["api_ok"] = s.APIOK;
  // Created as an array up front, so a status without services gives [] here; the lists below do
  // the same.
  OrderedJson services = OrderedJson::array();
  for (const auto& v : s.Services) {
    OrderedJson o = OrderedJson::object();
    o["id"] = v.ID;
    o["name"] = v.Name;
    o["desc"] = v.Desc;
    o["color"] = v.Color;
    o["glyph"] = v.Glyph;
    o["on"] = v.On;
    services.push_back(std::move(o));
  }
  j["services"] = std::move(services);
  OrderedJson apps = OrderedJson::array();
  for (const auto& v : s.AndroidApps) {
    OrderedJson o = OrderedJson::object();
    o["name"] = v.Name;
    o["package"] = v.Package;
    o["on"] = v.On;
    apps.push_back(std::move(o));
  }
  j["android_apps"] = std::move(apps);
  OrderedJson sites = OrderedJson::array();
  for (const auto& site : s.Sites) sites.push_back(site);
  j["sites"] = std::move(sites);
  j["masking"] = s.Masking;
  j["hop_last_reason"] = s.HopLastReason;
  // Rendered by the overload above, so keys inside "update" may be missing although "update"
  // itself is present.
  j["update"] = toJson(s.Update);
  j["want_on"] = s.WantOn;
  return j;
}

std::vector<ServiceView> serviceViews(const State& st) {
  std::vector<ServiceView> out;
  out.reserve(st.Services.size());
  for (const auto& s : st.Services) {
    // The catalogue's default, replaced by the user's choice if there is one. splitConfig applies
    // the same rule through effectiveOn; the two must agree, or the status would show a switch the
    // router does not follow.
    bool on = s.On;
    if (auto it = st.ServicesOn.find(s.ID); it != st.ServicesOn.end()) on = it->second;
    out.push_back({s.ID, s.Name, s.Desc, s.Color, s.Glyph, on});
  }
  return out;
}

std::vector<AndroidAppView> androidAppViews(const State& st) {
  std::vector<AndroidAppView> out;
  out.reserve(st.AndroidApps.size());
  for (const auto& a : st.AndroidApps) {
    bool on = a.On;
    // Choices are keyed by package, not by name, so a renamed application keeps its switch.
    if (auto it = st.AndroidAppsOn.find(a.Package); it != st.AndroidAppsOn.end()) on = it->second;
    out.push_back({a.Name, a.Package, on});
  }
  return out;
}

std::vector<AndroidApp> defaultAndroidApps() {
  // Fields are positional: name, package, on by default. The package must match the installed
  // application exactly, since it is what both the user's choices and the router's bypass list
  // use.
  return {
      {"Госуслуги", "ru.rostel", true},
      {"СберБанк Онлайн", "ru.sberbankmobile", true},
      {"Т-Банк", "com.idamob.tinkoff.android", true},
      {"ВТБ Онлайн", "ru.vtb24.mobilebanking.android", true},
      {"MAX", "ru.oneme.app", true},
  };
}

}  // namespace pellux::core
