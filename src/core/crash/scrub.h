// What never leaves the machine in a report: IP addresses and key-like
// strings in texts, and the identifying records of an event.
#pragma once

#include <string>
#include <string_view>

#include "core/crash/event.h"

namespace pellux::core {

// Replaces, in this order: IPv4 addresses with an optional port, IPv6
// addresses ("<ip>"), and base64 text of 32-byte keys ("<key>"); again, until
// none of them is left.
std::string scrub(std::string_view text);

// Runs on every event before it is sent: clears the server name, the user
// and the HTTP request records, drops the "device" context, and scrubs the
// message, every exception's value and every breadcrumb's message.
void scrubEvent(ReportEvent& e);

}  // namespace pellux::core
