/*
 * Wraps system calls for temporary directories, a private network namespace, files and sockets.
 * The helpers are independent but report failure differently: TempDir and writeFileOrDie() throw,
 * enterPrivateNetns() returns false, and readFileOr() returns its fallback. Sockets returned from
 * here belong to the caller, who closes them.
 */
#include "support/testing.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pellux::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pellux-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool enterPrivateNetns() {
  // Moves the calling thread; threads started later inherit the namespace, so call this before
  // starting any.
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, "lo", 3);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  // A new namespace has its loopback down. IFF_UP is added to the flags just read, so the others
  // are kept.
  req.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

std::string readFileOr(const std::string& path, const std::string& fallback) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fallback;
  std::ostringstream s;
  s << f.rdbuf();
  // An empty file yields "", not the fallback.
  return s.str();
}

std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

void writeFileOrDie(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

static std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string binDir() {
  return envOr("PELLUX_BIN_DIR", "build/src/core");
}
std::string toolsDir() {
  return envOr("PELLUX_TOOLS_DIR", "build/tests/tools");
}

sockaddr_in sockAddr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int connectTo(const std::string& ip, uint16_t port, int* err) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  // On Linux the send timeout also bounds connect(), so a silent address fails after 5 s.
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = sockAddr(ip, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved before close(), which may change errno.
    if (err) *err = errno;
    close(s);
    return -1;
  }
  return s;
}

int udpTo(const std::string& ip, uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = sockAddr(ip, port);
  // Sends nothing: it fixes the peer, so plain send() works and datagrams from other senders are
  // not delivered.
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

}  // namespace pellux::testing
