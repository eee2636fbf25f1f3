// Helpers shared by the test suites.
#pragma once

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

}  // namespace pellux::testing
