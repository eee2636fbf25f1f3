/*
 * Starts a child program with its output sent to two numbered files, and reads the results back
 * from those files, so a chatty child cannot stall on a full pipe. The constructor forks and
 * execs, wait() polls and stores the exit status once the child is reaped, and running() is a
 * wait() with no time limit to spend. The destructor goes by that stored status to tell whether a
 * child is left to kill. findProcess() and rssKiB() read /proc instead, so they also work on
 * processes that are not children.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/testing.h"

extern char** environ;

namespace pellux::testing {

namespace {
// Shared by all Process objects, so children with the same outDir get separate files (proc0.out,
// proc1.out).
std::atomic<int> g_counter{0};
}

Process::Process(std::vector<std::string> argv, SpawnOptions options) {
  if (options.outDir.empty()) throw std::runtime_error("Process: outDir required");
  int n = g_counter++;
  outPath_ = options.outDir + "/proc" + std::to_string(n) + ".out";
  errPath_ = options.outDir + "/proc" + std::to_string(n) + ".err";

  // Everything the child needs is prepared before fork.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Order matters: a name in both unsetEnv and env ends up set.
  for (const auto& k : options.unsetEnv) env.erase(k);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers reach into envStrings and argv, which must stay unchanged until the exec.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("Process: cannot open output files");

  pid_ = fork();
  if (pid_ == 0) {
    // dup2 copies lose O_CLOEXEC, so 1 and 2 survive the exec.
    dup2(out, 1);
    dup2(err, 2);
    // Nothing else of the test's: a child that outlives the test (a namespace
    // holder) must not keep, say, the shared build lock the test ran under.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);  // the test runner blocks some signals
    if (options.uid) {
      // Group first: after setuid to an ordinary user, setgid would be refused.
      if (setgid(65534) != 0 || setuid(*options.uid) != 0) _exit(126);
    }
    // No PATH search, so argv[0] must be a path. Status 127 means the exec failed.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error("Process: fork failed");
}

Process::~Process() {
  // A reaped pid may already belong to another process, so it is not signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a zero limit still polls once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::out() const { return readFileOr(outPath_); }
std::string Process::err() const { return readFileOr(errPath_); }

RunResult run(std::vector<std::string> argv, SpawnOptions options) {
  Process p(std::move(argv), std::move(options));
  auto st = p.wait(std::chrono::seconds(30));
  // Status -1 means the limit passed; p's destructor then kills the child on return.
  return {st.value_or(-1), p.out(), p.err()};
}

pid_t findProcess(const std::string& exe, const std::string& envEntry) {
  std::string want = std::filesystem::weakly_canonical(exe).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
    // An error here is a process that has ended or whose link may not be read.
    if (ec || target.string() != want) continue;
    std::string env = readFileOr(entry.path() / "environ");
    size_t pos = 0;
    while (pos < env.size()) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      // Entries are NUL-separated and compared whole, so "A=1" does not match "A=10".
      if (env.compare(pos, end - pos, envEntry) == 0) return std::stoi(name);
      pos = end + 1;
    }
  }
  return -1;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // strtol skips the blanks after the 6-character label and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace pellux::testing
