// Typed decoding of JSON documents into records, in the manner of a
// tolerant reader: unknown keys are ignored, null leaves a field at its
// zero value, a value of the wrong type is an error naming the field.
//
// A record type R becomes decodable by providing
//   void decodeJson(const Json& j, R& out, JsonDecoder& d)
// that calls d.field(j, "key", out.member) for each member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pellux {

class JsonDecoder {
 public:
  // Decodes member `key` of object `obj` into `out` when present and not null.
  template <class T>
  void field(const Json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null() || !error_.empty()) return;
    path_.push_back(key);
    decodeJson(*it, out, *this);
    path_.pop_back();
  }
  // Records the first type error: "cannot decode <got> into <want> at <path>".
  void mismatch(const Json& got, const char* want);
  // Records the first error with a text of the record's own (for values whose
  // type is right but whose content a custom decoder refuses).
  void fail(std::string text);
  // True when `j` is an object; records a mismatch otherwise.
  bool expectObject(const Json& j);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void pushIndex(size_t i) { path_.push_back("[" + std::to_string(i) + "]"); }
  void pushKey(const std::string& k) { path_.push_back(k); }
  void pop() { path_.pop_back(); }

 private:
  std::vector<std::string> path_;
  std::string error_;
};

void decodeJson(const Json& j, std::string& out, JsonDecoder& d);
void decodeJson(const Json& j, bool& out, JsonDecoder& d);
void decodeJson(const Json& j, int64_t& out, JsonDecoder& d);
void decodeJson(const Json& j, int& out, JsonDecoder& d);
void decodeJson(const Json& j, Json& out, JsonDecoder& d);

template <class T>
void decodeJson(const Json& j, std::vector<T>& out, JsonDecoder& d) {
  if (!j.is_array()) return d.mismatch(j, "array");
  out.clear();
  out.reserve(j.size());
  for (size_t i = 0; i < j.size() && d.ok(); ++i) {
    if (j[i].is_null()) {
      out.emplace_back();
      continue;
    }
    d.pushIndex(i);
    T v{};
    decodeJson(j[i], v, d);
    out.push_back(std::move(v));
    d.pop();
  }
}

template <class T>
void decodeJson(const Json& j, std::map<std::string, T>& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  for (auto it = j.begin(); it != j.end() && d.ok(); ++it) {
    T v{};
    if (!it->is_null()) {
      d.pushKey(it.key());
      decodeJson(*it, v, d);
      d.pop();
    }
    out[it.key()] = std::move(v);
  }
}

template <class T>
void decodeJson(const Json& j, std::optional<T>& out, JsonDecoder& d) {
  T v{};
  decodeJson(j, v, d);
  out = std::move(v);
}

// Parses `text` and decodes the whole document into `out`.
template <class T>
Result<void> decodeJsonText(std::string_view text, T& out) {
  auto parsed = jsonParse(text);
  if (!parsed.ok()) return parsed.error();
  JsonDecoder d;
  decodeJson(*parsed, out, d);
  if (!d.ok()) return Error(d.error());
  return {};
}

}  // namespace pellux
