// Status: the record the UI polls (GET /v1/state and most replies).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/host/state.h"

namespace pellux::core {

struct ServiceView {
  std::string ID, Name, Desc, Color, Glyph;
  bool On = false;
  bool operator==(const ServiceView&) const = default;
};

struct AndroidAppView {
  std::string Name, Package;
  bool On = false;
  bool operator==(const AndroidAppView&) const = default;
};

// Updater state as the UI sees it.
struct UpdateView {
  bool Available = false;
  std::string Latest;
  bool Mandatory = false;
  std::string Notes;
  std::string URL;
  bool Auto = false;
  int64_t Size = 0;
  std::string State;
  int64_t Done = 0;
  std::string ErrorCode;
  std::string Error;
  bool operator==(const UpdateView&) const = default;
};

struct DeviceView {
  std::string ShortID;
  bool Registered = false;
  bool operator==(const DeviceView&) const = default;
};

struct Status {
  uint64_t Seq = 0;
  std::string Tunnel;  // "off", "connecting", "on", "error"
  std::string Error;
  std::string ErrorCode;
  int64_t ConnectedAt = 0;
  int64_t Mode = 0;
  bool KillSwitch = false;
  std::string Country;
  uint64_t RX = 0;
  uint64_t TX = 0;
  DeviceView Device;
  bool APIOK = false;
  std::vector<ServiceView> Services;
  std::vector<AndroidAppView> AndroidApps;
  std::vector<std::string> Sites;
  std::string Masking;
  std::string HopLastReason;
  UpdateView Update;
  bool WantOn = false;
  bool operator==(const Status&) const = default;
};

OrderedJson toJson(const UpdateView& u);
OrderedJson toJson(const Status& s);

// Effective views of the catalogues: the user's stored choice wins over an
// entry's default.
std::vector<ServiceView> serviceViews(const State& st);
std::vector<AndroidAppView> androidAppViews(const State& st);

// The built-in application catalogue, used until the service lists deliver one.
std::vector<AndroidApp> defaultAndroidApps();

}  // namespace pellux::core
