// The machine's tunnel mode for real, inside a named network namespace this
// test creates and joins: the kernel's TUN device, rtnetlink, nftables and
// the namespace's own resolver file (/etc/netns/NAME/resolv.conf). The
// router is the stand-in that only reads the adapter. Each check compares
// dumps of links, addresses, routes, the nftables ruleset and the resolver
// file, taken with the system's own tools.
#include "core/net/sysnet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>

#include "base/encoding.h"
#include "support/netns.h"
#include "support/reader_router.h"
#include "support/testing.h"
#include "wgcore/tun/memory_tun.h"

namespace pellux::core {
namespace {

using pellux::testing::ReaderRouter;
using pellux::testing::readFileOr;
using pellux::testing::TempDir;

// Odd on purpose: comments, a tab, no newline at the end.
constexpr const char* kOriginal =
    "# local network\nsearch lan.example\nnameserver 192.0.2.53\nnameserver\t192.0.2.54\n"
    "nameserver 2001:db8::53\noptions edns0 trust-ad";

std::string shOut(const std::string& cmd) {
  return pellux::testing::shellOutput(cmd);
}

// Fails the n-th fallible step of sysUp (counted from 1) and remembers
// which step that was.
struct Faults {
  // 0 injects nothing, because `hit` raises the count before comparing and so starts at 1.
  int failAt = 0;
  int count = 0;
  // Stays empty when the run had fewer than `failAt` steps, which is how the step-by-step test
  // knows it has tried them all.
  std::string failed;
  // Numbers steps in the order they are reached. With failAt 3 the first two calls return false,
  // the third records its name and returns true, and later ones return false again, so a run has
  // at most one injected failure.
  bool hit(const std::string& step) {
    if (++count != failAt) return false;
    failed = step;
    return true;
  }
};

// Passes calls on to the real network, but lets the steps that change the machine on the way up
// fail first. Reads and `deleteRoute` are not counted, so they take no step number and a rollback
// never meets an injected failure.
class FaultyNetwork final : public platform::Network {
 public:
  explicit FaultyNetwork(Faults& f) : f_(f), real_(platform::makeNetwork()) {}
  Result<std::vector<platform::RouteRow>> ipv4Routes() override { return real_->ipv4Routes(); }
  Result<platform::InterfaceRow> interfaceRow(uint32_t i) override {
    return real_->interfaceRow(i);
  }
  Result<void> addRoute(const platform::RouteRow& r) override {
    // Returning before the real call means the kernel has not seen the failed step. The
    // destination is part of the name, so the two halves of the address space count as separate
    // steps.
    if (f_.hit("route " + r.destination)) return Error("injected");
    return real_->addRoute(r);
  }
  Result<void> deleteRoute(const platform::RouteRow& r) override { return real_->deleteRoute(r); }
  Result<void> setIPv4Address(uint32_t i, const std::string& a, int len) override {
    if (f_.hit("adapter address")) return Error("injected");
    return real_->setIPv4Address(i, a, len);
  }
  Result<void> adapterSettings(uint32_t i) override {
    if (f_.hit("adapter settings")) return Error("injected");
    return real_->adapterSettings(i);
  }

 private:
  // A reference to the fixture's counter, shared with the other wrappers and the factories in
  // `parts`, so one numbering runs across all of them. The fixture must outlive this object.
  Faults& f_;
  std::unique_ptr<platform::Network> real_;
};

class FaultyResolver final : public platform::Resolver {
 public:
  FaultyResolver(Faults& f, const std::string& file) : f_(f), real_(platform::makeResolver(file)) {}
  Result<Backup> backup(uint32_t a) override {
    if (f_.hit("dns backup")) return Error("injected");
    return real_->backup(a);
  }
  Result<void> apply(const std::string& n, const std::vector<std::string>& s,
                     const std::vector<std::string>& servers, uint32_t a) override {
    if (f_.hit("dns apply")) return Error("injected");
    return real_->apply(n, s, servers, a);
  }
  // Not counted: giving the file back has to work after any injected failure.
  Result<void> restore(const std::string& n, const std::vector<std::string>& s,
                       uint32_t a) override {
    return real_->restore(n, s, a);
  }

