/*
 * Builds network namespaces for tests with ip, unshare and nsenter, which needs root. FarNetns
 * keeps a second namespace alive through a sleeping process, links it to the caller's by a veth
 * pair and addresses it by that process's pid. NamedNetns instead moves the calling thread into a
 * namespace and back again on destruction, so both have to happen on the same thread. Failed setup
 * commands are recorded in error_.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/testing.h"

namespace pellux::testing {

namespace {
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";
}  // namespace

FarNetns::FarNetns(const std::string& outDir, const std::string& localIf,
                   const std::string& localIP, const std::string& farIP, bool defaultRoute)
    : outDir_(outDir), localIf_(localIf) {
  SpawnOptions o;
  o.outDir = outDir;
  holder_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sleep", "86400"}, o);
  std::string mine = std::filesystem::read_symlink("/proc/self/ns/net");
  std::string nsPath = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  // Until unshare has switched, the holder's link names our own namespace, and the far end of the
  // pair would be created here. Polls for about 2.5 seconds.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    auto theirs = std::filesystem::read_symlink(nsPath, ec);
    if (!ec && theirs.string() != mine) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string pid = std::to_string(holder_->pid());
  // Replaces the first two characters, so "ve0" gives "pf0"; a name shorter than two would make
  // substr throw.
  std::string farIf = "pf" + localIf.substr(2);
  // Stops at the first failure. The pair has to exist before it gets addresses, and the route
  // needs the local end up.
  bool ok =
      run({kIp, "link", "add", localIf, "type", "veth", "peer", "name", farIf, "netns", pid}) &&
      run({kIp, "addr", "add", localIP + "/24", "dev", localIf}) &&
      run({kIp, "link", "set", localIf, "up"}) && run(command({kIp, "link", "set", "lo", "up"})) &&
      run(command({kIp, "addr", "add", farIP + "/24", "dev", farIf})) &&
      run(command({kIp, "link", "set", farIf, "up"})) &&
      (!defaultRoute || run({kIp, "route", "add", "default", "via", farIP, "dev", localIf}));
  if (!ok && error_.empty()) error_ = "cannot build the far namespace";
}

FarNetns::~FarNetns() {
  // The pair is deleted here, at once: left to the far namespace's end, it
  // lingers while the kernel tears that namespace down, and the next
  // fixture's link of the same name would find it still there.
  SpawnOptions o;
  o.outDir = outDir_;
  (void)testing::run({kIp, "link", "del", localIf_}, o);
  // unshare replaces itself with sleep, so this pid is the sleeper's, and killing it lets the
  // namespace go.
  if (holder_) holder_->signal(SIGKILL);
}

// Keeps the first failure only, as later ones tend to follow from it.
bool FarNetns::run(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.outDir = outDir_;
  auto r = testing::run(argv, o);
  if (r.status != 0 && error_.empty()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    error_ = line + ": " + r.err;
  }
  return r.status == 0;
}

// The address sits on the far loopback, outside the link's subnet, so it is reached through the
// default route.
bool FarNetns::addAddress(const std::string& ip) {
  return run(command({kIp, "addr", "add", ip + "/32", "dev", "lo"}));
}

bool FarNetns::local(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::vector<std::string> FarNetns::command(std::vector<std::string> argv) const {
  std::vector<std::string> out{kNsenter, "-t", std::to_string(holder_->pid()), "-n"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// setns changes only the calling thread, so a short-lived thread joins the namespace and the
// caller stays where it is. If joining fails, `fn` is not run.
void FarNetns::inside(const std::function<void()>& fn) const {
  std::string nsPath = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  std::thread t([&] {
    int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

// Names are the test's own, made of letters and digits.
NamedNetns::NamedNetns(const std::string& name, const std::string& resolvConf) : name_(name) {
  if (std::system((std::string(kIp) + " netns add " + name).c_str()) != 0) {
    error_ = "ip netns add " + name + " failed";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories("/etc/netns/" + name, ec);
  if (ec) {
    error_ = "/etc/netns/" + name + ": " + ec.message();
    return;
  }
  writeFileOrDie(this->resolvConf(), resolvConf);
  // Opened before the switch, as it is the way back. A namespace belongs to a thread, hence
  // thread-self.
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) error_ = "cannot join " + name;
  if (fd >= 0) ::close(fd);
  // Loopback starts out down in a new namespace.
  if (error_.empty() && std::system((std::string(kIp) + " link set lo up").c_str()) != 0) {
    error_ = "lo up failed";
  }
  ::setenv("PELLUX_TEST_NETNS", name.c_str(), 1);
}

NamedNetns::~NamedNetns() {
  if (previous_ >= 0) {
    (void)setns(previous_, CLONE_NEWNET);
    ::close(previous_);
  }
  (void)std::system((std::string(kIp) + " netns del " + name_ + " 2>/dev/null").c_str());
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + name_, ec);
  ::setenv("PELLUX_TEST_NETNS", "", 1);
}

}  // namespace pellux::testing
