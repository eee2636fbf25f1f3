/*
 * Checks how splitConfig turns a stored State and a list of DNS addresses into the split-tunnel
 * configuration, and how vd::compile then routes traffic by it. Each test takes a fresh
 * catalogue(), adds the choices it needs, and compares the resulting lists. The last test also
 * classifies single addresses.
 */
#include "core/engine/split.h"

#include <gtest/gtest.h>

#include "wgcore/vodudeve/ru_nets.h"

namespace pellux::core {
namespace {

namespace vd = wgcore::vodudeve;

State catalogue() {
  State s;
  s.Services = {{"yt", "", "", "", "", true, {"198.51.100.0/24"}, {"video.example"}},
                {"chat", "", "", "", "", false, {"192.0.2.0/24"}, {"chat.example", "cdn.chat"}},
                {"mail", "", "", "", "", true, {}, {"mail.example"}}};
  s.AndroidApps = {{"Bank", "ru.bank", true}, {"Shop", "ru.shop", false}};
  return s;
}

std::vector<std::string> ids(const vd::Config& c) {
  std::vector<std::string> out;
  for (const auto& s : c.Services) out.push_back(s.ID);
  return out;
}

TEST(SplitConfig, ChoicesWinOverDefaultsAndOffServicesGiveTheirDomains) {
  State s = catalogue();
  // A stored choice beats the service's own default: yt turns off, chat turns on, and mail, having
  // no entry, stays on. So the IDs are chat and mail, and only yt's domain lands in OffDomains.
  s.ServicesOn = {{"yt", false}, {"chat", true}};
  s.AndroidAppsOn = {{"ru.shop", true}};
  s.Sites = {"news.example", "a.news.example", "blog.test.example"};
  s.RUNets = {"10.0.0.0/8"};
  vd::Config c = splitConfig({"10.99.0.1", "not-an-address", "2001:db8::53"}, s);
  EXPECT_EQ(c.Mode, 0);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"chat", "mail"}));
  EXPECT_EQ(c.Services[0].CIDRs, (std::vector<std::string>{"192.0.2.0/24"}));
  EXPECT_EQ(c.OffDomains, (std::vector<std::string>{"video.example"}));
  EXPECT_EQ(c.BypassApps, (std::vector<std::string>{"ru.bank", "ru.shop"}));
  // Compacted: a site under another one goes.
  EXPECT_EQ(c.Sites, (std::vector<std::string>{"news.example", "blog.test.example"}));
  EXPECT_EQ(c.RUNets, (std::vector<std::string>{"10.0.0.0/8"}));
  ASSERT_EQ(c.DNS.size(), 2u);
  EXPECT_EQ(c.DNS[0].String(), "10.99.0.1");
  EXPECT_FALSE(c.StrictDNS);
}

TEST(SplitConfig, NoStoredNetworksMeansTheBuiltInListAndAppsBypassOnlyInMode0) {
  State s = catalogue();
  s.Mode = 2;
  vd::Config c = splitConfig({}, s);
  EXPECT_FALSE(c.RUNets.empty());
  EXPECT_EQ(c.RUNets, vd::BuiltinRUNets());
  // ru.bank is on by default in the catalogue, so the list is empty because of the mode and not
  // for want of apps.
  EXPECT_TRUE(c.BypassApps.empty());
  EXPECT_EQ(c.Mode, 2);
}

// Mode 2 with every service off and no sites: only the tunnel's DNS servers
// go through the tunnel.
TEST(SplitConfig, Mode2WithNothingChosenSendsAllButDNSDirect) {
  State s = catalogue();
  s.Mode = 2;
  s.ServicesOn = {{"yt", false}, {"mail", false}};
  vd::rules r = vd::compile(1, splitConfig({"10.99.0.1"}, s));
  EXPECT_EQ(r.classify(0x0a630001, ""), vd::Decision::Tunnel);  // 10.99.0.1
  EXPECT_EQ(r.classify(0xc6336407, ""), vd::Decision::Direct);  // 198.51.100.7
  EXPECT_EQ(r.classify(0x01020304, "video.example"), vd::Decision::Direct);
}

}  // namespace
}  // namespace pellux::core
