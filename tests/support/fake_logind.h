// A private message bus (dbus-daemon) with our stand-in for logind on it:
// tests of finding the user's session and starting the UI there, on
// machines that run no systemd. Point a program at it with
// DBUS_SYSTEM_BUS_ADDRESS=address().
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace pellux::testing {

class FakeLogind {
 public:
  // `config`: the fake's configuration (see tests/tools/fake_logind.cc).
  // `dir` holds the bus socket and the configuration files; `outDir` the
  // programs' output. `env` is added to the fake's environment (it is every
  // session's leader).
  FakeLogind(const std::string& dir, const std::string& config, const std::string& outDir,
             std::map<std::string, std::string> env = {});
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> logind_;
  std::string address_;
  std::string error_;
};

}  // namespace pellux::testing
