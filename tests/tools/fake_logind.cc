// fake_logind: a stand-in for the part of logind's D-Bus interface that the
// core reads (these machines run no systemd), served on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS.
//
//   fake_logind CONFIG   prints "ready" once it owns org.freedesktop.login1,
//                        serves until SIGINT or SIGTERM
//
// CONFIG: {"seat0": "<id of the seat's active session>" (or ""),
//          "sessions": [{"id", "uid", "user", "seat", "type", "class",
//                        "active", "display", "runtime"}]}
// This process is every session's leader, so its environment is what the
// sessions' leaders have.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <string>

#include "base/json.h"

namespace {

// One configured session together with its user's data, so the same record backs both a session
// object and a user object on the bus.
struct Session {
  std::string id, user, seat, type, cls, display, runtime, path, userPath;
  uint32_t uid = 0;
  bool active = false;
};

// Filled before the bus is opened and not changed afterwards, which lets the getters hand out its
// strings without copying or locking.
std::list<Session> gSessions;  // stable addresses: userdata of the vtables
std::string gSeatSession;      // id of seat0's active session

// With duplicate ids the first one wins.
const Session* byId(const std::string& id) {
  for (const auto& s : gSessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The signature sd-bus expects of a property getter. Bodies append the value to m and find the
// object's userdata in u; a negative return reports failure.
#define GETTER(name)                                                          \
  int name(sd_bus*, const char*, const char*, const char*, sd_bus_message* m, \
           [[maybe_unused]] void* u, sd_bus_error*)

// sd-bus adds the property's offset to the userdata given at registration. The vtables below use
// offset 0, so u is the Session itself; any other offset would break this cast.
const Session& of(void* u) {
  return *static_cast<const Session*>(u);
}

GETTER(getId) {
  return sd_bus_message_append(m, "s", of(u).id.c_str());
}
GETTER(getName) {
  return sd_bus_message_append(m, "s", of(u).user.c_str());
}
GETTER(getType) {
  return sd_bus_message_append(m, "s", of(u).type.c_str());
}
GETTER(getClass) {
  return sd_bus_message_append(m, "s", of(u).cls.c_str());
}
GETTER(getDisplay) {
  return sd_bus_message_append(m, "s", of(u).display.c_str());
}
GETTER(getActive) {
  // "b" takes an int from the argument list, hence 1 or 0.
  return sd_bus_message_append(m, "b", of(u).active ? 1 : 0);
}
GETTER(getState) {
  return sd_bus_message_append(m, "s", of(u).active ? "active" : "online");
}
GETTER(getLeader) {
  return sd_bus_message_append(m, "u", static_cast<uint32_t>(getpid()));
}
GETTER(getSeat) {
  const Session& s = of(u);
  // Seat "seat0" gives ("seat0", "/org/freedesktop/login1/seat/seat0"). D-Bus has no empty object
  // path, so no seat gives ("", "/"). The joined string is a temporary that lives until the append
  // call returns.
  return sd_bus_message_append(
      m, "(so)", s.seat.c_str(),
      s.seat.empty() ? "/" : ("/org/freedesktop/login1/seat/" + s.seat).c_str());
}
GETTER(getUser) {
  return sd_bus_message_append(m, "(uo)", of(u).uid, of(u).userPath.c_str());
}
GETTER(getRuntime) {
  return sd_bus_message_append(m, "s", of(u).runtime.c_str());
}
GETTER(getUid) {
  return sd_bus_message_append(m, "u", of(u).uid);
}
GETTER(getActiveSession) {
  // An empty or unknown id finds nothing and is reported as no active session, ("", "/").
  const Session* s = byId(gSeatSession);
  return sd_bus_message_append(m, "(so)", s != nullptr ? s->id.c_str() : "",
                               s != nullptr ? s->path.c_str() : "/");
}

int listSessions(sd_bus_message* call, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  // A negative return makes sd-bus answer the call with an error.
  if (r < 0) return r;
  sd_bus_message_open_container(reply, 'a', "(susso)");
  for (const auto& s : gSessions) {
    sd_bus_message_append(reply, "(susso)", s.id.c_str(), s.uid, s.user.c_str(), s.seat.c_str(),
                          s.path.c_str());
  }
  sd_bus_message_close_container(reply);
  // With a null bus the message goes out on the bus it was created for.
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Each signature must match the type string its getter appends. The CONST flag tells clients the
// value never changes, so they may cache it; that holds because the sessions are fixed at startup.
const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", getId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", getName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Type", "s", getType, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Class", "s", getClass, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Display", "s", getDisplay, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Active", "b", getActive, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("State", "s", getState, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Leader", "u", getLeader, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Seat", "(so)", getSeat, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("User", "(uo)", getUser, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// The userdata here is a Session too, so getName serves both kinds of object.
const sd_bus_vtable kUserVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("UID", "u", getUid, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", getName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RuntimePath", "s", getRuntime, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// Registered with null userdata, so a getter used here must not call of().
const sd_bus_vtable kSeatVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveSession", "(so)", getActiveSession, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListSessions", "", "a(susso)", listSessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// sd-bus returns negative errno values, hence the sign change. The result is main's exit status.
int fail(const char* what, int r) {
  std::fprintf(stderr, "fake_logind: %s: %s\n", what, strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_logind CONFIG\n");
    return 2;
  }
  std::ifstream f(argv[1]);
  std::ostringstream text;
  text << f.rdbuf();
  auto config = pellux::jsonParse(text.str());
  if (!config.ok() || !config->is_object()) {
    std::fprintf(stderr, "fake_logind: %s: not a JSON object\n", argv[1]);
    return 1;
  }
  gSeatSession = config->value("seat0", std::string());
  // Missing keys take defaults: {"id": "c1", "uid": 1000} becomes an active x11 session of class
  // user, at ".../session/_c1" and ".../user/_1000".
  for (const auto& j : config->value("sessions", pellux::Json::array())) {
    Session s;
    s.id = j.value("id", std::string());
    s.uid = j.value("uid", 0u);
    s.user = j.value("user", std::string());
    s.seat = j.value("seat", std::string());
    s.type = j.value("type", std::string("x11"));
    s.cls = j.value("class", std::string("user"));
    s.active = j.value("active", true);
    s.display = j.value("display", std::string());
    s.runtime = j.value("runtime", std::string());
    // The id goes into the path as it is, so it may hold only letters, digits and underscores;
    // otherwise registering the object fails.
    s.path = "/org/freedesktop/login1/session/_" + s.id;
    s.userPath = "/org/freedesktop/login1/user/_" + std::to_string(s.uid);
    gSessions.push_back(std::move(s));
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before "ready" is printed, so a stop signal stays pending for sigtimedwait below
  // instead of killing the process.
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("bus", r);
  const char* base = "/org/freedesktop/login1";
  r = sd_bus_add_object_vtable(bus, nullptr, base, "org.freedesktop.login1.Manager", kManagerVtable,
                               nullptr);
  if (r < 0) return fail("manager", r);
  r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1/seat/seat0",
                               "org.freedesktop.login1.Seat", kSeatVtable, nullptr);
  if (r < 0) return fail("seat", r);
  std::map<uint32_t, const Session*> users;  // one object per user: its session with a runtime
  for (auto& s : gSessions) {
    r = sd_bus_add_object_vtable(bus, nullptr, s.path.c_str(), "org.freedesktop.login1.Session",
                                 kSessionVtable, &s);
    if (r < 0) return fail("session", r);
    auto& u = users[s.uid];
    // A later session replaces the chosen one only while that one has no runtime. Runtimes "",
    // "/run/a", "/run/b" for one uid pick the second; if none has a runtime, the last is used.
    if (u == nullptr || u->runtime.empty()) u = &s;
  }
  for (const auto& [uid, s] : users) {
    // The cast is needed because userdata is a plain void pointer; the getters only read through
    // it.
    r = sd_bus_add_object_vtable(bus, nullptr, s->userPath.c_str(), "org.freedesktop.login1.User",
                                 kUserVtable, const_cast<Session*>(s));
    if (r < 0) return fail("user", r);
  }
  // Claimed after the objects are registered, so a client that sees the name finds them in place.
  // With flags 0 the call fails if the name already has an owner.
  r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r < 0) return fail("name", r);
  std::printf("ready\n");
  // Output to a pipe or file is buffered, so without the flush a waiting test would not see the
  // line.
  std::fflush(stdout);

  timespec none{0, 0};
  // The zero timeout makes this a poll: it returns -1 when no stop signal is pending.
  while (sigtimedwait(&stop, nullptr, &none) < 0) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("process", r);
    // A positive result means there may be more work, so the loop goes straight on. When idle it
    // sleeps at most 100000 microseconds, so a stop signal, which cannot interrupt the wait while
    // blocked, is noticed within about 0.1 s.
    if (r == 0) sd_bus_wait(bus, 100000);
  }
  // Sends replies still queued before the connection closes.
  sd_bus_flush_close_unref(bus);
  return 0;
}
