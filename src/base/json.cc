/*
 * Turns JSON into HTML-escaped text and text into JSON values, with failures as Result instead of
 * exceptions. Every dump goes through one escaping pass over the finished output, and both parse
 * functions turn a library exception into an Error with the bracketed prefix cut off.
 */
#include "base/json.h"

namespace pellux {
namespace {

// The serializer never emits '<', '>', '&' or U+2028/U+2029 outside string
// literals, so replacing them in the output escapes exactly the string
// contents.
std::string escapeHtmlSafe(std::string s) {
  // Counts the growth first: a one-byte '<' becomes six bytes (+5), a three-byte U+2028 also
  // becomes six (+3). Text with none of them is returned without a rebuild.
  size_t extra = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
    if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      extra += 3;
    }
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
          out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          // Passes the two continuation bytes; the loop's own step passes the lead byte.
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string dump(const J& value, int indent) {
  // Non-ASCII text is left raw here, which is why the escaping pass has to look for the UTF-8
  // bytes of U+2028 and U+2029. Without the replace handler, invalid UTF-8 would make dump()
  // throw.
  return escapeHtmlSafe(value.dump(indent, ' ', false, J::error_handler_t::replace));
}

template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(jsonErrorText(e));
  }
}

}  // namespace

std::string jsonCompact(const OrderedJson& value) {
  return dump(value, -1);
}
std::string jsonCompact(const Json& value) {
  return dump(value, -1);
}
std::string jsonIndented(const OrderedJson& value, int indent) {
  return dump(value, indent);
}

Result<Json> jsonParse(std::string_view text) {
  return parse<Json>(text);
}
Result<OrderedJson> jsonParseOrdered(std::string_view text) {
  return parse<OrderedJson>(text);
}

std::string jsonErrorText(const std::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    size_t close = msg.find("] ");
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  return std::string(msg);
}

}  // namespace pellux
