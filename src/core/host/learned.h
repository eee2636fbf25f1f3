// learned.json: the router's learned DNS cache kept across restarts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace pellux::core {

struct LearnedRecord {
  std::string Addr;     // destination address, text form
  std::string Name;     // host name
  int64_t Expires = 0;  // Unix seconds
  bool operator==(const LearnedRecord&) const = default;
};

// Reads learned.json from `dir`; a missing or broken file gives an empty list.
std::vector<LearnedRecord> loadLearned(const std::string& dir);
// Writes learned.json in `dir` compactly (temporary file, flush, rename).
Result<void> saveLearned(const std::string& dir, const std::vector<LearnedRecord>& records);

}  // namespace pellux::core
