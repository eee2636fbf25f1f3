#pragma once

namespace pellux::core {

// Version of the core, shown by `version`, logged at start and sent to the backend.
inline constexpr const char* kCoreVersion = "0.2.0";

}  // namespace pellux::core
