// How pelluxctl shows what the core replies: the status screen, one-line
// status changes, byte counts and durations.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace pellux::ctl {

// "0 B", "1.5 KiB", "12.3 MiB", ...
std::string formatBytes(int64_t bytes);
// "45s", "3m 05s", "2h 07m", "3d 04h"
std::string formatDuration(int64_t seconds);

// The readable status screen (several lines, each ending in a newline).
// `now` is the Unix time the "connected for" figure is taken at.
std::string statusScreen(const Json& status, int64_t now);
// One line for a status change (no newline), as `watch` prints it.
std::string statusLine(const Json& status);
// The update view's line ("none", "0.3.0 available (mandatory), downloading 40%").
std::string updateLine(const Json& update);

// A coded error reply or status as "code: user text".
std::string codedError(const Json& j, const char* codeKey, const char* textKey);

}  // namespace pellux::ctl
