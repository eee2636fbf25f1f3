// The device's logger: a verbose and an error function. Either may be empty,
// which drops the message without formatting it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace pellux::wgcore::device {

enum LogLevel : int {
  LogLevelSilent = 0,
  LogLevelError = 1,
  LogLevelVerbose = 2,
};

struct Logger {
  using Func = std::function<void(std::string_view)>;

  template <class... A>
  void Verbosef(fmt::format_string<A...> f, A&&... a) const {
    if (verbose) verbose(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (error) error(fmt::format(f, std::forward<A>(a)...));
  }

  Func verbose;
  Func error;
};

// Lines on standard output: "DEBUG: " or "ERROR: ", the prepend text, the
// local date and time, the message.
Logger NewLogger(int level, std::string prepend);
// Drops every message.
inline void DiscardLogf(std::string_view) {}

}  // namespace pellux::wgcore::device
