/*
 * Builds the two identifiers as text: one by normalising the machine's own id, the other by
 * hex-encoding a stored random secret.
 */
#include "core/host/identity.h"

#include "base/encoding.h"
#include "platform/system.h"

namespace pellux::core {

Result<std::string> hardwareIDFrom(std::string_view prefix, std::string_view raw) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = raw.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return Error("no machine id");
  size_t end = raw.find_last_not_of(kSpace);
  std::string id(raw.substr(begin, end - begin + 1));
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The length is measured after trimming, so whitespace does not count: " ABCDEF12\n" becomes
  // "abcdef12", 8 characters, and passes, while "ABCDEF1\n" is refused.
  if (id.size() <= 7) return Error("no machine id");
  return std::string(prefix) + id;
}

Result<std::string> hardwareID() {
  auto id = platform::machineId();
  if (!id.ok()) return id.error();
  return hardwareIDFrom(id->prefix, id->value);
}

Result<std::string> installID(Secrets& secrets) {
  auto raw = getOrMake(secrets, "install-id", 16);
  if (!raw.ok()) return raw.error();
  return hexEncode(*raw);
}

}  // namespace pellux::core
