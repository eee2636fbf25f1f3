// The systemd unit that expresses a portable ServiceConfig.
#pragma once

#include <string>

#include "platform/service_host.h"

namespace pellux::platform {

// Directory the installer writes units into.
inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

// File name of the unit for a service name ("pellux-helper.service").
std::string systemdUnitName(const std::string& serviceName);

// Full text of the unit file.
std::string systemdUnitText(const ServiceConfig& config);

}  // namespace pellux::platform
