#include "core/host/learned.h"

#include "base/json_decode.h"
#include "platform/files.h"

namespace pellux::core {

void decodeJson(const Json& j, LearnedRecord& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "a", out.Addr);
  d.field(j, "n", out.Name);
  d.field(j, "e", out.Expires);
}

std::vector<LearnedRecord> loadLearned(const std::string& dir) {
  auto text = platform::readFile(dir + "/learned.json");
  if (!text.ok()) return {};
  std::vector<LearnedRecord> out;
  if (!decodeJsonText(*text, out).ok()) return {};
  return out;
}

Result<void> saveLearned(const std::string& dir, const std::vector<LearnedRecord>& records) {
  OrderedJson a = OrderedJson::array();
  for (const auto& r : records) {
    OrderedJson o = OrderedJson::object();
    o["a"] = r.Addr;
    o["n"] = r.Name;
    o["e"] = r.Expires;
    a.push_back(std::move(o));
  }
  return platform::writeFileAtomic(dir + "/learned.json", jsonCompact(a), 0600);
}

}  // namespace pellux::core
