// fake_resolved [IFINDEX:IPV4 ...]: a stand-in for the system resolver
// service on the bus that DBUS_SYSTEM_BUS_ADDRESS names (a private bus of a
// test). It owns org.freedesktop.resolve1 and serves the part of its
// Manager interface that the tunnel's DNS takeover uses: SetLinkDNS,
// SetLinkDomains, SetLinkDefaultRoute, RevertLink, FlushCaches and the DNS
// property, which lists the servers given on the command line (interface
// index 0 = global) and those set per link since.
//
// Prints "ready" once it owns the name, then one line per call:
//   SetLinkDNS <ifindex> <ip>,<ip>...
//   SetLinkDomains <ifindex> <domain>:<1 if routing only, else 0>,...
//   SetLinkDefaultRoute <ifindex> <0|1>
//   RevertLink <ifindex>
//   FlushCaches
// Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Written by the signal handler and read by the loop in main. A lock-free atomic is one of the few
// things a handler may touch, so the handler does nothing beyond setting it.
std::atomic<bool> g_stop{false};
// ifindex -> IPv4 servers (0 = global)
std::map<int32_t, std::vector<in_addr>> g_dns;

// The flush matters when stdout is a pipe: it is then fully buffered, and a test waiting for
// "ready" or for a call's line would see nothing until the buffer filled or the program ended.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Reads the message in the order of its signature "ia(iay)". A negative return from a handler
// makes sd-bus answer the call with an error, so a message that fails to parse changes no servers
// and prints nothing.
int setLinkDNS(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  std::vector<in_addr> servers;
  if ((r = sd_bus_message_enter_container(m, 'a', "(iay)")) < 0) return r;
  // Entering returns 0 at the end of the array, which ends the loop normally; a negative result
  // also ends it and is caught by the check below.
  while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int32_t family = 0;
    const void* data = nullptr;
    size_t len = 0;
    if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
    if ((r = sd_bus_message_read_array(m, 'y', &data, &len)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    // An entry that is not IPv4 is skipped without an error, so it shows up neither in the printed
    // line nor in the DNS property. The length check also keeps the copy within the bytes
    // received.
    if (family == AF_INET && len == 4) {
      in_addr a{};
      std::memcpy(&a, data, 4);
      servers.push_back(a);
    }
  }
  if (r < 0) return r;
  std::string list;
  for (const auto& a : servers) list += (list.empty() ? "" : ",") + text(a);
  // Replaces the link's whole list instead of adding to it. An empty list stays as an entry that
  // getDNS lists nothing for.
  g_dns[ifindex] = servers;
  say("SetLinkDNS " + std::to_string(ifindex) + " " + list);
  return sd_bus_reply_method_return(m, "");
}

// Keeps no state; the domains are just printed. The pair ("example.com", true) becomes
// "example.com:1". The domain pointer refers to memory inside the message, so its text is copied
// into the list at once.
int setLinkDomains(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(sb)")) < 0) return r;
  std::string list;
  const char* domain = nullptr;
  int routing = 0;
  while ((r = sd_bus_message_read(m, "(sb)", &domain, &routing)) > 0) {
    list += (list.empty() ? "" : ",") + std::string(domain) + ":" + (routing ? "1" : "0");
  }
  if (r < 0) return r;
  say("SetLinkDomains " + std::to_string(ifindex) + " " + list);
  return sd_bus_reply_method_return(m, "");
}

int setLinkDefaultRoute(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  // sd-bus stores a "b" value as an int, so a C++ bool here would be too small for what it writes.
  int on = 0;
  int r = sd_bus_message_read(m, "ib", &ifindex, &on);
  if (r < 0) return r;
  say("SetLinkDefaultRoute " + std::to_string(ifindex) + " " + (on ? "1" : "0"));
  return sd_bus_reply_method_return(m, "");
}

int revertLink(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  // Also drops servers given for this index on the command line. Reverting an index that has none
  // is not an error.
  g_dns.erase(ifindex);
  say("RevertLink " + std::to_string(ifindex));
  return sd_bus_reply_method_return(m, "");
}

int flushCaches(sd_bus_message* m, void*, sd_bus_error*) {
  say("FlushCaches");
  return sd_bus_reply_method_return(m, "");
}

// Appends one struct per server in map order, so index 0 comes before the links. With one server
// for index 0 and two for index 5 the reply holds three structs. After the first failure r stays
// negative, the remaining steps are skipped and the error is returned.
int getDNS(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
           sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const auto& [ifindex, servers] : g_dns) {
    for (const auto& a : servers) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", ifindex, static_cast<int32_t>(AF_INET));
      // in_addr is already in network byte order, so its four bytes go out as they stand, the same
      // form setLinkDNS reads.
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', &a, sizeof a);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// The signatures must match what the handlers read and append. Without the unprivileged flag
// sd-bus would refuse callers that lack the needed privilege. The table is used for as long as the
// slot lives, hence its static storage.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("FlushCaches", "", "", flushCaches, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("DNS", "a(iiay)", getDNS, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto colon = arg.find(':');
    in_addr a{};
    if (colon == std::string::npos || inet_pton(AF_INET, arg.substr(colon + 1).c_str(), &a) != 1) {
      std::fprintf(stderr, "bad server %s (want IFINDEX:IPV4)\n", argv[i]);
      return 2;
    }
    g_dns[std::stoi(arg.substr(0, colon))].push_back(a);
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    std::fprintf(stderr, "system bus: %s\n", std::strerror(-r));
    return 1;
  }
  sd_bus_slot* slot = nullptr;
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the interface already there.
  r = sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/resolve1",
                               "org.freedesktop.resolve1.Manager", kManager, nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
  if (r < 0) {
    std::fprintf(stderr, "serve: %s\n", std::strerror(-r));
    return 1;
  }
  say("ready");
  while (!g_stop) {
    // A positive result means something was handled and more may be queued, so the loop calls
    // again before it waits.
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    // The timeout is in microseconds. A signal that lands between the check of g_stop and this
    // wait is noticed after at most about 0.2 seconds.
    sd_bus_wait(bus, 200'000);
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  return 0;
}
