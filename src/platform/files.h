// File-system access control and whole-file writes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace pellux::platform {

// Creates `path` with all missing parents and resets its access so that
// only the administrators (root) have access; when `readerGroup` names an
// existing group, that group may also traverse the directory (to reach
// files shared with it by protectSharedFile). Runs at every start, so
// changed permissions are reset.
Result<void> protectDataDir(const std::string& path, const std::string& readerGroup);

// Gives an existing file owner-only full access plus read access for
// `readerGroup`. A group that does not exist is an error of the distinguished
// kind kNoSuchGroup.
extern const ErrorTag kNoSuchGroup;
Result<void> protectSharedFile(const std::string& path, const std::string& readerGroup);

// Writes `data` to `path` + ".tmp" (mode `mode`), flushes it to disk, renames
// it over `path` and flushes the directory.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Creates or truncates `path` with `mode` and writes `data` (no rename).
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode);

// Replaces the contents of `path` without replacing the file: inode, owner
// and mode stay (a missing file is made with mode 0644). Works on a file
// that is a bind mount or a symbolic link's target, where a rename cannot.
// Flushed to disk before it returns.
Result<void> writeFileInPlace(const std::string& path, std::string_view data);

// A missing file fails with the distinguished kind kFileNotFound.
extern const ErrorTag kFileNotFound;
Result<std::string> readFile(const std::string& path);

// Reads a file that configures privileged behaviour. Refused unless it is a
// regular file (not a symbolic link) owned by root (or by the user the
// process runs as) that neither group nor others may write. A missing file
// fails with kFileNotFound.
Result<std::string> readTrustedFile(const std::string& path);

// Creates the directory `path` (not its parents) if missing and gives it
// owner-only access (0700).
Result<void> makePrivateDir(const std::string& path);

// Removes a file; a file that does not exist is no error.
Result<void> removeFile(const std::string& path);

}  // namespace pellux::platform
