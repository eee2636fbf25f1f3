/*
 * Settles where the core keeps its files, which group may share them, and issues the UI's token,
 * with both settings taken from the environment first and the built-in defaults otherwise.
 */
#include "core/host/datadir.h"

#include <array>
#include <cstdlib>

#include "base/encoding.h"
#include "platform/files.h"
#include "platform/system.h"

namespace pellux::core {

const std::string& dataDir() {
  // Initialised once, on the first call, so later changes to the variable have no effect; an empty
  // value counts as unset.
  static const std::string dir = [] {
    const char* env = std::getenv("PELLUX_DATA_DIR");
    return std::string(env != nullptr && *env != '\0' ? env : kDefaultDataDir);
  }();
  return dir;
}

std::string uiGroup() {
  const char* env = std::getenv("PELLUX_UI_GROUP");
  return env != nullptr && *env != '\0' ? env : kDefaultUIGroup;
}

Result<void> prepareDataDir() {
  return platform::protectDataDir(dataDir(), uiGroup());
}

Result<std::string> uiToken(Ring& log) {
  std::array<uint8_t, 32> raw{};
  platform::randomBytes(raw);
  std::string token = base64UrlEncode(raw);
  std::string path = dataDir() + "/ui.token";
  // Written with mode 0600 first, so the group gains access only through protectSharedFile below.
  PELLUX_TRY(platform::writeFile(path, token, 0600));
  std::string group = uiGroup();
  auto shared = platform::protectSharedFile(path, group);
  if (!shared.ok()) {
    // Only a missing group is tolerated; another access error fails the call.
    if (shared.error().is(platform::kNoSuchGroup)) {
      log.Add("ui token: group {} not found, token readable by root only", group);
    } else {
      return Error::wrap("token access", shared.error());
    }
  }
  return token;
}

}  // namespace pellux::core
