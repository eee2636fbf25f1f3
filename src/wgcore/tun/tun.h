// The device's system edge: a TUN Device that yields IP packets to encrypt and
// takes decrypted ones, plus its event queue (link up/down, MTU changes).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace pellux::wgcore::tun {

// Reads and writes on a closed device fail with this.
extern const ErrorTag kClosed;  // "file already closed"
// A read that produced more packets than buffers; the excess was dropped.
extern const ErrorTag kTooManySegments;

// Read may mark a packet whose IP and transport checksums the device itself
// computed or completed (segmentation, checksum offload) by setting the byte
// just before it, at `offset - 1`, to this value; the reader clears that byte
// before reading when it looks at it. Any other value says nothing.
inline constexpr uint8_t kChecksumsComputed = 0xc5;

// Bit flags.
enum Event : uint32_t {
  EventUp = 1,
  EventDown = 2,
  EventMTUUpdate = 4,
};

// A bounded queue of events (capacity 10); Pop blocks until an event arrives
// or the queue is closed.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 10;

  // Drops the event when the queue is full or closed; false then.
  bool Push(Event e);
  // Nothing once the queue is closed and drained.
  std::optional<Event> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  bool closed_ = false;
};

class Device {
 public:
  virtual ~Device() = default;
  // The underlying file descriptor, -1 when there is none.
  virtual int File() = 0;
  // Reads up to bufs.size() packets, each placed at `offset` in its buffer
  // (the room before it is left for a header); sets each packet's size.
  virtual Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                           int offset) = 0;
  // Writes one packet per buffer; each packet starts at `offset` and runs to
  // the end of its buffer. Returns the number of buffers consumed.
  virtual Result<int> Write(std::span<const std::span<uint8_t>> bufs, int offset) = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  virtual EventQueue& Events() = 0;
  // Wakes blocked reads with kClosed and closes the event queue.
  virtual Result<void> Close() = 0;
  virtual int BatchSize() = 0;
};

}  // namespace pellux::wgcore::tun
