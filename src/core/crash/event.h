// An event of the error-reporting service: what one report carries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace pellux::core {

struct ReportFrame {
  uint64_t instructionAddr = 0;  // absolute program counter
  uint64_t imageAddr = 0;        // load address of the module holding it, 0 when unknown
  std::string package;           // path of that module, empty when unknown
  bool operator==(const ReportFrame&) const = default;
};

struct ReportException {
  std::string type;                 // "SIGSEGV", an exception's type
  std::string value;                // what happened, in words
  std::string mechanism;            // how it was caught: "signalhandler", "terminate"
  std::vector<ReportFrame> frames;  // oldest call first
  bool operator==(const ReportException&) const = default;
};

struct ReportBreadcrumb {
  std::string category;
  std::string message;
  bool operator==(const ReportBreadcrumb&) const = default;
};

struct ReportEvent {
  std::string eventId;    // 32 lower-case hex digits
  int64_t timestamp = 0;  // Unix seconds
  std::string level;      // "fatal", "error", "warning", "info", "debug"
  std::string message;
  std::map<std::string, std::string> tags;
  OrderedJson contexts = OrderedJson::object();  // alias -> object
  std::vector<ReportException> exceptions;       // oldest first
  std::vector<ReportBreadcrumb> breadcrumbs;
  std::string release, environment, serverName;
  // Identifying records the scrubber removes; null when absent.
  OrderedJson user, request;
};

// The event's JSON payload; empty members are left out.
OrderedJson toJson(const ReportEvent& e);

// A new event id: 16 random bytes in lower-case hex.
std::string newEventId();

}  // namespace pellux::core
