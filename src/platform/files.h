// File-system access control and whole-file writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pellux::platform {

// Every function here that opens a file or directory refuses to follow a
// symbolic link in the last component of the path or of its directory, and
// sets modes and owners on the opened descriptor, never by path: a link
// planted where a file of ours must be never redirects a write, a chmod or
// a chown elsewhere.

// Creates `path` with all missing parents and resets the access of the
// whole tree under it: `path` itself may be used only by the administrators
// (root) — when `readerGroup` names an existing group, that group may also
// traverse it (to reach files shared with it by protectSharedFile) — and
// every directory below gets mode 0700, every file 0600, all owned by the
// process's user and group. Refused, naming the entry, when `path` or
// anything under it is a symbolic link, a special file or a file with more
// than one hard link. Runs at every start, so changed permissions are reset.
Result<void> protectDataDir(const std::string& path, const std::string& readerGroup);

// Gives an existing file owner-only full access plus read access for
// `readerGroup`. A group that does not exist is an error of the distinguished
// kind kNoSuchGroup.
extern const ErrorTag kNoSuchGroup;
Result<void> protectSharedFile(const std::string& path, const std::string& readerGroup);

// Writes `data` to `path` + ".tmp" (created new, mode `mode`; a stale one is
// removed first), flushes it to disk, renames it over `path` and flushes the
// directory.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Creates or truncates `path` with `mode` and writes `data` (no rename).
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode);

// Replaces the contents of `path` without replacing the file: inode, owner
// and mode stay (a missing file is made with mode 0644). Works on a file
// that is a bind mount or a symbolic link's target, where a rename cannot.
// Flushed to disk before it returns.
Result<void> writeFileInPlace(const std::string& path, std::string_view data);

// A missing file fails with the distinguished kind kFileNotFound; anything
// but a regular file is refused.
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
