/*
 * Fills the configuration structs from parsed JSON, one member per key, with a decodeJson overload
 * for each struct. The overload for the node reaches the other two through its backups and TCP
 * parameters, and they share one JsonDecoder. A value that is not an object leaves its struct as
 * it was. These functions compare no ranges or formats, so a port or an address has to be checked
 * where it is used.
 */
#include "core/brain/node_config.h"

namespace pellux::core {

void decodeJson(const Json& j, tcpRealityConfig& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "pubkey", out.PubKey);
  d.field(j, "short_id", out.ShortID);
  d.field(j, "sni", out.SNI);
  d.field(j, "port", out.Port);
}

void decodeJson(const Json& j, backupConfig& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "endpoint", out.Endpoint);
  d.field(j, "server_pubkey", out.ServerKey);
  d.field(j, "address", out.Address);
  d.field(j, "country", out.Country);
  d.field(j, "alt_id", out.AltID);
  d.field(j, "tcp_reality", out.TCPReality);
  d.field(j, "wss_endpoint", out.WSSEndpoint);
  d.field(j, "obfs", out.Obfs);
  d.field(j, "hop_pool", out.HopPool);
  d.field(j, "alt_endpoints", out.AltEndpoints);
}

void decodeJson(const Json& j, nodeConfig& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "v", out.V);
  d.field(j, "issued_at", out.IssuedAt);
  d.field(j, "endpoint", out.Endpoint);
  d.field(j, "server_pubkey", out.ServerKey);
  d.field(j, "address", out.Address);
  d.field(j, "dns", out.DNS);
  d.field(j, "allowed_ips", out.AllowedIPs);
  d.field(j, "alt_id", out.AltID);
  d.field(j, "country", out.Country);
  d.field(j, "node", out.Node);
  d.field(j, "mode", out.Mode);
  d.field(j, "obfs", out.Obfs);
  d.field(j, "obfuscation_mode", out.ObfuscationMode);
  d.field(j, "hop_pool", out.HopPool);
  d.field(j, "alt_endpoints", out.AltEndpoints);
  // Elements go through the backupConfig overload above, nested "tcp_reality" included.
  d.field(j, "backups", out.Backups);
  d.field(j, "obfs_profile", out.ObfsProfile);
  d.field(j, "tcp_reality", out.TCPReality);
  d.field(j, "wss_endpoint", out.WSSEndpoint);
}

}  // namespace pellux::core
