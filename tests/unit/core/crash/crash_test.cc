// What reports carry and what never leaves: the scrubber, the events of
// errors, UI crashes and crash records, the envelope and the endpoint.
#include "core/crash/crash.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "core/crash/scrub.h"
#include "support/testing.h"

namespace pellux::core {
namespace {

using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;

constexpr const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

TEST(Scrub, AddressesAndKeys) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // IPv4, with and without a port
      {"dial 203.0.113.7:51820: i/o timeout", "dial <ip>: i/o timeout"},
      {"from 10.0.0.1 to 10.0.0.2.", "from <ip> to <ip>."},
      {"ip=192.0.2.1,gw=192.0.2.254", "ip=<ip>,gw=<ip>"},
      {"1.2.3.4.5", "<ip>.5"},
      // IPv6 forms
      {"[2001:db8::1]:443 refused", "[<ip>]:443 refused"},
      {"fe80::1%eth0", "<ip>%eth0"},
      {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "<ip>"},
      {"::ffff:192.0.2.1", "::ffff:<ip>"},
      // 32-byte keys in standard base64
      {std::string("key ") + kKey + " end", "key <key> end"},
      {std::string("psk=") + kKey, "psk=<key>"},
      // an address the key hid (found by fuzzing)
      {"3.2.3.450nzz2TF+lXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", "<ip><key>"},
      // what stays
      {"version 1.1.29", "version 1.1.29"},
      {"v1.2.3.4", "v1.2.3.4"},
      {"1234.1.1.1", "1234.1.1.1"},
      {"::1", "::1"},
      {"aGVsbG8gd29ybGQ=", "aGVsbG8gd29ybGQ="},
      {std::string(64, 'f'), std::string(64, 'f')},  // a SHA-256 digest
      {"yAnz5TF-lXXJte14tji3zlMNq-hd2rYUIgJBgB3fBmk",
       "yAnz5TF-lXXJte14tji3zlMNq-hd2rYUIgJBgB3fBmk"},
      {"Не удалось подключиться", "Не удалось подключиться"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
}

TEST(Scrub, EventScrubberRemovesWhatIdentifiesTheMachine) {
  ReportEvent e;
  e.serverName = "desktop-7";
  e.user = {{"ip_address", "203.0.113.9"}};
  e.request = {{"url", "https://api.pellux.test/"}};
  e.contexts = {{"device", {{"name", "desktop-7"}}}, {"ui", {{"stack", "at 10.0.0.1"}}}};
  e.message = "dial 203.0.113.7:443";
  e.exceptions = {{"E", std::string("key ") + kKey, "", {}}};
  e.breadcrumbs = {{"net", "to [2001:db8::2]:443"}};
  scrubEvent(e);
  OrderedJson j = toJson(e);
  for (const char* gone : {"server_name", "user", "request"}) EXPECT_FALSE(j.contains(gone));
  EXPECT_FALSE(j["contexts"].contains("device"));
  EXPECT_TRUE(j["contexts"].contains("ui"));
  EXPECT_EQ(j["message"]["formatted"], "dial <ip>");
  EXPECT_EQ(j["exception"]["values"][0]["value"], "key <key>");
  EXPECT_EQ(j["breadcrumbs"]["values"][0]["message"], "to [<ip>]:443");
}

// A sender that keeps what it would have sent.
struct Captured {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;
  std::vector<std::string> envelopes;

  std::unique_ptr<ReportSender> sender() {
    return std::make_unique<ReportSender>(
        [this](const Context&, const std::string& envelope) -> Result<void> {
          std::lock_guard lock(mu);
          envelopes.push_back(envelope);
          std::string payload = envelope.substr(0, envelope.size() - 1);
          payload = payload.substr(payload.rfind('\n') + 1);
          events.push_back(jsonParse(payload).value());
          cv.notify_all();
          return {};
        });
  }
  nlohmann::json await(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= n; });
    return events.size() >= n ? events[n - 1] : nlohmann::json();
  }
};

class Reports : public ::testing::Test {
 protected:
  TempDir dir;
  Ring ring;
  Captured sent;
  CrashReports reports{ring, dir.path(), sent.sender()};
};

TEST_F(Reports, OnlyTheListedConnectionFailuresAreReportedWithTheirCode) {
  Error cause("route to node: add 203.0.113.7/32: file exists");
  reports.reportError("no_internet", &cause);
  reports.reportError("server_unreachable", &cause);
  reports.reportError("bad_signature", &cause);
  reports.reportError("internal", nullptr);
  ASSERT_TRUE(reports.flush(std::chrono::seconds(5)));
  ASSERT_EQ(sent.events.size(), 2u);
  auto e = sent.events[0];
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["tags"], (nlohmann::json{{"code", "bad_signature"}}));
  EXPECT_EQ(e["message"]["formatted"], "bad_signature: route to node: add <ip>/32: file exists");
  EXPECT_EQ(e["release"], "pellux-windows@0.2.0");
  EXPECT_EQ(e["environment"], "production");
  EXPECT_FALSE(e.contains("server_name"));
  EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(sent.events[1]["message"]["formatted"], "internal");
  EXPECT_NE(sent.events[1]["event_id"], e["event_id"]);
}

