/*
 * Pure derivations from one node configuration: masking parameters, an ordered list of mode names,
 * and reshaped copies used as candidates. profileFor and modes both start from effectiveProfile,
 * so the names offered and the parameters built come from the same profile. withAlts and onBackup
 * both use primaryEntry to express the node in use as a backup entry. Inputs are taken by const
 * reference and results are new values, so no state is kept between calls.
 */
#include "core/tunnel/derive.h"

#include <algorithm>
#include <cassert>

#include "base/encoding.h"
#include "wgcore/conn/addr.h"

namespace pellux::core {

namespace obfs = wgcore::obfs;
using wgcore::conn::AddrPort;

obfs::EffectiveProfile effectiveProfile(const nodeConfig& cfg) {
  if (!cfg.ObfsProfile) return obfs::Effective(std::nullopt);
  obfs::FullProfile profile;
  JsonDecoder d;
  decodeJson(*cfg.ObfsProfile, profile, d);
  // A failed decode still yields a usable profile; the reason travels beside it, and callers that
  // read only Profile carry on with the built-in one.
  if (!d.ok()) return {obfs::Builtin(), Error("obfs profile: " + d.error())};
  return obfs::Effective(profile);
}

Result<obfs::Profile> profileFor(std::string_view mode, const nodeConfig& cfg) {
  if (!cfg.Obfs) return Error("config has no masking key");
  std::optional<Bytes> key;
  if (cfg.Obfs->is_object()) {
    // A missing or non-string key leaves `key` empty, so the single check below covers it together
    // with a wrong length.
    if (auto it = cfg.Obfs->find("key"); it != cfg.Obfs->end() && it->is_string()) {
      key = base64Decode(it->get<std::string>());
    }
  }
  if (!key || key->size() != 32) return Error("masking key");
  // Must precede the ModeID lookup, which knows masking modes and not these two transport names.
  if (mode == kModeRealityTCP || mode == kModeWSS) mode = obfs::ModeName(obfs::kModeQuicMain);
  auto id = obfs::ModeID(mode);
  if (!id.ok()) return id.error();
  return effectiveProfile(cfg).Profile.ProfileFor(*id, *key);
}

std::vector<std::string> modes(const nodeConfig& cfg) {
  obfs::EffectiveProfile eff = effectiveProfile(cfg);
  std::vector<std::string> out;
  auto add = [&out](int64_t id) {
    // Checked as 64-bit before the cast: narrowed to int first, 4294967297 would pass as mode 1.
    if (id < 0 || id >= obfs::kModeCount) return;
    std::string name = obfs::ModeName(static_cast<int>(id));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  // Modes is keyed by the number's decimal text, so mode 3 is looked up as "3".
  if (eff.Profile.Modes.contains(std::to_string(cfg.ObfuscationMode))) add(cfg.ObfuscationMode);
  for (const auto& ref : eff.Profile.ModePool) add(ref.ID);
  return out;
}

namespace {

// The node in use as a backup entry: no alt id, no REALITY settings.
backupConfig primaryEntry(const nodeConfig& cfg) {
  backupConfig b;
  b.Endpoint = cfg.Endpoint;
  b.ServerKey = cfg.ServerKey;
  b.Address = cfg.Address;
  b.Country = cfg.Country;
  b.WSSEndpoint = cfg.WSSEndpoint;
  b.Obfs = cfg.Obfs;
  b.HopPool = cfg.HopPool;
  b.AltEndpoints = cfg.AltEndpoints;
  return b;
}

// Copies of `entry` on each of its alternate endpoints that parse and have
// another address; the hop pool follows the alternate's address.
std::vector<backupConfig> alternatesOf(const backupConfig& entry) {
  std::vector<backupConfig> out;
  auto base = AddrPort::Parse(entry.Endpoint);
  if (!base) return out;
  for (const auto& text : entry.AltEndpoints) {
    auto alt = AddrPort::Parse(text);
    // An alternate that differs only in port is skipped too, because just the addresses are
    // compared.
    if (!alt || alt->addr == base->addr) continue;
    backupConfig copy = entry;
    copy.Endpoint = alt->String();
    copy.AltEndpoints.clear();
    copy.HopPool.clear();
    for (const auto& hop : entry.HopPool) {
      auto h = AddrPort::Parse(hop);
      // With base A, alternate C and pool A:5000, B:6000, the copy's pool is C:5000 alone.
      if (h && h->addr == base->addr) copy.HopPool.push_back(AddrPort{alt->addr, h->port}.String());
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

nodeConfig withAlts(const nodeConfig& cfg) {
  nodeConfig out = cfg;
  out.AltEndpoints.clear();
  out.Backups = alternatesOf(primaryEntry(cfg));
  for (const auto& b : cfg.Backups) {
    backupConfig self = b;
    self.AltEndpoints.clear();
    out.Backups.push_back(std::move(self));
    // Expanded from `b`, not `self`, whose alternate list has just been emptied.
    for (auto& alt : alternatesOf(b)) out.Backups.push_back(std::move(alt));
  }
  return out;
}

nodeConfig onBackup(const nodeConfig& cfg, size_t n) {
  assert(n < cfg.Backups.size());
  const backupConfig& b = cfg.Backups[n];
  nodeConfig out = cfg;
  out.Endpoint = b.Endpoint;
  out.ServerKey = b.ServerKey;
  out.Address = b.Address;
  out.Country = b.Country;
  out.Obfs = b.Obfs;
  out.HopPool = b.HopPool;
  out.AltID = b.AltID;
  out.TCPReality = b.TCPReality;
  out.WSSEndpoint = b.WSSEndpoint;
  out.Backups.clear();
  // With backups B0, B1, B2 and n = 1, the result is B0, B2, then the former node, so repeated
  // promotion rotates through the candidates.
  for (size_t i = 0; i < cfg.Backups.size(); ++i) {
    if (i != n) out.Backups.push_back(cfg.Backups[i]);
  }
  backupConfig former = primaryEntry(cfg);
  former.AltEndpoints.clear();
  out.Backups.push_back(std::move(former));
  return out;
}

}  // namespace pellux::core
