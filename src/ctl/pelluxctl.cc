// pelluxctl: the command-line client of the core's local API. It talks to
// the running core exactly as the UI does (ui.token, bearer token,
// 127.0.0.1:47394).
//
// Commands that are one request to one route are rows of kRouteCommands;
// status, watch, logs and api have their own code.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "ctl/client.h"
#include "ctl/view.h"

namespace pellux::ctl {
namespace {

using namespace std::chrono_literals;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the core answered with a coded error, or "ok": false
constexpr int kExitUsage = 2;   // bad arguments, or a request the core refused as malformed
constexpr int kExitNoCore = 3;  // the core is not running, or the token cannot be used

// How a route's reply is shown.
enum class Show {
  Status,         // the reply is a Status
  StatusOrError,  // a Status, or an error reply {"ok": false, ...} (optionally with "state")
  Update,         // an ok/error reply with "update": the update view
};

// A command that is one request to one route. To add one for a new route,
// add a row: its words, help, method and path, how to show the reply, and
// optionally options that fill the JSON body, the status it settles in
// (followed by long polling), or a progress bar from the update view while
// the request runs.
struct RouteCommand {
  std::vector<std::string> words;  // {"update", "check"} is `pelluxctl update check`
  std::string help;
  std::string method;
  std::string path;
  Show show = Show::Status;
  std::function<void(CLI::App&, Json& body)> options;  // may be empty
  std::string settle;                                  // "on" or "off": follow until there
  bool progress = false;   // follow a download the request started, with a progress bar
  bool needsBody = false;  // refuse to send an empty body
};

// "ID=on" or "ID=off" into body[key][ID]; anything else is a usage error.
void addChoice(Json& body, const char* key, const std::string& text) {
  auto eq = text.rfind('=');
  std::string id = eq == std::string::npos ? "" : text.substr(0, eq);
  std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
  if (id.empty() || (value != "on" && value != "off")) {
    throw CLI::ValidationError(key, "expected NAME=on or NAME=off, got \"" + text + "\"");
  }
  if (!body.contains(key)) body[key] = Json::object();
  body[key][id] = value == "on";
}

// Options of `pelluxctl settings`, each filling its key of the body.
void settingsOptions(CLI::App& sub, Json& body) {
  sub.add_option_function<int64_t>(
      "--mode", [&body](const int64_t& m) { body["mode"] = m; },
      "Routing mode: 0 all but Russian networks through the tunnel, 1 everything, 2 only the "
      "chosen services and sites");
  sub.add_option_function<std::vector<std::string>>(
      "--service",
      [&body](const std::vector<std::string>& v) {
        for (const auto& t : v) addChoice(body, "services", t);
      },
      "Switch a service on or off: ID=on|off (repeatable)");
  sub.add_option_function<std::vector<std::string>>(
      "--app",
      [&body](const std::vector<std::string>& v) {
        for (const auto& t : v) addChoice(body, "apps", t);
      },
      "Switch an application on or off: PACKAGE=on|off (repeatable)");
  sub.add_option_function<std::vector<std::string>>(
      "--site",
      [&body](const std::vector<std::string>& v) {
        body["sites"] = Json::array();
        for (const auto& t : v) body["sites"].push_back(t);
      },
      "Replace your sites with these (repeatable; the whole list is sent)");
  sub.add_flag_callback(
      "--clear-sites", [&body] { body["sites"] = Json::array(); }, "Remove all your sites");
}

const std::vector<RouteCommand>& routeCommands() {
  static const std::vector<RouteCommand> rows = {
      {{"up"},
       "Connect, and follow the status until it settles",
       "POST",
       "/v1/connect",
       Show::Status,
       {},
       "on"},
      {{"down"},
       "Disconnect, and wait until the tunnel is down",
       "POST",
       "/v1/disconnect",
       Show::Status,
       {},
       "off"},
      {{"update", "check"},
       "Ask the backend whether an update is offered for the app's version",
       "POST",
       "/v1/update/check",
       Show::Update,
       [](CLI::App& sub, Json& body) {
         sub.add_option_function<std::string>(
                "--version", [&body](const std::string& v) { body["version"] = v; },
                "The installed app's version (as the UI sends it)")
             ->required();
       }},
      {{"update", "download"},
       "Download the offered update, with a progress bar, and verify it",
       "POST",
       "/v1/update/download",
       Show::Update,
       {},
       "",
       true},
      {{"update", "install"},
       "Start the verified installer (it stops and restarts the core)",
       "POST",
       "/v1/update/install",
       Show::Update},
      {{"settings"},
       "Change the routing mode, services, applications or sites",
       "POST",
       "/v1/settings",
       Show::StatusOrError,
       settingsOptions,
       "",
       false,
       true},
      {{"change-server"},
       "Move to another server without dropping the connection",
       "POST",
       "/v1/change_server",
       Show::StatusOrError},
  };
  return rows;
}

// Everything a command needs: the client (made on first use) and the output.
class Ctl {
 public:
  Ctl() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

