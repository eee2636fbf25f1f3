// Arbitrary bytes as a DNS response from the tunnel or a direct resolver:
// reading must never leave the message or loop, every name it yields is a
// host name of at most 253 printable ASCII characters, and learning from it
// keeps the cache within its bound.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wgcore/vodudeve/dns.h"
#include "wgcore/vodudeve/learned.h"

namespace {

using namespace pellux::wgcore::vodudeve;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void checkName(const std::string& n) {
  if (n.size() > kMaxHostName) fail("name longer than 253");
  for (char c : n) {
    if (c <= 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z')) fail("name byte not lower-case ASCII");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static learned cache;
  std::vector<uint8_t> msg(data, data + size);  // exactly sized
  auto set = dnsAnswers(msg);
  for (const auto& n : set.names) {
    if (n.empty()) fail("empty name");
    checkName(n);
  }
  if (set.ttl > kDNSMaxTTL) fail("ttl above 6 hours");
  // Names at every position: the walk ends, within the message.
  for (size_t pos = 12; pos < msg.size() && pos < 64; ++pos) {
    if (auto r = dnsName(msg, pos)) {
      checkName(r->name);
      if (r->next > msg.size()) fail("next beyond the message");
    }
  }
  if (!set.names.empty()) {
    for (uint32_t a : set.addrs) cache.add(a, set.names.front(), set.ttl);
  }
  if (cache.size() > learned::kMaxEntries) fail("cache over its bound");
  return 0;
}
