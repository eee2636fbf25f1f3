/*
 * Supplies the deployment's settings: built-in values, which a JSON file in the data directory may
 * override key by key. Loading reads the file, and parsing starts from a copy of the built-in
 * values and looks up each member in a table of functions that check a value and store it in its
 * field. The first unknown key or bad value ends the parse with an error naming the place, so a
 * partly applied deployment is never returned. Keys that are absent keep their built-in values.
 */
#include "core/brain/deployment.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/files.h"

namespace pellux::core {

namespace {

// Placeholder production keys: only the public halves exist here; the
// backend that holds the private halves replaces them at deployment.
constexpr const char* kRegistrationPublicKey = "Oo7O4LgwPJ6cX7nS2VYFHJb6IaddDkOzi+BpuCuVinY=";
constexpr const char* kSigningPublicKey = "lTyxaBnRbURDOum9VuEYRczjHUft3GLiMsAxY9vvHDk=";

// `key` may be a path into the file, as in "deployment: api_fronts[1].domain: empty".
Error bad(std::string_view key, std::string_view problem) {
  return Error(fmt::format("deployment: {}: {}", key, problem));
}

std::array<uint8_t, 32> key32(const char* base64) {
  auto raw = base64Decode(base64);
  std::array<uint8_t, 32> out{};
  // The size is compared before copying because the array has room for exactly 32 bytes.
  if (raw && raw->size() == out.size()) std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// Dotted quad, four decimal octets, no leading zeros, none above 255.
bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // The bound includes `s.size()` so that a trailing dot is caught: in "1.2.3." the last round
  // starts at 6, finds an empty octet and fails. An empty string fails the same way in the first
  // round.
  while (i <= s.size()) {
    size_t end = s.find('.', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view octet = s.substr(i, end - i);
    // The limit of three characters also bounds `v` to 999, so the sum below cannot overflow.
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    int v = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (end == s.size()) break;
    i = end + 1;
  }
  // Too few and too many octets both end here: "1.2.3" counts 3 and is refused.
  return parts == 4;
}

Result<std::string> asString(const Json& v, std::string_view key) {
  if (!v.is_string()) return bad(key, "want a string");
  return v.get<std::string>();
}

// The length is checked after decoding, so the result is always a full 32 bytes or an error naming
// the key.
Result<std::array<uint8_t, 32>> asKey(const Json& v, std::string_view key) {
  auto s = asString(v, key);
  if (!s.ok()) return s.error();
  auto raw = base64Decode(*s);
  if (!raw || raw->size() != 32) return bad(key, "want standard base64 of 32 bytes");
  std::array<uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// One element of another type fails the whole list; nothing is skipped or converted.
Result<std::vector<std::string>> asStrings(const Json& v, std::string_view key) {
  if (!v.is_array()) return bad(key, "want a list of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return bad(key, "want a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Every member of `obj` must be one of `known`.
Result<void> onlyKnown(const Json& obj, std::string_view where,
                       std::initializer_list<std::string_view> known) {
  // A misspelt key is thus an error instead of a setting that silently has no effect.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool found = false;
    for (auto k : known) found = found || it.key() == k;
    if (!found) return bad(where, fmt::format("unknown key \"{}\"", it.key()));
  }
  return {};
}

Result<std::vector<ApiDomain>> asFronts(const Json& v) {
  constexpr std::string_view key = "api_fronts";
  // An empty list is refused because the value replaces the built-in fronts, and post would have
  // none to try.
  if (!v.is_array() || v.empty()) return bad(key, "want a non-empty list of fronts");
  std::vector<ApiDomain> out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Errors name the element by its index from zero, so the second front is "api_fronts[1]".
    std::string where = fmt::format("{}[{}]", key, i);
    const Json& e = v[i];
    if (!e.is_object()) return bad(where, "want an object");
    PELLUX_TRY(onlyKnown(e, where, {"domain", "pins", "ips"}));
    ApiDomain d;
    // Only the domain is required; without "pins" or "ips" the lists stay empty.
    if (!e.contains("domain")) return bad(where, "domain missing");
    auto domain = asString(e["domain"], where + ".domain");
    if (!domain.ok()) return domain.error();
    if (domain->empty()) return bad(where + ".domain", "empty");
    d.Domain = *domain;
    if (e.contains("pins")) {
      auto pins = asStrings(e["pins"], where + ".pins");
      if (!pins.ok()) return pins.error();
      for (const auto& p : *pins) {
        auto raw = base64Decode(p);
        // A SHA-256 digest is 32 bytes. The decoded form serves only for this check; the pin is
        // stored as its base64 text.
        if (!raw || raw->size() != 32) {
          return bad(where + ".pins", "want standard base64 of a SHA-256 digest");
        }
      }
      d.Pins = *pins;
    }
    if (e.contains("ips")) {
      auto ips = asStrings(e["ips"], where + ".ips");
      if (!ips.ok()) return ips.error();
      // The addresses are not checked here; resolveAPIHost skips those that are not IPv4.
      d.IPs = *ips;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<DohResolver>> asResolvers(const Json& v) {
  constexpr std::string_view key = "doh_resolvers";
  // Unlike the fronts, this list may be empty: doh then fails without an exchange, and hosts must
  // get their address from the front's list or from their name.
  if (!v.is_array()) return bad(key, "want a list of resolvers");
  std::vector<DohResolver> out;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string where = fmt::format("{}[{}]", key, i);
    const Json& e = v[i];
    if (!e.is_object()) return bad(where, "want an object");
    PELLUX_TRY(onlyKnown(e, where, {"ip", "server_name"}));
    if (!e.contains("ip") || !e.contains("server_name")) {
      return bad(where, "want both ip and server_name");
    }
    auto ip = asString(e["ip"], where + ".ip");
    if (!ip.ok()) return ip.error();
    // The resolver is dialled at this address, so a host name here would itself need resolving.
    if (!isIPv4(*ip)) return bad(where + ".ip", "want an IPv4 address");
    auto name = asString(e["server_name"], where + ".server_name");
    if (!name.ok()) return name.error();
    if (name->empty()) return bad(where + ".server_name", "empty");
    out.push_back({*ip, *name});
  }
  return out;
}

// A non-empty list of http or https URLs.
Result<std::vector<std::string>> asTargets(const Json& v, std::string_view key) {
  auto urls = asStrings(v, key);
  if (!urls.ok()) return urls.error();
  // The list replaces the built-in one, so an empty list would leave no target at all.
  if (urls->empty()) return bad(key, "want at least one URL");
  for (const auto& u : *urls) {
    // Only the scheme is examined, in lower case; the rest of the URL is taken as it is.
    if (!u.starts_with("https://") && !u.starts_with("http://")) {
      return bad(key, "want http or https URLs");
    }
  }
  return urls;
}

using Apply = std::function<Result<void>(const Json&, Deployment&)>;

// The keys of deployment.json and how each is taken.
const std::map<std::string, Apply, std::less<>>& appliers() {
  // Built once, on first use. Each function writes its field only after the value has passed its
  // checks, and lists replace the built-in ones rather than extend them. A new key needs an entry
  // here, or parseDeployment refuses it.
  static const std::map<std::string, Apply, std::less<>> table = {
      {"envelope_salt",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto s = asString(v, "envelope_salt");
         if (!s.ok()) return s.error();
         // Counted in bytes: a character outside ASCII takes several in UTF-8, and its bytes fail
         // the range check below. Control characters fail it too.
         bool ascii = s->size() == 6;
         for (char c : *s) ascii = ascii && c >= 0x20 && c <= 0x7e;
         if (!ascii) return bad("envelope_salt", "want 6 ASCII characters");
         d.EnvelopeSalt = *s;
         return {};
       }},
      {"registration_public_key",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto k = asKey(v, "registration_public_key");
         if (!k.ok()) return k.error();
         d.RegistrationPublicKey = *k;
         return {};
       }},
      {"signing_public_key",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto k = asKey(v, "signing_public_key");
         if (!k.ok()) return k.error();
         d.SigningPublicKey = *k;
         return {};
       }},
      {"api_fronts",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto f = asFronts(v);
         if (!f.ok()) return f.error();
         d.ApiFronts = *f;
         return {};
       }},
      {"doh_resolvers",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto r = asResolvers(v);
         if (!r.ok()) return r.error();
         d.DohResolvers = *r;
         return {};
       }},
      {"wildcard_dns_suffix",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto s = asString(v, "wildcard_dns_suffix");
         if (!s.ok()) return s.error();
         // ".label.tld": a leading dot and two non-empty labels.
         size_t dot = s->size() == 7 ? s->find('.', 1) : std::string::npos;
         // For ".nip.io" the second dot is at 4, between 1 and 6, and no other follows, so it
         // passes. "..nipio" has it at 1 and ".nipio." at 6, which would leave an empty label.
         bool ok = s->size() == 7 && (*s)[0] == '.' && dot != std::string::npos && dot > 1 &&
                   dot < 6 && s->find('.', dot + 1) == std::string::npos;
         for (char c : *s) {
           // Upper case is refused because nipioIP lowers the host name before comparing it with
           // the suffix.
           ok = ok && (c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
         }
         if (!ok) return bad("wildcard_dns_suffix", "want 7 characters like \".nip.io\"");
         d.WildcardDnsSuffix = *s;
         return {};
       }},
      {"extra_root_certs",
       [](const Json& v, Deployment& d) -> Result<void> {
         // Only the form is checked here, and an empty string is allowed; loadDeployment tests
         // whether the file can be read.
         auto s = asString(v, "extra_root_certs");
         if (!s.ok()) return s.error();
         if (!s->empty() && (*s)[0] != '/') return bad("extra_root_certs", "want an absolute path");
         d.ExtraRootCerts = *s;
         return {};
       }},
      {"health_tunnel_targets",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto r = asTargets(v, "health_tunnel_targets");
         if (!r.ok()) return r.error();
         d.HealthTunnelTargets = *r;
         return {};
       }},
      {"health_ru_targets",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto r = asTargets(v, "health_ru_targets");
         if (!r.ok()) return r.error();
         d.HealthRUTargets = *r;
         return {};
       }},
      {"report_dsn",
       [](const Json& v, Deployment& d) -> Result<void> {
         // Any string is accepted, including an empty one; only the type is checked.
         auto s = asString(v, "report_dsn");
         if (!s.ok()) return s.error();
         d.ReportDsn = *s;
         return {};
       }},
      {"payment_domain",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto s = asString(v, "payment_domain");
         if (!s.ok()) return s.error();
         // Empty is accepted and leaves the domain unset. Otherwise a dot is needed inside the
         // name: "pay.example" passes, while "pay", ".example" and "pay." do not.
         bool ok = s->empty() || (s->find('.') != std::string::npos && s->front() != '.' &&
                                  s->back() != '.');
         for (char c : *s) {
           ok = ok && (c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
         }
         if (!ok) return bad("payment_domain", "want a lower-case domain name");
         d.PaymentDomain = *s;
         return {};
       }},
      {"payment_doh_url",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto s = asString(v, "payment_doh_url");
         if (!s.ok()) return s.error();
         if (!s->starts_with("https://") || s->size() <= 8) {
           return bad("payment_doh_url", "want an https URL");
         }
         d.PaymentDohURL = *s;
         return {};
       }},
      {"payment_resolvers",
       [](const Json& v, Deployment& d) -> Result<void> {
         auto ips = asStrings(v, "payment_resolvers");
         if (!ips.ok()) return ips.error();
         if (ips->empty()) return bad("payment_resolvers", "want a non-empty list");
         for (const auto& ip : *ips) {
           // One entry that is not IPv4 refuses the whole list, and the field keeps its previous
           // value.
           if (!isIPv4(ip)) return bad("payment_resolvers", "want IPv4 addresses");
         }
         d.PaymentResolvers = *ips;
         return {};
       }},
  };
  return table;
}

}  // namespace

