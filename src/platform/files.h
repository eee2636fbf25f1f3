// File-system access control and whole-file writes.
#pragma once

#include <cstdint>
#include <span>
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

// Removes a directory and everything in it, never following a symbolic link
// out of it; a directory that does not exist is no error.
Result<void> removeTree(const std::string& path);

// An open file, closed when the object ends.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(OpenFile&& o) noexcept : fd_(o.release()) {}
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Writes all of `data`.
  Result<void> write(std::span<const uint8_t> data);
  // Reads up to `buf.size()` bytes at `offset`; 0 at the end.
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> buf) const;
  // Sets the file's permission bits.
  Result<void> setMode(unsigned mode);
  // Flushes the data to the disk, then closes the file.
  Result<void> syncAndClose();

 private:
  int fd_ = -1;
};

// A directory that only the administrators may use, whose files are opened
// relative to the directory itself and never through a symbolic link: what
// the core writes, checks and later runs there is the file it means.
class PrivateDir {
 public:
  // Creates `path` (not its parents) when missing and resets its access to
  // owner-only (0700). Refused when `path` is a symbolic link, not a
  // directory, or owned by someone other than the administrators.
  static Result<PrivateDir> open(const std::string& path);

  PrivateDir(PrivateDir&&) = default;
  PrivateDir& operator=(PrivateDir&&) = default;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // A new file `name`, write-only, owner-only (0600); an existing entry of
  // that name is an error.
  Result<OpenFile> create(const std::string& name) const;
  // An existing regular file for reading, with its size. Errors: the open's
  // (kFileNotFound when missing; a symbolic link is refused), "<path>: not a
  // regular file".
  struct ReadFile {
    OpenFile file;
    uint64_t size;
  };
  Result<ReadFile> openRead(const std::string& name) const;
  // Removes the entry `name` (not a directory); a missing one is no error.
  Result<void> remove(const std::string& name) const;
  // Renames `from` to `to` inside the directory, replacing `to`.
  Result<void> rename(const std::string& from, const std::string& to) const;

 private:
  PrivateDir(std::string path, OpenFile dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  std::string path_;
  OpenFile dir_;
};

}  // namespace pellux::platform
