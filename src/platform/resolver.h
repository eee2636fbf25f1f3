// The machine's DNS resolver configuration as the tunnel takes it over and
// gives it back.
//
// What was in force before a takeover is kept by the caller (in dns_backup
// of state.json, so that it survives a crash) as named lists of strings, one
// list per piece of configuration the takeover changes. The form of a list
// belongs to the platform, with one rule for all: every element that is a
// dotted IPv4 address is a DNS server the machine used before the takeover
// (the physical path asks those first), and no other element is one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pellux::platform {

class Resolver {
 public:
  using Backup = std::map<std::string, std::vector<std::string>>;

  virtual ~Resolver() = default;
  // What is in force now, in backup form. `adapter` is the tunnel adapter's
  // interface index; its own settings are never part of a backup.
  virtual Result<Backup> backup(uint32_t adapter) = 0;
  // Points the configuration that `saved` was taken from (under `name`) at
  // `servers` (dotted IPv4, in order of preference).
  virtual Result<void> apply(const std::string& name, const std::vector<std::string>& saved,
                             const std::vector<std::string>& servers, uint32_t adapter) = 0;
  // Puts back what `saved` recorded. `adapter` is the live adapter's index,
  // or 0 when there is none (after a crash the adapter went with its
  // process).
  virtual Result<void> restore(const std::string& name, const std::vector<std::string>& saved,
                               uint32_t adapter) = 0;
};

// Linux. The configuration is the resolver file `file` (/etc/resolv.conf).
//
// - When systemd-resolved manages the file (it lives under
//   /run/systemd/resolve/ or says it is managed by systemd-resolved) and
//   resolved answers on the system bus, the file is left alone: the takeover
//   gives the adapter's link the servers, "~." as its routing domain and the
//   default route through resolved's D-Bus interface, and the restore
//   reverts that link. Backup: "resolved" -> ["resolved", then the IPv4
//   servers resolved used, global ones and other links' ones, in its order].
//   Nothing needs repair after a crash: resolved forgets a link's settings
//   when the link goes, and the adapter goes with the process.
// - Otherwise the file is rewritten in place (same inode, owner and mode; it
//   may be a symbolic link's target or a bind mount): the servers become its
//   nameserver lines, its other directives stay. Backup: <file path> ->
//   ["file", the file's exact bytes in standard base64, then its IPv4
//   nameservers in file order]. The restore writes those bytes back in
//   place, byte for byte; after a crash the next start does it from the
//   backup in state.json.
//
// Test guard: while the variable PELLUX_TEST_NETNS is set (tests set it,
// possibly empty), every change is refused unless the calling thread is in
// the network namespace /run/netns/<value> and `file` is that namespace's
// own resolver file /etc/netns/<value>/resolv.conf (the one `ip netns exec`
// mounts over /etc/resolv.conf); resolved is then asked only on a private
// system bus given by DBUS_SYSTEM_BUS_ADDRESS.
std::unique_ptr<Resolver> makeResolver(const std::string& file = "/etc/resolv.conf");

// The test guard alone: the namespace check, the file check when `file` is
// not empty, and the private-bus check when `bus` is true. Always succeeds
// outside tests.
Result<void> checkTestNamespace(const std::string& file, bool bus);

}  // namespace pellux::platform
