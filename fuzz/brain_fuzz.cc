// What the backend sends must never crash the core or reach the user as
// anything but a decoded record or an error: answer decoding, signed-record
// verification and the decoding of verified payloads.
//
// Input: one selector byte, then the data.
//   0  an answer's plaintext: decoded, written back, its "data" read as a
//      signed blob and opened as a node configuration
//   1  a signed blob's JSON text, verified with the fixed key
//   2  a payload signed here with the fixed key, so that verification
//      passes and the node configuration decoder sees arbitrary JSON
//   3  a host name for the wildcard-DNS scheme, a device id text
//   4  a DNS-over-HTTPS JSON answer
#include <cstdlib>
#include <string>

#include "base/netaddr.h"
#include "core/brain/brain.h"
#include "core/brain/node_config.h"
#include "core/brain/signed.h"
#include "fixed_signer.h"

namespace {

using namespace pellux;
using namespace pellux::core;

const fuzz::FixedSigner& keys() {
  static const fuzz::FixedSigner k(0x17);
  return k;
}

// Opening must agree with verification: a record opens only when its
// signature verifies.
void openBlob(const SignedBlob& blob) {
  nodeConfig config;
  auto opened = openSigned(blob, keys().pub, config);
  bool verified = verifySigned(blob, keys().pub).ok();
  if (opened.ok() && !verified) std::abort();
  if (opened.ok()) (void)emergencyHosts(config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto r = decodeBrainResult(text);
      if (!r.ok()) break;
      // Written back and read again, the answer is the same.
      auto again = decodeBrainResult(jsonCompact(toJson(*r)));
      if (!again.ok() || again->OK != r->OK || again->Error != r->Error ||
          again->Message != r->Message || again->Data.has_value() != r->Data.has_value()) {
        std::abort();
      }
      SignedBlob blob;
      if (r->Data && decodeJsonText(*r->Data, blob).ok()) openBlob(blob);
      break;
    }
    case 1: {
      SignedBlob blob;
      if (decodeJsonText(text, blob).ok()) openBlob(blob);
      break;
    }
    case 2: {
      SignedBlob blob{base64Encode(asBytes(text)), keys().sign(asBytes(text))};
      if (!verifySigned(blob, keys().pub).ok()) std::abort();
      openBlob(blob);
      break;
    }
    case 3: {
      std::string ip = nipioIP(text, ".nip.io");
      if (!ip.empty() && !isIPv4(ip)) std::abort();
      (void)parseUUID(text);
      break;
    }
    case 4: {
      auto ip = dohAddress(text);
      if (ip && !isIPv4(*ip)) std::abort();
      break;
    }
  }
  return 0;
}
