/*
 * Starts a child process and waits for its end in a way that a context can interrupt.
 * startDetached() spawns the child and opens a pidfd, which the returned object owns; wait() polls
 * that descriptor, then reaps the child by pid. A pidfd_ that is not negative marks a child not
 * yet waited for.
 */
#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/spawn.h"
#include "platform/process.h"

extern char** environ;

namespace pellux::platform {

DetachedProcess::~DetachedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

DetachedProcess::DetachedProcess(DetachedProcess&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) {
  // The moved-from object must neither close the descriptor nor wait for the child.
  o.pidfd_ = -1;
}

Result<void> DetachedProcess::wait(const Context& ctx) {
  if (pidfd_ < 0) return Error("wait: the process was already waited for");
  for (;;) {
    // Returning here leaves pidfd_ open, so wait() can be called again.
    if (auto err = ctx.err()) return *err;
    // Short rounds, so that the end of `ctx` is seen soon.
    int timeout = 200;
    if (auto dl = ctx.deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*dl - SteadyClock::now()).count();
      // With 50 ms left the round is 50, with 5 s left 200, and past the deadline 0.
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, timeout));
    }
    pollfd p{pidfd_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno != EINTR) return Error(fmt::format("wait: {}", std::strerror(errno)));
    if (n > 0) break;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  int err = errno;
  ::close(pidfd_);
  // The pid may be reused once the child is reaped, so a second wait() must be refused.
  pidfd_ = -1;
  if (r < 0) return Error(fmt::format("wait: {}", std::strerror(err)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  return Error(fmt::format("killed by signal {}", WTERMSIG(status)));
}

Result<DetachedProcess> startDetached(int exeFd, const std::vector<std::string>& argv,
                                      const std::string& workDir) {
  linux_spawn::Spec spec;
  spec.exeFd = exeFd;
  spec.argv = argv;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) spec.env.emplace_back(*e);
  spec.workDir = workDir;
  auto pid = linux_spawn::spawn(spec);
  if (!pid.ok()) return pid.error();
  // The child is not reaped yet, so its pid cannot have passed to another process.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child is still ours to reap: wait for it here
    // rather than leave a zombie.
    int err = errno;
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error(
        fmt::format("start {}: pidfd: {}", argv.empty() ? "" : argv[0], std::strerror(err)));
  }
  return DetachedProcess(*pid, pidfd);
}

}  // namespace pellux::platform
