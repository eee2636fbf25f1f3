/*
 * Pins the systemd unit name and the whole unit text produced from one filled-in service
 * configuration, including line order and blank lines.
 */
#include <gtest/gtest.h>

#include "platform/linux/systemd_unit.h"

namespace pellux::platform {
namespace {

TEST(SystemdUnit, ExpressesTheServiceConfiguration) {
  ServiceConfig c;
  c.name = "pellux-helper";
  c.displayName = "Pellux";
  c.description = "Сетевое ядро Pellux VPN: туннель, маршруты и DNS.";
  c.binaryPath = "/opt/pellux/pellux-helper";
  // Of the three delays only the first reaches the text, as RestartSec=2; the later delays and the
  // reset period of 86400 seconds do not appear in it.
  c.restartDelays = {std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(30)};
  c.failureResetPeriod = std::chrono::seconds(86400);
  c.stopTimeout = std::chrono::seconds(25);

  EXPECT_EQ(systemdUnitName(c.name), "pellux-helper.service");
  // StartLimitIntervalSec=0 turns off systemd's start rate limit, so repeated failures do not make
  // it give up restarting.
  EXPECT_EQ(systemdUnitText(c),
            "# Written by /opt/pellux/pellux-helper install; removed by uninstall.\n"
            "[Unit]\n"
            "Description=Pellux: Сетевое ядро Pellux VPN: туннель, маршруты и DNS.\n"
            "After=network.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/opt/pellux/pellux-helper\n"
            "Restart=on-failure\n"
            "RestartSec=2\n"
            "TimeoutStopSec=25\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

}  // namespace
}  // namespace pellux::platform