// Built on the first call and then shared; the reference stays valid for the rest of the program,
// and initialisation is thread-safe.
const Deployment& builtinDeployment() {
  static const Deployment d = [] {
    Deployment b;
    b.EnvelopeSalt = "plxev1";
    b.RegistrationPublicKey = key32(kRegistrationPublicKey);
    b.SigningPublicKey = key32(kSigningPublicKey);
    // The order matters: a new Brain without a stored list starts with the first front. The second
    // one carries its address in its name, so nipioIP finds it without a DNS-over-HTTPS lookup.
    b.ApiFronts = {
        ApiDomain{"api.pellux.net", {}, {}},
        ApiDomain{"api-203-0-113-7.nip.io", {}, {}},
    };
    // doh asks these in order and stops at the first usable address.
    b.DohResolvers = {
        DohResolver{"1.1.1.1", "cloudflare-dns.com"},
        DohResolver{"8.8.8.8", "dns.google"},
    };
    // Has to match the ending of the second front above, or nipioIP would not recognise its name.
    b.WildcardDnsSuffix = ".nip.io";
    b.HealthTunnelTargets = {
        "https://www.google.com/generate_204",
        "https://cp.cloudflare.com/",
        "https://www.msftconnecttest.com/connecttest.txt",
        "https://captive.apple.com/hotspot-detect.html",
    };
    b.HealthRUTargets = {"https://ya.ru/", "https://api.vk.com/", "https://www.gosuslugi.ru/"};
    // The payment domain and its resolver's DoH host are set per
    // deployment; until then no name is a payment host.
    b.PaymentDohURL = "https://dns.payment-resolver.invalid/dns-query";
    b.PaymentResolvers = {"77.88.8.8", "77.88.8.1"};
    return b;
  }();
  return d;
}