TEST_F(Reports, AUICrashIsFatalWithItsVersionAndStackScrubbed) {
  std::string stack = "at connect (203.0.113.7:443)\n" + std::string(20000, 's');
  reports.reportUI("TypeError", std::string("bad key ") + kKey, stack, "1.1.28 from 10.1.1.1");
  auto e = sent.await(1);
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["tags"], (nlohmann::json{{"side", "ui"}, {"ui_version", "1.1.28 from <ip>"}}));
  EXPECT_EQ(e["message"]["formatted"], "TypeError: bad key <key>");
  std::string kept = e["contexts"]["ui"]["stack"];
  EXPECT_TRUE(kept.starts_with("at connect (<ip>)\n"));
  EXPECT_LE(kept.size(), 8000u);
}

TEST(CrashRecords, ARecordBecomesAFatalEventWithItsStackOldestFirst) {
  auto e = crashEvent(
      "kind signal\nsignal 11\nname SIGSEGV\naddr 0x0\ntime 1700000000\n"
      "module 0 0x55550000 /usr/sbin/pellux-helper\nmodule 1 0x7f000000 /lib/libc.so.6\n"
      "frame 0x7f000123 1\nframe 0x55551234 0\nframe 0x1 -1\n");
  ASSERT_TRUE(e);
  OrderedJson j = toJson(*e);
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["timestamp"], 1700000000);
  auto x = j["exception"]["values"][0];
  EXPECT_EQ(x["type"], "SIGSEGV");
  EXPECT_EQ(x["value"], "signal 11 (SIGSEGV) at address 0x0");
  EXPECT_EQ(x["mechanism"], (OrderedJson{{"type", "signalhandler"}, {"handled", false}}));
  auto frames = x["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (OrderedJson{{"instruction_addr", "0x1"}}));
  EXPECT_EQ(frames[1], (OrderedJson{{"instruction_addr", "0x55551234"},
                                    {"image_addr", "0x55550000"},
                                    {"package", "/usr/sbin/pellux-helper"}}));
  EXPECT_EQ(frames[2]["package"], "/lib/libc.so.6");

  auto t = crashEvent("kind terminate\ntype std::runtime_error\nwhat boom at 1.2.3.4\ntime 5\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->exceptions[0].type, "std::runtime_error");
  EXPECT_EQ(t->exceptions[0].value, "boom at 1.2.3.4");  // scrubbed when sent
  EXPECT_FALSE(crashEvent("garbage\n"));
}

TEST_F(Reports, ACrashRecordedByAnEarlierRunIsSentOnceAndThenRemoved) {
  std::string record = dir.file(kCrashRecord);
  writeFileOrDie(record, "kind terminate\ntype std::logic_error\nwhat at 10.2.3.4:80\ntime 7\n");
  reports.sendRecordedCrash();
  auto e = sent.await(1);
  EXPECT_EQ(e["exception"]["values"][0]["value"], "at <ip>");
  ASSERT_TRUE(reports.flush(std::chrono::seconds(5)));
  EXPECT_FALSE(std::filesystem::exists(record));

  // Reports off: a record is dropped, never kept for later.
  writeFileOrDie(record, "kind signal\nsignal 6\nname SIGABRT\n");
  CrashReports off(ring, dir.path(), nullptr);
  off.sendRecordedCrash();
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(ReportProtocol, EndpointAndEnvelope) {
  struct Case {
    std::string dsn, url, auth;  // url "" = refused
  } cases[] = {
      {"https://abc@reports.pellux.test/42", "https://reports.pellux.test/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc"},
      {"https://abc:def@203.0.113.10:8443/prefix/7/",
       "https://203.0.113.10:8443/prefix/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc, sentry_secret=def"},
      {"http://abc@reports.pellux.test/42", "", ""},
      {"https://reports.pellux.test/42", "", ""},
      {"https://abc@reports.pellux.test/", "", ""},
      {"https://abc@reports.pellux.test/x", "", ""},
  };
  for (const auto& c : cases) {
    auto d = parseDsn(c.dsn);
    EXPECT_EQ(d.ok() ? d->envelopeUrl() : "", c.url) << c.dsn;
    if (d.ok()) {
      EXPECT_EQ(d->authHeader("c/1"), c.auth);
    } else {
      EXPECT_EQ(d.error().text().find("abc"), std::string::npos);  // the key is not shown
    }
  }

  ReportEvent e;
  e.eventId = std::string(32, 'e');
  e.level = "error";
  e.message = "Ошибка";
  std::string env = envelopeOf(e, SystemTime(std::chrono::seconds(1787220000)), "c/1");
  std::vector<std::string> lines;
  for (size_t at = 0; at < env.size();) {
    size_t nl = env.find('\n', at);
    lines.push_back(env.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"({"event_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","sent_at":"2026-08-20T10:00:00Z","sdk":{"name":"c","version":"1"}})");
  auto item = jsonParse(lines[1]).value();
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["content_type"], "application/json");
  EXPECT_EQ(item["length"], lines[2].size());  // bytes, not characters
  EXPECT_EQ(jsonParse(lines[2]).value()["message"]["formatted"], "Ошибка");
  EXPECT_EQ(env.back(), '\n');
}

}  // namespace
}  // namespace pellux::core
