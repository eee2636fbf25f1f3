// The two identifiers the backend registration sends: the hardware id (the
// machine's own identifier) and the install id (a random value kept as the
// secret "install-id").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/host/secrets.h"

namespace pellux::core {

// "linux:" + the machine id, trimmed and lower-cased. "no machine id" when
// the identifier has 7 characters or fewer (or is not set yet); errors of
// reading it are returned.
Result<std::string> hardwareID();

// The formatting step of hardwareID, for a raw identifier and its prefix.
Result<std::string> hardwareIDFrom(std::string_view prefix, std::string_view raw);

// getOrMake of "install-id" (16 bytes) as 32 lower-case hex characters.
Result<std::string> installID(Secrets& secrets);

}  // namespace pellux::core
