// Arbitrary bytes as the first TCP payload to port 443: reading the server
// name must never leave them, and a name it yields is lower-case printable
// ASCII of at most 253 characters that stands in the input.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wgcore/vodudeve/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellux::wgcore::vodudeve;
  std::vector<uint8_t> payload(data, data + size);  // exactly sized
  std::string name = clientHelloSNI(payload);
  if (name.empty()) return 0;
  bool ok = name.size() <= kMaxHostName;
  for (char c : name) ok = ok && c > 0x20 && c < 0x7f && !(c >= 'A' && c <= 'Z');
  std::string lowered(payload.begin(), payload.end());
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ok = ok && lowered.find(name) != std::string::npos;
  if (!ok) {
    std::fprintf(stderr, "invariant broken: bad server name\n");
    std::abort();
  }
  return 0;
}
