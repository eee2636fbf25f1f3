/*
 * Turns a ReportEvent into the JSON payload of a report and makes the ids such events carry.
 * toJson leaves out optional members that are empty or null, so a reader sees absence rather than
 * blank values; the id, timestamp, platform and level are written each time.
 */
#include "core/crash/event.h"

#include <fmt/format.h>

#include <array>

#include "base/encoding.h"
#include "platform/system.h"

namespace pellux::core {

namespace {

std::string hexAddr(uint64_t v) {
  // The # adds the 0x prefix, so 4096 becomes "0x1000". As a string the address keeps all 64 bits,
  // where many JSON readers round numbers above 2^53.
  return fmt::format("{:#x}", v);
}

}  // namespace

OrderedJson toJson(const ReportEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["event_id"] = e.eventId;
  j["timestamp"] = e.timestamp;
  j["platform"] = "native";
  j["level"] = e.level;
  if (!e.message.empty()) j["message"] = {{"formatted", e.message}};
  if (!e.release.empty()) j["release"] = e.release;
  if (!e.environment.empty()) j["environment"] = e.environment;
  if (!e.serverName.empty()) j["server_name"] = e.serverName;
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.contexts.empty()) j["contexts"] = e.contexts;
  if (!e.exceptions.empty()) {
    OrderedJson values = OrderedJson::array();
    for (const auto& x : e.exceptions) {
      OrderedJson v = {{"type", x.type}, {"value", x.value}};
      if (!x.mechanism.empty()) v["mechanism"] = {{"type", x.mechanism}, {"handled", false}};
      if (!x.frames.empty()) {
        OrderedJson frames = OrderedJson::array();
        for (const auto& f : x.frames) {
          OrderedJson fr = {{"instruction_addr", hexAddr(f.instructionAddr)}};
          // Zero stands for an unknown module, so the key is dropped instead of sending "0x0" as a
          // load address.
          if (f.imageAddr != 0) fr["image_addr"] = hexAddr(f.imageAddr);
          if (!f.package.empty()) fr["package"] = f.package;
          frames.push_back(std::move(fr));
        }
        v["stacktrace"] = {{"frames", std::move(frames)}};
      }
      values.push_back(std::move(v));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  if (!e.breadcrumbs.empty()) {
    OrderedJson values = OrderedJson::array();
    for (const auto& b : e.breadcrumbs) {
      values.push_back({{"category", b.category}, {"message", b.message}});
    }
    j["breadcrumbs"] = {{"values", std::move(values)}};
  }
  // scrubEvent sets both of these to null, so neither appears in a scrubbed event.
  if (!e.user.is_null()) j["user"] = e.user;
  if (!e.request.is_null()) j["request"] = e.request;
  return j;
}

std::string newEventId() {
  std::array<uint8_t, 16> raw{};
  platform::randomBytes(raw);
  return hexEncode(raw);
}

}  // namespace pellux::core
