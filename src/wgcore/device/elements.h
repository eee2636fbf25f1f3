// Queue elements and the containers that carry them through the pipelines.
// All are pooled by the device and reused; none is freed while it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "wgcore/conn/conn.h"
#include "wgcore/device/constants.h"
#include "wgcore/device/keypair.h"

namespace pellux::wgcore::device {

class Peer;

struct alignas(64) MessageBuffer {
  uint8_t data[MaxMessageSize];
};

// An IP packet on its way out. The transport header is written in front of
// the packet and the packet sealed in place; in front of the header there is
// room for a wrapper's own header, so that masking dresses the datagram where
// it lies.
struct OutboundElement {
  static constexpr size_t kHeadroom = 64;  // for a wrapper's header; one cache line

  uint8_t* Header() { return data + kHeadroom; }
  // The whole datagram once sealed: header, ciphertext, tag.
  ByteView Datagram() { return {Header(), MessageTransportHeaderSize + len + kTagSize}; }
  // Everything a wrapper may write.
  std::span<uint8_t> Room() { return {data, sizeof data}; }

  alignas(64) uint8_t data[kHeadroom + MaxMessageSize];
  size_t len = 0;  // packet length (after sealing: padded plaintext length)
  uint64_t nonce = 0;
  ByteView wire;  // once sealed: what leaves (the datagram or its wrapped form); empty = refused
};

// A received transport datagram. The WireGuard message starts `off` bytes
// into the buffer (where unwrapping left it).
struct InboundElement {
  MessageBuffer buffer;
  size_t off = 0;
  size_t size = 0;  // message length
  bool ok = false;  // decrypted and authenticated
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  conn::Endpoint endpoint;

  uint8_t* Message() { return buffer.data + off; }
  std::span<uint8_t> Plaintext() {
    return {Message() + MessageTransportOffsetContent, size - MessageTransportSize};
  }
};

struct HandshakeElement {
  uint32_t type = 0;
  size_t size = 0;
  uint8_t packet[MessageInitiationSize];
  conn::Endpoint endpoint;
};

// A batch of elements travelling together. `done` is cleared when the
// container is handed on to be sealed or opened and set once that is over,
// so the peer's ordered queue can tell which containers may go on, in order.
template <class Element>
struct ElementsContainer {
  ElementsContainer() { elems.reserve(128); }  // the largest batch a bind or TUN device offers

  void MarkBusy() {
    dropped = false;
    done.store(kBusy);
  }
  void MarkDone() {
    // Wake only when someone waits: a wake-up is a system call.
    if (done.exchange(kDone) == kBusyWaited) done.notify_all();
  }
  bool IsDone() const { return done.load() == kDone; }
  void WaitDone() {
    uint32_t v = done.load();
    while (v != kDone) {
      if (v == kBusy && !done.compare_exchange_weak(v, kBusyWaited)) {
        continue;  // v now holds the current value
      }
      done.wait(kBusyWaited);
      v = done.load();
    }
  }

  static constexpr uint32_t kBusy = 0;
  static constexpr uint32_t kDone = 1;
  static constexpr uint32_t kBusyWaited = 2;
  // Sequentially consistent: see OrderedQueue.
  std::atomic<uint32_t> done{kDone};
  bool dropped = false;  // never sealed or opened (the device is closing): not sent or written
  std::vector<Element*> elems;
  std::shared_ptr<Keypair> keypair;  // outbound: the key every element is sealed with
  Peer* peer = nullptr;
};

using OutboundContainer = ElementsContainer<OutboundElement>;
using InboundContainer = ElementsContainer<InboundElement>;

}  // namespace pellux::wgcore::device
