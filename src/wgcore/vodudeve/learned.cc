#include "wgcore/vodudeve/learned.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/json_decode.h"
#include "wgcore/vodudeve/packet.h"

namespace pellux::wgcore::vodudeve {
namespace {

// Lower case without one trailing dot; empty when the name cannot be kept.
std::string normalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() > kMaxHostName) return {};
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

void decodeJson(const Json& j, LearnedRecord& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "a", out.Addr);
  d.field(j, "n", out.Name);
  d.field(j, "e", out.Expires);
}

std::string learnedJSON(const std::vector<LearnedRecord>& records) {
  OrderedJson a = OrderedJson::array();
  for (const auto& r : records) {
    OrderedJson o = OrderedJson::object();
    o["a"] = r.Addr;
    o["n"] = r.Name;
    o["e"] = r.Expires;
    a.push_back(std::move(o));
  }
  return jsonCompact(a);
}

Result<std::vector<LearnedRecord>> parseLearnedJSON(std::string_view text) {
  std::vector<LearnedRecord> out;
  PELLUX_TRY(decodeJsonText(text, out));
  return out;
}

void learned::add(uint32_t addr, std::string_view name, int64_t ttl) {
  std::string n = normalName(name);
  if (n.empty()) return;
  ttl = std::clamp(ttl, kMinTTL, kMaxTTL);
  int64_t now = clock_.unixSecondsCoarse();
  std::lock_guard lock(mu_);
  ++n_;
  if (n_ % kSweepEvery == 0 || m_.size() >= kMaxEntries) sweepLocked(now);
  auto it = m_.find(addr);
  if (it == m_.end() && m_.size() >= kMaxEntries) return;
  learnedEntry& e = it == m_.end() ? m_[addr] : it->second;
  e.name = std::move(n);
  e.expires = now + ttl;
  earliest_ = std::min(earliest_, e.expires);
}

void learned::sweepLocked(int64_t now) {
  if (now <= earliest_) return;  // nothing has expired yet
  int64_t earliest = std::numeric_limits<int64_t>::max();
  std::erase_if(m_, [&](const auto& kv) {
    if (kv.second.expires < now) return true;
    earliest = std::min(earliest, kv.second.expires);
    return false;
  });
  earliest_ = earliest;
}

bool learned::name(uint32_t addr, hostName& out) const {
  int64_t now = clock_.unixSecondsCoarse();
  std::lock_guard lock(mu_);
  auto it = m_.find(addr);
  if (it == m_.end() || it->second.expires < now) {
    out.len = 0;
    return false;
  }
  out.len = it->second.name.size();
  std::memcpy(out.text, it->second.name.data(), out.len);
  return true;
}

std::string learned::name(uint32_t addr) const {
  hostName n;
  name(addr, n);
  return std::string(n.view());
}

std::vector<LearnedRecord> learned::snapshot() const {
  int64_t now = clock_.unixSecondsCoarse();
  std::lock_guard lock(mu_);
  std::vector<LearnedRecord> out;
  out.reserve(m_.size());
  for (const auto& [addr, e] : m_) {
    if (e.expires > now) out.push_back({ipv4Text(addr), e.name, e.expires});
  }
  return out;
}

void learned::load(const std::vector<LearnedRecord>& records) {
  int64_t now = clock_.unixSecondsCoarse();
  std::lock_guard lock(mu_);
  for (const auto& r : records) {
    auto addr = ipv4From(r.Addr);
    std::string n = normalName(r.Name);
    if (!addr || n.empty() || r.Expires <= now) continue;
    int64_t expires = std::min(r.Expires, now + kMaxTTL);
    auto it = m_.find(*addr);
    if (it == m_.end()) {
      if (m_.size() >= kMaxEntries) continue;
      it = m_.emplace(*addr, learnedEntry{}).first;
    } else if (it->second.expires > expires) {
      continue;
    }
    it->second = {std::move(n), expires};
    earliest_ = std::min(earliest_, expires);
  }
}

size_t learned::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace pellux::wgcore::vodudeve
