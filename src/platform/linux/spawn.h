// Starting programs detached from the core (Linux): fork, then in the child
// only async-signal-safe calls until the program is executed (the core has
// many threads; a forked child of it must not take a lock or allocate).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pellux::platform::linux_spawn {

// Who the program runs as, when not as the core's user.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

struct Spec {
  // The program: an open descriptor of its file (executed through the
  // descriptor itself) or, when -1, `path`.
  int exeFd = -1;
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value"
  std::string workDir;
  std::optional<Identity> as;
  // True: the program is started by an intermediate child that exits at
  // once, so it is nobody's child in the core and needs no waiting for.
  bool orphan = false;
};

// Starts the program in a session of its own with default signal handling,
// an empty signal mask, standard streams on /dev/null and no other
// descriptor than its own (at 3, when started through a descriptor).
// Returns the child's pid (not to be waited for when `orphan`). Errors:
// "start <argv[0]>: <step>: <reason>".
Result<pid_t> spawn(const Spec& spec);

}  // namespace pellux::platform::linux_spawn
