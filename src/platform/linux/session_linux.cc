// Login sessions from logind (org.freedesktop.login1) over the system bus,
// read with sd-bus; programs started in a session as its user.
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/linux/spawn.h"
#include "platform/session.h"

namespace pellux::platform {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
// In microseconds, so 5 seconds. It bounds one call, not a whole search: readSession alone makes
// up to nine calls.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

// Sends what is still queued, closes the connection and drops the reference when a Bus goes out of
// scope.
struct BusFree {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusFree>;

// Owns the message and the error of one call and frees both on every return path. Strings read
// from the message point into it, so they must be copied before the Reply ends. A Reply is used in
// place and must not be copied, or both would be freed twice.
struct Reply {
  sd_bus_message* m = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~Reply() {
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
  }
  // `r` is a negative errno, as sd-bus returns it. The error sent over the bus says more and is
  // preferred; without one, -ETIMEDOUT, for instance, becomes the system's text for ETIMEDOUT.
  std::string why(int r) const {
    if (sd_bus_error_is_set(&error)) return fmt::format("{}: {}", error.name, error.message);
    return std::strerror(-r);
  }
};

Error busError(std::string_view what, const Reply& reply, int r) {
  return Error(fmt::format("logind: {}: {}", what, reply.why(r)));
}

Result<std::string> stringProperty(sd_bus* bus, const char* path, const char* iface,
                                   const char* name) {
  Reply reply;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kLogind, path, iface, name, &reply.error, &value);
  if (r < 0) return busError(fmt::format("{} of {}", name, path), reply, r);
  // sd-bus allocates the value for the caller, so it is copied and then freed here.
  std::string out(value != nullptr ? value : "");
  free(value);
  return out;
}

// A property of type `type` ('b' or 'u') read into `out`.
template <class T>
Result<void> trivialProperty(sd_bus* bus, const char* path, const char* iface, const char* name,
                             char type, T& out) {
  Reply reply;
  // sd-bus writes through an untyped pointer, so `type` must fit T: 'b' needs an int, not a bool,
  // and 'u' a uint32_t. The compiler does not check this.
  int r = sd_bus_get_property_trivial(bus, kLogind, path, iface, name, &reply.error, type, &out);
  if (r < 0) return busError(fmt::format("{} of {}", name, path), reply, r);
  return {};
}

// A property of signature "(so)" (a name and an object path), read into
// `name` and `object`.
Result<void> namedObject(sd_bus* bus, const char* path, const char* iface, const char* property,
                         std::string& name, std::string& object) {
  Reply reply;
  int r = sd_bus_get_property(bus, kLogind, path, iface, property, &reply.error, &reply.m, "(so)");
  const char* n = nullptr;
  const char* o = nullptr;
  // Reading is skipped when the call failed, so one test below handles both errors. The outputs
  // are assigned only on success.
  if (r >= 0) r = sd_bus_message_read(reply.m, "(so)", &n, &o);
  if (r < 0) return busError(fmt::format("{} of {}", property, path), reply, r);
  name = n != nullptr ? n : "";
  object = o != nullptr ? o : "";
  return {};
}

// The user database's entry of a user.
struct UserEntry {
  uid_t uid;
  gid_t gid;
  std::string name, home, shell;
};

Result<UserEntry> userEntry(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::array<char, 16384> buf{};
  // A user that does not exist gives a return value of 0 with `found` null, so both have to be
  // tested.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Error(fmt::format("no user {}", uid));
  }
  std::string shell = pw.pw_shell != nullptr && *pw.pw_shell != '\0' ? pw.pw_shell : "/bin/sh";
  // The strings of `pw` lie in `buf`, so they are copied into the entry before the buffer goes
  // away.
  return UserEntry{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir, shell};
}

