// The patterns run on RE2: linear time whatever the text, and the same
// leftmost-first matching as the reporting service's own scrubbing rules.
#include "core/crash/scrub.h"

#include <re2/re2.h>

#include <array>

namespace pellux::core {

namespace {

struct Rule {
  const RE2* pattern;
  const char* replacement;
};

const std::array<Rule, 3>& rules() {
  static const RE2 ipv4(R"(\b\d{1,3}(\.\d{1,3}){3}(:\d+)?\b)");
  static const RE2 ipv6(R"(\b[0-9a-fA-F]{1,4}(:[0-9a-fA-F]{0,4}){2,7}\b)");
  static const RE2 key(R"([A-Za-z0-9+/]{42,43}=)");
  static const std::array<Rule, 3> table{{{&ipv4, "<ip>"}, {&ipv6, "<ip>"}, {&key, "<key>"}}};
  return table;
}

}  // namespace

std::string scrub(std::string_view text) {
  std::string out(text);
  // A later rule can uncover what an earlier one missed ("3.2.3.4" glued to a
  // key is an address once the key is gone): the rules run again until the
  // text stays as it is. A replacement never forms a new match, so a second
  // round is rare and a third never changes anything.
  for (int round = 0; round < 4; ++round) {
    int replaced = 0;
    for (const auto& rule : rules()) {
      replaced += RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
    }
    if (replaced == 0) break;
  }
  return out;
}

void scrubEvent(ReportEvent& e) {
  e.serverName.clear();
  e.user = nullptr;
  e.request = nullptr;
  if (e.contexts.is_object()) e.contexts.erase("device");
  e.message = scrub(e.message);
  for (auto& x : e.exceptions) x.value = scrub(x.value);
  for (auto& b : e.breadcrumbs) b.message = scrub(b.message);
}

}  // namespace pellux::core