 private:
  Faults& f_;
  std::unique_ptr<platform::Resolver> real_;
};

class FaultyFirewall final : public platform::Firewall {
 public:
  explicit FaultyFirewall(Faults& f) : f_(f), real_(platform::makeFirewall()) {}
  Result<void> blockIPv6() override {
    if (f_.hit("firewall")) return Error("injected");
    return real_->blockIPv6();
  }
  // Not counted, for the same reason as the resolver's `restore`.
  Result<void> unblockIPv6() override { return real_->unblockIPv6(); }

 private:
  Faults& f_;
  std::unique_ptr<platform::Firewall> real_;
};

// All tests of the suite share one namespace, so each has to leave links, routes and rules as it
// found them; the store, log and fault counter are new for each test.
class SysNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    // The process id in the name keeps two runs on one machine from colliding. Without root the
    // pointer stays null, and SetUp skips on that.
    ns = new pellux::testing::NamedNetns("pxsys" + std::to_string(getpid()), kOriginal);
  }
  static void TearDownTestSuite() {
    delete ns;
    ns = nullptr;
  }
  void SetUp() override {
    if (ns == nullptr) GTEST_SKIP() << "needs root to build network namespaces";
    ASSERT_TRUE(ns->ok()) << ns->error();
    ::setenv("PELLUX_TEST_NETNS", ns->name().c_str(), 1);
    // Written again before each test, so one that failed with the file taken over does not spoil
    // the next.
    pellux::testing::writeFileOrDie(ns->resolvConf(), kOriginal);
    auto st = Store::open(dir.path());
    ASSERT_TRUE(st.ok());
    store = std::move(*st);
  }

  // This machine's parts, each step of sysUp able to fail on demand.
  SysParts parts(const std::string& resolverFile = "") {
    SysParts p;
    p.network = std::make_unique<FaultyNetwork>(faults);
    p.resolver =
        std::make_unique<FaultyResolver>(faults, resolverFile.empty() ? file() : resolverFile);
    p.firewall = std::make_unique<FaultyFirewall>(faults);
    // Only the adapter factory is taken from the system's set; the other parts are built above,
    // wrapped.
    AdapterFactory real = systemParts(nullptr).makeAdapter;
    // Captures `this` for the fault counter, so the parts must not be used after the fixture is
    // gone.
    p.makeAdapter = [this, real](const std::string& name,
                                 int mtu) -> Result<std::unique_ptr<wgcore::tun::Device>> {
      if (faults.hit("create adapter")) return Error("injected");
      // A second step inside the same factory: it hands back a device that is not a kernel TUN, so
      // that sysUp's own check has to reject it and clean up.
      if (faults.hit("not a TUN")) {
        return std::unique_ptr<wgcore::tun::Device>(std::make_unique<wgcore::tun::MemoryTun>());
      }
      return real(name, mtu);
    };
    // Each router built is also stored in `last`, which lets tests look inside the one sysNet is
    // using.
    RouterFactory router = ReaderRouter::factory(&last);
    p.makeRouter =
        [this, router](
            wgcore::tun::Device& dev, const std::string& addr, DialFunc d,
            std::function<void(std::string_view)> log) -> Result<std::unique_ptr<RouterSide>> {
      // This text carries its own "router: " prefix, while the other wrappers return a bare
      // "injected" and the expected messages show the step's name put in front.
      if (faults.hit("router")) return Error("router: injected");
      return router(dev, addr, std::move(d), std::move(log));
    };
    return p;
  }

