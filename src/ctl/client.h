// pelluxctl's connection to the running core: the local API on
// 127.0.0.1:47394 with the bearer token from ui.token, exactly as the UI
// talks to it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace pellux::ctl {

// The core is not running (nothing listens on the API port).
extern const ErrorTag kNotRunning;
// ui.token exists but this user may not read it.
extern const ErrorTag kTokenDenied;

struct Reply {
  long status = 0;
  std::string body;
};

// Reads the token of the running core from the data directory
// (PELLUX_DATA_DIR or the default).
Result<std::string> readToken();

class ApiClient {
 public:
  explicit ApiClient(std::string token, std::string host = "127.0.0.1", int port = 47394);
  // One request; `timeout` bounds the whole exchange. A reply with any
  // status is a Reply; only transport failures are errors.
  Result<Reply> call(const std::string& method, const std::string& path,
                     const std::string& body = "",
                     std::chrono::seconds timeout = std::chrono::seconds(60)) const;

 private:
  std::string token_;
  std::string host_;
  int port_;
};

}  // namespace pellux::ctl
