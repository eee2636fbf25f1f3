// Detached programs: what runs is the file behind the descriptor, in a
// session of its own, with nothing of the starting process but its
// environment; waiting reports how it ended and gives up with its context.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/testing.h"

namespace pellux::platform {
namespace {

using namespace std::chrono_literals;
using pellux::testing::readFileOr;
using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;

class Detached : public ::testing::Test {
 protected:
  // A shell script at `name`, opened for reading.
  int script(const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    writeFileOrDie(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0700);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fds.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds) close(fd);
  }

  TempDir dir;
  std::vector<int> fds;
};

TEST_F(Detached, RunsTheFileBehindTheDescriptorInASessionOfItsOwnWithNothingInherited) {
  std::string out = dir.file("out");
  int fd = script("installer",
                  "set -e\n"
                  "echo \"args $*\" > " +
                      out +
                      ".tmp\n"
                      "echo \"cwd $(pwd)\" >> " +
                      out +
                      ".tmp\n"
                      "echo \"sid $(cut -d' ' -f6 /proc/$$/stat) pid $$\" >> " +
                      out +
                      ".tmp\n"
                      "grep SigBlk /proc/$$/status >> " +
                      out +
                      ".tmp\n"
                      "ls -l /proc/$$/fd | grep -c socket: >> " +
                      out +
                      ".tmp || true\n"
                      "echo \"marker $PELLUX_TEST_MARKER\" >> " +
                      out +
                      ".tmp\n"
                      "mv " +
                      out + ".tmp " + out + "\n");
  // Replaced by path after it was opened: the opened file still runs.
  writeFileOrDie(dir.file("other"), "#!/bin/sh\necho replaced > " + out + "\n");
  chmod(dir.file("other").c_str(), 0700);
  std::filesystem::rename(dir.file("other"), dir.file("installer"));
  // A descriptor the core has open (not close-on-exec) must not reach the
  // program.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  setenv("PELLUX_TEST_MARKER", "inherited", 1);

  auto child = startDetached(fd, {dir.file("installer"), "/VERYSILENT", "/LOG=x y"}, dir.path());
  close(sock);
  ASSERT_TRUE(child.ok()) << child.error().text();
  ASSERT_TRUE(child->wait(*Context::background()).ok());
  std::string got = readFileOr(out);
  EXPECT_NE(got.find("args /VERYSILENT /LOG=x y\n"), std::string::npos) << got;
  EXPECT_NE(got.find("cwd " + dir.path() + "\n"), std::string::npos) << got;
  std::string pid = got.substr(got.find(" pid ") + 5);
  pid = pid.substr(0, pid.find('\n'));
  EXPECT_NE(got.find("sid " + pid + " pid"), std::string::npos) << got;      // a session leader
  EXPECT_NE(got.find("\n0\nmarker inherited\n"), std::string::npos) << got;  // no socket
}

TEST_F(Detached, NoSignalIsBlockedOrIgnoredInTheProgram) {
  // The core blocks the stop signals in every thread and may ignore others;
  // the program reads its own status (no shell in between to change it).
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old);
  int cp = open("/bin/cp", O_RDONLY | O_CLOEXEC);
  auto child = startDetached(cp, {"cp", "/proc/self/status", dir.file("status")}, dir.path());
  close(cp);
  sigaction(SIGHUP, &old, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait(*Context::background()).ok());
  std::string status = readFileOr(dir.file("status"));
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

TEST_F(Detached, WaitTellsHowTheProgramEndedAndGivesUpWithItsContext) {
  struct Case {
    std::string body;
    std::string want;  // "" = success
  } cases[] = {
      {"exit 0\n", ""},
      {"exit 3\n", "exit status 3"},
      {"kill -9 $$\n", "killed by signal 9"},
  };
  for (const auto& c : cases) {
    auto child = startDetached(script("s", c.body), {"s"}, dir.path());
    ASSERT_TRUE(child.ok());
    auto r = child->wait(*Context::background());
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.want) << c.body;
  }

  auto child = startDetached(script("slow", "sleep 30\n"), {"slow"}, dir.path());
  ASSERT_TRUE(child.ok());
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  auto r = child->wait(*ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kDeadlineExceeded));
  EXPECT_EQ(kill(child->pid(), 0), 0);  // still running, left alone
  kill(child->pid(), SIGKILL);
  EXPECT_FALSE(child->wait(*Context::background()).ok());
}

TEST_F(Detached, AProgramThatCannotRunIsAnError) {
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto child = startDetached(fd, {"dir"}, dir.path());
  close(fd);
  ASSERT_FALSE(child.ok());
  EXPECT_TRUE(child.error().text().starts_with("start dir: exec: ")) << child.error().text();
  auto missing = startDetached(script("s", "exit 0\n"), {"s"}, dir.file("nowhere"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "start s: directory: No such file or directory");
}

}  // namespace
}  // namespace pellux::platform