  std::string file() const { return ns->resolvConf(); }
  // Everything sysUp may change, as the system's tools show it.
  std::string dump() const {
    // Compared as one string, so a changed value, a leftover entry or a different order all count
    // as a difference. Covering every routing table and the whole ruleset catches leftovers
    // outside the main table too.
    return shOut(
               "ip -d link show; ip addr show; ip route show table all; "
               "ip -6 route show table all; nft list ruleset") +
           "--- resolver file\n" + readFileOr(file());
  }
  // Searches the fixture's own ring only; tests that give sysNet a separate ring search that one
  // themselves.
  bool logged(const std::string& text) const {
    for (const auto& l : ring.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::map<std::string, std::vector<std::string>> backup() const {
    return store->Read([](const State& s) { return s.DNSBackup; });
  }

  static inline pellux::testing::NamedNetns* ns = nullptr;
  TempDir dir;
  Ring ring;
  std::unique_ptr<Store> store;
  Faults faults;
  // Not an owner: the factory hands the router over as a unique_ptr. Use it only between sysUp and
  // the matching sysDown.
  std::atomic<ReaderRouter*> last{nullptr};
};

TEST_F(SysNetTest, EachFailingStepLeavesTheMachineAsItWasOrOnlyLogs) {
  struct Outcome {
    std::string error;   // sysUp's error, or empty when it went up
    std::string logged;  // a line the failure leaves in the log
  };
  const std::string dnsFile = file();
  // step                   sysUp's error                       logged
  const std::map<std::string, Outcome> expected = {
      {"create adapter", {"create adapter: injected", ""}},
      {"not a TUN", {"not a TUN adapter", ""}},
      {"adapter address", {"adapter address: injected", ""}},
      // The link stays down, so the kernel refuses the routes.
      {"adapter settings", {"route 0.0.0.0/1: Network is down", "adapter settings: injected"}},
      {"router", {"router: injected", ""}},
      {"route 0.0.0.0", {"route 0.0.0.0/1: injected", ""}},
      {"route 128.0.0.0", {"route 128.0.0.0/1: injected", ""}},
      {"dns backup", {"", "dns: injected"}},
      {"dns apply", {"", "dns: " + dnsFile + ": injected"}},
      {"firewall", {"", "firewall: injected"}},
  };
  // Taken once, before the first round, so anything an earlier round left behind shows up in every
  // later comparison.
  const std::string before = dump();
  std::map<std::string, Outcome> seen;
  // Round n fails step n, with a new sysNet each time. The ten expected steps take ten rounds; in
  // the eleventh nothing is hit, sysUp succeeds and the loop ends.
  for (int n = 1;; ++n) {
    faults = Faults{n};
    // A log for each round, so a line from an earlier failure cannot satisfy the search below.
    Ring log;
    sysNet net(log, *store, parts());
    auto up = net.sysUp({"10.8.0.1", "10.8.0.2"}, RouterConfig{});
    if (faults.failed.empty()) {  // every step passed: the list is complete
      ASSERT_TRUE(up.ok()) << up.error().text();
      net.sysDown();
      EXPECT_EQ(dump(), before);
      break;
    }
    SCOPED_TRACE("failing " + faults.failed);
    // Creates the entry even when sysUp succeeds, so `seen` counts every step hit, with an empty
    // error for those that only log.
    Outcome& o = seen[faults.failed];
    if (!up.ok()) {
      o.error = up.error().text();
      EXPECT_EQ(dump(), before);  // full rollback
      // The router must be destroyed by the rollback as well, which the dump cannot show.
      EXPECT_EQ(ReaderRouter::live(), 0);
    } else {
      const std::string during = dump();
      EXPECT_NE(during.find("0.0.0.0/1 dev Pellux"), std::string::npos) << during;
      // Compares two booleans: the rule is missing exactly when the firewall step was the one to
      // fail.
      EXPECT_EQ(during.find("ip6 daddr 2000::/3") == std::string::npos,
                faults.failed == "firewall");
      // The file keeps its bytes exactly when a DNS step failed, whether at the backup or at the
      // write.
      EXPECT_EQ(readFileOr(file()) == kOriginal, faults.failed.starts_with("dns"));
      net.sysDown();
      EXPECT_EQ(dump(), before);
      EXPECT_TRUE(backup().empty());
    }
    auto it = expected.find(faults.failed);
    // A step without an entry in the table is passed over here; the size check after the loop
    // catches it.
    if (it != expected.end() && !it->second.logged.empty()) {
      bool found = false;
      for (const auto& l : log.Lines()) found = found || l.ends_with(it->second.logged);
      EXPECT_TRUE(found) << log.String();
    }
    last = nullptr;
  }
  // Equal sizes, plus each expected name being present, make the two sets the same. A new fallible
  // step in sysUp therefore needs a row in the table.
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [step, want] : expected) {
    SCOPED_TRACE(step);
    ASSERT_EQ(seen.count(step), 1u);
    if (want.error.empty()) {
      EXPECT_EQ(seen[step].error, "");
    } else {
      EXPECT_TRUE(seen[step].error.starts_with(want.error)) << seen[step].error;
    }
  }
}

TEST_F(SysNetTest, UpSetsTheAdapterRoutesDnsAndBlockAndASecondUpOnlyReplacesTheRules) {
  const std::string before = dump();
  sysNet net(ring, *store, parts());
  auto up = net.sysUp({"10.8.0.1", "fe80::1", "bogus", "::ffff:10.8.0.2"}, RouterConfig{});
  ASSERT_TRUE(up.ok()) << up.error().text();
  ASSERT_NE(last.load(), nullptr);
  EXPECT_EQ(*up, static_cast<RouterSide*>(last.load()));

  std::string link = shOut("ip -o link show Pellux");
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP,"), std::string::npos) << link;
  EXPECT_EQ(shOut("ip -o -4 addr show dev Pellux | awk '{print $4}'"), "172.22.71.1/32\n");
  // Empty output means there is not even a link-local address.
  EXPECT_EQ(shOut("ip -o -6 addr show dev Pellux"), "");  // IPv4 only
  EXPECT_EQ(shOut("ip route show dev Pellux"),
            "0.0.0.0/1 proto 71 scope link \n128.0.0.0/1 proto 71 scope link \n");
  // The search and options lines are carried over, while the comment and the file's own three
  // servers are left out.
  EXPECT_EQ(readFileOr(file()),
            "# Written by pellux-helper while the tunnel is up; the original comes back when it "
            "goes down.\nnameserver 10.8.0.1\nnameserver 10.8.0.2\nsearch lan.example\n"
            "options edns0 trust-ad\n");
  std::string rules = shOut("nft list table inet pellux");
  // 2000::/3 is global unicast IPv6, so link-local fe80:: traffic is not matched by this rule.
  EXPECT_NE(rules.find("ip6 daddr 2000::/3 counter packets 0 bytes 0 drop comment \"Pellux IPv6\""),
            std::string::npos)
      << rules;
  EXPECT_TRUE(logged("vodudeve on Pellux"));

  // The backup keeps the file's exact bytes and, as plain elements, the
  // servers the physical path asks first.
  auto saved = backup();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(saved.count(file()), 1u);
  // Element 0 is a marker, element 1 the whole file in base64, and the rest its IPv4 servers. The
  // file's 2001:db8::53 survives only inside the encoded bytes.
  EXPECT_EQ(saved[file()], (std::vector<std::string>{"file", base64Encode(asBytes(kOriginal)),
                                                     "192.0.2.53", "192.0.2.54"}));

  const std::string during = dump();
  auto again = net.sysUp({"10.9.9.9"}, RouterConfig{});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *up);
  // The same router took a configuration twice, once for each sysUp; it was not rebuilt.
  EXPECT_EQ(last.load()->configs(), 2);
  EXPECT_EQ(dump(), during);

