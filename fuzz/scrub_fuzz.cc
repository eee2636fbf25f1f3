// scrub on any text: it never fails, and what it returns holds no IPv4
// address, no IPv6 address and no base64 key as its patterns define them
// (so scrubbing twice changes nothing).
#include <re2/re2.h>

#include <cstdlib>
#include <string>

#include "core/crash/scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // the largest report body
  static const RE2 ipv4(R"(\b\d{1,3}(\.\d{1,3}){3}(:\d+)?\b)");
  static const RE2 ipv6(R"(\b[0-9a-fA-F]{1,4}(:[0-9a-fA-F]{0,4}){2,7}\b)");
  static const RE2 key(R"([A-Za-z0-9+/]{42,43}=)");
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out = pellux::core::scrub(text);
  if (RE2::PartialMatch(out, ipv4) || RE2::PartialMatch(out, ipv6) || RE2::PartialMatch(out, key)) {
    std::abort();
  }
  if (pellux::core::scrub(out) != out) std::abort();
  return 0;
}
