// realitynode: the REALITY side of a node, for tests and the demo. It serves
// authenticated REALITY clients (VLESS with Vision, UDP as XUDP, delivered
// to UDP ports on this host's loopback) and forwards everyone else byte for
// byte to the real site.
//
//   realitynode genkey            print a private key and its public key (base64url)
//   realitynode run CONFIG.json   serve until SIGINT/SIGTERM
//
// CONFIG.json:
//   {
//     "listen": "0.0.0.0:443",
//     "private_key": "<base64url, 32 bytes>",
//     "server_names": ["www.example.com"],
//     "short_ids": ["0123456789abcdef"],
//     "client_id": "<uuid>",
//     "target": "127.0.0.1:8443",      // the real site
//     "suite": 4865,                   // TLS 1.3 cipher suite offered (0x1301 by default)
//     "max_time_diff": 0               // seconds of clock skew accepted; 0: unchecked
//   }
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/json_decode.h"
#include "server.h"

namespace pellux::realitynode {
namespace {

struct FileConfig {
  std::string Listen = "0.0.0.0:443";
  std::string PrivateKey;
  std::vector<std::string> ServerNames;
  std::vector<std::string> ShortIDs;
  std::string ClientID;
  std::string Target;
  int64_t Suite = reality::kAes128GcmSha256;
  int64_t MaxTimeDiff = 0;
};

void decodeJson(const Json& j, FileConfig& c, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "listen", c.Listen);
  d.field(j, "private_key", c.PrivateKey);
  d.field(j, "server_names", c.ServerNames);
  d.field(j, "short_ids", c.ShortIDs);
  d.field(j, "client_id", c.ClientID);
  d.field(j, "target", c.Target);
  d.field(j, "suite", c.Suite);
  d.field(j, "max_time_diff", c.MaxTimeDiff);
}

Result<NodeConfig> nodeConfig(const FileConfig& f) {
  NodeConfig c;
  auto key = reality::parseRealityPublicKey(f.PrivateKey);  // same encoding
  if (!key) return Error("private_key: not 32 bytes of unpadded base64url");
  c.privateKey = *key;
  if (f.ServerNames.empty()) return Error("server_names: empty");
  c.serverNames = f.ServerNames;
  for (const auto& s : f.ShortIDs) {
    auto sid = reality::parseShortId(s);
    if (!sid) return Error("short_ids: bad short id " + s);
    c.shortIds.push_back(*sid);
  }
  auto id = reality::parseUuid(f.ClientID);
  if (!id) return Error("client_id: not a UUID");
  c.clientId = *id;
  if (f.Target.empty()) return Error("target: empty");
  c.target = f.Target;
  if (!reality::suiteFor(static_cast<uint16_t>(f.Suite)))
    return Error("suite: not a TLS 1.3 suite");
  c.suite = static_cast<uint16_t>(f.Suite);
  c.maxTimeDiff = f.MaxTimeDiff;
  return c;
}

int run(const char* path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  FileConfig f;
  if (auto r = decodeJsonText(text, f); !r.ok()) {
    std::fprintf(stderr, "realitynode: %s: %s\n", path, r.error().text().c_str());
    return 2;
  }
  auto cfg = nodeConfig(f);
  if (!cfg.ok()) {
    std::fprintf(stderr, "realitynode: %s\n", cfg.error().text().c_str());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Node node(std::move(*cfg));
  auto port = node.listen(f.Listen);
  if (!port.ok()) {
    std::fprintf(stderr, "realitynode: %s\n", port.error().text().c_str());
    return 1;
  }
  std::printf("realitynode: listening on port %u\n", *port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  node.close();
  std::printf("realitynode: %d authenticated, %d forwarded\n", node.authenticated(),
              node.forwarded());
  return 0;
}

}  // namespace
}  // namespace pellux::realitynode

int main(int argc, char** argv) {
  using namespace pellux;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "genkey") {
    reality::Key32 priv;
    reality::randomBytes(priv);
    std::printf("%s %s\n", base64UrlEncode(priv).c_str(),
                base64UrlEncode(reality::x25519Public(priv)).c_str());
    return 0;
  }
  if (cmd == "run" && argc > 2) return realitynode::run(argv[2]);
  std::fprintf(stderr, "usage: realitynode genkey | run CONFIG.json\n");
  return 2;
}
