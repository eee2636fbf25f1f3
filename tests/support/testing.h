// Helpers shared by the test suites.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pellux::testing {

// A fresh directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Moves this process into a network namespace of its own with only the
// loopback interface up, so tests can use fixed ports (127.0.0.1:47394)
// without touching the host. False when not permitted (not root).
bool enterPrivateNetns();

std::string readFileOr(const std::string& path, const std::string& fallback = "");
// What a shell command prints on standard output (the test's own commands).
std::string shellOutput(const std::string& command);
void writeFileOrDie(const std::string& path, const std::string& content);

// Directory of the built programs (pellux-helper) and of test tools.
std::string binDir();
std::string toolsDir();

// An IPv4 socket address from dotted text.
sockaddr_in sockAddr(const std::string& ip, uint16_t port);
// A TCP connection with 5 s send and receive timeouts, or -1 with the
// connect errno in `err`.
int connectTo(const std::string& ip, uint16_t port, int* err = nullptr);
// A connected UDP socket with a 5 s receive timeout.
int udpTo(const std::string& ip, uint16_t port);

}  // namespace pellux::testing
