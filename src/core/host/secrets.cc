/*
 * Keeps each secret as a sealed file and creates random ones on demand. Set seals and then writes,
 * Get reads and then unseals with the same associated data, and getOrMake is built on the two. A
 * missing file gets its own error tag, which getOrMake needs to tell a secret it may create from
 * one it must leave alone.
 */
#include "core/host/secrets.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/system.h"

namespace pellux::core {

const ErrorTag kNoSuchSecret{"no such secret"};

std::string secretFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // A multi-byte UTF-8 character is one character: skip its continuation bytes.
    if (c >= 0xc0) {
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xc0) == 0x80) ++i;
    }
  }
  return out + ".bin";
}

sealedSecrets::sealedSecrets(std::string dataDir, const platform::Sealer& sealer)
    : dir_(std::move(dataDir) + "/secrets"), sealer_(sealer) {}

std::string sealedSecrets::pathOf(std::string_view name) const {
  return dir_ + "/" + secretFileName(name);
}

Result<Bytes> sealedSecrets::Get(std::string_view name) const {
  auto blob = platform::readFile(pathOf(name));
  if (!blob.ok()) {
    // Only this case carries the tag; other read errors stay distinct, so getOrMake returns them
    // and writes nothing.
    if (blob.error().is(platform::kFileNotFound)) return Error(kNoSuchSecret, kNoSuchSecret.name);
    return Error::wrap(fmt::format("read secret {}", name), blob.error());
  }
  auto plain = sealer_.unseal(asBytes(*blob), asBytes(kSecretsEntropy));
  if (!plain.ok()) return Error::wrap(fmt::format("unseal secret {}", name), plain.error());
  return plain;
}

Result<void> sealedSecrets::Set(std::string_view name, ByteView value) {
  std::string path = pathOf(name);
  if (value.empty()) return platform::removeFile(path);
  // Sealing comes before any file work, so a failure here leaves the stored secret as it was.
  auto blob = sealer_.seal(value, asBytes(kSecretsEntropy));
  if (!blob.ok()) return blob.error();
  PELLUX_TRY(platform::makePrivateDir(dir_));
  return platform::writeFileAtomic(path, asChars(*blob), 0600);
}

Result<Bytes> getOrMake(Secrets& secrets, std::string_view name, size_t size) {
  auto got = secrets.Get(name);
  // A secret of the wrong size falls through and is replaced, as a missing one is.
  if (got.ok() && got->size() == size) return got;
  if (!got.ok() && !got.error().is(kNoSuchSecret)) return got.error();
  Bytes fresh(size);
  platform::randomBytes(fresh);
  auto stored = secrets.Set(name, fresh);
  if (!stored.ok()) return stored.error();
  return fresh;
}

}  // namespace pellux::core
