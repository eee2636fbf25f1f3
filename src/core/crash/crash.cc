/*
 * Records crashes and sends them, along with selected errors and UI failures, as scrubbed report
 * events. A fatal signal or std::terminate fills gRecord, commits it to the data directory and
 * wakes the watcher thread over a pipe, because a signal handler cannot do the sending itself. The
 * watcher parses the record, queues the event and answers over a second pipe, after which the
 * process dies. A record not delivered stays on disk for sendRecordedCrash at the next start.
 * Handlers and watcher share gState, so it is filled before the handlers are installed.
 */
#include "core/crash/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/crash/scrub.h"
#include "core/engine/coded_errors.h"
#include "core/host/version.h"
#include "platform/files.h"

namespace pellux::core {

namespace {

// Signals that end the process with a crash.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// A module mapped into the process, known from the start so that a crash's
// frames can be placed without asking the loader in the handler.
struct Module {
  // Range [start, end) from the load address to the end of the highest loaded segment: loaded at
  // 0x10000 with segments ending at 0x3000 and 0x5200, end is 0x15200.
  uintptr_t start = 0, end = 0;
  char path[256] = {};
};

// What the crash handlers use: set up by installCrashHandlers, read from
// signal handlers (so: plain values only).
struct HandlerState {
  int dirFd = -1;      // the data directory
  int wakeWrite = -1;  // handler -> watcher
  int wakeRead = -1;
  int replyWrite = -1;  // watcher -> handler
  int replyRead = -1;
  std::array<Module, 64> modules;
  int moduleCount = 0;
  std::array<struct sigaction, kFatalSignals.size()> previous{};
  std::terminate_handler previousTerminate = nullptr;
};
HandlerState gState;
// Set by the first crash and never cleared, so one thread alone writes gRecord and a crash inside
// a handler is not recorded again.
std::atomic<bool> gCrashing{false};
alignas(16) char gAltStack[64 * 1024];

// Builds a crash record in a fixed buffer with async-signal-safe calls only.
class RecordWriter {
 public:
  void text(const char* s, size_t n) {
    // Line breaks become spaces because the record is read back line by line, and the last byte is
    // kept for end(). Text that does not fit is dropped.
    for (size_t i = 0; i < n && len_ < sizeof buf_ - 1; ++i) {
      buf_[len_++] = s[i] == '\n' || s[i] == '\r' ? ' ' : s[i];
    }
  }
  void text(const char* s) { text(s, strlen(s)); }
  void dec(int64_t v) {
    char tmp[24];
    int n = 0;
    // Adding one before negating avoids overflow at the smallest int64_t: -5 gives 4 + 1 = 5, and
    // -2^63 gives (2^63 - 1) + 1, which fits uint64_t.
    uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) tmp[n++] = '-';
    while (n > 0) text(&tmp[--n], 1);
  }
  void hex(uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = kDigits[v & 15];
      v >>= 4;
    } while (v != 0);
    text("0x");
    while (n > 0) text(&tmp[--n], 1);
  }
  void end() {
    if (len_ < sizeof buf_) buf_[len_++] = '\n';
  }
  void line(const char* key, const char* value) {
    text(key);
    text(" ");
    text(value);
    end();
  }
  // Frames of the current stack and the modules they lie in.
  void stack() {
    void* frames[48];
    int n = backtrace(frames, 48);
    for (int i = 0; i < gState.moduleCount; ++i) {
      text("module ");
      dec(i);
      text(" ");
      hex(gState.modules[static_cast<size_t>(i)].start);
      text(" ");
      text(gState.modules[static_cast<size_t>(i)].path);
      end();
    }
    for (int i = 0; i < n; ++i) {
      auto pc = reinterpret_cast<uintptr_t>(frames[i]);
      // Stays -1 for an address in none of the recorded modules; crashEvent then leaves the frame
      // without an image.
      int in = -1;
      for (int m = 0; m < gState.moduleCount; ++m) {
        const Module& mod = gState.modules[static_cast<size_t>(m)];
        if (pc >= mod.start && pc < mod.end) in = m;
      }
      text("frame ");
      hex(pc);
      text(" ");
      dec(in);
      end();
    }
  }
  // Writes the record beside its final name and renames it over that, so
  // the next start never reads half a record.
  void commit() {
    if (gState.dirFd < 0) return;
    static constexpr const char* kTmp = "crash.pending.tmp";
    int fd =
        openat(gState.dirFd, kTmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t done = 0;
    while (done < len_) {
      ssize_t w = write(fd, buf_ + done, len_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    // Flushed before the rename, so that the final name does not come to stand for data not yet on
    // disk.
    fsync(fd);
    close(fd);
    renameat(gState.dirFd, kTmp, gState.dirFd, kCrashRecord);
  }

 private:
  char buf_[32 * 1024];
  size_t len_ = 0;
};
RecordWriter gRecord;  // used once, by the first crash

// Hands the record to the watcher and waits for its report, at most 5 s.
void reportAndWait() {
  if (gState.wakeWrite < 0) return;
  char c = 'c';
  if (write(gState.wakeWrite, &c, 1) != 1) return;
  // The answer byte is not read, its arrival is enough. When it does not come in time the process
  // ends anyway, and a record still on disk is left to the next start.
  pollfd p{gState.replyRead, POLLIN, 0};
  int waitMs =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kCrashFlush).count());
  while (poll(&p, 1, waitMs) < 0 && errno == EINTR) {
  }
}

// Ends the record with the time and the stack, writes it, and waits for
// its report.
void finishAndReport() {
  gRecord.text("time ");
  gRecord.dec(static_cast<int64_t>(time(nullptr)));
  gRecord.end();
  gRecord.stack();
  gRecord.commit();
  reportAndWait();
}

void defaultAction(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (!gCrashing.exchange(true)) {
    int saved = errno;
    gRecord.line("kind", "signal");
    gRecord.text("signal ");
    gRecord.dec(sig);
    gRecord.end();
    gRecord.line("name", signalName(sig));
    gRecord.text("addr ");
    gRecord.hex(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr));
    gRecord.end();
    finishAndReport();
    errno = saved;
  }
  // The crash goes on as it would have without us.
  defaultAction(sig);
  // The signal is blocked while its handler runs, so this raise takes effect on return, now with
  // the default action.
  raise(sig);
}

