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
  ElementsContainer() { elems.reserve(64); }

  void MarkBusy() {
    dropped = false;
    done.store(0, std::memory_order_relaxed);
  }
  void MarkDone() {
    done.store(1, std::memory_order_release);
    done.notify_one();
  }
  void WaitDone() {
    while (done.load(std::memory_order_acquire) == 0) done.wait(0, std::memory_order_acquire);
  }

  std::atomic<uint32_t> done{1};
  bool dropped = false;  // never reached the workers; return without sending
  std::vector<Element*> elems;
  std::shared_ptr<Keypair> keypair;  // outbound: the key every element is sealed with
  Peer* peer = nullptr;
};

using OutboundContainer = ElementsContainer<OutboundElement>;
using InboundContainer = ElementsContainer<InboundElement>;

}  // namespace pellux::wgcore::device
