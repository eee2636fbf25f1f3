// sysnet_driver DATADIR: the machine's tunnel mode through the real sysNet
// and this machine's parts, with a stand-in router that only reads the
// adapter, for end-to-end tests in network namespaces. The state and
// learned.json live in DATADIR.
//
// Reads commands from standard input, one per line, and answers each with
// one line on standard output, "ok ..." or "error <text>":
//   up [DNS,DNS...]   sysUp with these DNS servers      -> ok <adapter index>
//   route IP          physical(), then endpointRoute(IP)
//   down              sysDown
//   cleanup           cleanupStale
//   seen              IPv4 destinations the router read  -> ok a,b,...
//   configs           rule sets the router was given    -> ok <n>
//   learn ADDR NAME   the router learns a name (sysDown saves it)
//   loaded            names the router loaded at sysUp  -> ok ADDR=NAME,...
//   log               the core's log                    -> ok line | line ...
//   guard             the test guard's verdict on /etc/resolv.conf
// End of input ends the program the ordinary way (sysNet undoes what is
// up); a test that wants a crash kills it.
#include <net/if.h>

#include <atomic>
#include <iostream>
#include <sstream>

#include "core/host/ring.h"
#include "core/host/store.h"
#include "core/net/sysnet.h"
#include "support/reader_router.h"

using namespace pellux;

namespace {

std::string joined(const auto& items, const char* sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string answer(const Result<void>& r, const std::string& okText = "") {
  if (!r.ok()) return "error " + r.error().text();
  return okText.empty() ? "ok" : "ok " + okText;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sysnet_driver DATADIR\n";
    return 2;
  }
  auto store = core::Store::open(argv[1]);
  if (!store.ok()) {
    std::cerr << store.error().text() << "\n";
    return 1;
  }
  core::Ring ring;
  std::atomic<testing::ReaderRouter*> router{nullptr};
  core::sysNet net(ring, **store, core::systemParts(testing::ReaderRouter::factory(&router)));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg, arg2;
    in >> cmd >> arg >> arg2;
    std::string out;
    if (cmd == "up") {
      std::vector<std::string> dns;
      std::istringstream list(arg);
      for (std::string s; std::getline(list, s, ',');) dns.push_back(s);
      auto r = net.sysUp(dns, core::RouterConfig{});
      out = r.ok() ? "ok " + std::to_string(if_nametoindex(core::kAdapterName))
                   : "error " + r.error().text();
    } else if (cmd == "route") {
      auto r = net.physical();
      out = answer(r.ok() ? net.endpointRoute(arg) : r);
    } else if (cmd == "down") {
      net.sysDown();
      router = nullptr;  // gone with the adapter
      out = "ok";
    } else if (cmd == "cleanup") {
      net.cleanupStale();
      out = "ok";
    } else if (router == nullptr &&
               (cmd == "seen" || cmd == "configs" || cmd == "learn" || cmd == "loaded")) {
      out = "error no router";
    } else if (cmd == "seen") {
      out = "ok " + joined(router.load()->seen(), ",");
    } else if (cmd == "configs") {
      out = "ok " + std::to_string(router.load()->configs());
    } else if (cmd == "learn") {
      router.load()->learn({arg, arg2, 4102444800});
      out = "ok";
    } else if (cmd == "loaded") {
      std::vector<std::string> pairs;
      for (const auto& r : router.load()->loaded()) pairs.push_back(r.Addr + "=" + r.Name);
      out = "ok " + joined(pairs, ",");
    } else if (cmd == "log") {
      out = "ok " + joined(ring.Lines(), " | ");
    } else if (cmd == "guard") {
      out = answer(platform::checkTestNamespace("/etc/resolv.conf", false));
    } else {
      out = "error unknown command " + cmd;
    }
    std::cout << out << std::endl;
  }
  return 0;
}
