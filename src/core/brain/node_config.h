// The signed node configuration the backend hands out with "get_key" and
// "change_server": where the WireGuard node is, its keys, the tunnel
// address, DNS, masking parameters, alternative endpoints and backups.
// Decoded tolerantly: unknown keys are ignored, missing keys stay empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_decode.h"

namespace pellux::core {

// Parameters of the VLESS-with-REALITY path over TCP.
struct tcpRealityConfig {
  std::string PubKey;   // "pubkey": REALITY server public key
  std::string ShortID;  // "short_id"
  std::string SNI;      // "sni": server name presented in the handshake
  int64_t Port = 0;     // "port": TCP port
  bool operator==(const tcpRealityConfig&) const = default;
};

// A backup node; DNS, allowed IPs, masking mode and profile come from the
// main node.
struct backupConfig {
  std::string Endpoint;                        // "endpoint": address:port
  std::string ServerKey;                       // "server_pubkey"
  std::string Address;                         // "address": tunnel address with prefix length
  std::string Country;                         // "country"
  std::string AltID;                           // "alt_id"
  std::optional<tcpRealityConfig> TCPReality;  // "tcp_reality"
  std::string WSSEndpoint;                     // "wss_endpoint"
  std::optional<Json> Obfs;                    // "obfs": masking parameters, undecoded here
  std::vector<std::string> HopPool;            // "hop_pool"
  std::vector<std::string> AltEndpoints;       // "alt_endpoints"
  bool operator==(const backupConfig&) const = default;
};

struct nodeConfig {
  int64_t V = 0;                               // "v": carried
  int64_t IssuedAt = 0;                        // "issued_at": carried
  std::string Endpoint;                        // "endpoint": address:port of the node
  std::string ServerKey;                       // "server_pubkey": base64 of 32 bytes
  std::string Address;                         // "address": tunnel address with prefix length
  std::vector<std::string> DNS;                // "dns": servers inside the tunnel
  std::vector<std::string> AllowedIPs;         // "allowed_ips"
  std::string AltID;                           // "alt_id": carried
  std::string Country;                         // "country": shown in the status
  Json Node;                                   // "node": carried
  int64_t Mode = 0;                            // "mode": carried
  std::optional<Json> Obfs;                    // "obfs": masking parameters (ProfileJSON)
  int64_t ObfuscationMode = 0;                 // "obfuscation_mode"
  std::vector<std::string> HopPool;            // "hop_pool"
  std::vector<std::string> AltEndpoints;       // "alt_endpoints"
  std::vector<backupConfig> Backups;           // "backups", in order of preference
  std::optional<Json> ObfsProfile;             // "obfs_profile": full masking profile (FullProfile)
  std::optional<tcpRealityConfig> TCPReality;  // "tcp_reality"
  std::string WSSEndpoint;                     // "wss_endpoint"
  bool operator==(const nodeConfig&) const = default;
};

void decodeJson(const Json& j, tcpRealityConfig& out, JsonDecoder& d);
void decodeJson(const Json& j, backupConfig& out, JsonDecoder& d);
void decodeJson(const Json& j, nodeConfig& out, JsonDecoder& d);

}  // namespace pellux::core
