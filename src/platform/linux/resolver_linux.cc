// The DNS takeover on Linux: the resolver file rewritten in place, or, when
// systemd-resolved manages it, the adapter's link configured through
// resolved's D-Bus interface (sd-bus). Forms of the backup: resolver.h.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "platform/files.h"
#include "platform/resolver.h"

namespace pellux::platform {
namespace {

// The first element of a backup's saved list is one of these two forms and tells apply() and
// restore() which way to go; kResolvedName is the name a resolved entry carries in place of a
// path.
constexpr const char* kFileForm = "file";
constexpr const char* kResolvedForm = "resolved";
constexpr const char* kResolvedName = "resolved";

constexpr const char* kResolve1 = "org.freedesktop.resolve1";
constexpr const char* kResolve1Path = "/org/freedesktop/resolve1";
constexpr const char* kResolve1Manager = "org.freedesktop.resolve1.Manager";
constexpr uint64_t kBusTimeoutUsec = 5'000'000;

std::string errnoText(int err) {
  return std::strerror(err);
}

// Compares device and inode after following links, so bind mounts of and symlinks to one file
// count as the same. A path that cannot be examined counts as different.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The IPv4 addresses of the file's nameserver lines, in file order.
std::vector<std::string> nameservers(const std::string& content) {
  std::vector<std::string> out;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Lines with fewer than two words fail the read; values that parseIPv4() does not accept are
    // left out.
    if (words >> key >> value && key == "nameserver") {
      if (auto v4 = parseIPv4(value)) out.push_back(*v4);
    }
  }
  return out;
}

// The file as the tunnel wants it: our servers, then the original's other
// directives (search, options, ...); its comments and nameservers go.
std::string takenOver(const std::string& original, const std::vector<std::string>& servers) {
  std::string out =
      "# Written by pellux-helper while the tunnel is up; the original comes back when it goes "
      "down.\n";
  for (const auto& s : servers) out += "nameserver " + s + "\n";
  std::istringstream in(original);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    // Blank lines fail the read first, so key[0] is touched only when a word exists. The line
    // itself is copied below, not its words, which keeps its spacing.
    if (!(words >> key) || key[0] == '#' || key[0] == ';' || key == "nameserver") continue;
    out += line + "\n";
  }
  return out;
}

// Recognises resolved either by where the file's links lead or by the marker text in its content,
// which also covers a plain copy. If the path cannot be resolved, the text decides.
bool managedByResolved(const std::string& file, const std::string& content) {
  std::error_code ec;
  auto real = std::filesystem::canonical(file, ec);
  if (!ec && real.string().starts_with("/run/systemd/resolve/")) return true;
  return content.find("managed by man:systemd-resolved") != std::string::npos;
}

// One connection to the system bus, for one operation.
class ResolvedBus {
 public:
  // Connects and makes sure resolved is there.
  static Result<ResolvedBus> open() {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return Error("system bus: " + errnoText(-r));
    // From here on rb owns the connection, so the early returns below close it.
    ResolvedBus rb(bus);
    sd_bus_set_method_call_timeout(bus, kBusTimeoutUsec);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The bus itself is asked, not resolved: this question does not start the service, as a call
    // to it could.
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s", kResolve1);
    int owned = 0;
    // sd-bus stores a boolean as an int, so a bool here would be overrun.
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    auto failed = rb.failure("NameHasOwner", r, err);
    if (failed) return *failed;
    if (!owned) return Error("resolved is not on the system bus");
    return rb;
  }

  ResolvedBus(ResolvedBus&& o) noexcept : bus_(o.bus_) { o.bus_ = nullptr; }
  ResolvedBus& operator=(ResolvedBus&&) = delete;
  ~ResolvedBus() { sd_bus_flush_close_unref(bus_); }

