/*
 * Decodes JSON scalars into C++ values and keeps the first failure in the decoder. The string,
 * bool and integer overloads check before they write, so a refused value leaves `out` as it was,
 * and the caller learns of it from the decoder, not from a return value. The path held at the
 * moment of failure gives the error its location.
 */
#include "base/json_decode.h"

#include <limits>

namespace pellux {

namespace {
const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}
}  // namespace

void JsonDecoder::mismatch(const Json& got, const char* want) {
  if (!error_.empty()) return;
  std::string where;
  for (const auto& p : path_) {
    // Keys are joined by dots and indexes attach directly: "routes", "[2]", "host" gives
    // "routes[2].host".
    if (!where.empty() && p[0] != '[') where.push_back('.');
    where += p;
  }
  error_ = std::string("cannot decode ") + kindName(got) + " into " + want +
           (where.empty() ? "" : " at " + where);
}

void JsonDecoder::fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
}

bool JsonDecoder::expectObject(const Json& j) {
  if (j.is_object()) return true;
  mismatch(j, "object");
  return false;
}

void decodeJson(const Json& j, std::string& out, JsonDecoder& d) {
  if (!j.is_string()) return d.mismatch(j, "string");
  out = j.get_ref<const std::string&>();
}

void decodeJson(const Json& j, bool& out, JsonDecoder& d) {
  if (!j.is_boolean()) return d.mismatch(j, "bool");
  out = j.get<bool>();
}

void decodeJson(const Json& j, int64_t& out, JsonDecoder& d) {
  // The unsigned case must come first: is_number_integer() is also true for unsigned values, and
  // one above the int64_t maximum would wrap in get<int64_t>().
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return d.mismatch(j, "64-bit integer");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!j.is_number_integer()) return d.mismatch(j, "integer");
  out = j.get<int64_t>();
}

void decodeJson(const Json& j, int& out, JsonDecoder& d) {
  int64_t v = 0;
  decodeJson(j, v, d);
  if (!d.ok()) return;
  // 3000000000 passes the 64-bit decode but is refused here instead of being truncated.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return d.mismatch(j, "integer");
  }
  out = static_cast<int>(v);
}

void decodeJson(const Json& j, Json& out, JsonDecoder&) {
  out = j;
}

}  // namespace pellux
