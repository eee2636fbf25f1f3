/*
 * Searches the name/value lists of a request and fills in a response. Query names match exactly,
 * header names without regard to case. Lookups take the first match and give an empty string when
 * there is none, so only hasParam() and hasHeader() tell an absent value from an empty one.
 */
#include "core/api/api_types.h"

#include <algorithm>
#include <cctype>

namespace pellux::core {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because tolower() is undefined for negative values, which bytes
           // above 0x7f are where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ApiRequest::hasParam(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string ApiRequest::param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

bool ApiRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return equalsNoCase(kv.first, name); });
}

std::string ApiRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return v;
  }
  return {};
}

void ApiResponse::setHeader(std::string name, std::string value) {
  // Overwrites the first match and keeps its spelling: setting "content-type" after "Content-Type"
  // changes only the value and adds no second header.
  for (auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void replyJson(ApiResponse& res, const OrderedJson& body) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.body = jsonCompact(body) + "\n";
}

void replyText(ApiResponse& res, int status, std::string_view message) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(message) + "\n";
}

}  // namespace pellux::core
