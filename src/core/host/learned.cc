/*
 * Loads and saves the router's learned records as one JSON file, leaving the format to the
 * router's own parser and writer.
 */
#include "core/host/learned.h"

#include "platform/files.h"

namespace pellux::core {

std::vector<LearnedRecord> loadLearned(const std::string& dir) {
  auto text = platform::readFile(dir + "/learned.json");
  if (!text.ok()) return {};
  auto records = wgcore::vodudeve::parseLearnedJSON(*text);
  if (!records.ok()) return {};
  // Moves the list out of the Result instead of copying it.
  return std::move(*records);
}

Result<void> saveLearned(const std::string& dir, const std::vector<LearnedRecord>& records) {
  return platform::writeFileAtomic(dir + "/learned.json", wgcore::vodudeve::learnedJSON(records),
                                   0600);
}

}  // namespace pellux::core