  // IPv4 servers resolved uses (global and per link), except `adapter`'s.
  std::vector<std::string> servers(uint32_t adapter) {
    std::vector<std::string> out;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, kResolve1, kResolve1Path, kResolve1Manager, "DNS", &err,
                                &reply, "a(iiay)");
    // The error is dropped; after a failed call the caller gets an empty list.
    sd_bus_error_free(&err);
    if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0) {
      // An entry is interface index, address family and address bytes; index 0 marks a global
      // server. Entering returns 0 at the end of the array.
      while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        int32_t ifindex = 0, family = 0;
        const void* data = nullptr;
        size_t len = 0;
        if (sd_bus_message_read(reply, "ii", &ifindex, &family) < 0 ||
            sd_bus_message_read_array(reply, 'y', &data, &len) < 0) {
          break;
        }
        // `data` points into the reply and stays valid until the unref below. The entry must be
        // closed before the loop can enter the next one, hence before the continue.
        sd_bus_message_exit_container(reply);
        if (family != AF_INET || len != 4 || static_cast<uint32_t>(ifindex) == adapter) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, data, text, sizeof text);
        out.emplace_back(text);
      }
    }
    sd_bus_message_unref(reply);
    return out;
  }

  // Points the link's DNS at `servers` and routes names to them. A negative r makes the remaining
  // build steps and the call be skipped, so the first failure is the one reported.
  Result<void> setLink(uint32_t adapter, const std::vector<std::string>& servers) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kResolve1, kResolve1Path, kResolve1Manager,
                                           "SetLinkDNS");
    if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int32_t>(adapter));
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto& s : servers) {
      in_addr a{};
      if (inet_pton(AF_INET, s.c_str(), &a) != 1) continue;
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int32_t>(AF_INET));
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', &a, sizeof a);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (r >= 0) r = sd_bus_call(bus_, m, 0, &err, nullptr);
    sd_bus_message_unref(m);
    // failure() also resets err, which is needed because the next call reuses it.
    if (auto failed = failure("SetLinkDNS", r, err)) return *failed;

    // "~.": every name is routed to this link's servers.
    r = sd_bus_call_method(bus_, kResolve1, kResolve1Path, kResolve1Manager, "SetLinkDomains", &err,
                           nullptr, "ia(sb)", static_cast<int32_t>(adapter), 1u, ".", 1);
    if (auto failed = failure("SetLinkDomains", r, err)) return *failed;
    // Older versions lack it; "~." alone already routes every name here.
    r = sd_bus_call_method(bus_, kResolve1, kResolve1Path, kResolve1Manager, "SetLinkDefaultRoute",
                           &err, nullptr, "ib", static_cast<int32_t>(adapter), 1);
    sd_bus_error_free(&err);
    // Answers cached from the previous servers could otherwise still be given out.
    flushCaches();
    return {};
  }

  // Resets the link's DNS settings in resolved to their defaults, which undoes setLink() without
  // any saved values, even when it stopped halfway.
  Result<void> revertLink(uint32_t adapter) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, kResolve1, kResolve1Path, kResolve1Manager, "RevertLink", &err,
                               nullptr, "i", static_cast<int32_t>(adapter));
    if (auto failed = failure("RevertLink", r, err)) return *failed;
    flushCaches();
    return {};
  }

 private:
  explicit ResolvedBus(sd_bus* bus) : bus_(bus) {}

  void flushCaches() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    (void)sd_bus_call_method(bus_, kResolve1, kResolve1Path, kResolve1Manager, "FlushCaches", &err,
                             nullptr, "");
    sd_bus_error_free(&err);
  }

  // The error of a call (frees `err`), or nothing when it succeeded.
  static std::optional<Error> failure(const char* method, int r, sd_bus_error& err) {
    std::optional<Error> out;
    if (r < 0) {
      // The message is copied before err is freed; without one the text comes from the negative
      // errno in r.
      std::string why = sd_bus_error_is_set(&err) && err.message != nullptr
                            ? std::string(err.message)
                            : errnoText(-r);
      out = Error(fmt::format("resolved {}: {}", method, why));
    }
    sd_bus_error_free(&err);
    return out;
  }

  sd_bus* bus_;
};

class LinuxResolver final : public Resolver {
 public:
  explicit LinuxResolver(std::string file) : file_(std::move(file)) {}

  Result<Backup> backup(uint32_t adapter) override {
    PELLUX_TRY(checkTestNamespace(file_, false));
    auto content = readFile(file_);
    if (!content.ok()) return Error::wrap("resolver file", content.error());
    // The guard is a condition here, not an error: without a private bus a test run falls back to
    // the file form, as does a failure to open the bus.
    if (managedByResolved(file_, *content) && checkTestNamespace(file_, true).ok()) {
      if (auto bus = ResolvedBus::open(); bus.ok()) {
        std::vector<std::string> saved{kResolvedForm};
        for (auto& s : bus->servers(adapter)) saved.push_back(std::move(s));
        return Backup{{kResolvedName, std::move(saved)}};
      }
    }
    // Element 0 is the form, element 1 the whole file in base64, and the IPv4 servers follow: a
    // file with two IPv4 nameserver lines gives four elements.
    std::vector<std::string> saved{kFileForm, base64Encode(asBytes(*content))};
    for (auto& s : nameservers(*content)) saved.push_back(std::move(s));
    return Backup{{file_, std::move(saved)}};
  }

