// Ring: the in-memory log every subsystem writes one-line English messages
// into and the UI reads through GET /v1/logs. Keeps the newest 400 lines,
// each prefixed with the local date and time. Thread-safe; its mutex is a
// leaf lock.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace pellux::core {

class Ring {
 public:
  static constexpr size_t kMaxLines = 400;

  explicit Ring(const Clock& clock = realClock()) : clock_(clock) {}

  template <class... Args>
  void Add(fmt::format_string<Args...> format, Args&&... args) {
    AddLine(fmt::format(format, std::forward<Args>(args)...));
  }
  void AddLine(std::string message);

  std::vector<std::string> Lines() const;
  std::string String() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace pellux::core
