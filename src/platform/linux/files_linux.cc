/*
 * Implements access control and file writing on Linux around open descriptors: a path is opened,
 * the object behind it is examined with fstat where its type, owner or link count matters, and
 * owner, mode and contents are then changed through that same descriptor. Because checks and
 * changes hit one inode, swapping the name in between gains nothing. The path-based functions
 * split a path, open its directory and work relative to it, or open the path directly. PrivateDir
 * keeps its directory descriptor for its whole life and resolves names against it, handing out
 * OpenFile objects that own their descriptors. No state is shared between calls except the file
 * system itself.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/files.h"

namespace pellux::platform {

// Attached to an Error as its kind, so callers can tell these two cases from other failures
// without comparing message text.
const ErrorTag kNoSuchGroup{"no such group"};
const ErrorTag kFileNotFound{"file does not exist"};

namespace {

// `err` is passed in as a value because later calls can overwrite errno. With O_NOFOLLOW, open
// reports a link in the last component as ELOOP, whose stock text about too many levels of links
// would mislead, so it gets its own message.
Error sysError(std::string_view what, const std::string& path, int err) {
  if (err == ELOOP) return Error(path + ": refused: a symbolic link");
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Group id of `name`, or -1 when there is no such group.
long long groupId(const std::string& name) {
  // The result is wider than gid_t, which is unsigned, so -1 can't collide with a real group id;
  // callers must test for a negative value before casting.
  if (name.empty()) return -1;
  std::vector<char> buf(16384);
  group gr{};
  group* out = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return -1;
  }
  return static_cast<long long>(out->gr_gid);
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left holding -1, so exactly one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes early so the caller can see the error. The member becomes -1 before the call, so the
  // destructor can't close the same number again after another open has been given it.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// A path cut into the directory to open and the entry name to use relative to it.
struct Split {
  std::string dir;
  std::string name;
};

// "/a/b.txt" gives "/a" and "b.txt"; a bare "b.txt" gives "." and "b.txt". A trailing slash, as in
// "/a/b/", gives "/a/b" and an empty name, so callers must pass paths without one.
Split split(const std::string& path) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  return {dir.empty() ? "." : dir, p.filename().string()};
}

// The directory holding `path`, its last component not followed if a link.
Result<Fd> openParent(const Split& s) {
  // Held open by the callers so that their openat, unlinkat and renameat calls all act in the same
  // directory, even if its path is renamed meanwhile. Only the last component of the directory is
  // kept from being a link; earlier ones are resolved normally.
  Fd dir(::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return sysError("open", s.dir, errno);
  return dir;
}

// write may accept fewer bytes than offered: if 4096 of 10000 go through, the next round offers
// the remaining 5904. A signal that interrupts before anything is written just repeats the round.
// `path` serves only the error text.
Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads until read returns 0 instead of relying on a size taken earlier, so a file that grows or
// shrinks meanwhile is still read to its actual end. The whole content is held in memory.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Owner and mode of an open file or directory.
Result<void> own(int fd, gid_t group, mode_t mode, const std::string& path) {
  // The owner comes first because changing it can clear set-id bits; the fchmod that follows then
  // has the last word on the mode. Being explicit, it is also not reduced by the umask as a mode
  // given to open is.
  if (::fchown(fd, ::geteuid(), group) != 0) return sysError("chown", path, errno);
  if (::fchmod(fd, mode) != 0) return sysError("chmod", path, errno);
  return {};
}

// Bounds the recursion, and with it the descriptors held, since each level keeps its directory
// open. The top directory is depth 0, so a directory 16 levels below it is still processed and one
// at level 17 is refused.
constexpr int kMaxDepth = 16;

// Resets everything inside the open directory `dir` (named `path`).
Result<void> resetTree(int dir, const std::string& path, int depth) {
  if (depth > kMaxDepth) return Error(path + ": refused: directories nested too deep");
  // closedir closes the descriptor handed to fdopendir, so the listing gets a duplicate and `dir`
  // stays usable for the fstatat and openat calls below. The two share a read position, so `dir`
  // must not have been listed before.
  int listFd = ::dup(dir);
  if (listFd < 0) return sysError("open", path, errno);
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    int err = errno;
    ::close(listFd);
    return sysError("open", path, err);
  }
  // The names are collected before anything is changed, and the listing is closed before
  // descending, so recursion doesn't hold a second descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);

  // The first refusal or failure ends the walk with an error; entries handled before it keep their
  // new owner and mode.
  for (const auto& name : names) {
    std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished between listing and stat, which leaves nothing to reset.
      if (errno == ENOENT) continue;
      return sysError("stat", child, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      return Error(child + ": refused: a symbolic link where a file or directory must be");
    }
    if (S_ISDIR(st.st_mode)) {
      // The stat above only chose the branch. If the entry has since become a link or a file,
      // these flags make the open fail instead of leading elsewhere.
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.ok()) return sysError("open", child, errno);
      // The directory is closed to others before its contents are walked, so they can't add or
      // swap entries by name while the walk goes on.
      PELLUX_TRY(own(sub.get(), ::getegid(), 0700, child));
      PELLUX_TRY(resetTree(sub.get(), child, depth + 1));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Error(child + ": refused: not a regular file");
    // Non-blocking: a special file swapped in after the check must not hang us.
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.ok()) return sysError("open", child, errno);
    // Repeats the check on the opened file, since the name may have changed hands after the first
    // stat; `st` now describes the inode that will be modified.
    if (::fstat(f.get(), &st) != 0) return sysError("stat", child, errno);
    if (!S_ISREG(st.st_mode)) return Error(child + ": refused: not a regular file");
    // Another name of the same file may be anywhere: changing it would
    // change that file too.
    if (st.st_nlink > 1) return Error(child + ": refused: a file with more than one hard link");
    PELLUX_TRY(own(f.get(), ::getegid(), 0600, child));
  }
  return {};
}

}  // namespace

Result<void> protectDataDir(const std::string& path, const std::string& readerGroup) {
  std::error_code ec;
  // Existing directories are no error here, which lets the function run again on a tree already in
  // place.
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("create " + path + ": " + ec.message());
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    int err = errno;
    struct stat st {};
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR rather than ELOOP, so
    // lstat is asked in order to name the real cause. It only selects the message; the call has
    // failed either way.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(path + ": refused: a symbolic link where a directory must be");
    }
    if (err == ENOTDIR) return Error(path + ": refused: not a directory");
    return sysError("open", path, err);
  }
  // An unknown or empty group name is not an error here: the directory then gets the process's own
  // group and mode 0700, with no access for that group. With a known group, 0710 grants search but
  // not listing.
  long long gid = groupId(readerGroup);
  gid_t group = gid >= 0 ? static_cast<gid_t>(gid) : getegid();
  // Owner full access; the UI group may only traverse (to read the token).
  // Closed first, so nobody else can change the tree while it is reset.
  PELLUX_TRY(own(dir.get(), group, gid >= 0 ? 0710 : 0700, path));
  return resetTree(dir.get(), path, 0);
}

// Must run after protectDataDir for a file inside that tree, because the walk there sets each file
// back to 0600 and the process's group.
Result<void> protectSharedFile(const std::string& path, const std::string& readerGroup) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) return sysError("open", path, errno);
  long long gid = groupId(readerGroup);
  if (gid < 0) {
    // Without the group the file is narrowed to its owner before the error is returned, so a
    // caller that tolerates kNoSuchGroup is not left with wider permissions from earlier.
    if (::fchmod(f.get(), 0600) != 0) return sysError("chmod", path, errno);
    return Error(kNoSuchGroup, "group " + readerGroup + " does not exist");
  }
  return own(f.get(), static_cast<gid_t>(gid), 0640, path);
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  Split s = split(path);
  auto dir = openParent(s);
  if (!dir.ok()) return dir.error();
  // O_TRUNC is left out on purpose: a file that fails the checks below must keep its contents.
  // O_NONBLOCK keeps the open from waiting for a reader if the name is a FIFO.
  Fd f(::openat(dir->get(), s.name.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!f.ok()) return sysError("open", path, errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": refused: not a regular file");
  if (st.st_nlink > 1) return Error(path + ": refused: a file with more than one hard link");
  // An existing file keeps its old owner and mode through O_CREAT; enforce ours.
  PELLUX_TRY(own(f.get(), ::getegid(), static_cast<mode_t>(mode), path));
  // Old contents go only after type, link count, owner and mode are settled, so new data is never
  // written under the old permissions. A write that fails after this point leaves a shortened
  // file; writeFileAtomic avoids that.
  if (::ftruncate(f.get(), 0) != 0) return sysError("truncate", path, errno);
  PELLUX_TRY(writeAll(f.get(), data, path));
  if (f.close() != 0) return sysError("close", path, errno);
  return {};
}

// The resolver file lives outside the data directory and may be a link to
// the file the system manages: it is written through, in place.
Result<void> writeFileInPlace(const std::string& path, std::string_view data) {
  // O_NOFOLLOW is absent so that a link is written through. The contents are dropped at the open,
  // so a reader may briefly see an empty or partial file, and a failed write leaves it so. Owner
  // and mode of an existing file are not touched.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f.ok()) return sysError("open", path, errno);
  PELLUX_TRY(writeAll(f.get(), data, path));
  if (::fsync(f.get()) != 0) return sysError("sync", path, errno);
  if (f.close() != 0) return sysError("close", path, errno);
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  Split s = split(path);
  auto dir = openParent(s);
  if (!dir.ok()) return dir.error();
  // The temporary file sits in the same directory because a rename can't cross file systems. Its
  // name is fixed, so two simultaneous writers of one path would disturb each other and callers
  // must take turns.
  std::string tmpName = s.name + ".tmp";
  std::string tmp = path + ".tmp";
  // A leftover of an interrupted save (or anything planted under its name)
  // is removed, not written through: the new file must be ours alone.
  if (::unlinkat(dir->get(), tmpName.c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("remove", tmp, errno);
  }
  // O_EXCL makes the open fail if the name has reappeared since the unlink, so the data goes into
  // a file created by this call.
  Fd f(::openat(dir->get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode));
  if (!f.ok()) return sysError("create", tmp, errno);
  PELLUX_TRY(own(f.get(), ::getegid(), static_cast<mode_t>(mode), tmp));
  PELLUX_TRY(writeAll(f.get(), data, tmp));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at an empty or partial file. A failure up to here leaves the old `path` intact and
  // the temporary file behind for the next call to remove.
  if (::fsync(f.get()) != 0) return sysError("sync", tmp, errno);
  if (f.close() != 0) return sysError("close", tmp, errno);
  if (::renameat(dir->get(), tmpName.c_str(), dir->get(), s.name.c_str()) != 0) {
    return sysError("rename", tmp, errno);
  }
  // Makes the rename itself durable. If this fails an error is returned although the new file is
  // already in place.
  if (::fsync(dir->get()) != 0) return sysError("sync", s.dir, errno);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  Split s = split(path);
  auto dir = openParent(s);
  if (!dir.ok()) {
    // openParent's error carries no kind, so a missing directory is recognised here and reported
    // as kFileNotFound, like a missing file. The status is taken without following links, so a
    // dangling link in the directory's place counts as present and yields the original error.
    if (!std::filesystem::exists(std::filesystem::symlink_status(s.dir))) {
      return Error(kFileNotFound, "open " + path + ": " + std::strerror(ENOENT));
    }
    return dir.error();
  }
  Fd f(::openat(dir->get(), s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) {
    int err = errno;
    if (err == ENOENT) return Error(kFileNotFound, "open " + path + ": " + std::strerror(err));
    return sysError("open", path, err);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": refused: not a regular file");
  return readAll(f.get(), path);
}

// Owner and mode are read from the descriptor that is then read, so the contents returned come
// from the file that was checked, even if the name is replaced in between.
Result<std::string> readTrustedFile(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) {
    int err = errno;
    if (err == ENOENT) return Error(kFileNotFound, "open " + path + ": " + std::strerror(err));
    return sysError("open", path, err);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return sysError("stat", path, errno);
  std::string problem;
  if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    problem = "owned by uid " + std::to_string(st.st_uid) + ", not root";
  } else if ((st.st_mode & 022) != 0) {
    problem = "writable by group or others";
  }
  if (!problem.empty()) return Error(path + ": refused: " + problem);
  return readAll(f.get(), path);
}

Result<void> makePrivateDir(const std::string& path) {
  Split s = split(path);
  auto parent = openParent(s);
  if (!parent.ok()) return parent.error();
  // An existing entry is accepted at this point; the open below refuses it unless it is a real
  // directory, and own then resets its owner and mode.
  if (::mkdirat(parent->get(), s.name.c_str(), 0700) != 0 && errno != EEXIST) {
    return sysError("mkdir", path, errno);
  }
  Fd dir(::openat(parent->get(), s.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return sysError("open", path, errno);
  return own(dir.get(), ::getegid(), 0700, path);
}

Result<void> removeFile(const std::string& path) {
  // unlink removes the name itself, so a link is deleted and its target stays.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return {};
}

Result<void> removeTree(const std::string& path) {
  std::error_code ec;
  // remove_all removes symbolic links themselves, never what they point to.
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return {};
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor held so far is closed first, or it would leak. The self-check keeps an object
// moved onto itself from closing its own file.
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// Same loop as writeAll, continuing after short writes and signals, but the error has no path
// because an OpenFile doesn't know its name.
Result<void> OpenFile::write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// pread leaves the file position alone, so reads at different offsets don't depend on one another.
// It may return fewer bytes than asked before the end; only 0 for a non-empty buffer means the
// end.
Result<size_t> OpenFile::readAt(uint64_t offset, std::span<uint8_t> buf) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error(std::string("read: ") + std::strerror(errno));
  }
}

Result<void> OpenFile::setMode(unsigned mode) {
  if (::fchmod(fd_, mode) != 0) return Error(std::string("chmod: ") + std::strerror(errno));
  return {};
}

Result<void> OpenFile::syncAndClose() {
  // Ownership is given up first, so the object is empty whatever happens next and its destructor
  // won't close the descriptor twice.
  int fd = release();
  int rc = ::fsync(fd);
  // close can overwrite errno, so the fsync error is saved. The descriptor is closed even when the
  // flush failed, and the flush error is the one reported.
  int err = errno;
  if (::close(fd) != 0 && rc == 0) return Error(std::string("close: ") + std::strerror(errno));
  if (rc != 0) return Error(std::string("sync: ") + std::strerror(err));
  return {};
}

Result<PrivateDir> PrivateDir::open(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Either code can stand for a link here, depending on how the flags combine, so both get the
    // same message.
    if (err == ELOOP || err == ENOTDIR) return Error(path + ": refused: not a directory");
    return sysError("open", path, err);
  }
  // Takes ownership at once, so the error returns below close the descriptor.
  OpenFile dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  // Checked before the mode is touched: another owner could loosen the permissions again at will,
  // so 0700 would mean little on such a directory.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error(path + ": refused: owned by uid " + std::to_string(st.st_uid));
  }
  if (::fchmod(fd, 0700) != 0) return sysError("chmod", path, errno);
  // The path is kept for messages and file(); create, openRead, remove and rename go through the
  // descriptor and so stay with this directory even if its path later names another.
  return PrivateDir(path, std::move(dir));
}

Result<OpenFile> PrivateDir::create(const std::string& name) const {
  int fd =
      ::openat(dir_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create", file(name), errno);
  return OpenFile(fd);
}

Result<PrivateDir::ReadFile> PrivateDir::openRead(const std::string& name) const {
  int fd = ::openat(dir_.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The kind lets callers treat a missing file as an ordinary case, apart from refusals and I/O
    // errors.
    if (err == ENOENT)
      return Error(kFileNotFound, "open " + file(name) + ": " + std::strerror(err));
    if (err == ELOOP) return Error(file(name) + ": refused: a symbolic link");
    return sysError("open", file(name), err);
  }
  OpenFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", file(name), errno);
  if (!S_ISREG(st.st_mode)) return Error(file(name) + ": not a regular file");
  // The size is the one at opening and does not follow later writes to the file.
  return ReadFile{std::move(f), static_cast<uint64_t>(st.st_size)};
}

Result<void> PrivateDir::remove(const std::string& name) const {
  if (::unlinkat(dir_.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("remove", file(name), errno);
  }
  return {};
}

// `to` is replaced in one step, so an opener sees either the old file or the new one. The
// directory is not flushed here, unlike in writeFileAtomic.
Result<void> PrivateDir::rename(const std::string& from, const std::string& to) const {
  if (::renameat(dir_.fd(), from.c_str(), dir_.fd(), to.c_str()) != 0) {
    return sysError("rename", file(from), errno);
  }
  return {};
}

}  // namespace pellux::platform
