// Update manifests from the backend: whatever the "data" of a check_version
// answer holds, openUpdate returns a manifest or an error, and a manifest it
// returns is for this platform with well-formed versions. Version order is
// a strict order on whatever text it is given.
//
// Input: one selector byte, then the data.
//   0  the answer's "data" as it is (signature checks with the fixed key)
//   1  a payload signed here with the fixed key, so that the manifest's own
//      decoding and checks see arbitrary JSON
//   2  two versions separated by a NUL byte, for validVersion and versionLess
#include <cstdlib>
#include <string>

#include "core/update/manifest.h"
#include "fixed_signer.h"

namespace {

using namespace pellux;
using namespace pellux::core;

const fuzz::FixedSigner& keys() {
  static const fuzz::FixedSigner k(0x29);
  return k;
}

void open(const std::string& data) {
  auto m = openUpdate(data, keys().pub);
  if (!m.ok() || !*m) return;
  const updateInfo& u = **m;
  if (u.Platform != kUpdatePlatform || !validVersion(u.Latest) || !validVersion(u.Min)) {
    std::abort();
  }
  if (autoAllowed(u) && (u.Size < 1 || u.Size > kMaxAutoSize || u.SHA256.size() != 64 ||
                         !u.URL.starts_with("https://"))) {
    std::abort();
  }
  if (installerName(u).find('/') != std::string::npos) std::abort();  // stays in its directory
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      open(text);
      break;
    case 1: {
      OrderedJson blob = {{"payload", base64Encode(asBytes(text))},
                          {"sig", keys().sign(asBytes(text))}};
      open(jsonCompact(OrderedJson{{"signed", blob}}));
      break;
    }
    case 2: {
      size_t nul = text.find('\0');
      std::string a = text.substr(0, nul);
      std::string b = nul == std::string::npos ? "" : text.substr(nul + 1);
      (void)validVersion(a);
      if (versionLess(a, a)) std::abort();
      if (versionLess(a, b) && versionLess(b, a)) std::abort();
      break;
    }
  }
  return 0;
}
