// Outage accounting: how long the backend API was out of reach, reported
// with "diag" after the next exchange that reaches it.
#include <cmath>

#include "core/brain/brain.h"

namespace pellux::core {

int64_t outageMinutes(Duration outage) {
  double minutes = std::chrono::duration<double, std::ratio<60>>(outage).count();
  return std::max<int64_t>(1, static_cast<int64_t>(std::round(minutes)));
}

void Brain::setReport(ReportFunc report) {
  std::lock_guard lock(omu_);
  report_ = std::move(report);
}

void Brain::noteReach(const pellux::Error* err) {
  // A refusal or a call its caller cancelled says nothing about reachability.
  if (err != nullptr && !err->is(kNoAPIDomainAnswers) && !err->is(kDeadlineExceeded)) return;
  Duration taken{0};
  {
    std::lock_guard lock(omu_);
    SteadyTime now = clock_.steadyNow();
    if (err != nullptr) {
      if (!downSince_) downSince_ = now;
      return;
    }
    if (downSince_) {
      Duration lasted = now - *downSince_;
      if (lasted >= kMinOutage) outage_ += lasted;
      downSince_.reset();
    }
    taken = outage_;
    outage_ = Duration{0};
  }
  if (taken > Duration::zero()) tasks_.spawn([this, taken] { sendOutage(taken); });
}

void Brain::sendOutage(Duration outage) {
  ReportFunc report;
  {
    std::lock_guard lock(omu_);
    report = report_;
  }
  auto sent = report(outageMinutes(outage));
  if (sent.ok()) return;
  std::lock_guard lock(omu_);
  outage_ += outage;  // reported with anything newer after the next success
}

Result<void> Brain::reportOutage(int64_t minutes) {
  auto [ctx, cancel] = Context::withTimeout(life_, kOutageReportTimeout);
  log_.Add("API was out of reach for {} min, reporting it", minutes);
  OrderedJson args = OrderedJson::object();
  args["minutes"] = minutes;
  args["verdict"] = "api_unreachable";
  auto result = Call(*ctx, "diag", args);
  cancel();
  if (!result.ok()) return result.error();
  return {};
}

}  // namespace pellux::core