// Callback of dl_iterate_phdr, where a nonzero return ends the walk: once the table is full,
// further modules are left out. A module without a loadable segment is passed over.
int collectModule(dl_phdr_info* info, size_t, void*) {
  if (gState.moduleCount >= static_cast<int>(gState.modules.size())) return 1;
  uintptr_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) end = std::max<uintptr_t>(end, ph.p_vaddr + ph.p_memsz);
  }
  if (end == 0) return 0;
  Module& m = gState.modules[static_cast<size_t>(gState.moduleCount++)];
  m.start = info->dlpi_addr;
  m.end = info->dlpi_addr + end;
  std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The main program is listed with an empty name, so its path comes from /proc/self/exe.
  if (path.empty()) {
    char exe[sizeof m.path] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) path.assign(exe, static_cast<size_t>(n));
  }
  std::strncpy(m.path, path.c_str(), sizeof m.path - 1);
  return 0;
}

// The type and text of the exception being handled, if any.
std::pair<std::string, std::string> activeException() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {"terminate", "std::terminate called without an active exception"};
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  free(demangled);
  std::string what;
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return {name, what};
}

// Utf-8 text cut to at most `max` bytes without splitting a character.
std::string utf8Prefix(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte to go. While it is a continuation byte, the cut moves back: "aé" is
  // 61 C3 A9, so with max 2 the cut goes from A9 to C3 and "a" remains.
  size_t cut = max;
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xc0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// Reads what hex() writes: lower-case digits after an optional 0x, up to the first other
// character. "0x1f" gives 1 * 16 + 15 = 31, and text without digits gives 0.
uint64_t parseHex(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

std::string reportRelease() {
  return std::string("pellux-windows@") + kCoreVersion;
}

[[noreturn]] void recoverAndReport() {
  if (!gCrashing.exchange(true)) {
    auto [type, what] = activeException();
    gRecord.line("kind", "terminate");
    gRecord.line("type", type.c_str());
    gRecord.line("what", what.c_str());
    finishAndReport();
  }
  // Ends the process as an unhandled exception does; the abort is no second crash.
  defaultAction(SIGABRT);
  std::abort();
}

std::optional<ReportEvent> crashEvent(std::string_view record) {
  std::map<std::string, std::string> fields;
  std::map<int64_t, std::pair<uint64_t, std::string>> modules;
  std::vector<ReportFrame> frames;
  std::istringstream in{std::string(record)};
  // A line is a key, a space and a value. Modules come before frames, so a frame's index can be
  // looked up at once: after "module 0 0x1000 /lib/a.so", the line "frame 0x1234 0" gets image
  // address 0x1000 and that path. Of a repeated plain key the last value counts.
  for (std::string line; std::getline(in, line);) {
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "module") {
      std::istringstream m(value);
      int64_t index = -1;
      std::string base, path;
      m >> index >> base;
      std::getline(m >> std::ws, path);
      modules[index] = {parseHex(base), path};
    } else if (key == "frame") {
      std::istringstream f(value);
      std::string pc;
      int64_t index = -1;
      f >> pc >> index;
      ReportFrame frame;
      frame.instructionAddr = parseHex(pc);
      if (auto it = modules.find(index); it != modules.end()) {
        frame.imageAddr = it->second.first;
        frame.package = it->second.second;
      }
      frames.push_back(std::move(frame));
    } else if (!key.empty()) {
      fields[key] = value;
    }
  }
  // A record without a known kind, such as an empty or damaged one, gives no event.
  std::string kind = fields["kind"];
  if (kind != "signal" && kind != "terminate") return std::nullopt;

  ReportEvent e;
  e.eventId = newEventId();
  e.timestamp = std::atoll(fields["time"].c_str());
  e.level = "fatal";
  e.release = reportRelease();
  e.environment = kReportEnvironment;
  e.serverName = "-";
  ReportException x;
  if (kind == "signal") {
    x.type = fields["name"];
    x.value = fmt::format("signal {} ({}) at address {}", fields["signal"], fields["name"],
                          fields["addr"]);
    x.mechanism = "signalhandler";
  } else {
    x.type = fields["type"];
    x.value = fields["what"];
    x.mechanism = "terminate";
  }
  // The stack as recorded starts at the innermost call.
  x.frames.assign(frames.rbegin(), frames.rend());
  e.exceptions.push_back(std::move(x));
  return e;
}

CrashReports::CrashReports(Ring& log, std::string dataDir, std::unique_ptr<ReportSender> sender)
    : log_(log), dataDir_(std::move(dataDir)), sender_(std::move(sender)) {}

CrashReports::~CrashReports() {
  // The old handlers come back first, so a crash from here on does not use the pipes. The
  // descriptors are closed only after the watcher, which polls them, has been joined.
  if (handlers_) {
    for (size_t i = 0; i < kFatalSignals.size(); ++i) {
      sigaction(kFatalSignals[i], &gState.previous[i], nullptr);
    }
    std::set_terminate(gState.previousTerminate);
    char c = 's';
    (void)!write(stopPipe_[1], &c, 1);
    watcher_.join();
    for (int* fd : {&gState.dirFd, &gState.wakeRead, &gState.wakeWrite, &gState.replyRead,
                    &gState.replyWrite, &stopPipe_[0], &stopPipe_[1]}) {
      close(*fd);
      *fd = -1;
    }
  }
  sender_.reset();  // stops the sender's thread before the rest goes
}

ReportEvent CrashReports::newEvent(std::string level) const {
  ReportEvent e;
  e.eventId = newEventId();
  e.timestamp = unixSeconds(SystemClock::now());
  e.level = std::move(level);
  e.release = reportRelease();
  e.environment = kReportEnvironment;
  e.serverName = "-";  // the machine's name is never sent
  return e;
}

// Events of the other methods go through here and are scrubbed before they are queued. Without a
// sender the event is dropped and `done` is not called.
void CrashReports::capture(ReportEvent e, std::function<void(const Result<void>&)> done) {
  if (!sender_) return;
  scrubEvent(e);
  sender_->enqueue(std::move(e), std::move(done));
}

// Codes that isReportedCode refuses are ignored. With no error given, the message is the code
// alone; otherwise it is the code, a colon and the error's text.
void CrashReports::reportError(std::string_view code, const Error* err) {
  if (!isReportedCode(code)) return;
  ReportEvent e = newEvent("error");
  e.tags["code"] = code;
  e.message = std::string(code) + (err != nullptr ? ": " + err->text() : "");
  capture(std::move(e));
}

// The stack is scrubbed before it is cut: a secret halved by the cut might no longer be
// recognised. The limit counts bytes and does not split a character.
void CrashReports::reportUI(std::string_view kind, std::string_view message, std::string_view stack,
                            std::string_view version) {
  ReportEvent e = newEvent("fatal");
  e.tags["side"] = "ui";
  e.tags["ui_version"] = scrub(version);
  // The service keeps custom contexts up to 8 kB.
  e.contexts["ui"] = {{"stack", utf8Prefix(scrub(stack), 8000)}};
  e.message = scrub(std::string(kind) + ": " + std::string(message));
  capture(std::move(e));
}

bool CrashReports::flush(Duration limit) {
  return !sender_ || sender_->flush(limit);
}

void CrashReports::stopSending() {
  if (sender_) sender_->stop();
}

// "segv" goes through the signal handler, "throw" through the terminate handler if nothing catches
// the exception; another word does nothing.
void crashForTest(std::string_view how) {
  if (how == "segv") raise(SIGSEGV);
  // An address and a key in the text: the report must arrive without them.
  if (how == "throw") {
    throw std::runtime_error(
        "test crash of the main flow (node 198.51.100.7:51820, key "
        "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=)");
  }
}

void CrashReports::sendRecordedCrash() {
  const std::string path = dataDir_ + "/" + kCrashRecord;
  auto record = platform::readFile(path);
  if (!record.ok()) return;
  // With reporting off, or a record that does not parse, the file is deleted instead of being kept
  // for a later start.
  auto event = enabled() ? crashEvent(*record) : std::nullopt;
  if (!event) {
    (void)platform::removeFile(path);
    return;
  }
  // Removed once delivered, unless a newer crash has replaced it since.
  capture(std::move(*event), [path, sent = *record](const Result<void>& r) {
    auto now = platform::readFile(path);
    if (r.ok() && now.ok() && *now == sent) (void)platform::removeFile(path);
  });
}

void CrashReports::installCrashHandlers() {
  if (!enabled() || handlers_) return;
  int wake[2] = {-1, -1}, reply[2] = {-1, -1};
  gState.dirFd = open(dataDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only the wake pipe is non-blocking: the handler must not hang on writing to it, and the
  // watcher reads until it is empty.
  if (gState.dirFd < 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0 ||
      pipe2(reply, O_CLOEXEC) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
    log_.Add("crash reports: cannot watch for crashes: {}", std::strerror(errno));
    for (int* fd :
         {&gState.dirFd, &wake[0], &wake[1], &reply[0], &reply[1], &stopPipe_[0], &stopPipe_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return;
  }
  gState.wakeRead = wake[0];
  gState.wakeWrite = wake[1];
  gState.replyRead = reply[0];
  gState.replyWrite = reply[1];
  gState.moduleCount = 0;
  // Modules are listed before the handlers are in place. A library loaded later is not in the
  // table, and its frames get index -1.
  dl_iterate_phdr(collectModule, nullptr);
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder now, not in a handler

  stack_t alt{};
  alt.ss_sp = gAltStack;
  alt.ss_size = sizeof gAltStack;
  sigaltstack(&alt, nullptr);  // a stack overflow of this thread still gets recorded
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &sa, &gState.previous[i]);
  }
  gState.previousTerminate = std::set_terminate(recoverAndReport);
  handlers_ = true;
  watcher_ = std::thread([this] { watchCrashes(); });
}

void CrashReports::watchCrashes() {
  pollfd fds[2] = {{gState.wakeRead, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    char c;
    // Empties the pipe, or the next poll would return at once for the same crash.
    while (read(gState.wakeRead, &c, 1) == 1) {
    }
    const std::string path = dataDir_ + "/" + kCrashRecord;
    auto record = platform::readFile(path);
    auto event = record.ok() ? crashEvent(*record) : std::nullopt;
    int replyFd = gState.replyWrite;
    auto answer = [replyFd] {
      char r = 'r';
      (void)!write(replyFd, &r, 1);
    };
    // Answered at once, so the crashing thread does not sit out its full wait for a report that
    // cannot be made.
    if (!event) {
      answer();
      continue;
    }
    // A failed delivery is answered as well, but the file stays for the next start.
    capture(std::move(*event), [path, answer](const Result<void>& r) {
      if (r.ok()) (void)platform::removeFile(path);
      answer();
    });
  }
}

// An empty or unusable DSN leaves the sender null: the object can still be used, but its events
// are dropped. The record of an earlier run is read and queued here, while installing the crash
// handlers is left to the caller, so a new crash cannot replace the old record before it was read.
std::unique_ptr<CrashReports> initCrashReports(Ring& log, const Deployment& deployment,
                                               const std::string& dataDir, DialFunc dial) {
  std::unique_ptr<ReportSender> sender;
  if (!deployment.ReportDsn.empty()) {
    auto dsn = parseDsn(deployment.ReportDsn);
    if (dsn.ok()) {
      HttpsOptions o;
      o.dial = std::move(dial);
      o.extraRoots = deployment.ExtraRootCerts;
      o.handshakeTimeout = 10s;
      sender = std::make_unique<ReportSender>(std::move(*dsn), std::move(o));
    } else {
      log.Add("crash reports: off: {}", dsn.error().text());
    }
  }
  auto reports = std::make_unique<CrashReports>(log, dataDir, std::move(sender));
  reports->sendRecordedCrash();
  return reports;
}

}  // namespace pellux::core
