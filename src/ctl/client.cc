/*
 * Reads the core's access token from its data directory and sends single HTTP requests that carry
 * it. A caller first gets the token from readToken(), then builds an ApiClient with it and uses
 * call() for each request. Both steps tag the failures a user can act on, so that a core that is
 * not running or a token that may not be read can be told from other errors. The token is kept as
 * it was read, so a client does not notice a later change of the file.
 */
#include "ctl/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/host/datadir.h"

namespace pellux::ctl {

const ErrorTag kNotRunning{"the core is not running"};
const ErrorTag kTokenDenied{"token not readable"};

Result<std::string> readToken() {
  std::string path = core::dataDir() + "/ui.token";
  // O_NOFOLLOW makes the open fail if the token file itself is a link; that ends in the general
  // error below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EACCES || err == EPERM) {
      return Error(kTokenDenied, fmt::format("cannot read {}: run as root or as a member of the {} "
                                             "group",
                                             path, core::uiGroup()));
    }
    if (err == ENOENT) {
      return Error(kNotRunning, fmt::format("the core is not running ({} does not exist)", path));
    }
    return Error(fmt::format("cannot read {}: {}", path, std::strerror(err)));
  }
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return Error(fmt::format("cannot read {}: {}", path, std::strerror(err)));
  std::string token(buf, static_cast<size_t>(n));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return Error(fmt::format("{} is empty", path));
  return token;
}

ApiClient::ApiClient(std::string token, std::string host, int port)
    : token_(std::move(token)), host_(std::move(host)), port_(port) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning any other count than
// it passed in would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Each call has its own handle and reply, and the members are just read, so the method can be
// const.
Result<Reply> ApiClient::call(const std::string& method, const std::string& path,
                              const std::string& body, std::chrono::seconds timeout) const {
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return Error("cannot start an HTTP client");
  std::string url = fmt::format("http://{}:{}{}", host_, port_, path);
  std::string auth = "Authorization: Bearer " + token_;
  std::unique_ptr<curl_slist, CurlFree> headers(curl_slist_append(nullptr, auth.c_str()));
  if (method == "POST") {
    // Released first because the append returns the same list head; reset() would otherwise free
    // the list it is about to hold.
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    // libcurl does not copy this text, so `body` must live until the transfer ends. Setting it
    // even when empty sends a POST of length 0.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  Reply reply;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");  // never through a proxy
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // Zero would mean no limit to libcurl.
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc == CURLE_COULDNT_CONNECT) {
    return Error(kNotRunning, fmt::format("the core is not running (connection refused on {}:{})",
                                          host_, port_));
  }
  if (rc != CURLE_OK) {
    return Error(fmt::format("{} {}: {}", method, path, curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace pellux::ctl
