// Programs the core starts and leaves to run on their own: the installer of
// an update (whose end the core waits for while it still runs) and the
// desktop UI in a user's session (started, never waited for).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace pellux::platform {

// A child started detached: in a session and process group of its own (no
// controlling terminal), standard streams on /dev/null, no descriptor of the
// core but the program's own, default signal handling. Destroying the handle
// neither stops nor waits for the child.
class DetachedProcess {
 public:
  DetachedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~DetachedProcess();
  DetachedProcess(DetachedProcess&& o) noexcept;
  DetachedProcess& operator=(DetachedProcess&&) = delete;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the child ends or `ctx` ends. Success when it exited with
  // status 0; otherwise "exit status N" or "killed by signal N". When `ctx`
  // ends first its error is returned and the child keeps running.
  Result<void> wait(const Context& ctx);

 private:
  pid_t pid_;
  int pidfd_;  // owned; -1 once waited for
};

// Starts the program open at `exeFd` (a read descriptor of the program file
// itself, so what runs is exactly the file read through it, whatever its
// path names by then) with `argv` (argv[0] is the name the program sees) in
// the directory `workDir`, with the core's environment. Errors: "start
// <argv[0]>: <reason>" when the process cannot be made or the program cannot
// be executed.
Result<DetachedProcess> startDetached(int exeFd, const std::vector<std::string>& argv,
                                      const std::string& workDir);

}  // namespace pellux::platform
