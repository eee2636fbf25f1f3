// The login sessions of the machine's users, and starting a program in the
// session of the user at the machine (the desktop UI after an update).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pellux::platform {

struct LoginSession {
  std::string id;  // the session manager's session id
  uint32_t uid = 0;
  std::string type;        // "x11", "wayland", ...
  std::string seat;        // "seat0", or empty
  std::string display;     // X11 display (":0"), or empty
  std::string runtimeDir;  // the user's runtime directory, or empty
  uint32_t leader = 0;     // pid of the session's leader process, 0 when unknown
  bool operator==(const LoginSession&) const = default;
};

class Sessions {
 public:
  virtual ~Sessions() = default;
  // The session of the user at the machine: the active session of the
  // first seat when it is a graphical user session (not a greeter); else the
  // first active graphical user session. Nothing when there is no such
  // session; an error when the sessions cannot be read.
  virtual Result<std::optional<LoginSession>> activeSession() = 0;
  // Starts `program` (its own path as the only argument) as the session's
  // user, with that user's groups and the session's environment (built for
  // the user, not inherited from the core), in the program's directory,
  // detached; does not wait for it. Errors: no such user, the process
  // cannot be made, the program cannot be executed.
  virtual Result<void> startAsUser(const LoginSession& session, const std::string& program) = 0;
};

// Sessions of logind, asked over the system bus (DBUS_SYSTEM_BUS_ADDRESS
// names another bus, for tests).
std::unique_ptr<Sessions> makeSessions();

// The environment a program of `session` gets: HOME, USER, LOGNAME, SHELL
// and PATH of the user `uid`, the session's XDG_* and display variables, the
// session bus in the runtime directory, then DISPLAY, WAYLAND_DISPLAY,
// XAUTHORITY and the locale variables found in the environment of the
// session's leader. "NAME=value" entries. An error when the user does not
// exist.
Result<std::vector<std::string>> sessionEnvironment(const LoginSession& session);

}  // namespace pellux::platform
