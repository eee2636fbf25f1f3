/*
 * Sets up NAT and DNS for a test node by changing the network namespace the process runs in.
 * NodeNat::Setup and NodeDns::Start both call requireOwnNetns before they change anything, then
 * check their text arguments before passing them on to nftables or dnsmasq. Each returns an object
 * that owns what was started, and its destructor deletes the table or stops the process.
 */
#include "uplink.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/netaddr.h"

namespace pellux::testnode {

namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Runs nftables commands given as text through libnftables.
Result<void> nft(const std::string& commands) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Error("nftables: no context");
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  int rc = nft_run_cmd_from_buffer(ctx, commands.c_str());
  // The message is copied into a string because the context owns the buffer and frees it on the
  // next line.
  std::string err = nft_ctx_get_error_buffer(ctx);
  nft_ctx_free(ctx);
  if (rc != 0) return Error("nftables: " + err);
  return {};
}

// Interface names go into nftables input: letters, digits, '.', '-', '_'.
bool plainInterfaceName(const std::string& name) {
  // Linux limits interface names to 15 characters plus the terminating null.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// DNS names handed to dnsmasq: labels of letters, digits and '-'.
bool plainHostName(const std::string& name) {
  // A '/' is refused below because it delimits the name in dnsmasq's --address option.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<void> requireOwnNetns() {
  const Error refused(
      "forwarding, NAT and DNS only inside a network namespace of the test's own "
      "(made with ip netns)");
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return refused;
  struct stat init {};
  // Two paths name the same namespace when device and inode both match. If process 1's entry
  // cannot be read, this test is skipped and the search under /run/netns alone decides.
  if (::stat("/proc/1/ns/net", &init) == 0 && self.st_dev == init.st_dev &&
      self.st_ino == init.st_ino) {
    return refused;
  }
  // A namespace of the tests is a named one: it is bound under /run/netns.
  std::error_code ec;
  // With ec passed, a missing /run/netns yields an empty loop instead of an exception, so the
  // result is a refusal.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat named {};
    if (::stat(entry.path().c_str(), &named) == 0 && named.st_dev == self.st_dev &&
        named.st_ino == self.st_ino) {
      return {};
    }
  }
  return refused;
}

Result<std::unique_ptr<NodeNat>> NodeNat::Setup(const std::string& outIface) {
  PELLUX_TRY(requireOwnNetns());
  if (!plainInterfaceName(outIface)) return Error("nat_out: not an interface name");
  {
    std::ofstream f("/proc/sys/net/ipv4/ip_forward");
    f << "1\n";
    // The stream buffers the text, so a write the kernel rejects shows in the stream state only
    // after this flush.
    f.flush();
    if (!f) return Error("cannot switch IPv4 forwarding on");
  }
  // The doubled braces are fmt escapes and reach nftables as single ones. The NodeNat is created
  // only after this succeeds, so its destructor runs only for a table that was added.
  PELLUX_TRY(
      nft(fmt::format("add table ip testnode_nat\n"
                      "add chain ip testnode_nat post {{ type nat hook postrouting priority 100; "
                      "policy accept; }}\n"
                      "add rule ip testnode_nat post oifname \"{}\" masquerade\n",
                      outIface)));
  return std::unique_ptr<NodeNat>(new NodeNat());
}

NodeNat::~NodeNat() {
  (void)nft("delete table ip testnode_nat\n");
}

Result<std::unique_ptr<NodeDns>> NodeDns::Start(const std::string& listen,
                                                const std::map<std::string, std::string>& hosts) {
  PELLUX_TRY(requireOwnNetns());
  if (!isIPv4(listen)) return Error("dns: listen must be an IPv4 address");
  std::vector<std::string> args = {
      kDnsmasq,           "--keep-in-foreground",      "--no-resolv", "--no-hosts",
      "--no-poll",        "--conf-file=/dev/null",     "--pid-file",  "--bind-interfaces",
      "--log-facility=-", "--listen-address=" + listen};
  for (const auto& [name, ip] : hosts) {
    if (!plainHostName(name) || !isIPv4(ip)) return Error("dns: bad host entry " + name);
    args.push_back("--address=/" + name + "/" + ip);
  }
  std::vector<char*> argv;
  // These pointers refer to the strings inside args, so args must not grow or change from here
  // until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Error(std::string("dns: fork: ") + std::strerror(errno));
  if (pid == 0) {
    // dnsmasq ends with testnode, however testnode ends; testnode's blocked
    // stop signals must not stay blocked in it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If testnode ended between fork
    // and prctl, the parent pid has already changed and the child leaves by itself.
    if (::getppid() != parent) ::_exit(1);
    ::execv(kDnsmasq, argv.data());
    ::_exit(127);
  }
  // Owning the pid from here on means every later error return stops and reaps the child through
  // the destructor.
  auto dns = std::unique_ptr<NodeDns>(new NodeDns(pid));
  // Ready once it answers a query (for the root, type A) on its address.
  const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, listen.c_str(), &sa.sin_addr);
  // A try waits at most 100 ms for an answer and then sleeps 50 ms, so 100 tries give up after
  // roughly 15 seconds.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child, so the destructor must not signal a pid the system
      // may reuse.
      dns->pid_ = -1;
      return Error("dns: dnsmasq exited at start");
    }
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval wait{0, 100000};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t answer[512];
    // A DNS header is 12 bytes, so any reply at least that long counts, even one carrying an error
    // code. Connecting the UDP socket limits replies to that address and lets a closed port fail
    // early instead of using up the timeout.
    bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::send(probe, query, sizeof query, 0) == sizeof query &&
              ::recv(probe, answer, sizeof answer, 0) >= 12;
    ::close(probe);
    if (up) return dns;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("dns: dnsmasq does not answer");
}

NodeDns::~NodeDns() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting after SIGTERM leaves no zombie, and the destructor returns only once dnsmasq has
  // ended.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace pellux::testnode