// A session together with the two facts that only decide whether it is chosen.
struct Candidate {
  LoginSession session;
  std::string sessionClass;
  bool active = false;
  bool graphical() const {
    const std::string& t = session.type;
    return t == "x11" || t == "wayland" || t == "mir";
  }
  // All three must hold. A login greeter on Wayland fails on its class, a text console on its
  // type, and a session switched to the background on `active`.
  bool wanted() const { return active && sessionClass == "user" && graphical(); }
};

// Collects a session property by property, each in its own call. Any failure gives up the whole
// session, except for the runtime directory.
Result<Candidate> readSession(sd_bus* bus, const std::string& path) {
  const char* p = path.c_str();
  Candidate c;
  auto id = stringProperty(bus, p, kSession, "Id");
  if (!id.ok()) return id.error();
  c.session.id = *id;
  for (auto [name, field] :
       {std::pair{"Type", &c.session.type}, std::pair{"Class", &c.sessionClass},
        std::pair{"Display", &c.session.display}}) {
    auto v = stringProperty(bus, p, kSession, name);
    if (!v.ok()) return v.error();
    *field = *v;
  }
  int active = 0;
  PELLUX_TRY(trivialProperty(bus, p, kSession, "Active", 'b', active));
  c.active = active != 0;
  PELLUX_TRY(trivialProperty(bus, p, kSession, "Leader", 'u', c.session.leader));
  std::string seatPath;
  PELLUX_TRY(namedObject(bus, p, kSession, "Seat", c.session.seat, seatPath));
  Reply userReply;
  int r = sd_bus_get_property(bus, kLogind, p, kSession, "User", &userReply.error, &userReply.m,
                              "(uo)");
  if (r < 0) return busError("User of " + path, userReply, r);
  // This points into the message of `userReply`, which therefore has to live until RuntimePath has
  // been read.
  const char* userPath = nullptr;
  r = sd_bus_message_read(userReply.m, "(uo)", &c.session.uid, &userPath);
  if (r < 0) return busError("User of " + path, userReply, r);
  auto runtime = stringProperty(bus, userPath, kUser, "RuntimePath");
  // Without a runtime directory the session is still usable; sessionEnvironment then leaves out
  // the variables built from it.
  if (runtime.ok()) c.session.runtimeDir = *runtime;
  return c;
}

Result<std::vector<std::string>> listSessions(sd_bus* bus) {
  Reply reply;
  int r = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "ListSessions", &reply.error,
                             &reply.m, "");
  if (r < 0) return busError("ListSessions", reply, r);
  std::vector<std::string> paths;
  // Entering the array lets each read below take one structure, until a read returns 0 at its end.
  r = sd_bus_message_enter_container(reply.m, 'a', "(susso)");
  if (r < 0) return busError("ListSessions", reply, r);
  for (;;) {
    const char *id, *user, *seat, *path;
    uint32_t uid;
    r = sd_bus_message_read(reply.m, "(susso)", &id, &uid, &user, &seat, &path);
    if (r < 0) return busError("ListSessions", reply, r);
    if (r == 0) break;
    // Only the object path is kept, copied because it belongs to the reply. readSession fetches
    // the rest.
    paths.emplace_back(path);
  }
  return paths;
}

