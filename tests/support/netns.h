// A second network namespace for tests, joined to the test's own (private)
// namespace by a veth pair. This side gets an address and its default
// route through the far side; the far side answers for any addresses put
// on its loopback. Nothing here has a path to the host's network.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace pellux::testing {

class FarNetns {
 public:
  // Call from inside a private namespace (enterPrivateNetns). `outDir`
  // receives the output of the commands run. Without `defaultRoute` this
  // side reaches only the link's own /24 (for a second far namespace).
  explicit FarNetns(const std::string& outDir, const std::string& localIf = "pc0",
                    const std::string& localIP = "10.77.0.1",
                    const std::string& farIP = "10.77.0.2", bool defaultRoute = true);
  ~FarNetns();
  FarNetns(const FarNetns&) = delete;
  FarNetns& operator=(const FarNetns&) = delete;

  // False when the namespace or the link could not be made (see error()).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& localIf() const { return localIf_; }

  // Puts `ip`/32 on the far side's loopback.
  bool addAddress(const std::string& ip);
  // `argv` prefixed so that it runs in the far namespace.
  std::vector<std::string> command(std::vector<std::string> argv) const;
  // Runs `fn` on a thread that has joined the far namespace (sockets it
  // makes live there) and waits for it.
  void inside(const std::function<void()>& fn) const;
  // Runs an `ip` command on this side; false on failure.
  bool local(const std::vector<std::string>& args);

 private:
  bool run(const std::vector<std::string>& argv);

  std::string outDir_;
  std::string localIf_;
  std::unique_ptr<Process> holder_;
  std::string error_;
};

// A named network namespace (`ip netns add`) with a resolver file of its
// own (/etc/netns/NAME/resolv.conf), which the calling thread joins, and
// PELLUX_TEST_NETNS naming it, so that the test guard lets the DNS takeover
// write that file. Threads started afterwards are in it too. Destruction
// returns the thread to its earlier namespace and removes both.
class NamedNetns {
 public:
  NamedNetns(const std::string& name, const std::string& resolvConf);
  ~NamedNetns();
  NamedNetns(const NamedNetns&) = delete;
  NamedNetns& operator=(const NamedNetns&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  std::string resolvConf() const { return "/etc/netns/" + name_ + "/resolv.conf"; }

 private:
  std::string name_;
  std::string error_;
  int previous_ = -1;  // the namespace to return to
};

}  // namespace pellux::testing