  net.sysDown();
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(readFileOr(file()), kOriginal);
  EXPECT_TRUE(backup().empty());
}

TEST_F(SysNetTest, LearnedNamesAreSavedAtDownAndLoadedAtUp) {
  sysNet net(ring, *store, parts());
  ASSERT_TRUE(net.sysUp({"10.8.0.1"}, RouterConfig{}).ok());
  EXPECT_TRUE(last.load()->loaded().empty());
  // Given to the running router only; it reaches the disk when sysDown saves it in the store's
  // directory.
  last.load()->learn({"198.51.100.7", "example.test", 4102444800});
  net.sysDown();
  EXPECT_EQ(loadLearned(dir.path()),
            (std::vector<LearnedRecord>{{"198.51.100.7", "example.test", 4102444800}}));
  // The same sysNet goes up a second time and builds a new router, so `last` now points at another
  // object, whose loaded names can only have come from disk.
  ASSERT_TRUE(net.sysUp({"10.8.0.1"}, RouterConfig{}).ok());
  EXPECT_EQ(last.load()->loaded(), loadLearned(dir.path()));
  net.sysDown();
}

TEST_F(SysNetTest, ABackupLeftByACrashedRunIsReusedByTheNextTakeover) {
  // A crashed run took the file over: our servers are in it, the original
  // only in the backup.
  const std::string crashed = "nameserver 10.8.0.1\n";
  pellux::testing::writeFileOrDie(file(), crashed);
  const std::vector<std::string> saved{"file", base64Encode(asBytes(kOriginal)), "192.0.2.53",
                                       "192.0.2.54"};
  ASSERT_TRUE(store->Update([&](State& s) { s.DNSBackup = {{file(), saved}}; }).ok());

  sysNet net(ring, *store, parts());
  ASSERT_TRUE(net.sysUp({"10.8.0.3"}, RouterConfig{}).ok());
  EXPECT_EQ(backup(), (std::map<std::string, std::vector<std::string>>{{file(), saved}}));
  // The file on disk had no search line, so this one can only come from the saved bytes.
  EXPECT_NE(readFileOr(file()).find("nameserver 10.8.0.3\nsearch lan.example\n"),
            std::string::npos);
  net.sysDown();
  EXPECT_EQ(readFileOr(file()), kOriginal);
}

