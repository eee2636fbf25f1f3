// Arbitrary bytes sent to the local API over a real connection, through the
// real server and route table: request lines, headers, chunked and
// compressed body framing, pipelined requests. Nothing may crash or leak,
// and whatever the server writes back must be a sequence of HTTP/1.1
// replies. The token is "tok", so inputs can reach the routes.
//
// A status change every few milliseconds ends long polls quickly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/api/http_api.h"
#include "core/brain/deployment.h"
#include "core/host/store.h"

namespace {

using namespace pellux;
using namespace pellux::core;

struct NoNet : NetSide {
  Result<void> physical() override { return Error("no network in the fuzzer"); }
  Result<void> sysUp(Tunnel&) override { return {}; }
  void sysDown() override {}
  void cleanupStale() override {}
  void dropEndpointRoute(const std::string&) override {}
  void setRouterTunnel(Tunnel*) override {}
};

struct NoSteps : ConnectSteps {
  Result<FetchedConfig> fetchConfig(const ContextPtr&, bool, const ReachFunc&) override {
    return Error("no backend in the fuzzer");
  }
  Result<std::unique_ptr<Tunnel>> bringUpCandidates(const ContextPtr&,
                                                    const FetchedConfig&) override {
    return Error("no backend in the fuzzer");
  }
};

struct NoSecrets : Secrets {
  Result<Bytes> Get(std::string_view) const override { return Error(kNoSuchSecret, "none"); }
  Result<void> Set(std::string_view, ByteView) override { return {}; }
};

struct Server {
  Server() {
    char tmpl[] = "/tmp/pellux-http-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    auto opened = Store::open(dir);
    if (!opened.ok()) std::abort();
    store = std::move(*opened);
    // Test names only; the dial function refuses every connection anyway.
    Deployment dep = builtinDeployment();
    dep.ApiFronts = {ApiDomain{"api.pellux.test", {}, {"203.0.113.10"}}};
    dep.DohResolvers = {};
    auto dial = [](const Context&, std::string_view, std::string_view) -> Result<platform::Socket> {
      return Error("no network in the fuzzer");
    };
    engine = std::make_unique<Engine>(*store, ring, std::make_unique<NoNet>(),
                                      std::make_unique<Brain>(*store, secrets, ring, dial, dep),
                                      std::make_unique<NoSteps>());
    std::tie(life, endLife) = Context::withCancel(Context::background());
    HttpLimits limits = apiLimits();
    limits.requestDeadline = std::chrono::seconds(1);
    api = std::make_unique<ApiServer>(*engine, ring, "tok", life, limits);
    if (!api->listen("127.0.0.1", 0).ok()) std::abort();
    serving = std::thread([this] { (void)api->serve(); });
    ticker = std::thread([this] {
      while (!life->waitFor(std::chrono::milliseconds(5))) engine->set([](core::Status&) {});
    });
  }
  std::string dir;
  Ring ring;
  NoSecrets secrets;
  std::unique_ptr<Store> store;
  std::unique_ptr<Engine> engine;
  ContextPtr life;
  CancelFunc endLife;
  std::unique_ptr<ApiServer> api;
  std::thread serving, ticker;
};

Server& server() {
  static Server* s = new Server();  // lives for the whole run
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = server();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s.api->port()));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server refused and closed
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Replies until the server closes or goes quiet for a moment: every
  // route answers within milliseconds here, and a connection whose client
  // has finished sending is otherwise kept until the request deadline.
  std::string reply;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, reply.empty() ? 200 : 30) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(fd);
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
