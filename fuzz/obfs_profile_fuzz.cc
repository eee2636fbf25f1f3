// Arbitrary text given as a masking profile document or per-node masking
// record must never crash. A full profile that the checks accept must yield a
// Profile for every mode of its pool that a wrapper accepts, and both records
// must encode and decode back to themselves.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json_decode.h"
#include "wgcore/obfs/wrapper.h"

namespace {

using namespace pellux;
using namespace pellux::wgcore::obfs;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  FullProfile full;
  if (decodeJsonText(text, full).ok()) {
    auto eff = Effective(full);
    if (!eff.Refused) {
      if (full.ObfsProfileVersion < 1 || !full.Validate().ok()) fail("accepted unchecked");
      const std::array<uint8_t, 32> key{};
      for (const auto& ref : eff.Profile.ModePool) {
        auto p = eff.Profile.ProfileFor(ref.ID, key);
        if (!p.ok()) fail("a pool mode of an accepted profile has no Profile");
        if (!Wrapper::New(Role::Client, *p).ok()) fail("a wrapper refused an accepted mode");
      }
    } else if (eff.Profile != Builtin()) {
      fail("a refused override did not bring back the built-in profile");
    }
    FullProfile back;
    if (!decodeJsonText(jsonCompact(toJson(full)), back).ok() || !(back == full)) {
      fail("full profile does not survive encoding");
    }
  }

  ProfileJSON rec;
  if (decodeJsonText(text, rec).ok()) {
    auto p = rec.Profile();
    if (p.ok() && p->Key.size() != 32) fail("key size");
    ProfileJSON back;
    if (!decodeJsonText(jsonCompact(toJson(rec)), back).ok() || !(back == rec)) {
      fail("masking record does not survive encoding");
    }
  }
  return 0;
}
