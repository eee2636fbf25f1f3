// What the server sends inside TLS on the REALITY path: the VLESS response
// header, Vision blocks and XUDP frames, fed in pieces whose sizes come from
// the input; also the server side's reading of the client's XUDP frames.
// Nothing may crash and no datagram may exceed what its frame announced.
#include <cstdint>

#include "reality/vless.h"

using namespace pellux;
using namespace pellux::reality;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = 1 + data[0] % 64;
  bool fromClient = data[1] & 1;
  ByteView in(data + 2, size - 2);
  Uuid id{};
  id[0] = 0xaa;
  VlessResponseParser resp;
  VisionReader vision(id);
  XudpParser xudp(fromClient);
  Bytes plain;
  for (size_t i = 0; i < in.size(); i += chunk) {
    ByteView piece = in.subspan(i, std::min(chunk, in.size() - i));
    if (!fromClient && !resp.done()) {
      auto r = resp.feed(piece);
      if (!r.ok()) return 0;
      if (!*r) continue;
    }
    plain.clear();
    if (!vision.feed(piece, plain).ok()) return 0;
    xudp.add(plain);
    for (;;) {
      auto d = xudp.next();
      if (!d.ok() || !*d) break;
      if ((*d)->data.empty() || (*d)->data.size() > 65535) __builtin_trap();
      if ((*d)->from.len != 0 && (*d)->from.len != 4 && (*d)->from.len != 16) __builtin_trap();
    }
    if (!xudp.next().ok()) return 0;
  }
  return 0;
}
