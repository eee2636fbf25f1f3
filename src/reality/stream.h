// The byte stream under the TLS layer: one TCP connection of the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"

namespace pellux::reality {

extern const ErrorTag kStreamClosed;    // "use of closed network connection"
extern const ErrorTag kStreamDeadline;  // "i/o timeout"

// Reads and writes may run on different threads at once; close() may be
// called from any thread and wakes both with kStreamClosed.
class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte, or 0 at the end of the stream.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // All of `data`.
  virtual Result<void> write(ByteView data) = 0;
  // Bounds every later read and write (nothing: unbounded).
  virtual void setDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual void close() = 0;
};

// Takes ownership of a connected stream socket.
std::unique_ptr<Stream> streamFromFd(int fd);

// Connects to "ip:port" or "[ip6]:port" within `timeout` (numeric only).
Result<std::unique_ptr<Stream>> dialTcp(std::string_view address, Duration timeout);

// How the engine makes its own connections.
using SystemDialer =
    std::function<Result<std::unique_ptr<Stream>>(std::string_view address, Duration timeout)>;

}  // namespace pellux::reality
