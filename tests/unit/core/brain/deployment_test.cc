/*
 * Checks how deployment settings are put together from compiled-in values and an optional JSON
 * file. parseDeployment lays the keys it finds over the built-in ones, records their names in
 * Overridden and rejects the whole text at the first bad value. loadDeployment takes a directory,
 * falls back to the built-in values when there is no deployment.json, and otherwise checks the
 * file's type, owner and mode as well as its content. The tests compare complete error texts, so a
 * changed wording or path in a message shows up here.
 */
#include "core/brain/deployment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/encoding.h"
#include "base/json.h"
#include "support/testing.h"

namespace pellux::core {
namespace {

// Keys are written as standard base64 with padding, the one form that the parser accepts for them.
std::string b64(const std::array<uint8_t, 32>& k) {
  return base64Encode(k);
}

// The compiled-in values pass the same checks as an override.
TEST(Deployment, BuiltinValuesAreWellFormed) {
  const Deployment& b = builtinDeployment();
  // Writes the built-in values out under the names the file format uses, so the parser judges them
  // as if an operator had supplied them.
  OrderedJson j = OrderedJson::object();
  j["envelope_salt"] = b.EnvelopeSalt;
  j["registration_public_key"] = b64(b.RegistrationPublicKey);
  j["signing_public_key"] = b64(b.SigningPublicKey);
  // Set to an array explicitly: an entry that nothing is pushed to would stay null, which is not a
  // list.
  j["api_fronts"] = OrderedJson::array();
  for (const auto& f : b.ApiFronts) {
    j["api_fronts"].push_back({{"domain", f.Domain}, {"pins", f.Pins}, {"ips", f.IPs}});
  }
  j["doh_resolvers"] = OrderedJson::array();
  for (const auto& r : b.DohResolvers) {
    j["doh_resolvers"].push_back({{"ip", r.IP}, {"server_name", r.ServerName}});
  }
  j["wildcard_dns_suffix"] = b.WildcardDnsSuffix;
  j["extra_root_certs"] = b.ExtraRootCerts;
  // The built-in value is empty, so this also shows that an empty report_dsn is accepted.
  j["report_dsn"] = b.ReportDsn;
  j["health_tunnel_targets"] = b.HealthTunnelTargets;
  j["health_ru_targets"] = b.HealthRUTargets;
  j["payment_domain"] = b.PaymentDomain;
  j["payment_doh_url"] = b.PaymentDohURL;
  j["payment_resolvers"] = b.PaymentResolvers;
  auto again = parseDeployment(jsonCompact(j));
  ASSERT_TRUE(again.ok()) << again.error().text();
  // All 13 keys set above must be listed. A new setting has to be added to this test and to the
  // count.
  EXPECT_EQ(again->Overridden.size(), 13u);
  EXPECT_EQ(b.HealthTunnelTargets.size(), 4u);
  EXPECT_EQ(b.HealthRUTargets.size(), 3u);
  EXPECT_EQ(b.PaymentResolvers, (std::vector<std::string>{"77.88.8.8", "77.88.8.1"}));
  EXPECT_EQ(again->RegistrationPublicKey, b.RegistrationPublicKey);
  EXPECT_NE(b.RegistrationPublicKey, (std::array<uint8_t, 32>{}));
  EXPECT_NE(b.SigningPublicKey, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(b.ApiFronts.size(), 2u);
  EXPECT_EQ(b.DohResolvers.size(), 2u);
  EXPECT_TRUE(b.ReportDsn.empty());
}

TEST(Deployment, PresentKeysReplaceTheRestStays) {
  auto d = parseDeployment(R"({
    "envelope_salt": "tst-01",
    "registration_public_key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
    "api_fronts": [{"domain": "127.0.0.1", "pins": ["47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="]},
                   {"domain": "api.test", "ips": ["10.0.0.1", "::1"]}],
    "doh_resolvers": [],
    "report_dsn": "https://reports.test/1",
    "health_ru_targets": ["http://198.18.0.9/"]
  })");
  ASSERT_TRUE(d.ok()) << d.error().text();
  const Deployment& b = builtinDeployment();
  EXPECT_EQ(d->EnvelopeSalt, "tst-01");
  EXPECT_EQ(d->RegistrationPublicKey[0], 1);
  // The first and last bytes, 1 and 32, show that the key is decoded to its full length and in
  // order.
  EXPECT_EQ(d->RegistrationPublicKey[31], 32);
  ASSERT_EQ(d->ApiFronts.size(), 2u);
  // Pins and IPs are both optional: each of the two fronts leaves one of them out.
  EXPECT_EQ(d->ApiFronts[0].Pins.size(), 1u);
  EXPECT_EQ(d->ApiFronts[1].IPs, (std::vector<std::string>{"10.0.0.1", "::1"}));
  // An empty resolver list is a valid override and replaces the built-in entries. An empty
  // api_fronts, by contrast, is an error in the next test.
  EXPECT_TRUE(d->DohResolvers.empty());
  EXPECT_EQ(d->ReportDsn, "https://reports.test/1");
  EXPECT_EQ(d->HealthRUTargets, std::vector<std::string>{"http://198.18.0.9/"});
  // The two health lists are independent: replacing one leaves the other built in.
  EXPECT_EQ(d->HealthTunnelTargets, b.HealthTunnelTargets);
  // Untouched keys keep the compiled-in values.
  EXPECT_EQ(d->SigningPublicKey, b.SigningPublicKey);
  EXPECT_EQ(d->WildcardDnsSuffix, b.WildcardDnsSuffix);
  // The names come sorted and not in the order of the file, which begins with envelope_salt.
  EXPECT_EQ(d->Overridden, (std::vector<std::string>{"api_fronts", "doh_resolvers", "envelope_salt",
                                                     "health_ru_targets", "registration_public_key",
                                                     "report_dsn"}));
  // An empty object is valid and changes nothing.
  auto none = parseDeployment("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Overridden.empty());
  EXPECT_EQ(none->EnvelopeSalt, b.EnvelopeSalt);
}

TEST(Deployment, BadValuesAndUnknownKeysAreErrors) {
  // Many values miss by one property. "abcdé" has five characters but six bytes in UTF-8, so
  // counting bytes would let it through. "nip.io." has seven characters without the leading dot,
  // ".nipio1" has no inner dot and ".nip.i" is one short. The signing key lacks its padding. A
  // null is a wrong type, not an absent key.
  const std::pair<std::string, std::string> cases[] = {
      // deployment.json                                  error
      {R"({"envelope_sallt": "abcdef"})", R"(deployment: unknown key "envelope_sallt")"},
      {R"({"envelope_salt": "abcde"})", "deployment: envelope_salt: want 6 ASCII characters"},
      {R"({"envelope_salt": "abcdé"})", "deployment: envelope_salt: want 6 ASCII characters"},
      {R"({"envelope_salt": 123456})", "deployment: envelope_salt: want a string"},
      {R"({"envelope_salt": null})", "deployment: envelope_salt: want a string"},
      {R"({"registration_public_key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="})",
       "deployment: registration_public_key: want standard base64 of 32 bytes"},
      {R"({"signing_public_key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"})",
       "deployment: signing_public_key: want standard base64 of 32 bytes"},
      {R"({"api_fronts": []})", "deployment: api_fronts: want a non-empty list of fronts"},
      {R"({"api_fronts": [{"domain": "a.test", "pin": []}]})",
       R"(deployment: api_fronts[0]: unknown key "pin")"},
      {R"({"api_fronts": [{"domain": "a.test"}, {"ips": []}]})",
       "deployment: api_fronts[1]: domain missing"},
      {R"({"api_fronts": [{"domain": ""}]})", "deployment: api_fronts[0].domain: empty"},
      {R"({"api_fronts": [{"domain": "a.test", "pins": ["abc="]}]})",
       "deployment: api_fronts[0].pins: want standard base64 of a SHA-256 digest"},
      {R"({"api_fronts": [{"domain": "a.test", "ips": [1]}]})",
       "deployment: api_fronts[0].ips: want a list of strings"},
      {R"({"payment_domain": "Pay.Test"})",
       "deployment: payment_domain: want a lower-case domain name"},
      {R"({"payment_domain": "test"})", "deployment: payment_domain: want a lower-case domain name"},
      {R"({"payment_doh_url": "http://doh.test/dns-query"})",
       "deployment: payment_doh_url: want an https URL"},
      {R"({"payment_resolvers": []})", "deployment: payment_resolvers: want a non-empty list"},
      {R"({"payment_resolvers": ["77.88.8.8", "::1"]})",
       "deployment: payment_resolvers: want IPv4 addresses"},
      {R"({"doh_resolvers": [{"ip": "1.1.1.01", "server_name": "x.test"}]})",
       "deployment: doh_resolvers[0].ip: want an IPv4 address"},
      {R"({"doh_resolvers": [{"ip": "1.1.1.256", "server_name": "x.test"}]})",
       "deployment: doh_resolvers[0].ip: want an IPv4 address"},
      {R"({"doh_resolvers": [{"ip": "1.1.1", "server_name": "x.test"}]})",
       "deployment: doh_resolvers[0].ip: want an IPv4 address"},
      {R"({"doh_resolvers": [{"ip": "1.1.1.1"}]})",
       "deployment: doh_resolvers[0]: want both ip and server_name"},
      {R"({"doh_resolvers": [{"ip": "1.1.1.1", "server_name": "x", "port": 443}]})",
       R"(deployment: doh_resolvers[0]: unknown key "port")"},
      {R"({"wildcard_dns_suffix": "nip.io."})",
       R"(deployment: wildcard_dns_suffix: want 7 characters like ".nip.io")"},
      {R"({"wildcard_dns_suffix": ".nipio1"})",
       R"(deployment: wildcard_dns_suffix: want 7 characters like ".nip.io")"},
      {R"({"wildcard_dns_suffix": ".nip.i"})",
       R"(deployment: wildcard_dns_suffix: want 7 characters like ".nip.io")"},
      {R"({"extra_root_certs": "certs/extra.pem"})",
       "deployment: extra_root_certs: want an absolute path"},
      {R"({"health_tunnel_targets": []})",
       "deployment: health_tunnel_targets: want at least one URL"},
      {R"({"health_ru_targets": ["ftp://ru.test/"]})",
       "deployment: health_ru_targets: want http or https URLs"},
      {R"(["envelope_salt"])", "deployment: want a JSON object"},
  };
  for (const auto& [json, want] : cases) {
    auto d = parseDeployment(json);
    ASSERT_FALSE(d.ok()) << json;
    // The whole text is compared, including the position: in api_fronts[1] the index tells the
    // operator which entry to mend.
    EXPECT_EQ(d.error().text(), want) << json;
  }
  auto broken = parseDeployment("{");
  ASSERT_FALSE(broken.ok());
  // Only the start is compared, because the rest of the text describes the JSON syntax error.
  // rfind from position 0 matches at the beginning or not at all.
  EXPECT_EQ(broken.error().text().rfind("deployment: ", 0), 0u) << broken.error().text();
}

TEST(Deployment, FileMustBeOwnedByRootAndWritableByNobodyElse) {
  testing::TempDir dir;
  std::string path = dir.file("deployment.json");
  // There is no deployment.json in the directory yet, which is no error.
  auto builtin = loadDeployment(dir.path());
  ASSERT_TRUE(builtin.ok()) << builtin.error().text();
  EXPECT_TRUE(builtin->Overridden.empty());

  std::string certs = dir.file("extra.pem");
  // A single header line is enough here: loading checks the file's path and permissions and does
  // not parse the certificates.
  testing::writeFileOrDie(certs, "-----BEGIN CERTIFICATE-----\n");
  ::chmod(certs.c_str(), 0644);
  testing::writeFileOrDie(path,
                          R"({"envelope_salt": "demo01", "extra_root_certs": ")" + certs + R"("})");
  struct Case {
    const char* what;
    // Changes one thing after the common reset. A failed ASSERT inside it leaves just this lambda,
    // so the loading below would still run.
    std::function<void()> prepare;
    std::string want;  // error text, empty = accepted
    // Set where the preparation gives the file to another user, which takes root's rights.
    bool rootOnly;
  };
  // Reading by others is allowed and writing is not: 0644 passes, while 0620 and 0606 are refused.
  // The certificates file is held to the same rule, and its error names the setting as well as the
  // path.
  const Case cases[] = {
      {"owner only", [&] { ::chmod(path.c_str(), 0600); }, "", false},
      {"readable by all", [&] { ::chmod(path.c_str(), 0644); }, "", false},
      {"group writable", [&] { ::chmod(path.c_str(), 0620); },
       "deployment: " + path + ": refused: writable by group or others", false},
      {"world writable", [&] { ::chmod(path.c_str(), 0606); },
       "deployment: " + path + ": refused: writable by group or others", false},
      {"another owner", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); },
       "deployment: " + path + ": refused: owned by uid 65534, not root", true},
      {"certificates writable by others", [&] { ::chmod(certs.c_str(), 0666); },
       "deployment: extra_root_certs: " + certs + ": refused: writable by group or others", false},
  };
  for (const auto& c : cases) {
    // Skipped rather than failed, so the other cases still run for an ordinary user.
    if (c.rootOnly && ::geteuid() != 0) continue;
    // Undoes what the case before did to the owner and the modes. The file goes to the effective
    // user, whose ownership the first two cases expect to be accepted even when that is not root.
    ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
    ::chmod(path.c_str(), 0600);
    ::chmod(certs.c_str(), 0644);
    c.prepare();
    auto d = loadDeployment(dir.path());
    if (c.want.empty()) {
      ASSERT_TRUE(d.ok()) << c.what << ": " << d.error().text();
      EXPECT_EQ(d->EnvelopeSalt, "demo01");
      // The path is kept as written in the file, so it must be absolute from the start.
      EXPECT_EQ(d->ExtraRootCerts, certs);
    } else {
      ASSERT_FALSE(d.ok()) << c.what;
      EXPECT_EQ(d.error().text(), c.want) << c.what;
    }
  }

  // A symbolic link in its place is refused, whatever it points to.
  ::chmod(path.c_str(), 0600);
  std::string real = dir.file("real.json");
  // The target keeps its content and the mode 0600 that was accepted above, so the link itself is
  // the one thing left to object to.
  std::filesystem::rename(path, real);
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  auto linked = loadDeployment(dir.path());
  ASSERT_FALSE(linked.ok());
  // The message names the link's own path, not the file it points to.
  EXPECT_EQ(linked.error().text(), "deployment: " + path + ": refused: a symbolic link");
}

}  // namespace
}  // namespace pellux::core