class LogindSessions final : public Sessions {
 public:
  // Tries the session in front of the seat first, then takes the first suitable one in logind's
  // list. The connection is opened for this call and closed on return.
  Result<std::optional<LoginSession>> activeSession() override {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) return Error(fmt::format("logind: system bus: {}", std::strerror(-r)));
    Bus bus(raw);
    sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
    // The user at the machine: the session in front of the first seat.
    std::string id, path;
    auto seat =
        namedObject(raw, "/org/freedesktop/login1/seat/seat0", kSeat, "ActiveSession", id, path);
    // Errors on this route are dropped on purpose of the fallback: a missing seat or an unsuitable
    // session leads on to the full list.
    if (seat.ok() && !id.empty()) {
      auto c = readSession(raw, path);
      if (c.ok() && c->wanted()) return std::optional(c->session);
    }
    auto paths = listSessions(raw);
    if (!paths.ok()) return paths.error();
    for (const auto& p : *paths) {
      auto c = readSession(raw, p);
      // A session that cannot be read, for instance because it ended after the listing, is passed
      // over.
      if (c.ok() && c->wanted()) return std::optional(c->session);
    }
    // An empty optional means that no suitable session was found, which is not an error.
    return std::optional<LoginSession>();
  }

  Result<void> startAsUser(const LoginSession& session, const std::string& program) override {
    auto env = sessionEnvironment(session);
    if (!env.ok()) return env.error();
    auto user = userEntry(session.uid);
    if (!user.ok()) return user.error();
    linux_spawn::Identity id{user->uid, user->gid, {}};
    int n = 64;
    id.groups.resize(static_cast<size_t>(n));
    // When the array is too small, getgrouplist returns -1 and sets `n` to the count needed. With
    // 70 groups the first call fails, the array grows from 64 to 70 and the second call succeeds.
    while (getgrouplist(user->name.c_str(), user->gid, id.groups.data(), &n) < 0) {
      id.groups.resize(static_cast<size_t>(n));
    }
    // Cutting to the real count matters: with 5 groups the other 59 entries are 0, the group of
    // root, and spawn hands the whole vector to setgroups.
    id.groups.resize(static_cast<size_t>(n));
    linux_spawn::Spec spec;
    spec.path = program;
    spec.argv = {program};
    spec.env = std::move(*env);
    // For "/opt/app/tool" this is "/opt/app". The program should be an absolute path, since spawn
    // changes directory before it executes the path, and PATH is not searched.
    spec.workDir = std::filesystem::path(program).parent_path().string();
    spec.as = std::move(id);
    // The program is a grandchild, so the pid that spawn returns is that of an intermediate child
    // already reaped, and it is not passed on.
    spec.orphan = true;
    auto pid = linux_spawn::spawn(spec);
    if (!pid.ok()) return pid.error();
    return {};
  }
};

// NAME=value entries of a process's environment; empty when unreadable.
std::map<std::string, std::string> processEnvironment(uint32_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream f(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  std::string entry;
  // Entries are separated by NUL bytes. If the file did not open, the first read fails and the map
  // stays empty.
  while (std::getline(f, entry, '\0')) {
    size_t eq = entry.find('=');
    // The split is at the first '=', so "A=b=c" gives A the value "b=c". An entry without a name
    // is skipped.
    if (eq != std::string::npos && eq > 0) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

}  // namespace

std::unique_ptr<Sessions> makeSessions() {
  return std::make_unique<LogindSessions>();
}

// Builds the environment from nothing instead of passing on the core's own. The map holds one
// value for a name, so later assignments replace earlier ones.
Result<std::vector<std::string>> sessionEnvironment(const LoginSession& s) {
  auto user = userEntry(s.uid);
  if (!user.ok()) return user.error();
  std::map<std::string, std::string> env = {
      {"HOME", user->home},
      {"USER", user->name},
      {"LOGNAME", user->name},
      {"SHELL", user->shell},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"XDG_SESSION_ID", s.id},
      {"XDG_SESSION_TYPE", s.type},
      {"XDG_SESSION_CLASS", "user"},
  };
  if (!s.seat.empty()) env["XDG_SEAT"] = s.seat;
  if (!s.display.empty()) env["DISPLAY"] = s.display;
  if (!s.runtimeDir.empty()) {
    env["XDG_RUNTIME_DIR"] = s.runtimeDir;
    // A runtime directory of /run/user/1000 gives unix:path=/run/user/1000/bus.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + s.runtimeDir + "/bus";
  }
  if (s.leader != 0) {
    auto leaderEnv = processEnvironment(s.leader);
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE", "LC_ALL"}) {
      // The leader's values win over those from logind: with DISPLAY ":0" from logind and ":1"
      // from the leader, the program gets ":1". Names the leader lacks keep what they had.
      if (auto it = leaderEnv.find(name); it != leaderEnv.end()) env[name] = it->second;
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace pellux::platform
