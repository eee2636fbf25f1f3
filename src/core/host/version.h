#pragma once

namespace pellux::core {

// Version of the core, shown by `version`, logged at start and sent to the backend.
inline constexpr const char* kCoreVersion = "0.2.0";

// Version of the client bundle (UI and core) this core was delivered with;
// after an update it tells whether the announced version was installed.
inline constexpr const char* kBundleVersion = "1.1.29";

}  // namespace pellux::core
