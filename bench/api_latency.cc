// GET /v1/state latency of the real core under the attacks a hostile local
// user can mount, beside the same figures with no attack, in rounds that
// interleave the variants (medians over the rounds):
//   - no attack (baseline),
//   - 10,000 idle connections of another user,
//   - 600 slowloris connections of another user (one byte a second each),
//   - 1,000 long polls of the authorised user, parked.
// For each: p50/p99/max of an authorised keep-alive GET /v1/state, the core's
// threads, resident memory (now and peak) and CPU time per request. Runs the
// core in a network namespace of its own; needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/testing.h"

using namespace std::chrono_literals;
using pellux::testing::Process;
using pellux::testing::SpawnOptions;
using pellux::testing::TempDir;

namespace {

constexpr uid_t kNobody = 65534;

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int dialApi() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(47394);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Nagle's algorithm is turned off so that small writes, such as the one-byte slowloris sends,
  // leave at once instead of waiting for earlier data to be acknowledged.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Lifts the soft limit to the hard one, which needs no privilege. One child may hold 10,000
// sockets, far above a common soft limit of 1024.
void raiseFdLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// A child process that opens `conns` connections as `uid`, sends `first` on
// each and then, every second, `each` (may be empty), until killed.
pid_t attacker(uid_t uid, int conns, const std::string& first, const std::string& each) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    // The parent must drop its write end first: if the child dies before reporting, read then
    // returns 0 instead of blocking for good. A failed fork takes this branch too and returns -1.
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) std::fprintf(stderr, "attacker did not start\n");
    close(ready[0]);
    return pid;
  }
  close(ready[0]);
  raiseFdLimit();
  // The group goes first, because after setuid the process no longer has the right to change it.
  if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = dialApi();
    // Failed connections are skipped, so `fds` may end up with fewer than `conns` entries and the
    // child still reports ready.
    if (fd < 0) continue;
    if (!first.empty() && send(fd, first.data(), first.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  // Sent only after the last connection attempt, so the parent does not start measuring while
  // connections are still being opened.
  if (write(ready[1], "r", 1) != 1) _exit(1);
  for (;;) {
    std::this_thread::sleep_for(1s);
    if (each.empty()) continue;
    // MSG_DONTWAIT keeps one full socket buffer from stalling the others; failed sends are
    // ignored.
    for (int fd : fds) send(fd, each.data(), each.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

struct Figures {
  // Taken over successful requests only; the others are counted in `failed`.
  double p50 = 0, p99 = 0, max = 0;  // microseconds
  long threads = 0, rssKiB = 0;
  double cpuUsPerRequest = 0;
  int failed = 0;
};

// For "VmRSS:   5120 kB" the text after the colon goes to stol, which skips the blanks and stops
// at the unit, giving 5120. Returns -1 if the key or the process is absent.
long procField(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The command name in parentheses may itself hold spaces or brackets, so counting starts after
  // the last ')'. The first token read is then field 3, the state, and fields 14 and 15 are user
  // and system time in clock ticks.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// n authorised GET /v1/state on one keep-alive connection.
Figures measure(pid_t core, const std::string& token, int n) {
  Figures out;
  std::string req =
      "GET /v1/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  int fd = dialApi();
  std::vector<double> us;
  double cpu0 = cpuSeconds(core);
  char buf[8192];
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = fd >= 0 && send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
    std::string got;
    while (ok) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ok = false;
        break;
      }
      got.append(buf, size_t(r));
      auto end = got.find("\r\n\r\n");
      auto cl = got.find("Content-Length: ");
      // A response may arrive in pieces. With the header end at offset 120 and a Content-Length of
      // 500, it is complete at 120 + 4 + 500 = 624 bytes; until then the loop reads on.
      if (end != std::string::npos && cl != std::string::npos &&
          got.size() >= end + 4 + std::stoul(got.substr(cl + 16))) {
        break;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!ok || got.rfind("HTTP/1.1 200", 0) != 0) {
      ++out.failed;
      if (fd >= 0) close(fd);
      // A fresh connection keeps leftovers of a failed response out of the next one. Dialling
      // happens outside the timed span.
      fd = dialApi();
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (fd >= 0) close(fd);
  // This is the whole core's CPU time over the run, so work caused by the other connections is
  // included. At 100 ticks a second, one tick over 3000 requests is about 3.3 us.
  out.cpuUsPerRequest = (cpuSeconds(core) - cpu0) * 1e6 / n;
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // With 3000 samples these are the sorted entries 1500 and 2970.
    out.p50 = us[us.size() / 2];
    out.p99 = us[us.size() * 99 / 100];
    out.max = us.back();
  }
  // Read while the variant's connections are still open, since main kills the child only after
  // this returns.
  out.threads = procField(core, "Threads");
  out.rssKiB = procField(core, "VmRSS");
  return out;
}

// Needs at least one value; for an even count it takes the upper middle one, so 1, 2, 3, 4 gives
// 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string helper = argc > 1 ? argv[1] : pellux::testing::binDir() + "/pellux-helper";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!pellux::testing::enterPrivateNetns()) {
    std::fprintf(stderr, "needs root (private network namespace)\n");
    return 1;
  }
  raiseFdLimit();
  signal(SIGPIPE, SIG_IGN);
  TempDir data, logs;
  SpawnOptions o;
  o.outDir = logs.path();
  o.env["PELLUX_DATA_DIR"] = data.path();
  o.env["PELLUX_MACHINE_KEY"] = data.path() + "/machine.key";
  o.env["PELLUX_UI_GROUP"] = "pellux-bench-absent";
  Process core({helper, "run"}, o);
  std::string token;
  // Polls for up to 5 seconds; a token file that is absent or partly written fails the length test
  // and is read again.
  for (int i = 0; i < 500 && token.size() != 43; ++i) {
    std::this_thread::sleep_for(10ms);
    token = pellux::testing::readFileOr(data.file("ui.token"));
  }
  std::this_thread::sleep_for(200ms);
  const pid_t pid = core.pid();

  struct Variant {
    const char* name;
    uid_t uid;
    int conns;
    std::string first, each;
  };
  // Ends inside a header value, so each later "a" extends it and the request never completes.
  const std::string slow = "GET /v1/state HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  // The long polls wait on the current change counter, so they park.
  std::string seq = "0";
  {
    std::string req =
        "GET /v1/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n";
    int fd = dialApi();
    char buf[8192];
    std::string got;
    if (fd >= 0 && send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      // The request asks for Connection: close, so the end of the response is the end of the
      // stream.
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    }
    if (fd >= 0) close(fd);
    if (auto at = got.find("\"seq\":"); at != std::string::npos) {
      // For `"seq":42,` the comma is 8 past `at`, so the length is 8 - 6 = 2 and the result is
      // "42".
      seq = got.substr(at + 6, got.find(',', at) - at - 6);
    }
  }
  const std::string poll = "GET /v1/state?wait=" + seq +
                           " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const std::vector<Variant> variants = {
      {"no attack (baseline)", 0, 0, "", ""},
      {"10,000 idle connections", kNobody, 10000, "", ""},
      {"600 slowloris connections", kNobody, 600, slow, "a"},
      {"1,000 parked long polls", 0, 1000, poll, ""},
  };
  constexpr int kRequests = 3000;
  measure(pid, token, 500);  // warm-up
  std::map<size_t, std::vector<Figures>> got;
  for (int r = 0; r < rounds; ++r) {
    for (size_t v = 0; v < variants.size(); ++v) {
      const Variant& var = variants[v];
      pid_t att = var.conns > 0 ? attacker(var.uid, var.conns, var.first, var.each) : 0;
      // The slowloris child sleeps a second before its first byte, so 2 seconds lets the trickle
      // begin.
      std::this_thread::sleep_for(var.each.empty() ? 300ms : 2s);
      got[v].push_back(measure(pid, token, kRequests));
      // Zero means no child and -1 a failed fork; passing -1 to kill would signal every process
      // this one may signal.
      if (att > 0) {
        kill(att, SIGKILL);
        waitpid(att, nullptr, 0);
      }
      std::this_thread::sleep_for(300ms);
    }
  }

  std::printf(
      "authorised GET /v1/state, keep-alive, %d requests per variant, median of %d rounds\n",
      kRequests, rounds);
  std::printf("%-28s %9s %9s %10s %7s %9s %12s %6s\n", "variant", "p50 us", "p99 us", "max us",
              "threads", "RSS KiB", "CPU us/req", "failed");
  for (size_t v = 0; v < variants.size(); ++v) {
    // Each column gets its own median, so one printed row can combine figures from different
    // rounds.
    auto pick = [&](auto field) {
      std::vector<double> xs;
      for (const auto& f : got[v]) xs.push_back(double(field(f)));
      return median(xs);
    };
    std::printf("%-28s %9.1f %9.1f %10.1f %7.0f %9.0f %12.1f %6.0f\n", variants[v].name,
                pick([](const Figures& f) { return f.p50; }),
                pick([](const Figures& f) { return f.p99; }),
                pick([](const Figures& f) { return f.max; }),
                pick([](const Figures& f) { return f.threads; }),
                pick([](const Figures& f) { return f.rssKiB; }),
                pick([](const Figures& f) { return f.cpuUsPerRequest; }),
                pick([](const Figures& f) { return f.failed; }));
  }
  // The peak covers the core's whole life and cannot be tied to one variant. It must be read
  // before the core is stopped, as its /proc entry then goes away.
  std::printf("core peak resident memory over the whole run: %ld KiB\n", procField(pid, "VmHWM"));
  core.signal(SIGTERM);
  auto st = core.wait(30s);
  std::printf("core exit status %d\n", st.value_or(-1));
  return 0;
}
