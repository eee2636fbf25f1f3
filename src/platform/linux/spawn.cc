#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellux::platform::linux_spawn {

namespace {

// What the child reports through the pipe when a step fails: the step and
// errno.
struct Failure {
  int step;
  int err;
};

constexpr const char* kSteps[] = {"session",     "signals",  "standard streams",
                                  "descriptors", "identity", "directory",
                                  "fork",        "exec"};

// Child side, async-signal-safe only. Never returns.
[[noreturn]] void fail(int report, int step) {
  Failure f{step, errno};
  ssize_t n = ::write(report, &f, sizeof f);
  (void)n;
  _exit(127);
}

[[noreturn]] void runChild(const Spec& spec, char* const* argv, char* const* envp, int report) {
  if (::setsid() < 0) fail(report, 0);
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(report, 1);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)sigaction(sig, &dfl, nullptr);
  }
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail(report, 2);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null, fd) < 0) fail(report, 2);
  }
  if (null > 2) ::close(null);
  // The program's descriptor goes to 3 (inheritable: a script's interpreter
  // reads it), the report pipe to 4 (closed by a successful exec), and
  // every other descriptor of the core is closed.
  int exe = -1;
  if (spec.exeFd >= 0) {
    exe = ::fcntl(spec.exeFd, F_DUPFD_CLOEXEC, 10);
    if (exe < 0) fail(report, 3);
  }
  int rep = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
  if (rep < 0) fail(report, 3);
  report = rep;
  if (exe >= 0) {
    if (::dup2(exe, 3) < 0) fail(report, 3);
    exe = 3;
  }
  if (::dup3(report, 4, O_CLOEXEC) < 0) fail(report, 3);
  report = 4;
  if (::syscall(SYS_close_range, 5u, ~0u, 0u) != 0) fail(report, 3);
  if (spec.as) {
    const Identity& id = *spec.as;
    if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 ||
        ::setuid(id.uid) != 0) {
      fail(report, 4);
    }
  }
  if (::chdir(spec.workDir.c_str()) != 0) fail(report, 5);
  if (spec.orphan) {
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(report, 6);
    if (grandchild > 0) _exit(0);
  }
  if (exe >= 0) {
    ::syscall(SYS_execveat, exe, "", argv, envp, AT_EMPTY_PATH);
  } else {
    ::execve(spec.path.c_str(), argv, envp);
  }
  fail(report, 7);
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> spawn(const Spec& spec) {
  const std::string name = spec.argv.empty() ? spec.path : spec.argv[0];
  auto failed = [&name](std::string_view step, int err) {
    return Error(fmt::format("start {}: {}: {}", name, step, std::strerror(err)));
  };
  // Everything the child needs is made here: after fork it may not allocate.
  std::vector<char*> argv = pointers(spec.argv);
  std::vector<char*> envp = pointers(spec.env);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed("pipe", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return failed("fork", err);
  }
  if (pid == 0) runChild(spec, argv.data(), envp.data(), pipeFds[1]);
  ::close(pipeFds[1]);
  Failure f{};
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (spec.orphan || n == static_cast<ssize_t>(sizeof f)) {
    // The intermediate child (or the failed one) is reaped here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (n == static_cast<ssize_t>(sizeof f)) {
    return failed(kSteps[f.step >= 0 && f.step < 8 ? f.step : 7], f.err);
  }
  return pid;
}

}  // namespace pellux::platform::linux_spawn