Result<Deployment> parseDeployment(std::string_view json) {
  auto parsed = jsonParse(json);
  if (!parsed.ok()) return Error::wrap("deployment", parsed.error());
  if (!parsed->is_object()) return Error("deployment: want a JSON object");
  // Working on a copy keeps the shared built-in values unchanged.
  Deployment d = builtinDeployment();
  const auto& table = appliers();
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto apply = table.find(it.key());
    if (apply == table.end()) return Error(fmt::format("deployment: unknown key \"{}\"", it.key()));
    PELLUX_TRY(apply->second(*it, d));
    // Recorded only after the value was accepted, so the list names exactly the keys taken from
    // the file, even where a value equals the built-in one.
    d.Overridden.push_back(it.key());
  }
  return d;
}

Result<Deployment> loadDeployment(const std::string& dataDir) {
  auto text = platform::readTrustedFile(dataDir + "/" + kDeploymentFile);
  if (!text.ok()) {
    // Only a missing file means the built-in values. One that exists but cannot be read is an
    // error, so an intended override is not silently ignored.
    if (text.error().is(platform::kFileNotFound)) return builtinDeployment();
    return Error::wrap("deployment", text.error());
  }
  auto d = parseDeployment(*text);
  if (!d.ok()) return d.error();
  if (!d->ExtraRootCerts.empty()) {
    // The certificates decide whom the transport trusts: same rule as the file.
    auto certs = platform::readTrustedFile(d->ExtraRootCerts);
    // The contents are dropped: reading here only makes a bad path fail at loading instead of at
    // the first connection. The transport receives the path.
    if (!certs.ok()) return Error::wrap("deployment: extra_root_certs", certs.error());
  }
  return d;
}

}  // namespace pellux::core
