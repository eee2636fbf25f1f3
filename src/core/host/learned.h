// learned.json: the router's learned DNS cache kept across restarts. The
// record and its JSON form belong to the router; this is the file handling.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "wgcore/vodudeve/learned.h"

namespace pellux::core {

using LearnedRecord = wgcore::vodudeve::LearnedRecord;

// Reads learned.json from `dir`; a missing or broken file gives an empty list.
std::vector<LearnedRecord> loadLearned(const std::string& dir);
// Writes learned.json in `dir` compactly (temporary file, flush, rename).
Result<void> saveLearned(const std::string& dir, const std::vector<LearnedRecord>& records);

}  // namespace pellux::core
