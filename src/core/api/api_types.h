// The request a route of the local API sees and the response it fills,
// independent of the HTTP server underneath.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace pellux::core {

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  std::string method;  // as sent ("HEAD" reaches the GET handler of its path)
  std::string path;    // without the query
  NameValues query;    // decoded, in the order sent
  NameValues headers;  // as received
  std::string body;    // with transfer and content encodings removed

  bool hasParam(std::string_view name) const;
  // The first value of a query parameter; empty when absent.
  std::string param(std::string_view name) const;
  // Header names compare without regard to case.
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;
};

struct ApiResponse;
using ApiHandler = std::function<void(const ApiRequest&, ApiResponse&)>;

struct ApiResponse {
  int status = 200;
  NameValues headers;
  std::string body;

  void setHeader(std::string name, std::string value);

  // A long poll: instead of answering now, the request waits, holding no
  // thread, until `ready` returns true or `limit` passes; then `answer`
  // fills the response. `ready` is called again whenever the server is
  // woken (ApiServer::wake) and must be cheap and non-blocking.
  struct Park {
    Duration limit;
    std::function<bool()> ready;
    std::function<void(ApiResponse&)> answer;
  };
  std::optional<Park> park;
  void parkUntil(Duration limit, std::function<bool()> ready,
                 std::function<void(ApiResponse&)> answer) {
    park = Park{limit, std::move(ready), std::move(answer)};
  }
};

// ASCII case-insensitive comparison (header names, encodings).
bool equalsNoCase(std::string_view a, std::string_view b);

// JSON reply: status 200, "Content-Type: application/json",
// "Cache-Control: no-store", the compact encoding and a newline.
void replyJson(ApiResponse& res, const OrderedJson& body);
// Plain-text reply: the message and a newline.
void replyText(ApiResponse& res, int status, std::string_view message);

}  // namespace pellux::core
