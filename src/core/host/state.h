// State: everything the core keeps across restarts, stored as state.json in
// the data directory, and the records stored inside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_decode.h"

namespace pellux::core {

// One backend API front.
struct ApiDomain {
  std::string Domain;
  std::vector<std::string> Pins;  // base64 SHA-256 of SubjectPublicKeyInfo
  std::vector<std::string> IPs;
  bool operator==(const ApiDomain&) const = default;
};

// A record signed by the backend: base64 payload and base64 Ed25519 signature.
struct SignedBlob {
  std::string Payload;
  std::string Sig;
  bool operator==(const SignedBlob&) const = default;
};

// Service catalogue entry.
struct Service {
  std::string ID, Name, Desc, Color, Glyph;
  bool On = false;  // default state
  std::vector<std::string> CIDRs;
  std::vector<std::string> Domains;
  bool operator==(const Service&) const = default;
};

// Application catalogue entry.
struct AndroidApp {
  std::string Name, Package;
  bool On = false;  // default state
  bool operator==(const AndroidApp&) const = default;
};

// Health-check settings from the backend.
struct Health {
  int64_t IntervalSec = 0;
  int64_t TimeoutMS = 0;
  std::vector<std::string> TunnelTargets;
  std::vector<std::string> RUTargets;
  std::map<std::string, std::string> Verdicts;
  bool operator==(const Health&) const = default;
};

struct State {
  std::string DeviceID;
  std::string ShortID;
  bool Migrated = false;
  std::vector<ApiDomain> Domains;
  std::optional<SignedBlob> Config;
  int64_t Mode = 0;
  bool KillSwitch = false;
  bool WantOn = false;
  bool AdaptiveRoutingEnabled = false;
  bool AdaptiveRoutingDiagnostics = false;
  int64_t ListsVer = 0;
  std::string ObfsMode;
  int64_t ObfsPort = 0;
  std::vector<std::string> RUNets;
  std::map<std::string, std::vector<std::string>> DNSBackup;
  std::vector<std::string> DirectNets;
  std::string DirectGW;
  std::vector<Service> Services;
  std::map<std::string, bool> ServicesOn;
  std::vector<AndroidApp> AndroidApps;
  std::map<std::string, bool> AndroidAppsOn;
  bool AndroidAppsLoaded = false;
  std::vector<std::string> Sites;
  std::optional<core::Health> Health;
  std::vector<std::string> SelNets;
  std::string SelVia;
  bool operator==(const State&) const = default;
};

// The file form of a State: fixed key order, one-space indentation,
// empty optional keys left out, no trailing newline.
std::string encodeState(const State& state);

// JSON forms of the nested records (also used by the modules that own them).
OrderedJson toJson(const ApiDomain& d);
OrderedJson toJson(const SignedBlob& b);
OrderedJson toJson(const Service& s);
OrderedJson toJson(const AndroidApp& a);
OrderedJson toJson(const Health& h);

void decodeJson(const Json& j, ApiDomain& out, JsonDecoder& d);
void decodeJson(const Json& j, SignedBlob& out, JsonDecoder& d);
void decodeJson(const Json& j, Service& out, JsonDecoder& d);
void decodeJson(const Json& j, AndroidApp& out, JsonDecoder& d);
void decodeJson(const Json& j, Health& out, JsonDecoder& d);
void decodeJson(const Json& j, State& out, JsonDecoder& d);

}  // namespace pellux::core