  bool terminal() const { return terminal_; }

  // One request; a transport failure or an unusable token ends pelluxctl.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::chrono::seconds timeout = 60s) {
    if (!client_) {
      auto token = readToken();
      if (!token.ok()) fail(kExitNoCore, token.error().text());
      client_.emplace(*token);
    }
    auto r = client_->call(method, path, body, timeout);
    if (!r.ok()) fail(kExitNoCore, r.error().text());
    if (r->status == 401) {
      fail(kExitNoCore,
           "the core refused the token (it may have restarted; run the command again)");
    }
    if (r->status == 400) fail(kExitUsage, "the core refused the request: " + trim(r->body));
    if (r->status != 200) {
      fail(kExitFailed,
           fmt::format("unexpected reply {} from {}: {}", r->status, path, trim(r->body)));
    }
    return *r;
  }

  Json json(const Reply& r) {
    auto j = jsonParse(r.body);
    if (!j.ok()) fail(kExitFailed, "the core's reply is not JSON: " + trim(r.body));
    return *j;
  }

  Json state(std::optional<uint64_t> wait = {}) {
    std::string path = wait ? fmt::format("/v1/state?wait={}", *wait) : "/v1/state";
    return json(call("GET", path, "", 40s));
  }

  [[noreturn]] static void fail(int code, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "pelluxctl: %s\n", message.c_str());
    std::exit(code);
  }

  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  // A progress line on a terminal, rewritten in place; elsewhere a plain
  // line, printed only when its text changes.
  void progress(const std::string& text) {
    if (terminal_) {
      std::printf("\r\033[K%s", text.c_str());
      std::fflush(stdout);
      shown_ = true;
    } else if (text != lastPlain_) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      lastPlain_ = text;
    }
  }
  void endProgress() {
    if (terminal_ && shown_) std::printf("\r\033[K");
    shown_ = false;
  }

 private:
  bool terminal_;
  std::optional<ApiClient> client_;
  std::string lastPlain_;
  bool shown_ = false;
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Follows the status by long polling (on a thread of its own, so that the
// progress line can move meanwhile) until the tunnel is `target` or in
// error, or `limit` passes.
int settle(Ctl& ctl, Json status, const std::string& target, std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  std::thread poller([&] {
    std::unique_lock lock(mu);
    for (;;) {
      uint64_t seq = status.value("seq", uint64_t{0});
      lock.unlock();
      Json next = ctl.state(seq);
      lock.lock();
      status = std::move(next);
      cv.notify_all();
    }
  });
  auto finish = [&](int code, const std::string& message) {
    // The poller may be in a long poll: end the process rather than wait.
    ctl.endProgress();
    if (code == kExitOk) {
      std::printf("%s\n", message.c_str());
    } else {
      std::fprintf(stderr, "pelluxctl: %s\n", message.c_str());
    }
    std::fflush(nullptr);
    std::_Exit(code);
  };
  auto start = std::chrono::steady_clock::now();
  static const char* spinner[] = {"|", "/", "-", "\\"};
  std::unique_lock lock(mu);
  for (int tick = 0;; ++tick) {
    std::string tunnel = str(status, "tunnel");
    if (tunnel == target) {
      std::string where = str(status, "country"), masking = str(status, "masking");
      if (target == "on" && !where.empty()) {
        finish(kExitOk, "on (" + where + (masking.empty() ? "" : ", " + masking) + ")");
      }
      finish(kExitOk, tunnel);
    }
    if (tunnel == "error") finish(kExitFailed, codedError(status, "error_code", "error"));
    if (target == "on" && tunnel == "off" && !status.value("want_on", true)) {
      finish(kExitFailed, "the connection was turned off");
    }
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited > limit)
      finish(kExitFailed, fmt::format("still {} after {}s", tunnel, limit.count()));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    ctl.progress(ctl.terminal() ? fmt::format("{} {} {}s", spinner[tick % 4], tunnel, secs)
                                : tunnel);
    cv.wait_for(lock, 250ms);
  }
}

