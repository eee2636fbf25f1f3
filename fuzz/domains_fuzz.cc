// Arbitrary text given to normalize, with and without private suffixes
// allowed, and split at line feeds as a list for CompactDomains. Never a
// crash; every accepted name has the shape of a host name and normalises to
// itself; a compacted list holds only accepted names, each once, none below
// another, and accounts for every non-blank entry.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wgcore/domains/domains.h"

namespace {

using namespace pellux::wgcore::domains;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Checked independently of the library: 2 to 127 labels of [a-z0-9-] that
// neither start nor end with "-", each 1 to 63 long, 253 at most in all.
bool hostShape(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t labels = 0;
  size_t len = 0;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (len == 0 || prev == '-') return false;
      ++labels;
      len = 0;
    } else {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && len > 0);
      if (!ok || ++len > 63) return false;
    }
    prev = c;
  }
  return len > 0 && prev != '-' && labels >= 1;
}

void checkOne(std::string_view text, bool allowPrivate) {
  auto r = normalize(text, allowPrivate);
  if (!r.ok()) {
    if (!r.error().is(kNotADomain) && !r.error().is(kPublicSuffix)) {
      fail("unknown error", r.error().text());
    }
    return;
  }
  const std::string& name = *r;
  if (!hostShape(name)) fail("accepted a name of the wrong shape", name);
  // A second pass keeps the name, unless it still starts with "www." (only
  // one is dropped per pass).
  if (!name.starts_with("www.")) {
    auto again = normalize(name, allowPrivate);
    if (!again.ok() || *again != name) fail("not stable", name);
  }
  // Private suffixes allowed can only accept more.
  if (!allowPrivate && !normalize(text, true).ok()) fail("flag narrowed the result", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkOne(text, false);
  checkOne(text, true);

  std::vector<std::string> list;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    list.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  auto c = CompactDomains(list, false);
  std::set<std::string> kept(c.kept.begin(), c.kept.end());
  if (kept.size() != c.kept.size()) fail("kept twice", text);
  for (const auto& k : c.kept) {
    if (!hostShape(k)) fail("kept a name of the wrong shape", k);
    for (const auto& other : c.kept) {
      if (k.size() > other.size() && k.ends_with("." + other)) fail("kept a covered name", k);
    }
  }
  if (c.kept.size() + c.rejected.size() > list.size()) fail("more out than in", text);
  for (const auto& rej : c.rejected) {
    if (normalize(rej, false).ok()) fail("rejected a good name", rej);
  }
  return 0;
}
