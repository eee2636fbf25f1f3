// Secrets: small named binary secrets (the device secret, the WireGuard keys,
// the install id), sealed on disk one file each under <data dir>/secrets.
//
// Secret values never go into log lines, error texts or API replies; errors
// name the secret, never its content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "platform/sealer.h"

namespace pellux::core {

// "no such secret": Get of a secret that was never set (or was deleted).
extern const ErrorTag kNoSuchSecret;

class Secrets {
 public:
  virtual ~Secrets() = default;
  // The secret's bytes; kNoSuchSecret when it does not exist.
  virtual Result<Bytes> Get(std::string_view name) const = 0;
  // Stores the bytes; empty bytes delete the secret.
  virtual Result<void> Set(std::string_view name, ByteView value) = 0;
};

// Associated data of every sealed secret: an application identifier, so
// that blobs sealed by other programs with the same key do not open.
inline constexpr std::string_view kSecretsEntropy = "net.pellux.vpn.core";
static_assert(kSecretsEntropy.size() == 19);

// File name of a secret: every character other than ASCII letters, digits,
// "-" and "_" becomes "_", then ".bin".
std::string secretFileName(std::string_view name);

// The sealing store: <dir>/secrets/<file name>, each file holding the sealed
// blob and nothing else (files 0600, directory 0700, saved through a ".tmp"
// sibling and a rename). It has no lock: each secret has one writer at a
// time (see the callers).
class sealedSecrets final : public Secrets {
 public:
  // `sealer` is not owned and must outlive the store.
  sealedSecrets(std::string dataDir, const platform::Sealer& sealer);

  // Errors: kNoSuchSecret; "read secret <name>: <cause>";
  // "unseal secret <name>: <cause>" (damaged, or sealed under another key).
  Result<Bytes> Get(std::string_view name) const override;
  Result<void> Set(std::string_view name, ByteView value) override;

  std::string pathOf(std::string_view name) const;

 private:
  std::string dir_;                 // <data dir>/secrets
  const platform::Sealer& sealer_;  // not owned
};

// The secret `name` when it exists with exactly `size` bytes. Otherwise, if
// it is missing or has another length, `size` fresh random bytes are stored
// and returned (with the store's error, if any). Any other read error is
// returned as it is: a secret that cannot be opened is never replaced.
Result<Bytes> getOrMake(Secrets& secrets, std::string_view name, size_t size);

}  // namespace pellux::core
