// Versions, the automatic-download rule and the manifest's decoding.
#include "core/update/manifest.h"

#include <gtest/gtest.h>

#include "testbrain/backend.h"

namespace pellux::core {
namespace {

// The cases mark the limits of the form: up to four groups of up to four digits pass, while a
// fifth group, a fifth digit, an empty group or any other character does not.
TEST(Versions, FormAndOrder) {
  struct Form {
    const char* v;
    bool valid;
  } forms[] = {
      {"1", true},      {"1.1.29", true}, {"9999.0.0.1", true}, {"1.2.3.4.5", false},
      {"12345", false}, {"1..2", false},  {"", false},          {".1", false},
      {"1.", false},    {"1.2a", false},  {"1.2 ", false},      {"-1.2", false},
  };
  for (const auto& f : forms) EXPECT_EQ(validVersion(f.v), f.valid) << f.v;

  // Groups compare as numbers, so 1.9 is below 1.10, and a missing group counts as zero, so
  // neither of 1.2 and 1.2.0 is less than the other. An earlier group decides before later ones: 2
  // is not below 1.99.99.
  struct Order {
    const char *a, *b;
    bool less;
  } orders[] = {
      {"1.9", "1.10", true},   {"1.10", "1.9", false}, {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false}, {"1.2", "1.2.1", true}, {"1.1.28", "1.1.29", true},
      {"2", "1.99.99", false}, {"", "0.0.1", true},    {"1.x", "1.0", false},
  };
  for (const auto& o : orders) EXPECT_EQ(versionLess(o.a, o.b), o.less) << o.a << " < " << o.b;
}

// A manifest that meets the download rule in every field, so each case can break it by changing
// just one.
updateInfo manifest() {
  updateInfo m;
  m.Platform = "windows";
  m.Latest = "1.1.29";
  m.Min = "1.0";
  m.URL = "https://dl.pellux.test/Pellux-1.1.29.exe";
  m.SHA256 = std::string(64, 'a');
  m.Size = 1000;
  return m;
}

TEST(Manifest, AutomaticDownloadRule) {
  // The size limit is inclusive: 600 * 1024 * 1024 = 629145600 bytes is still allowed, one byte
  // more is not.
  struct Case {
    const char* what;
    void (*change)(updateInfo&);
    bool allowed;
  } cases[] = {
      {"as signed", [](updateInfo&) {}, true},
      {"600 MiB", [](updateInfo& m) { m.Size = 629145600; }, true},
      {"a byte more", [](updateInfo& m) { m.Size = 629145601; }, false},
      {"empty", [](updateInfo& m) { m.Size = 0; }, false},
      {"plain http", [](updateInfo& m) { m.URL = "http://dl.pellux.test/x.exe"; }, false},
      {"upper-case digest", [](updateInfo& m) { m.SHA256 = std::string(64, 'A'); }, false},
      {"short digest", [](updateInfo& m) { m.SHA256 = std::string(63, 'a'); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    updateInfo m = manifest();
    c.change(m);
    EXPECT_EQ(autoAllowed(m), c.allowed) << c.what;
  }
  EXPECT_EQ(installerName(manifest()), "Pellux-1.1.29.exe");
}

TEST(Manifest, OpensOnlyASignedManifestForThisPlatform) {
  auto keys = testbrain::generateKeys();
  SigningKey key{};
  std::copy(keys.signingPublic.begin(), keys.signingPublic.end(), key.begin());
  // Builds an answer as the backend sends it, with the payload signed under "signed". With
  // `corrupt` the blob is made so that its signature fails.
  auto data = [&](const std::string& payload, bool corrupt = false) {
    return jsonCompact(
        OrderedJson{{"signed", testbrain::signedBlob(keys.signingPrivate, payload, corrupt)}});
  };
  const std::string good =
      R"({"v": 3, "platform": "windows", "latest": "1.1.29", "min_supported": "1.0", "url": "https://dl.pellux.test/x", "sha256": ")" +
      std::string(64, 'b') + R"(", "size": 42, "notes": "Исправления", "issued_at": 1700000000})";

  // The result has two levels: ok() says the answer could be read, and the value inside says
  // whether it held a manifest.
  auto opened = openUpdate(data(good), key);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(*opened);
  EXPECT_EQ((*opened)->V, 3);
  EXPECT_EQ((*opened)->Min, "1.0");
  EXPECT_EQ((*opened)->Size, 42);
  EXPECT_EQ((*opened)->Notes, "Исправления");
  EXPECT_EQ((*opened)->IssuedAt, 1700000000);

  // An answer without a manifest is not an error, so a caller must test the inner value before
  // using it.
  for (const char* none : {"", "null", "{}", R"({"signed": null})"}) {
    auto r = openUpdate(none, key);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_FALSE(*r) << none;
  }
  // A good signature is not enough: a validly signed payload is still refused for another
  // platform, a missing min_supported or a malformed version. The version is quoted with escapes
  // in the error, so its newline cannot split a log line.
  struct Bad {
    std::string data;
    std::string error;
  } bad[] = {
      {data(good, true), "signature does not verify"},
      {"[1]", "cannot decode array into object"},
      {R"({"signed": "x"})", "cannot decode string into object at signed"},
      {data(R"({"platform": "windows", "latest": "1.1.29"})"),
       R"(update for "windows", version "1.1.29")"},  // no min_supported
      {data(R"({"platform": "macos", "latest": "1.1.29", "min_supported": "1"})"),
       R"(update for "macos", version "1.1.29")"},
      {data(R"({"platform": "windows", "latest": "1.1.29\n", "min_supported": "1"})"),
       R"(update for "windows", version "1.1.29\n")"},
      {data(R"({"platform": "windows", "latest": "1", "min_supported": "1", "size": "9"})"),
       "cannot decode string into integer at size"},
  };
  for (const auto& b : bad) {
    auto r = openUpdate(b.data, key);
    ASSERT_FALSE(r.ok()) << b.data;
    EXPECT_EQ(r.error().text(), b.error);
  }
}

}  // namespace
}  // namespace pellux::core
