// Crash and error reports of the core: crashes of its own main flow, the few
// connection failures that point to bugs or tampering, and crashes the UI
// reports through the local API. Every event passes the scrubber before it
// leaves; delivery is fire-and-forget.
//
// A crash (a fatal signal, or std::terminate) is first recorded in
// <dataDir>/crash.pending by async-signal-safe code, then handed to a
// watcher thread that sends it while the crashing thread waits up to 5 s;
// the process then ends as the crash would have ended it. A record that was
// not delivered is sent at the next start, and removed once delivered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "core/brain/deployment.h"
#include "core/crash/event.h"
#include "core/crash/sender.h"
#include "core/host/ring.h"
#include "core/net/dns_stub.h"

namespace pellux::core {

inline constexpr const char* kCrashRecord = "crash.pending";
inline constexpr const char* kReportEnvironment = "production";
// How long a crash waits for its report before the process ends.
inline constexpr Duration kCrashFlush = 5s;

// "pellux-windows@<core version>".
std::string reportRelease();

class CrashReports {
 public:
  // `sender` null: reports are off and every report is dropped.
  CrashReports(Ring& log, std::string dataDir, std::unique_ptr<ReportSender> sender);
  // Restores the crash handling it replaced, stops its threads.
  ~CrashReports();
  CrashReports(const CrashReports&) = delete;
  CrashReports& operator=(const CrashReports&) = delete;

  bool enabled() const { return sender_ != nullptr; }

  // A connection failure: only "internal", "tunnel_failed" and
  // "bad_signature" are reported, as "<code>: <error text>" with the tag
  // "code".
  void reportError(std::string_view code, const Error* err);
  // A crash of the UI: tags "side" = "ui" and "ui_version", level "fatal",
  // context "ui" with the stack.
  void reportUI(std::string_view kind, std::string_view message, std::string_view stack,
                std::string_view version);

  // Sends the crash recorded by an earlier run, if any (removed once
  // delivered; removed at once when reports are off).
  void sendRecordedCrash();
  // Makes fatal signals and std::terminate record and report the crash
  // (recoverAndReport) before the process ends. One instance at a time.
  void installCrashHandlers();
  // Waits until queued reports are delivered, at most `limit`.
  bool flush(Duration limit);
  // Ends delivery: reports made from now on are dropped (at shutdown, before
  // the transport's dial function goes away).
  void stopSending();

 private:
  ReportEvent newEvent(std::string level) const;
  void capture(ReportEvent e, std::function<void(const Result<void>&)> done = {});
  void watchCrashes();

  Ring& log_;
  const std::string dataDir_;
  std::unique_ptr<ReportSender> sender_;
  bool handlers_ = false;
  int stopPipe_[2] = {-1, -1};
  std::thread watcher_;
};

// Sets up the reports of this process from the deployment's report_dsn
// over `dial` (the physical path), and sends a crash recorded by the last
// run. An empty report_dsn turns reports off; so does an unusable one, with
// a log line.
std::unique_ptr<CrashReports> initCrashReports(Ring& log, const Deployment& deployment,
                                               const std::string& dataDir, DialFunc dial);

// The event of a crash record's text ("key value" lines); nothing when the
// text is no crash record.
std::optional<ReportEvent> crashEvent(std::string_view record);

// The test-only crash of the main flow named by `how`: "segv" (a fatal
// signal) or "throw" (an exception that nothing catches). Anything else
// returns.
void crashForTest(std::string_view how);

// The terminate handler installed by installCrashHandlers: records the
// active exception, waits for its report, then ends the process.
[[noreturn]] void recoverAndReport();

}  // namespace pellux::core
