// Sealing of small secrets so that only the machine's administrators can open
// them again.
//
// Linux: XChaCha20-Poly1305 under a 32-byte machine key kept in a file that
// only root may read (default /var/lib/pellux-machine.key, PELLUX_MACHINE_KEY
// overrides it for tests and the demo). The key file lies outside the data
// directory, so a copy of the data directory alone opens nothing. Sealing
// creates the key when it is missing; unsealing never does. A key file with
// the wrong size, owner or mode is an error, never replaced.
//
// Blob: 0x01 (format), 24-byte nonce, ciphertext with its 16-byte tag.
#pragma once

#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/result.h"

namespace pellux::platform {

class Sealer {
 public:
  virtual ~Sealer() = default;
  // `context` is authenticated, not stored: unsealing needs the same bytes.
  virtual Result<Bytes> seal(ByteView plaintext, ByteView context) const = 0;
  // Fails when the blob is damaged, was sealed under another key or with
  // another context.
  virtual Result<Bytes> unseal(ByteView blob, ByteView context) const = 0;
};

inline constexpr const char* kDefaultMachineKeyPath = "/var/lib/pellux-machine.key";

// Path of the machine key: PELLUX_MACHINE_KEY when set, else the default.
std::string machineKeyPath();

// The machine's sealer. It holds only the key file's path and reads the key
// at each operation (secrets are sealed and opened rarely).
std::unique_ptr<Sealer> machineSealer();
std::unique_ptr<Sealer> machineSealer(std::string keyPath);

}  // namespace pellux::platform
