// Child processes for black-box tests: the real programs, with their output
// captured to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellux::testing {

struct SpawnOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv;
  std::optional<uid_t> uid;                // run as this user (and its primary group 65534)
  std::string outDir;                      // where stdout/stderr files go (required)
};

class Process {
 public:
  Process(std::vector<std::string> argv, SpawnOptions options);
  ~Process();  // kills (SIGKILL) and reaps the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Exit status (or 128 + signal); nothing if it did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// Runs to completion (limit 30 s) and returns {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult run(std::vector<std::string> argv, SpawnOptions options);

// Pid of a live process running `exe` whose environment contains `envEntry`
// ("NAME=value"), or -1.
pid_t findProcess(const std::string& exe, const std::string& envEntry);

// Resident set size of a process in KiB, or -1.
long rssKiB(pid_t pid);

}  // namespace pellux::testing