TEST_F(SysNetTest, WithoutIPv4ServersTheResolverIsLeftAlone) {
  sysNet net(ring, *store, parts());
  // One address is valid but IPv6 and the other is no address, so no server is left to write. The
  // tunnel still comes up, and with no backup made there is nothing for sysDown to restore.
  ASSERT_TRUE(net.sysUp({"2001:db8::53", "not-an-address"}, RouterConfig{}).ok());
  EXPECT_TRUE(backup().empty());
  EXPECT_EQ(readFileOr(file()), kOriginal);
  net.sysDown();
}

TEST_F(SysNetTest, TheTestGuardRefusesAnyOtherNamespaceOrFile) {
  TempDir other;
  const std::string stray = other.file("resolv.conf");
  // The same bytes as the namespace's file, so only the path can be the reason for the refusal.
  pellux::testing::writeFileOrDie(stray, kOriginal);
  struct Case {
    std::string env;   // PELLUX_TEST_NETNS
    std::string file;  // the resolver file sysNet is given
    std::string refusal;
  };
  const std::string name = ns->name();
  // PELLUX_TEST_NETNS   resolver file   logged refusal
  const Case cases[] = {
      {"", file(), "dns: test guard: PELLUX_TEST_NETNS names no network namespace"},
      {"../" + name, file(), "dns: test guard: PELLUX_TEST_NETNS names no network namespace"},
      {name + "x", file(), "dns: test guard: not in network namespace " + name + "x"},
      {name, stray, "dns: test guard: " + stray + " is not " + file()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " " + c.file);
    ::setenv("PELLUX_TEST_NETNS", c.env.c_str(), 1);
    Ring log;
    {
      sysNet net(log, *store, parts(c.file));
      // A DNS failure is only logged, so sysUp succeeds in every case; the refusal has to be
      // looked for in the log.
      ASSERT_TRUE(net.sysUp({"10.8.0.1"}, RouterConfig{}).ok());
      EXPECT_EQ(readFileOr(c.file), kOriginal);
      EXPECT_TRUE(backup().empty());
      net.sysDown();
    }
    bool found = false;
    for (const auto& l : log.Lines()) found = found || l.ends_with(c.refusal);
    EXPECT_TRUE(found) << log.String();
  }
}

