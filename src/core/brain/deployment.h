// Deployment data: the values that must match the backend and the network
// the program is deployed for (backend public keys, the envelope salt, API
// fronts, DNS-over-HTTPS resolvers, the wildcard-DNS suffix, the
// error-report endpoint, extra trusted root certificates). Production
// values are compiled in; a deployment.json in the data directory replaces
// any of them for staging, the tests and the demo.
//
// deployment.json: one JSON object, every key optional, a present key
// replaces the compiled-in value, an unknown key (also inside api_fronts and
// doh_resolvers entries) is an error so that a typo never silently falls
// back to production values. The file must be owned by root and writable by
// nobody else, or it is refused.
//
//   envelope_salt             6 ASCII characters
//   registration_public_key   standard base64 of the 32-byte X25519 key
//   signing_public_key        standard base64 of the 32-byte Ed25519 key
//   api_fronts                [{"domain": "...", "pins": ["..."], "ips": ["..."]}], not empty
//   doh_resolvers             [{"ip": "IPv4", "server_name": "..."}]
//   wildcard_dns_suffix       7 characters: ".label.tld", e.g. ".nip.io"
//   extra_root_certs          absolute path of a PEM file trusted besides the
//                             system roots (same ownership rule); "" = none
//   report_dsn                error-report endpoint, "" = reports off
//   health_tunnel_targets     ["https://..."]: international sites the health
//                             checks resolve through the tunnel and probe directly
//   health_ru_targets         ["https://..."]: Russian sites probed directly
//   payment_domain            the payment provider's registrable domain, whose
//                             names the router resolves over DoH itself;
//                             "" = none
//   payment_doh_url           "https://host/dns-query" of the payment resolvers
//   payment_resolvers         ["IPv4", ...], not empty: the public resolvers
//                             whose payment questions the router answers; DoH
//                             connections go to the first
//
// The file holds no secrets: only public keys and addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/host/state.h"

namespace pellux::core {

// A DNS-over-HTTPS resolver, contacted by address.
struct DohResolver {
  std::string IP;          // IPv4 address to connect to
  std::string ServerName;  // TLS server name presented and validated
  bool operator==(const DohResolver&) const = default;
};

struct Deployment {
  std::string EnvelopeSalt;                       // salt of the device envelope keys
  std::array<uint8_t, 32> RegistrationPublicKey;  // X25519, target of registrations
  std::array<uint8_t, 32> SigningPublicKey;       // Ed25519, verifies signed records
  std::vector<ApiDomain> ApiFronts;               // built-in API fronts, in order
  std::vector<DohResolver> DohResolvers;          // tried in order
  std::string WildcardDnsSuffix;                  // e.g. ".nip.io"
  std::string ExtraRootCerts;                     // PEM file path, empty = none
  std::string ReportDsn;                          // empty = reports off
  // Default targets of the health checks (the backend's settings replace them).
  std::vector<std::string> HealthTunnelTargets;
  std::vector<std::string> HealthRUTargets;
  std::string PaymentDomain;                      // empty = no payment hosts
  std::string PaymentDohURL;                      // DoH endpoint of the payment resolvers
  std::vector<std::string> PaymentResolvers;      // IPv4, the first takes DoH connections
  // Keys taken from deployment.json, sorted (empty: compiled-in values only).
  std::vector<std::string> Overridden;
};

inline constexpr const char* kDeploymentFile = "deployment.json";

// The compiled-in production values.
const Deployment& builtinDeployment();

// Applies the JSON text over the compiled-in values. Errors start with
// "deployment: " and name the key.
Result<Deployment> parseDeployment(std::string_view json);

// <dataDir>/deployment.json over the compiled-in values; without the file,
// the compiled-in values. A file with the wrong owner or mode, a bad value
// or an unknown key is an error: the core must not run on a half-applied
// deployment.
Result<Deployment> loadDeployment(const std::string& dataDir);

}  // namespace pellux::core
