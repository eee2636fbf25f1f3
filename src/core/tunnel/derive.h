// Derivations of a node configuration that the tunnel, the bring-up and the
// hop plan share: the masking profile in force, the masking modes tried on
// each endpoint, the masking Profile of one mode, and the reshaping of the
// configuration into candidates (alternate endpoints as backups, a backup
// promoted to the node in use).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/brain/node_config.h"
#include "wgcore/obfs/profile.h"

namespace pellux::core {

// Step names that are transports, not masking modes. While on either, the
// device masks every datagram with the node's quic_main profile.
inline constexpr std::string_view kModeRealityTCP = "reality_tcp";
inline constexpr std::string_view kModeWSS = "wss";

// The full masking profile in force for `cfg`: its "obfs_profile" when that
// decodes and passes the override checks, else the built-in one (with the
// reason in Refused when an override was given).
wgcore::obfs::EffectiveProfile effectiveProfile(const nodeConfig& cfg);

// The masking Profile of step name `mode` with the node's masking key.
// Errors: "config has no masking key" (no "obfs" record), "masking key" (its
// key is not standard base64 of 32 bytes), the masking library's mode error
// for an unknown name, its profile error when the effective profile has no
// or no acceptable parameters for the mode.
Result<wgcore::obfs::Profile> profileFor(std::string_view mode, const nodeConfig& cfg);

// The masking mode names tried on each endpoint, in order: the mode numbered
// ObfuscationMode first when the effective profile has parameters for it,
// then the profile's mode pool, without repeats.
std::vector<std::string> modes(const nodeConfig& cfg);

// A copy whose alternate endpoints (of the node and of every backup) are
// backup entries of their own: the node's alternates, then each backup
// followed by its alternates. AltEndpoints is emptied everywhere.
nodeConfig withAlts(const nodeConfig& cfg);

// A copy with backup `n` as the node in use (endpoint, keys, address,
// country, masking record, hop pool, alt id, REALITY and WSS settings); its
// backups are the other backups in order, then the former node. DNS, allowed
// IPs, the masking profile and mode stay those of `cfg`. `n` must be a valid
// index into cfg.Backups.
nodeConfig onBackup(const nodeConfig& cfg, size_t n);

}  // namespace pellux::core
