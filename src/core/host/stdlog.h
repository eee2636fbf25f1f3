// The process's standard log: service start-up and failures only. Lines are
// prefixed with the local date and time ("2006/01/02 15:04:05 "); output is
// standard error, or service.log in service mode.
#pragma once

#include <fmt/format.h>

#include <string>

namespace pellux::core {

// Redirects the standard log to `path` (created or truncated). False when the
// file cannot be opened; the log then stays on standard error.
bool stdLogToFile(const std::string& path);

void stdLogLine(const std::string& message);

template <class... Args>
void stdLog(fmt::format_string<Args...> format, Args&&... args) {
  stdLogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pellux::core
