/*
 * Turns the reply of an update check into a manifest the updater can act on, and holds the version
 * rules that go with it. openUpdate parses the outer JSON, has the signed part verified and
 * decoded, then checks platform and versions, so its caller sees a manifest, nothing, or an error.
 * validVersion is the strict test for text that goes into file names and comparisons, while
 * versionLess tolerates any text.
 */
#include "core/update/manifest.h"

#include <fmt/format.h>

#include <limits>

namespace pellux::core {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal number at the start of `part`, 0 when it has none; very long
// numbers saturate.
uint64_t leadingNumber(std::string_view part) {
  uint64_t n = 0;
  for (char c : part) {
    if (!isDigit(c)) break;
    // Tested before multiplying: the largest n let through is 1844674407370955160, and ten times
    // that plus 9 still fits in 64 bits.
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10)
      return std::numeric_limits<uint64_t>::max();
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Part `i` of a dotted version, or nothing past the last part.
std::optional<std::string_view> part(std::string_view v, size_t i) {
  // For "1.2.3" and i = 1, start moves to 2, the next dot is at 3, and the part is "2". A trailing
  // dot yields an empty part, not a missing one.
  size_t start = 0;
  for (size_t k = 0; k < i; ++k) {
    size_t dot = v.find('.', start);
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
  size_t end = v.find('.', start);
  return v.substr(start, end == std::string_view::npos ? v.size() - start : end - start);
}

struct checkVersionData {
  std::optional<SignedBlob> Signed;
};

void decodeJson(const Json& j, checkVersionData& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "signed", out.Signed);
}

}  // namespace

void decodeJson(const Json& j, updateInfo& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "v", out.V);
  d.field(j, "platform", out.Platform);
  d.field(j, "latest", out.Latest);
  d.field(j, "min_supported", out.Min);
  d.field(j, "url", out.URL);
  d.field(j, "sha256", out.SHA256);
  d.field(j, "size", out.Size);
  d.field(j, "notes", out.Notes);
  d.field(j, "issued_at", out.IssuedAt);
}

// Accepts one to four parts of one to four digits each. "1.20.3" passes; "1..2" and "1." fail on a
// part without digits, "12345" on its length, and "1.2.3.4.5" at the fourth dot.
bool validVersion(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t digits = 0;
    while (i < v.size() && isDigit(v[i])) {
      ++i;
      ++digits;
    }
    if (digits < 1 || digits > 4) return false;
    ++parts;
    if (i == v.size()) return parts <= 4;
    if (v[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// Parts compare as numbers, so 1.9 is less than 1.10, where text order would say otherwise. A
// missing part counts as 0: 1.2 and 1.2.0 are equal, and neither is less.
bool versionLess(std::string_view a, std::string_view b) {
  for (size_t i = 0;; ++i) {
    auto pa = part(a, i);
    auto pb = part(b, i);
    if (!pa && !pb) return false;
    uint64_t na = pa ? leadingNumber(*pa) : 0;
    uint64_t nb = pb ? leadingNumber(*pb) : 0;
    if (na != nb) return na < nb;
  }
}

bool autoAllowed(const updateInfo& m) {
  bool hexDigest = m.SHA256.size() == 64;
  // Capital hex digits are refused, so a digest must be written in lowercase to pass.
  for (char c : m.SHA256) hexDigest = hexDigest && (isDigit(c) || (c >= 'a' && c <= 'f'));
  return m.URL.starts_with("https://") && hexDigest && m.Size >= 1 && m.Size <= kMaxAutoSize &&
         validVersion(m.Latest);
}

std::string quotedText(std::string_view s) {
  // The debug format adds quotes and escapes control characters, so a line break in foreign text
  // cannot start a new log line.
  return fmt::format("{:?}", s);
}

std::string installerName(const updateInfo& m) {
  // InstallUpdate rebuilds this name to check the recorded file, so a change here affects which
  // download it accepts. A version that passed validVersion holds only digits and dots and cannot
  // bring in a path separator.
  return "Pellux-" + m.Latest + ".exe";
}

Result<std::optional<updateInfo>> openUpdate(std::string_view data, const SigningKey& key) {
  // Empty data is treated like JSON null: both mean that there is no update, which is not an
  // error. A reply without "signed" ends the same way.
  auto parsed = data.empty() ? Result<Json>(Json()) : jsonParse(data);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return std::optional<updateInfo>();
  checkVersionData wrapper;
  JsonDecoder d;
  decodeJson(*parsed, wrapper, d);
  if (!d.ok()) return Error(d.error());
  if (!wrapper.Signed) return std::optional<updateInfo>();
  updateInfo m;
  PELLUX_TRY(openSigned(*wrapper.Signed, key, m));
  // A good signature is not enough: a manifest for another platform, or with a malformed version,
  // is refused. The texts are quoted in the error because they have just failed, or may have
  // failed, these checks.
  if (m.Platform != kUpdatePlatform || !validVersion(m.Latest) || !validVersion(m.Min)) {
    return Error(
        fmt::format("update for {}, version {}", quotedText(m.Platform), quotedText(m.Latest)));
  }
  return std::optional(std::move(m));
}

}  // namespace pellux::core