  // The backup's form decides what is changed, not the system's present state, so restore() later
  // undoes the same kind of change.
  Result<void> apply(const std::string& name, const std::vector<std::string>& saved,
                     const std::vector<std::string>& servers, uint32_t adapter) override {
    if (isForm(saved, kResolvedForm)) {
      PELLUX_TRY(checkTestNamespace(file_, true));
      auto bus = ResolvedBus::open();
      if (!bus.ok()) return bus.error();
      return bus->setLink(adapter, servers);
    }
    auto original = fileBytes(name, saved);
    if (!original.ok()) return original.error();
    PELLUX_TRY(checkTestNamespace(file_, false));
    // Built from the backup rather than the current file, so applying twice does not stack
    // changes.
    return writeFileInPlace(file_, takenOver(*original, servers));
  }

  Result<void> restore(const std::string& name, const std::vector<std::string>& saved,
                       uint32_t adapter) override {
    if (isForm(saved, kResolvedForm)) {
      // Index 0 is no interface; once the link is gone, so are its settings in resolved.
      if (adapter == 0) return {};
      PELLUX_TRY(checkTestNamespace(file_, true));
      auto bus = ResolvedBus::open();
      if (!bus.ok()) return bus.error();
      return bus->revertLink(adapter);
    }
    auto original = fileBytes(name, saved);
    if (!original.ok()) return original.error();
    PELLUX_TRY(checkTestNamespace(file_, false));
    return writeFileInPlace(file_, *original);
  }

 private:
  static bool isForm(const std::vector<std::string>& saved, const char* form) {
    return !saved.empty() && saved[0] == form;
  }

  // The original bytes of a file backup, which must be of this resolver's
  // own file: a backup never names a file to write.
  Result<std::string> fileBytes(const std::string& name, const std::vector<std::string>& saved) {
    // The size test guards saved[1] below; isForm() already refuses an empty list.
    if (!isForm(saved, kFileForm) || saved.size() < 2) {
      return Error(fmt::format("dns backup {}: unknown form", name));
    }
    if (name != file_) return Error(fmt::format("dns backup {}: not the resolver file", name));
    auto bytes = base64Decode(saved[1]);
    if (!bytes) return Error(fmt::format("dns backup {}: bad content", name));
    return std::string(bytes->begin(), bytes->end());
  }

  std::string file_;
};

}  // namespace

// Passes at once unless PELLUX_TEST_NETNS is set. Then the calling thread must be in that
// namespace, a nonempty `file` must be the namespace's own resolv.conf and, if `bus` is true, a
// bus address must be given. This keeps a test run off the host's DNS.
Result<void> checkTestNamespace(const std::string& file, bool bus) {
  const char* value = std::getenv("PELLUX_TEST_NETNS");
  if (value == nullptr) return {};
  std::string ns = value;
  // These values would make the paths below lead somewhere other than one entry of their
  // directory.
  if (ns.empty() || ns == "." || ns == ".." || ns.find('/') != std::string::npos) {
    return Error("test guard: PELLUX_TEST_NETNS names no network namespace");
  }
  // `ip netns` binds a named namespace under /run/netns, so equal inodes mean the calling thread
  // is in it.
  if (!sameFile("/proc/thread-self/ns/net", "/run/netns/" + ns)) {
    return Error("test guard: not in network namespace " + ns);
  }
  std::string own = "/etc/netns/" + ns + "/resolv.conf";
  if (!file.empty() && !sameFile(file, own)) {
    return Error(fmt::format("test guard: {} is not {}", file, own));
  }
  // A network namespace does not separate the system bus, whose socket is a file; sd-bus takes
  // another address from this variable.
  if (bus) {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
      return Error("test guard: no private system bus (DBUS_SYSTEM_BUS_ADDRESS)");
    }
  }
  return {};
}

std::unique_ptr<Resolver> makeResolver(const std::string& file) {
  return std::make_unique<LinuxResolver>(file);
}

}  // namespace pellux::platform