TEST_F(SysNetTest, ARestoreThatFailsKeepsTheBackupForTheNextStart) {
  sysNet net(ring, *store, parts());
  ASSERT_TRUE(net.sysUp({"10.8.0.1"}, RouterConfig{}).ok());
  auto saved = backup();
  ::setenv("PELLUX_TEST_NETNS", "", 1);  // the guard now refuses the write
  net.sysDown();
  EXPECT_TRUE(logged("dns restore: test guard: "));
  // The backup is dropped only after a restore that worked. Losing it here would lose the file's
  // content, since the file on disk still holds the tunnel's servers.
  EXPECT_EQ(backup(), saved);
  EXPECT_NE(readFileOr(file()), kOriginal);

  ::setenv("PELLUX_TEST_NETNS", ns->name().c_str(), 1);
  // Repairs from the stored backup alone, with nothing up; the second restore succeeds because the
  // variable names the namespace again.
  net.cleanupStale();
  EXPECT_EQ(readFileOr(file()), kOriginal);
  EXPECT_TRUE(backup().empty());
}

// What a crashed run leaves: its takeover of the file, its block, and the
// obsolete fields of an older version. The start-up repair undoes all of
// it; sysDown with nothing up gives DNS back and removes the block too.
TEST_F(SysNetTest, RepairWithNothingUpRestoresDnsAndRemovesTheBlock) {
  // Only the marker and the bytes, without plain servers: these two elements are enough for a
  // restore.
  const std::vector<std::string> saved{"file", base64Encode(asBytes(kOriginal))};
  for (bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "cleanupStale" : "sysDown");
    pellux::testing::writeFileOrDie(file(), "nameserver 10.8.0.1\n");
    // Installed directly through the firewall, so the sysNet created below has no memory of having
    // set the block.
    ASSERT_TRUE(platform::makeFirewall()->blockIPv6().ok());
    ASSERT_TRUE(store
                    ->Update([&](State& s) {
                      s.DNSBackup = {{file(), saved}};
                      s.DirectNets = {"10.0.0.0/8"};
                      s.DirectGW = "192.0.2.1";
                      s.SelNets = {"198.51.100.0/24"};
                      s.SelVia = "192.0.2.1";
                      // A field the repair has no business with; it must come through both ways
                      // unchanged.
                      s.Mode = 2;
                    })
                    .ok());
    sysNet net(ring, *store, parts());
    if (atStart) {
      net.cleanupStale();
    } else {
      net.sysDown();
    }
    // The entire ruleset is empty, so the table is gone as well, not just the rule in it.
    EXPECT_EQ(shOut("nft list ruleset"), "");
    EXPECT_EQ(readFileOr(file()), kOriginal);
    State s = store->Get();
    EXPECT_TRUE(s.DNSBackup.empty());
    // `atStart` doubles as the expected value for these four fields: cleanupStale clears them, and
    // sysDown leaves them as they were.
    EXPECT_EQ(s.DirectNets.empty(), atStart);
    EXPECT_EQ(s.DirectGW.empty(), atStart);
    EXPECT_EQ(s.SelNets.empty(), atStart);
    EXPECT_EQ(s.SelVia.empty(), atStart);
    EXPECT_EQ(s.Mode, 2);
  }
}

}  // namespace
}  // namespace pellux::core
