// GET /v1/state latency of the real core, alone and while 64 long polls
// wait, and the resident memory of the idle core. Runs the core in a network
// namespace of its own. Prints figures beside same-run baselines:
//   - latency with no long polls waiting,
//   - resident memory of a trivial process (/bin/sleep).
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/testing.h"

using namespace std::chrono_literals;
using pellux::testing::Process;
using pellux::testing::SpawnOptions;
using pellux::testing::TempDir;

namespace {

struct Percentiles {
  double p50, p99, max;
};

Percentiles measure(const std::string& token, int n) {
  httplib::Client c("127.0.0.1", 47394);
  c.set_keep_alive(true);
  std::vector<double> us;
  us.reserve(n);
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get("/v1/state", h);
    auto t1 = std::chrono::steady_clock::now();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string helper = argc > 1 ? argv[1] : pellux::testing::binDir() + "/pellux-helper";
  if (!pellux::testing::enterPrivateNetns()) {
    std::fprintf(stderr, "needs root (private network namespace)\n");
    return 1;
  }
  TempDir data, logs;
  SpawnOptions o;
  o.outDir = logs.path();
  o.env["PELLUX_DATA_DIR"] = data.path();
  o.env["PELLUX_MACHINE_KEY"] = data.path() + "/machine.key";
  Process core({helper, "run"}, o);
  std::string token;
  for (int i = 0; i < 500 && token.size() != 43; ++i) {
    std::this_thread::sleep_for(10ms);
    token = pellux::testing::readFileOr(data.file("ui.token"));
  }
  std::this_thread::sleep_for(200ms);
  long rssIdle = pellux::testing::rssKiB(core.pid());
  Process sleeper({"/bin/sleep", "30"}, o);
  std::this_thread::sleep_for(100ms);
  long rssSleep = pellux::testing::rssKiB(sleeper.pid());

  constexpr int kRequests = 5000;
  measure(token, 500);  // warm-up
  Percentiles base = measure(token, kRequests);

  constexpr int kPolls = 64;
  std::atomic<int> done{0};
  std::vector<std::thread> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.emplace_back([&] {
      httplib::Client c("127.0.0.1", 47394);
      c.set_read_timeout(60, 0);
      auto r = c.Get("/v1/state?wait=0", {{"Authorization", "Bearer " + token}});
      if (r && r->status == 200) ++done;
    });
  }
  std::this_thread::sleep_for(500ms);
  Percentiles loaded = measure(token, kRequests);
  long rssPolls = pellux::testing::rssKiB(core.pid());

  std::printf("GET /v1/state latency (%d requests, keep-alive):\n", kRequests);
  std::printf("  no long polls (baseline): p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", base.p50,
              base.p99, base.max);
  std::printf("  64 long polls waiting:    p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", loaded.p50,
              loaded.p99, loaded.max);
  std::printf("resident memory:\n");
  std::printf("  idle core %ld KiB, with 64 long polls %ld KiB; /bin/sleep (baseline) %ld KiB\n",
              rssIdle, rssPolls, rssSleep);

  core.signal(SIGTERM);  // ends the waiting polls, then the core
  for (auto& t : polls) t.join();
  auto st = core.wait(30s);
  std::printf("long polls answered at shutdown: %d/%d; core exit status %d\n", done.load(), kPolls,
              st.value_or(-1));
  return 0;
}
