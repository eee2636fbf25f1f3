/*
 * Starts a dbus-daemon on a socket in the given directory and then the fake_logind tool on that
 * bus, waiting up to about five seconds for each. The tool finds the bus through its environment,
 * so the socket has to exist first. A program that does not come up leaves a message in error_ and
 * the constructor returns normally, so callers have to check ok().
 */
#include "support/fake_logind.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/testing.h"

namespace pellux::testing {

using namespace std::chrono_literals;

FakeLogind::FakeLogind(const std::string& dir, const std::string& config,
                       const std::string& outDir, std::map<std::string, std::string> env) {
  const std::string socket = dir + "/system_bus_socket";
  address_ = "unix:path=" + socket;
  writeFileOrDie(dir + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>)" + address_ + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
  writeFileOrDie(dir + "/logind.json", config);
  SpawnOptions o;
  o.outDir = outDir;
  // With --nofork the daemon remains our direct child, which the destructor can signal and wait
  // for.
  bus_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf"},
      o);
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (!std::filesystem::exists(socket)) {
    error_ = "dbus-daemon did not start: " + bus_->err();
    return;
  }
  o.env = std::move(env);
  o.env["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
  logind_ = std::make_unique<Process>(
      std::vector<std::string>{toolsDir() + "/fake_logind", dir + "/logind.json"}, o);
  for (int i = 0; i < 500 && logind_->out().find("ready") == std::string::npos; ++i) {
    if (!logind_->running()) break;
    std::this_thread::sleep_for(10ms);
  }
  if (logind_->out().find("ready") == std::string::npos) {
    error_ = "fake_logind did not start: " + logind_->err();
  }
}

FakeLogind::~FakeLogind() {
  // The tool goes before the bus it is connected to. logind_ is null if the bus never came up.
  for (auto* p : {logind_.get(), bus_.get()}) {
    if (p == nullptr) continue;
    p->signal(SIGTERM);
    p->wait(5000ms);
  }
}

}  // namespace pellux::testing
