// Arbitrary datagrams given to Unwrap, in both roles and every mode, must
// never crash or touch memory outside the datagram; what comes out must be a
// well-formed WireGuard message lying inside the datagram, and a refused
// datagram must be left as it was.
//
// Input: one selector byte, then the datagram. Selector bits:
//   0-1  mode (quic_main, quic_v2, legacy, stun)
//   2    role of the receiver (0 client, 1 node)
//   3    round trip instead: the rest is a WireGuard message (its type and
//        length forced into shape), wrapped by one role and unwrapped by the
//        other, which must give it back byte for byte (after an initiation
//        has taught the node the client's identifiers)
//   4    the node first learns a client from an initiation (else it starts
//        with no sessions)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wgcore/obfs/wrapper.h"

namespace {

using namespace pellux;
using namespace pellux::wgcore;
using namespace pellux::wgcore::obfs;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::array<uint8_t, 32> fuzzKey() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x30 + i);
  return k;
}

const device::PeerAddr kClientAddr = device::PeerAddr::V4({192, 0, 2, 7}, 40000);
const device::PeerAddr kNodeAddr = device::PeerAddr::V4({198, 51, 100, 1}, 443);

// A WireGuard message shape as the device hands them out.
bool wellFormed(ByteView m) {
  if (m.size() < 4 || m[1] || m[2] || m[3]) return false;
  if (m[0] == kTypeTransport) return m.size() >= kMinTransportSize;
  const size_t body = handshakeBodyLen(m[0]);
  return body != 0 && m.size() == body + 4;
}

void unwrapOne(Wrapper& w, std::vector<uint8_t>& pkt) {
  const std::vector<uint8_t> before = pkt;
  auto r = w.Unwrap(pkt, w.role() == Role::Client ? kNodeAddr : kClientAddr);
  if (!r.ok()) {
    if (r.error().text() != "obfs: not a wrapped packet") fail("unexpected error text");
    if (pkt != before) fail("a refused datagram was changed");
    return;
  }
  const uint8_t* lo = pkt.data();
  const uint8_t* hi = pkt.data() + pkt.size();
  if (r->data() < lo || r->data() + r->size() > hi) fail("result outside the datagram");
  if (!wellFormed(*r)) fail("result is not a well-formed WireGuard message");
}

void roundTrip(Wrapper& from, Wrapper& to, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(device::kWrapBufferSize);
  auto w = from.Wrap(out, msg, from.role() == Role::Client ? kNodeAddr : kClientAddr);
  if (!w.ok()) {
    if (msg.size() + 64 <= 1400) fail("a well-formed message was not wrapped");
    return;
  }
  std::vector<uint8_t> pkt(w->begin(), w->end());
  auto u = to.Unwrap(pkt, from.role() == Role::Client ? kClientAddr : kNodeAddr);
  if (!u.ok()) fail("a wrapped message did not unwrap");
  if (u->size() != msg.size() || std::memcmp(u->data(), msg.data(), msg.size()) != 0) {
    fail("round trip changed the message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const int mode = sel & 3;
  const Profile p = *Builtin().ProfileFor(mode, fuzzKey());
  auto client = Wrapper::New(Role::Client, p).value();
  auto node = Wrapper::New(Role::Node, p).value();
  if (sel & 0x18) {
    std::vector<uint8_t> init(148, 0x5a);
    init[0] = kTypeInitiation, init[1] = init[2] = init[3] = 0;
    std::vector<uint8_t> out(device::kWrapBufferSize);
    auto w = client->Wrap(out, init, kNodeAddr);
    std::vector<uint8_t> pkt(w->begin(), w->end());
    if (!node->Unwrap(pkt, kClientAddr).ok()) fail("initiation did not come through");
  }
  std::vector<uint8_t> rest(data + 1, data + size);

  if (sel & 0x08) {
    // Force the bytes into a message shape.
    if (rest.size() < 4) rest.resize(4);
    const uint8_t type = uint8_t(rest[0] % 4 + 1);
    rest[0] = type;
    rest[1] = rest[2] = rest[3] = 0;
    if (type == kTypeTransport) {
      if (rest.size() < kMinTransportSize) rest.resize(kMinTransportSize);
      rest[15] &= 0x7f;  // counters never reach 2^63
    } else {
      rest.resize(handshakeBodyLen(type) + 4);
    }
    roundTrip(*client, *node, rest);
    roundTrip(*node, *client, rest);
    return 0;
  }
  unwrapOne(sel & 0x04 ? *node : *client, rest);
  return 0;
}
