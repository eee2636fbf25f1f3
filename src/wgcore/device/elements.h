// Queue elements and the containers that carry them through the pipelines.
// All are pooled by the device and reused; none is freed while it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wgcore/conn/conn.h"
#include "wgcore/device/constants.h"
#include "wgcore/device/keypair.h"

namespace pellux::wgcore::device {

class Peer;

struct alignas(64) MessageBuffer {
  uint8_t data[MaxMessageSize];
};

// An IP packet on its way out. The packet sits at offset 16 of the buffer so
// that the transport header is written in front of it and it is sealed in place.
struct OutboundElement {
  std::span<uint8_t> Packet() { return {buffer.data + MessageTransportOffsetContent, len}; }
  // The whole datagram once sealed: header, ciphertext, tag.
  std::span<const uint8_t> Datagram() const {
    return {buffer.data, MessageTransportHeaderSize + len + kTagSize};
  }

  MessageBuffer buffer;
  size_t len = 0;  // packet length (after sealing: padded plaintext length)
  uint64_t nonce = 0;
};

// A received transport datagram.
struct InboundElement {
  MessageBuffer buffer;
  size_t size = 0;  // datagram length
  bool ok = false;  // decrypted and authenticated
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  conn::Endpoint endpoint;

  std::span<uint8_t> Plaintext() {
    return {buffer.data + MessageTransportOffsetContent, size - MessageTransportSize};
  }
};

struct HandshakeElement {
  uint32_t type = 0;
  size_t size = 0;
  uint8_t packet[MessageInitiationSize];
  conn::Endpoint endpoint;
};

// A batch of elements travelling together. `done` is cleared when the
// container is handed to the workers and set once it has been processed, so
// the peer's sequential task can wait for parallel workers in order.
template <class Element>
struct ElementsContainer {
  ElementsContainer() { elems.reserve(128); }  // the largest batch a bind or TUN device offers

  void MarkBusy() {
    dropped = false;
    done.store(kBusy, std::memory_order_relaxed);
  }
  void MarkDone() {
    // Wake only when someone waits: most containers are finished before the
    // sequential task reaches them, and a wake-up is a system call.
    if (done.exchange(kDone, std::memory_order_acq_rel) == kBusyWaited) done.notify_all();
  }
  void WaitDone() {
    uint32_t v = done.load(std::memory_order_acquire);
    while (v != kDone) {
      if (v == kBusy && !done.compare_exchange_weak(v, kBusyWaited, std::memory_order_acq_rel)) {
        continue;  // v now holds the current value
      }
      done.wait(kBusyWaited, std::memory_order_acquire);
      v = done.load(std::memory_order_acquire);
    }
  }

  static constexpr uint32_t kBusy = 0;
  static constexpr uint32_t kDone = 1;
  static constexpr uint32_t kBusyWaited = 2;
  std::atomic<uint32_t> done{kDone};
  bool dropped = false;  // never reached the workers; return without sending
  std::vector<Element*> elems;
  std::shared_ptr<Keypair> keypair;  // outbound: the key every element is sealed with
  Peer* peer = nullptr;
};

using OutboundContainer = ElementsContainer<OutboundElement>;
using InboundContainer = ElementsContainer<InboundElement>;

}  // namespace pellux::wgcore::device