// Follows a running download by polling the status, with a progress bar
// (on a terminal) or a line per ten percent, until it is no longer
// "downloading"; returns the update view it ended in.
Json followDownload(Ctl& ctl) {
  for (;;) {
    Json s = ctl.state();
    Json u = s.contains("update") && s["update"].is_object() ? s["update"] : Json::object();
    if (str(u, "state") != "downloading") {
      ctl.endProgress();
      return u;
    }
    int64_t size = u.value("size", int64_t{0}), got = u.value("done", int64_t{0});
    if (size > 0) {
      int pct = static_cast<int>(got * 100 / size);
      std::string bar(static_cast<size_t>(pct / 5), '#');
      bar.resize(20, '.');
      ctl.progress(ctl.terminal() ? fmt::format("[{}] {:3}% {} of {}", bar, pct, formatBytes(got),
                                                formatBytes(size))
                                  : fmt::format("downloading {}%", pct / 10 * 10));
    }
    std::this_thread::sleep_for(200ms);
  }
}

int runRoute(Ctl& ctl, const RouteCommand& rc, const Json& body, std::chrono::seconds limit) {
  if (rc.needsBody && body.empty()) {
    Ctl::fail(kExitUsage, "nothing to change (see --help)");
  }
  std::string payload = rc.method == "POST" && !body.empty() ? jsonCompact(body) : "";
  Json j = ctl.json(ctl.call(rc.method, rc.path, payload, 120s));
  switch (rc.show) {
    case Show::Status:
      if (!rc.settle.empty()) return settle(ctl, j, rc.settle, limit);
      std::fputs(statusScreen(j, unixNow()).c_str(), stdout);
      return kExitOk;
    case Show::StatusOrError:
      if (j.contains("ok") && !j.value("ok", false)) {
        Ctl::fail(kExitFailed, codedError(j, "error", "message"));
      }
      if (j.contains("state")) j = j["state"];
      if (!rc.settle.empty()) return settle(ctl, j, rc.settle, limit);
      std::fputs(statusScreen(j, unixNow()).c_str(), stdout);
      return kExitOk;
    case Show::Update: {
      Json u = j.contains("update") ? j["update"] : Json();
      bool ok = j.value("ok", false);
      if (ok && rc.progress && str(u, "state") == "downloading") u = followDownload(ctl);
      std::printf("update: %s\n", updateLine(u).c_str());
      if (!ok) Ctl::fail(kExitFailed, codedError(j, "error", "message"));
      if (rc.progress && str(u, "state") != "ready") {
        std::string err = codedError(u, "error_code", "error");
        Ctl::fail(kExitFailed, err.empty() ? "the download did not finish" : err);
      }
      return kExitOk;
    }
  }
  return kExitFailed;
}

