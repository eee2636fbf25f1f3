// The user's session from logind (our stand-in on a private bus) and a
// program started there as that user, with that session's environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/session.h"
#include "support/fake_logind.h"
#include "support/testing.h"

namespace pellux::platform {
namespace {

using namespace std::chrono_literals;
using pellux::testing::FakeLogind;
using pellux::testing::readFileOr;
using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;

// Sessions: a tty login, a greeter on the seat, an inactive desktop, two
// desktops of ordinary users.
const char* const kSessions = R"([
  {"id": "1", "uid": 0, "user": "root", "type": "tty", "active": true},
  {"id": "2", "uid": 65534, "user": "nobody", "seat": "seat0", "type": "x11", "class": "greeter"},
  {"id": "3", "uid": 1, "user": "daemon", "seat": "seat0", "type": "wayland", "active": false},
  {"id": "4", "uid": 2, "user": "bin", "type": "x11", "display": ":4"},
  {"id": "5", "uid": 65534, "user": "nobody", "seat": "seat0", "type": "wayland",
   "runtime": "/run/user/65534"}
])";

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (starts programs as another user)";
  }
  std::unique_ptr<FakeLogind> logind(const std::string& seat0, const std::string& sessions,
                                     std::map<std::string, std::string> env = {}) {
    auto l = std::make_unique<FakeLogind>(
        dir.path(), R"({"seat0": ")" + seat0 + R"(", "sessions": )" + sessions + "}", logs.path(),
        std::move(env));
    EXPECT_TRUE(l->ok()) << l->error();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", l->address().c_str(), 1);
    return l;
  }
  TempDir dir, logs;
};

TEST_F(SessionsTest, TheUserAtTheMachineIsTheSeatsDesktopElseTheFirstActiveDesktop) {
  struct Case {
    std::string seat0, sessions, want;  // want "": none
  } cases[] = {
      {"5", kSessions, "5"},  // the seat's own session
      {"2", kSessions, "4"},  // a greeter on the seat: the first active desktop
      {"", kSessions, "4"},
      {"1", R"([{"id": "1", "uid": 0, "user": "root", "type": "tty"}])", ""},
  };
  for (const auto& c : cases) {
    auto l = logind(c.seat0, c.sessions);
    auto got = makeSessions()->activeSession();
    ASSERT_TRUE(got.ok()) << got.error().text();
    // A lookup can succeed and still hold no session: the last case has only a tty login, so
    // `*got` is empty and "" is compared.
    EXPECT_EQ(*got ? (*got)->id : "", c.want) << "seat0 " << c.seat0;
  }
  auto l = logind("5", kSessions);
  auto s = makeSessions()->activeSession();
  ASSERT_TRUE(s.ok() && *s);
  const LoginSession& got = **s;
  EXPECT_EQ(got.uid, 65534u);
  EXPECT_EQ(got.type, "wayland");
  EXPECT_EQ(got.seat, "seat0");
  EXPECT_EQ(got.display, "");
  EXPECT_EQ(got.runtimeDir, "/run/user/65534");
  EXPECT_GT(got.leader, 0u);
}

TEST_F(SessionsTest, WithoutLogindOnTheBusTheLookupFails) {
  auto l = std::make_unique<FakeLogind>(dir.path(), R"({"sessions": []})", logs.path());
  ASSERT_TRUE(l->ok()) << l->error();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto got = makeSessions()->activeSession();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("logind: ")) << got.error().text();
}

TEST_F(SessionsTest, TheProgramRunsAsTheSessionsUserInItsEnvironment) {
  // Readable and runnable by the session's user (nobody): a directory of
  // its own, open to all.
  std::string app = dir.file("app");
  std::filesystem::create_directories(app);
  // Another user needs search permission on each directory of the path, so the temporary directory
  // is opened as well as the one below it.
  for (const auto& p : {dir.path(), app}) chmod(p.c_str(), 0755);
  std::string out = app + "/out";
  // The script writes to a .tmp name and renames it when done, so the polling loop below never
  // reads half an output.
  writeFileOrDie(app + "/Pellux.exe",
                 "#!/bin/sh\n(id -u; id -g; pwd; echo ppid=$PPID; env | sort) "
                 "> " +
                     out + ".tmp && mv " + out + ".tmp " + out + "\n");
  chmod((app + "/Pellux.exe").c_str(), 0755);
  // The script creates its output here as uid 65534, which 0755 would not let it do.
  chmod(app.c_str(), 0777);
  setenv("PELLUX_TEST_MARKER", "core", 1);
  auto l = logind("5", kSessions, {{"XAUTHORITY", "/tmp/xauth-5"}, {"LANG", "ru_RU.UTF-8"}});
  auto sessions = makeSessions();
  auto s = sessions->activeSession();
  ASSERT_TRUE(s.ok() && *s);
  auto started = sessions->startAsUser(**s, app + "/Pellux.exe");
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::string got;
  // Polls for up to 500 rounds of 10 ms, about 5 s, and stops at the first non-empty read.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    got = readFileOr(out);
  }
  // The first three lines are `id -u`, `id -g` and `pwd`, so this also checks that the program
  // starts in its own directory.
  EXPECT_TRUE(got.starts_with("65534\n65534\n" + app + "\n")) << got;
  // The parent is some other process: the program is not a direct child of the caller.
  EXPECT_EQ(got.find("ppid=" + std::to_string(getpid()) + "\n"), std::string::npos);
  for (const char* entry :
       {"HOME=/nonexistent", "USER=nobody", "LOGNAME=nobody", "XDG_SESSION_ID=5",
        "XDG_SESSION_TYPE=wayland", "XDG_SEAT=seat0", "XDG_RUNTIME_DIR=/run/user/65534",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus", "XAUTHORITY=/tmp/xauth-5",
        "LANG=ru_RU.UTF-8"}) {
    // The newlines on both sides make it match a whole line, so a longer value or a longer name
    // ending the same way does not count.
    EXPECT_NE(got.find(std::string("\n") + entry + "\n"), std::string::npos) << entry << "\n"
                                                                             << got;
  }
  EXPECT_EQ(got.find("PELLUX_TEST_MARKER"), std::string::npos) << got;  // not the core's
  EXPECT_EQ(got.find("DBUS_SYSTEM_BUS_ADDRESS"), std::string::npos) << got;

  auto missing = sessions->startAsUser(**s, app + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "start " + app + "/missing: exec: No such file or directory");
}

}  // namespace
}  // namespace pellux::platform
