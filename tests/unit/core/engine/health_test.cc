// Health settings and checks: the stored values as the checks see them, DNS
// lookups through given servers (small DNS servers of the test's own on
// loopback, in a namespace of its own), and the direct verdicts against
// local HTTP servers.
#include "core/engine/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/socket.h"
#include "support/testing.h"

namespace pellux::core {
namespace {

using namespace std::chrono_literals;

// A DNS server on <addr>:53 that answers A questions for `known` names with
// 192.0.2.1, answers other names without addresses, or stays silent.
class DnsServer {
 public:
  enum class Mode { Answer, Silent };
  DnsServer(const char* addr, Mode mode, std::set<std::string> known)
      : mode_(mode), known_(std::move(known)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~DnsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void run() {
    uint8_t q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      // The question's name, label by label.
      std::string name;
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + i + 1), q[i]);
        i += q[i] + 1u;
      }
      const size_t questionEnd = i + 5;  // zero label, type, class
      {
        std::lock_guard lock(mu_);
        asked_.push_back(name);
      }
      if (mode_ == Mode::Silent || questionEnd > static_cast<size_t>(n)) continue;
      std::vector<uint8_t> a(q, q + questionEnd);
      a[2] = 0x81;  // response, recursion desired
      a[3] = 0x80;  // recursion available, no error
      const bool known = known_.count(name) > 0;
      a[6] = 0;
      a[7] = known ? 1 : 0;  // answers
      a[8] = a[9] = a[10] = a[11] = 0;
      if (known) {
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
        a.insert(a.end(), std::begin(rr), std::end(rr));
      }
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Mode mode_;
  std::set<std::string> known_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

DialFunc plainDial() {
  return [](const Context& ctx, std::string_view network, std::string_view address) {
    return platform::dialIP(ctx, network, address, 0);
  };
}

healthSettings settingsWith(std::vector<std::string> tunnelTargets, int64_t timeoutMS = 1000) {
  Health stored;
  stored.TunnelTargets = std::move(tunnelTargets);
  stored.TimeoutMS = timeoutMS;
  return effectiveHealth(stored);
}

TEST(HealthSettings, StoredValuesAreCheckedOneByOne) {
  const healthTargets defaults{{"https://world.test/"}, {"https://ru.test/"}};
  struct Case {
    const char* name;
    Health stored;
    std::function<void(const healthSettings&)> check;
  };
  std::string text200, text201;
  for (int i = 0; i < 200; ++i) text200 += "ж";
  text201 = text200 + "ж";
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("https://t" + std::to_string(i) + ".test/");

  const std::vector<Case> cases = {
      {"interval below 15 s", Health{10, 0, {}, {}, {}},
       [](const healthSettings& h) { EXPECT_EQ(h.interval, 60s); }},
      {"interval 15 s", Health{15, 0, {}, {}, {}},
       [](const healthSettings& h) { EXPECT_EQ(h.interval, 15s); }},
      {"interval 3600 s", Health{3600, 0, {}, {}, {}},
       [](const healthSettings& h) { EXPECT_EQ(h.interval, 3600s); }},
      {"interval 3601 s", Health{3601, 0, {}, {}, {}},
       [](const healthSettings& h) { EXPECT_EQ(h.interval, 60s); }},
      {"timeout 999 ms", Health{0, 999, {}, {}, {}},
       [](const healthSettings& h) { EXPECT_EQ(h.timeout, 6000ms); }},
      {"timeout 1000 ms", Health{0, 1000, {}, {}, {}},
       [](const healthSettings& h) { EXPECT_EQ(h.timeout, 1000ms); }},
      {"timeout 30001 ms", Health{0, 30001, {}, {}, {}},
       [](const healthSettings& h) { EXPECT_EQ(h.timeout, 6000ms); }},
      {"targets: only http and https URLs with a host",
       Health{0,
              0,
              {"ftp://x.test/", "https://a.test/p", "notaurl", "http://b.test", "https://"},
              {"mailto:x@y.test"},
              {}},
       [](const healthSettings& h) {
         EXPECT_EQ(h.tunnelTargets,
                   (std::vector<std::string>{"https://a.test/p", "http://b.test"}));
         EXPECT_EQ(h.ruTargets, (std::vector<std::string>{"https://ru.test/"}));  // none left
       }},
      {"targets: at most 10", Health{0, 0, twelve, {}, {}},
       [&](const healthSettings& h) {
         EXPECT_EQ(h.tunnelTargets, std::vector<std::string>(twelve.begin(), twelve.begin() + 10));
       }},
      {"verdict texts",
       Health{0,
              0,
              {},
              {},
              {{"whitelist", text200},
               {"no_internet", text201},
               {"server_unreachable", ""},
               {"custom", "x"}}},
       [&](const healthSettings& h) {
         EXPECT_EQ(verdictText(h, "whitelist"), text200);
         EXPECT_EQ(verdictText(h, "no_internet"), "Нет интернета");
         EXPECT_EQ(verdictText(h, "server_unreachable"), "Сервер не отвечает, переподключаемся");
         EXPECT_EQ(verdictText(h, "custom"), "x");
         EXPECT_EQ(verdictText(h, "unknown"), "unknown");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(effectiveHealth(c.stored, defaults));
  }
  healthSettings none = effectiveHealth(std::nullopt, defaults);
  EXPECT_EQ(none.interval, 60s);
  EXPECT_EQ(none.timeout, 6000ms);
  EXPECT_EQ(none.tunnelTargets, defaults.tunnel);
  EXPECT_EQ(verdictText(none, "whitelist"),
            "Белые списки: оператор пропускает только российские сайты");
  EXPECT_EQ(builtinHealthTargets().tunnel.size(), 4u);
  EXPECT_EQ(builtinHealthTargets().ru.size(), 3u);
}

class HealthDns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pellux::testing::enterPrivateNetns()) GTEST_SKIP() << "needs root: network namespaces";
  }
};

TEST_F(HealthDns, TheTunnelIsAliveWhenAnyServerResolvesAnyTarget) {
  DnsServer silent("127.0.0.2", DnsServer::Mode::Silent, {});
  DnsServer answers("127.0.0.3", DnsServer::Mode::Answer, {"known.test"});
  ASSERT_TRUE(silent.ok() && answers.ok());
  auto ctx = Context::background();
  auto h = settingsWith({"https://unknown.test/", "bad url", "https://known.test/x"});
  EXPECT_TRUE(tunnelAlive(*ctx, plainDial(), {"127.0.0.2", "127.0.0.3"}, h));
  // Both targets asked of the silent server first, then in order of the
  // second; the broken URL is skipped.
  EXPECT_EQ(silent.asked(), (std::vector<std::string>{"unknown.test", "known.test"}));
  EXPECT_EQ(answers.asked(), (std::vector<std::string>{"unknown.test", "known.test"}));

  EXPECT_FALSE(tunnelAlive(*ctx, plainDial(), {}, h));  // no servers
  EXPECT_FALSE(tunnelAlive(*ctx, plainDial(), {"127.0.0.3"},
                           settingsWith({"https://unknown.test/"})));  // no address
  EXPECT_FALSE(tunnelAlive(*ctx, plainDial(), {"127.0.0.2"},
                           settingsWith({"https://known.test/"})));  // no answer
}

TEST_F(HealthDns, AProbeAsksEveryServerAtOnceAndTakesTheFirstAnswer) {
  DnsServer silent("127.0.0.2", DnsServer::Mode::Silent, {});
  DnsServer answers("127.0.0.3", DnsServer::Mode::Answer, {"known.test", kProbeFallbackHost});
  ASSERT_TRUE(silent.ok() && answers.ok());
  auto ctx = Context::background();
  EXPECT_TRUE(probeTunnel(*ctx, plainDial(), {}, 1s, settingsWith({})));

  // The silent server does not hold the probe up to its timeout.
  auto h = settingsWith({"https://known.test/"});
  auto start = SteadyClock::now();
  EXPECT_TRUE(probeTunnel(*ctx, plainDial(), {"127.0.0.2", "127.0.0.3"}, 20s, h));
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_EQ(answers.asked(), std::vector<std::string>{"known.test"});

  EXPECT_FALSE(probeTunnel(*ctx, plainDial(), {"127.0.0.2"}, 300ms, h));
  EXPECT_FALSE(probeTunnel(*ctx, plainDial(), {"127.0.0.3"}, 300ms,
                           settingsWith({"https://unknown.test/"})));
  // Without a usable first target the built-in name is asked.
  EXPECT_TRUE(probeTunnel(*ctx, plainDial(), {"127.0.0.3"}, 1s, settingsWith({"nope"})));
  EXPECT_EQ(answers.asked().back(), kProbeFallbackHost);
}

TEST(HealthDirect, VerdictsFromWhatAnswersOverThePhysicalPath) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  // A port where nothing listens.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string up = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string down = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";

  auto ctx = Context::background();
  EXPECT_TRUE(reachable(*ctx, plainDial(), {down, "not a url", up}, 2s));  // any status counts
  EXPECT_FALSE(reachable(*ctx, plainDial(), {down}, 2s));
  EXPECT_FALSE(reachable(*ctx, plainDial(), {}, 2s));

  struct Case {
    std::string ru, world;
    const char* verdict;
  } cases[] = {
      {down, down, kVerdictNoInternet},
      {down, up, kVerdictServerUnreachable},
      {up, up, kVerdictServerUnreachable},
      {up, down, kVerdictWhitelist},
  };
  for (const auto& c : cases) {
    healthSettings h = effectiveHealth(std::nullopt, {{c.world}, {c.ru}});
    h.timeout = 2s;
    EXPECT_EQ(directVerdict(*ctx, plainDial(), h), c.verdict) << c.ru << " " << c.world;
  }
  ::close(closed);
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace pellux::core
