// The update manifest: a record signed by the backend that names the newest
// client version, the oldest one still allowed to connect, and the
// installer's address, size and SHA-256. Versions and their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_decode.h"
#include "base/result.h"
#include "core/brain/signed.h"

namespace pellux::core {

struct updateInfo {
  int64_t V = 0;         // "v": manifest version, carried
  std::string Platform;  // "platform": must be kUpdatePlatform
  std::string Latest;    // "latest": newest version
  std::string Min;       // "min_supported": oldest version allowed to connect
  std::string URL;       // "url": the installer's download address
  std::string SHA256;    // "sha256": lower-case hex digest of the installer
  int64_t Size = 0;      // "size": the installer's size in bytes
  std::string Notes;     // "notes": release notes for the UI
  int64_t IssuedAt = 0;  // "issued_at": carried
  bool operator==(const updateInfo&) const = default;
};

void decodeJson(const Json& j, updateInfo& out, JsonDecoder& d);

// The platform whose manifests this client accepts; the backend knows the
// client by the same name (registration).
inline constexpr std::string_view kUpdatePlatform = "windows";
// Largest installer that may be downloaded without the user (600 MiB).
inline constexpr int64_t kMaxAutoSize = 629145600;

// One to four dot-separated numbers of one to four digits.
bool validVersion(std::string_view v);

// Whether version `a` is older than `b`: parts compared as numbers from the
// left, a missing or unreadable part counting as 0 (1.10 > 1.9, 1.2 == 1.2.0).
bool versionLess(std::string_view a, std::string_view b);

// Whether the installer may be downloaded without the user: an https URL, a
// well-formed digest, a size of 1 byte to 600 MiB and a well-formed version.
bool autoAllowed(const updateInfo& m);

// A text in double quotes with escapes, as a program's string literal would
// have it (for texts from outside in messages and log lines).
std::string quotedText(std::string_view s);

// The installer's file name in the download directory: "Pellux-<latest>.exe".
std::string installerName(const updateInfo& m);

// The manifest in the "data" of a "check_version" answer (raw JSON text).
// Empty data, null, or an object without "signed": no update. Errors: the
// data does not decode, the signed record does not verify with `key` or its
// payload does not decode, or the manifest is for another platform or has a
// malformed version ("update for \"<platform>\", version \"<latest>\"").
Result<std::optional<updateInfo>> openUpdate(std::string_view data, const SigningKey& key);

}  // namespace pellux::core
