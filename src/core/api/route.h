// A route's logic as a function of what the request carries, independent of
// the HTTP server that serves it: the server's adapter hands in the query
// values and the body, and writes out the status and the reply.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/json.h"

namespace pellux::core {

struct RouteRequest {
  std::map<std::string, std::string> query;  // the last value of each parameter
  std::string body;                          // empty without one
};

struct RouteReply {
  int status = 200;
  OrderedJson json;  // the body when status is 200
  std::string text;  // the plain-text message otherwise
};

inline RouteReply jsonReply(OrderedJson body) {
  return {200, std::move(body), ""};
}
inline RouteReply textReply(int status, std::string message) {
  return {status, nullptr, std::move(message)};
}

using RouteFunc = std::function<RouteReply(const RouteRequest&)>;

}  // namespace pellux::core
