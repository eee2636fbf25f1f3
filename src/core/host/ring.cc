/*
 * Stores log lines in a bounded queue and hands out copies of them, all under one mutex.
 */
#include "core/host/ring.h"

namespace pellux::core {

void Ring::AddLine(std::string message) {
  std::string line = localDateTime(clock_.now());
  line.reserve(line.size() + 1 + message.size());
  line.push_back(' ');
  line += message;
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> Ring::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::string Ring::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) {
    // A stored line is never empty, since it has at least the space after the time, so an empty
    // `out` means the first line.
    if (!out.empty()) out.push_back('\n');
    out += l;
  }
  return out;
}

}  // namespace pellux::core
