#include "wgcore/domains/domains.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <idn2.h>
#include <libpsl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_set>

namespace pellux::wgcore::domains {

const ErrorTag kNotADomain{"not a domain"};
const ErrorTag kPublicSuffix{"a public suffix, not a site"};

namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

Error notADomain() {
  return Error(kNotADomain, kNotADomain.name);
}

// Length of the white-space character (ASCII or Unicode White_Space, UTF-8)
// that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  uint8_t c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    uint8_t d = b(2);  // U+2000..200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, 0)) s.remove_prefix(n);
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (spaceAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
  }
  return s;
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "^[a-z][a-z0-9+.-]*://": the length of the scheme and its "://", or 0.
size_t schemeLength(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return 0;
  size_t i = 1;
  while (i < s.size() && (isAlnum(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
  return s.substr(i, 3) == "://" ? i + 3 : 0;
}

// The host part of what a person typed, before IDNA conversion (steps 1-6).
std::string hostPart(std::string_view text) {
  std::string s(trimSpace(text));
  for (char& c : s) c = lowerAscii(c);
  std::string_view v(s);
  v.remove_prefix(schemeLength(v));
  v = v.substr(0, v.find_first_of("/?#"));
  if (size_t at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
  v = v.substr(0, v.find(':'));
  if (v.ends_with('.')) v.remove_suffix(1);
  if (v.starts_with("*.")) v.remove_prefix(2);
  if (v.starts_with('.')) v.remove_prefix(1);
  return std::string(v);
}

// UTS #46 lookup conversion to ASCII. STD3 is enforced by hostnameShape on
// the result rather than by libidn2's flag, which deletes the characters
// STD3 disallows (a space, "_", "/") instead of failing on them.
bool toAscii(const std::string& host, std::string& ascii) {
  if (host.find('\0') != std::string::npos) return false;  // would cut the C string short
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return false;
  ascii = out;
  return true;
}

// Step 9: length, label count and the letters-digits-hyphens form of every
// label; a top label of digits only is an IPv4 address, not a name.
bool hostnameShape(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  size_t labels = 0;
  std::string_view last;
  for (size_t start = 0; start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    ++labels;
    last = label;
    start = dot + 1;
  }
  if (labels < 2) return false;
  for (char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

// The newest of libpsl's built-in list and the system's list file; loaded
// once. Without any list, libpsl answers every name as a public suffix, so
// nothing is accepted rather than a suffix let through.
const psl_ctx_t* suffixList() {
  struct Holder {
    psl_ctx_t* latest = psl_latest(nullptr);
    ~Holder() { psl_free(latest); }
    const psl_ctx_t* get() const { return latest != nullptr ? latest : psl_builtin(); }
  };
  static const Holder holder;
  return holder.get();
}

bool isPublicSuffix(const std::string& name, bool allowPrivateSuffix) {
  const psl_ctx_t* psl = suffixList();
  // Only the list's own rules: the implicit "*" rule would make every
  // unknown top-level name a suffix, and single labels never get here.
  if (psl_is_public_suffix2(psl, name.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE)) {
    return true;
  }
  if (!psl_is_public_suffix2(psl, name.c_str(), PSL_TYPE_PRIVATE | PSL_TYPE_NO_STAR_RULE)) {
    return false;
  }
  return !(allowPrivateSuffix && name.find('.') != std::string::npos);
}

std::string isoDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d}", tm);
}

}  // namespace

Result<std::string> normalize(std::string_view text, bool allowPrivateSuffix) {
  std::string name;
  if (!toAscii(hostPart(text), name)) return notADomain();
  if (name.size() > 3 && name.starts_with("www.")) name.erase(0, 4);
  if (!hostnameShape(name)) return notADomain();
  if (isPublicSuffix(name, allowPrivateSuffix)) return Error(kPublicSuffix, kPublicSuffix.name);
  return name;
}

Compacted CompactDomains(const std::vector<std::string>& list, bool allowPrivateSuffix) {
  Compacted out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : list) {
    if (trimSpace(entry).empty()) continue;
    auto name = normalize(entry, allowPrivateSuffix);
    if (!name.ok()) {
      out.rejected.push_back(entry);
    } else if (seen.insert(*name).second) {
      out.kept.push_back(std::move(name).value());
    }
  }
  // A name is covered when one of its proper parent names is kept too.
  auto covered = [&](std::string_view name) {
    for (size_t dot = name.find('.'); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
      if (seen.contains(std::string(name.substr(dot + 1)))) return true;
    }
    return false;
  };
  std::erase_if(out.kept, covered);
  return out;
}

std::string suffixListVersion() {
  std::string text = fmt::format("libpsl {}, built-in list of {}", psl_get_version(),
                                 isoDate(psl_builtin_file_time()));
  if (const char* dist = psl_dist_filename(); dist != nullptr && *dist != '\0') {
    struct stat st {};
    if (stat(dist, &st) == 0) {
      text += fmt::format(", system list {} of {}", dist, isoDate(st.st_mtime));
    } else {
      text += fmt::format(", no system list at {}", dist);
    }
  }
  return text;
}

}  // namespace pellux::wgcore::domains
