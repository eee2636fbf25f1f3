// JSON helpers over nlohmann::json. Encoding follows the conventions our
// stored files and API replies use: "<", ">" and "&" inside strings written
// as \u003c, \u003e, \u0026 (also U+2028 and U+2029 as \u2028, \u2029),
// invalid UTF-8 replaced by U+FFFD, no trailing newline.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pellux {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact form: no spaces at all.
std::string jsonCompact(const OrderedJson& value);
std::string jsonCompact(const Json& value);
// Indented by `indent` spaces per level, "key": value.
std::string jsonIndented(const OrderedJson& value, int indent);

// Parses a whole document; the error text is the parser's message without
// the library's prefix.
Result<Json> jsonParse(std::string_view text);
Result<OrderedJson> jsonParseOrdered(std::string_view text);

// Strips "[json.exception.xxx.nnn] " from a library exception message.
std::string jsonErrorText(const std::exception& e);

}  // namespace pellux
