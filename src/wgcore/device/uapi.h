// Error codes of the configuration protocol. A configuration error is an
// Error tagged with one of these; IpcErrorCode gives its errno-style code.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace pellux::wgcore::device {

extern const ErrorTag kIpcErrorIO;         // -5
extern const ErrorTag kIpcErrorProtocol;   // -71
extern const ErrorTag kIpcErrorInvalid;    // -22
extern const ErrorTag kIpcErrorPortInUse;  // -98
extern const ErrorTag kIpcErrorUnknown;    // -55

// The negated errno value of a configuration error; -55 for any other error.
int64_t IpcErrorCode(const Error& err);

}  // namespace pellux::wgcore::device