int runStatus(Ctl& ctl, bool raw) {
  Reply r = ctl.call("GET", "/v1/state");
  if (raw) {
    std::fputs(r.body.c_str(), stdout);
    return kExitOk;
  }
  std::fputs(statusScreen(ctl.json(r), unixNow()).c_str(), stdout);
  return kExitOk;
}

int runWatch(Ctl& ctl, bool raw) {
  Json s = ctl.state();
  for (;;) {
    if (raw) {
      std::printf("%s\n", jsonCompact(s).c_str());
    } else {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      std::printf("%02d:%02d:%02d %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, statusLine(s).c_str());
    }
    std::fflush(stdout);
    uint64_t seq = s.value("seq", uint64_t{0});
    Json next = ctl.state(seq);
    while (next.value("seq", uint64_t{0}) == seq) next = ctl.state(seq);
    s = std::move(next);
  }
}

std::vector<std::string> logLines(Ctl& ctl) {
  Json j = ctl.json(ctl.call("GET", "/v1/logs"));
  std::vector<std::string> out;
  if (j.contains("lines") && j["lines"].is_array()) {
    for (const auto& l : j["lines"]) {
      if (l.is_string()) out.push_back(l.get<std::string>());
    }
  }
  return out;
}

int runLogs(Ctl& ctl, bool follow) {
  std::vector<std::string> seen = logLines(ctl);
  for (const auto& l : seen) std::printf("%s\n", l.c_str());
  while (follow) {
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
    std::vector<std::string> now = logLines(ctl);
    // The ring keeps the newest 400 lines: print what follows the longest
    // tail of what was seen that starts the new list.
    size_t skip = 0;
    for (size_t k = std::min(seen.size(), now.size()); k > 0; --k) {
      if (std::equal(seen.end() - static_cast<long>(k), seen.end(), now.begin())) {
        skip = k;
        break;
      }
    }
    if (skip == 0 && !seen.empty() && now == seen) skip = now.size();
    for (size_t i = skip; i < now.size(); ++i) std::printf("%s\n", now[i].c_str());
    seen = std::move(now);
  }
  return kExitOk;
}

int runApi(Ctl& ctl, const std::string& cmd, const std::optional<std::string>& args) {
  OrderedJson body = OrderedJson::object();
  body["cmd"] = cmd;
  if (args) {
    auto parsed = jsonParseOrdered(*args);
    if (!parsed.ok()) Ctl::fail(kExitUsage, "ARGS-JSON is not JSON: " + parsed.error().text());
    body["args"] = *parsed;
  }
  Reply r = ctl.call("POST", "/v1/api", jsonCompact(body), 60s);
  auto j = jsonParseOrdered(r.body);
  if (!j.ok()) Ctl::fail(kExitFailed, "the core's reply is not JSON: " + Ctl::trim(r.body));
  std::printf("%s\n", jsonIndented(*j, 2).c_str());
  return j->value("ok", false) ? kExitOk : kExitFailed;
}

// A bash completion script for every command and option of `app`.
std::string bashCompletion(const CLI::App& app) {
  std::string cases;
  std::function<void(const CLI::App&, const std::string&)> walk = [&](const CLI::App& a,
                                                                      const std::string& prefix) {
    std::string words;
    for (const auto* sub : a.get_subcommands([](const CLI::App*) { return true; })) {
      words += sub->get_name() + " ";
      walk(*sub, prefix.empty() ? sub->get_name() : prefix + " " + sub->get_name());
    }
    for (const auto* opt : a.get_options()) {
      for (const auto& n : opt->get_lnames()) words += "--" + n + " ";
      for (const auto& n : opt->get_snames()) words += "-" + n + " ";
    }
    cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", prefix, words);
  };
  walk(app, "");
  return fmt::format(
      "# bash completion for pelluxctl: source <(pelluxctl completion bash)\n"
      "_pelluxctl() {{\n"
      "  local path=\"\" i words\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case \"${{COMP_WORDS[i]}}\" in -*) ;; *) path=\"${{path:+$path }}${{COMP_WORDS[i]}}\" "
      ";; esac\n"
      "  done\n"
      "  case \"$path\" in\n"
      "{}"
      "    *) words=\"\" ;;\n"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"${{COMP_WORDS[COMP_CWORD]}}\"))\n"
      "}}\n"
      "complete -F _pelluxctl pelluxctl\n",
      cases);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pelluxctl: drive the running pellux-helper core through its local API"};
  app.require_subcommand(1);
  app.footer(
      "The core's data directory is PELLUX_DATA_DIR or /var/lib/pellux; reading its ui.token\n"
      "needs root or membership of the UI group. Exit status: 0 success, 1 the core reported\n"
      "a failure, 2 bad arguments, 3 the core is not running or the token is not usable.");
  Ctl ctl;
  std::function<int()> action;

  bool statusJson = false;
  auto* status = app.add_subcommand("status", "Show the tunnel's status on one screen");
  status->add_flag("--json", statusJson, "Print the raw status as the core sends it");
  status->callback([&] { action = [&] { return runStatus(ctl, statusJson); }; });

  int limitSec = 120;
  std::map<const RouteCommand*, Json> bodies;
  for (const auto& rc : routeCommands()) {
    CLI::App* parent = &app;
    for (size_t i = 0; i + 1 < rc.words.size(); ++i) {
      CLI::App* found = nullptr;
      for (auto* sub : parent->get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == rc.words[i]) found = sub;
      }
      if (found == nullptr) {
        found = parent->add_subcommand(rc.words[i], rc.words[i] + " commands");
        found->require_subcommand(1);
      }
      parent = found;
    }
    auto* sub = parent->add_subcommand(rc.words.back(), rc.help);
    Json& body = bodies[&rc];
    body = Json::object();
    if (rc.options) rc.options(*sub, body);
    if (!rc.settle.empty()) {
      sub->add_option("--timeout", limitSec, "Give up after this many seconds")
          ->capture_default_str();
    }
    sub->callback([&, r = &rc] {
      action = [&, r] { return runRoute(ctl, *r, bodies[r], std::chrono::seconds(limitSec)); };
    });
  }

  bool watchJson = false;
  auto* watch = app.add_subcommand("watch", "Print one line per status change, as they happen");
  watch->add_flag("--json", watchJson, "Print each status as the core sends it");
  watch->callback([&] { action = [&] { return runWatch(ctl, watchJson); }; });

  bool follow = false;
  auto* logs = app.add_subcommand("logs", "Print the core's log ring");
  logs->add_flag("-f,--follow", follow, "Keep printing new lines as they come");
  logs->callback([&] { action = [&] { return runLogs(ctl, follow); }; });

  std::string cmd;
  std::optional<std::string> args;
  auto* api = app.add_subcommand("api", "Pass a command through the core to the backend");
  api->add_option("CMD", cmd, "The backend command")->required();
  api->add_option("ARGS-JSON", args, "Its arguments, as JSON");
  api->callback([&] { action = [&] { return runApi(ctl, cmd, args); }; });

  std::string shell;
  auto* completion = app.add_subcommand("completion", "Print a shell completion script");
  completion->add_option("SHELL", shell, "The shell (bash)")
      ->required()
      ->check(CLI::IsMember({"bash"}));
  completion->callback([&] {
    action = [&] {
      std::fputs(bashCompletion(app).c_str(), stdout);
      return kExitOk;
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  return action ? action() : kExitUsage;
}

}  // namespace pellux::ctl

int main(int argc, char** argv) {
  return pellux::ctl::main(argc, argv);
}
