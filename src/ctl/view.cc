/*
 * Turns the JSON status replies of the core into terminal text, either as a multi-row screen or as
 * a compact line. Fields are read through one tolerant getter, so a field that is missing, null or
 * of the wrong type becomes a fallback instead of an exception. The screen prints a placeholder
 * for an absent value, while the one-line form leaves some absent fields out. Both share the byte
 * and error formatting, and no state is kept between calls.
 */
#include "ctl/view.h"

#include <fmt/format.h>

#include <functional>

namespace pellux::ctl {

namespace {

// The fallback covers three cases: the key is absent, its value is null, or the conversion throws.
// A reply with an unexpected shape can therefore still be shown in part.
template <typename T>
T get(const Json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// A number outside the known modes is printed bare, so a new mode still shows up.
std::string modeText(int64_t mode) {
  switch (mode) {
    case 0:
      return "0 (all traffic through the tunnel except Russian networks)";
    case 1:
      return "1 (all traffic through the tunnel)";
    case 2:
      return "2 (only the chosen services and sites through the tunnel)";
    default:
      return std::to_string(mode);
  }
}

}  // namespace

std::string formatBytes(int64_t bytes) {
  // Negative counts also take this branch and print as plain bytes.
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  // The first division always runs, so `u` is at least 0 when it indexes `units`. For example,
  // 1536 gives 1.5 with `u` 0, "1.5 KiB". The cap at 4 keeps larger values in PiB rather than
  // reading past the table.
  do {
    v /= 1024;
    ++u;
  } while (v >= 1024 && u < 4);
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string formatDuration(int64_t s) {
  // A start time later than the caller's clock gives a negative span, which is shown as "0s".
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  // Only the two largest units are kept and the rest is cut off: 7620 gives 7620 / 3600 = 2 and
  // 420 / 60 = 7, so "2h 07m".
  if (s < 86400) return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d {:02}h", s / 86400, s % 86400 / 3600);
}

std::string codedError(const Json& j, const char* codeKey, const char* textKey) {
  std::string code = get<std::string>(j, codeKey, "");
  std::string text = get<std::string>(j, textKey, "");
  // The separator appears only when both parts exist; with neither, the result is empty, which
  // updateLine uses to skip the error.
  if (code.empty()) return text;
  return text.empty() ? code : code + ": " + text;
}

std::string updateLine(const Json& u) {
  // Without an available update only the state is reported, so size, progress and error fields are
  // ignored here.
  if (!u.is_object() || !get<bool>(u, "available", false)) {
    std::string state = u.is_object() ? get<std::string>(u, "state", "") : "";
    return state.empty() ? "none" : "none (" + state + ")";
  }
  std::string out = get<std::string>(u, "latest", "");
  out = out.empty() ? "available" : out + " available";
  if (get<bool>(u, "mandatory", false)) out += " (mandatory)";
  std::string state = get<std::string>(u, "state", "");
  int64_t size = get<int64_t>(u, "size", 0), done = get<int64_t>(u, "done", 0);
  if (!state.empty()) {
    out += ", " + state;
    // The size test prevents a division by zero. The percentage is cut to a whole number: 2 of 3
    // bytes gives 200 / 3, shown as 66%.
    if (state == "downloading" && size > 0) out += fmt::format(" {}%", done * 100 / size);
  }
  std::string err = codedError(u, "error_code", "error");
  if (!err.empty()) out += ", " + err;
  return out;
}

std::string statusScreen(const Json& s, int64_t now) {
  std::string out;
  // Labels are padded to 18 columns so that the values line up.
  auto row = [&out](const char* name, const std::string& value) {
    out += fmt::format("{:<18}{}\n", name, value);
  };
  std::string tunnel = get<std::string>(s, "tunnel", "?");
  row("Tunnel:", tunnel);
  if (tunnel == "error") row("Error:", codedError(s, "error_code", "error"));
  std::string country = get<std::string>(s, "country", "");
  row("Country:", country.empty() ? "-" : country);
  std::string masking = get<std::string>(s, "masking", "");
  row("Masking:", masking.empty() ? "-" : masking);
  std::string hop = get<std::string>(s, "hop_last_reason", "");
  row("Hop reason:", hop.empty() ? "-" : hop);
  row("Mode:", modeText(get<int64_t>(s, "mode", 0)));
  // The services switched on (their names) and the user's sites.
  auto joined = [&s](const char* key, const std::function<std::string(const Json&)>& pick) {
    std::string list;
    // A missing key or a value that is not an array ends up as "-", the same as a list whose
    // entries all yield empty text.
    if (auto it = s.find(key); it != s.end() && it->is_array()) {
      for (const auto& e : *it) {
        std::string v = pick(e);
        if (!v.empty()) list += (list.empty() ? "" : ", ") + v;
      }
    }
    return list.empty() ? std::string("-") : list;
  };
  row("Services on:", joined("services", [](const Json& e) {
        return e.is_object() && get<bool>(e, "on", false) ? get<std::string>(e, "name", "")
                                                          : std::string();
      }));
  row("Sites:", joined("sites", [](const Json& e) {
        // This conversion bypasses the tolerant getter, so the type test is what keeps a
        // non-string entry from throwing.
        return e.is_string() ? e.get<std::string>() : std::string();
      }));
  row("Backend:",
      get<bool>(s, "api_ok", false) ? "reachable (api_ok)" : "unreachable (api_ok false)");
  row("Received:", formatBytes(get<int64_t>(s, "rx", 0)));
  row("Sent:", formatBytes(get<int64_t>(s, "tx", 0)));
  int64_t since = get<int64_t>(s, "connected_at", 0);
  // Zero, the fallback, means there is no connection time to subtract from `now`.
  row("Connected for:", since > 0 ? formatDuration(now - since) : "-");
  Json device = s.contains("device") ? s["device"] : Json::object();
  std::string shortId = get<std::string>(device, "short_id", "");
  bool registered = get<bool>(device, "registered", false);
  row("Device:", registered ? (shortId.empty() ? "registered" : "registered (" + shortId + ")")
                            : "not registered");
  row("Update:", updateLine(s.contains("update") ? s["update"] : Json::object()));
  row("Wants to be on:", get<bool>(s, "want_on", false) ? "yes" : "no");
  return out;
}

std::string statusLine(const Json& s) {
  std::string tunnel = get<std::string>(s, "tunnel", "?");
  std::string out = fmt::format("seq={} tunnel={}", get<uint64_t>(s, "seq", 0), tunnel);
  if (tunnel == "error") out += " error=" + codedError(s, "error_code", "error");
  std::string country = get<std::string>(s, "country", "");
  // Unlike the screen, this line drops empty country, masking and hop fields instead of printing a
  // dash.
  if (!country.empty()) out += " country=" + country;
  std::string masking = get<std::string>(s, "masking", "");
  if (!masking.empty()) out += " masking=" + masking;
  std::string hop = get<std::string>(s, "hop_last_reason", "");
  if (!hop.empty()) out += " hop=" + hop;
  out += fmt::format(" mode={} api_ok={} rx={} tx={}", get<int64_t>(s, "mode", 0),
                     get<bool>(s, "api_ok", false), formatBytes(get<int64_t>(s, "rx", 0)),
                     formatBytes(get<int64_t>(s, "tx", 0)));
  return out;
}

}  // namespace pellux::ctl
