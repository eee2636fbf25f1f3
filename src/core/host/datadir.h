// The data directory: every file of the core lives under it. Fixed for the
// life of the process: PELLUX_DATA_DIR when set (tests, the demo), otherwise
// /var/lib/pellux.
#pragma once

#include <string>

#include "base/result.h"
#include "core/host/ring.h"

namespace pellux::core {

inline constexpr const char* kDefaultDataDir = "/var/lib/pellux";
// Group whose members (the desktop UI's users) may read ui.token;
// PELLUX_UI_GROUP overrides it.
inline constexpr const char* kDefaultUIGroup = "pellux";

const std::string& dataDir();
std::string uiGroup();

// Creates the data directory and resets its access (root only; the UI group
// may traverse it to reach ui.token). Runs at every start.
Result<void> prepareDataDir();

// Makes a fresh token (32 random bytes, URL-safe base64 without padding),
// writes it as the whole content of ui.token and lets the UI group read it.
Result<std::string> uiToken(Ring& log);

}  // namespace pellux::core
