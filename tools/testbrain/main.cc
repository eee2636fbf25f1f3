// testbrain: a backend for tests and the demo (see backend.h).
//
//   testbrain keygen         prints fresh TEST-ONLY keys as JSON
//   testbrain serve CONFIG   serves until SIGINT or SIGTERM; prints "ready"
//                            once every address is bound
//
// CONFIG (JSON): {"listen": ["ip:port", ...], "cert_chain": PEM path,
// "key": PEM path, "registration_private_key": base64 (X25519),
// "signing_private_key": base64 (Ed25519 seed), "envelope_salt": 6 chars,
// "scenario": path, "journal": path, "state": path}.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "base/netaddr.h"
#include "testbrain/backend.h"
#include "testbrain/front.h"

using namespace pellux;
using namespace pellux::testbrain;

namespace {

// Returns 2 for a wrong command line, where serve() returns 1 for a bad configuration or address.
int usage() {
  std::fprintf(stderr, "usage: testbrain keygen | testbrain serve CONFIG\n");
  return 2;
}

// The private keys are printed under the names serve() reads, so they can be copied into CONFIG as
// they are; serve() does not read the public ones.
int keygen() {
  KeySet k = generateKeys();
  OrderedJson out = OrderedJson::object();
  out["registration_private_key"] = base64Encode(k.registrationPrivate);
  out["registration_public_key"] = base64Encode(k.registrationPublic);
  out["signing_private_key"] = base64Encode(k.signingPrivate);
  out["signing_public_key"] = base64Encode(k.signingPublic);
  std::printf("%s\n", jsonIndented(out, 2).c_str());
  return 0;
}

// Builds one Backend shared by a Front per address, then waits for a stop signal. If an address
// fails it returns 1, and the destructors stop the fronts already running.
int serve(const std::string& configPath) {
  std::ifstream f(configPath);
  std::ostringstream text;
  // A file that cannot be opened leaves the text empty, so it is reported below as not being a
  // JSON object.
  text << f.rdbuf();
  auto config = jsonParseOrdered(text.str());
  if (!config.ok() || !config->is_object()) {
    std::fprintf(stderr, "testbrain: %s: not a JSON object\n", configPath.c_str());
    return 1;
  }
  // A missing key reads as an empty string. For the two private keys that fails the length check
  // below; the other settings are passed on empty.
  auto get = [&](const char* key) { return config->value(key, std::string()); };
  BackendOptions options;
  auto reg = base64Decode(get("registration_private_key"));
  auto sig = base64Decode(get("signing_private_key"));
  if (!reg || !sig || reg->size() != 32 || sig->size() != 32) {
    std::fprintf(stderr, "testbrain: keys must be base64 of 32 bytes\n");
    return 1;
  }
  options.registrationPrivate = *reg;
  options.signingPrivate = *sig;
  options.envelopeSalt = get("envelope_salt");
  options.scenarioPath = get("scenario");
  options.journalPath = get("journal");
  options.statePath = get("state");
  // Declared before `fronts`, which refer to it: locals are destroyed in reverse order, so the
  // fronts are gone before the backend.
  Backend backend(options);
  TlsIdentity tls{get("cert_chain"), get("key")};

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before the first thread starts. New threads inherit the mask, so the signals wait
  // for sigwait() instead of ending the process in one of them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::unique_ptr<Front>> fronts;
  // Without "listen" the loop body does not run, and "ready" is printed with nothing bound.
  for (const auto& address : config->value("listen", OrderedJson::array())) {
    auto hp = splitHostPort(address.get<std::string>());
    auto front = std::make_unique<Front>(backend, tls);
    if (!hp || !front->listen(hp->host, std::stoi(hp->port))) {
      std::fprintf(stderr, "testbrain: cannot serve on %s\n", address.get<std::string>().c_str());
      return 1;
    }
    // Earlier addresses already answer while later ones are being bound; only "ready" tells that
    // the whole list is up.
    front->start();
    fronts.push_back(std::move(front));
  }
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a parent waiting for "ready" would see
  // nothing while sigwait() blocks.
  std::fflush(stdout);
  int received = 0;
  sigwait(&stopSignals, &received);
  for (auto& front : fronts) front->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  // The argument count must match exactly; `keygen` with an extra word gets the usage text.
  if (cmd == "keygen" && argc == 2) return keygen();
  if (cmd == "serve" && argc == 3) return serve(argv[2]);
  return usage();
}
