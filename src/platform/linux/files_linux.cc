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

const ErrorTag kNoSuchGroup{"no such group"};
const ErrorTag kFileNotFound{"file does not exist"};

namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Group id of `name`, or -1 when there is no such group.
long long groupId(const std::string& name) {
  if (name.empty()) return -1;
  std::vector<char> buf(16384);
  group gr{};
  group* out = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return -1;
  }
  return static_cast<long long>(out->gr_gid);
}

Result<void> fsyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return sysError("sync", path, err);
  return {};
}

}  // namespace

Result<void> protectDataDir(const std::string& path, const std::string& readerGroup) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("create " + path + ": " + ec.message());
  long long gid = groupId(readerGroup);
  gid_t group = gid >= 0 ? static_cast<gid_t>(gid) : getegid();
  if (::chown(path.c_str(), geteuid(), group) != 0) return sysError("chown", path, errno);
  // Owner full access; the UI group may only traverse (to read the token).
  mode_t mode = gid >= 0 ? 0710 : 0700;
  if (::chmod(path.c_str(), mode) != 0) return sysError("chmod", path, errno);
  return {};
}

Result<void> protectSharedFile(const std::string& path, const std::string& readerGroup) {
  long long gid = groupId(readerGroup);
  if (gid < 0) {
    if (::chmod(path.c_str(), 0600) != 0) return sysError("chmod", path, errno);
    return Error(kNoSuchGroup, "group " + readerGroup + " does not exist");
  }
  if (::chown(path.c_str(), geteuid(), static_cast<gid_t>(gid)) != 0) {
    return sysError("chown", path, errno);
  }
  if (::chmod(path.c_str(), 0640) != 0) return sysError("chmod", path, errno);
  return {};
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  // An existing file keeps its old mode through O_CREAT; enforce ours.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("chmod", path, err);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  PELLUX_TRY(writeFile(tmp, data, mode));
  PELLUX_TRY(fsyncPath(tmp, O_RDONLY));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp, errno);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  return fsyncPath(dir, O_RDONLY | O_DIRECTORY);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Error(kFileNotFound, "open " + path + ": " + std::strerror(err));
    return sysError("open", path, err);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> readTrustedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Error(kFileNotFound, "open " + path + ": " + std::strerror(err));
    if (err == ELOOP) return Error(path + ": refused: a symbolic link");
    return sysError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("stat", path, err);
  }
  std::string problem;
  if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    problem = "owned by uid " + std::to_string(st.st_uid) + ", not root";
  } else if ((st.st_mode & 022) != 0) {
    problem = "writable by group or others";
  }
  if (!problem.empty()) {
    ::close(fd);
    return Error(path + ": refused: " + problem);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> makePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  if (::chmod(path.c_str(), 0700) != 0) return sysError("chmod", path, errno);
  return {};
}

Result<void> removeFile(const std::string& path) {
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

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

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
  int fd = release();
  int rc = ::fsync(fd);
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
    if (err == ELOOP || err == ENOTDIR) return Error(path + ": refused: not a directory");
    return sysError("open", path, err);
  }
  OpenFile dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error(path + ": refused: owned by uid " + std::to_string(st.st_uid));
  }
  if (::fchmod(fd, 0700) != 0) return sysError("chmod", path, errno);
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
    if (err == ENOENT)
      return Error(kFileNotFound, "open " + file(name) + ": " + std::strerror(err));
    if (err == ELOOP) return Error(file(name) + ": refused: a symbolic link");
    return sysError("open", file(name), err);
  }
  OpenFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", file(name), errno);
  if (!S_ISREG(st.st_mode)) return Error(file(name) + ": not a regular file");
  return ReadFile{std::move(f), static_cast<uint64_t>(st.st_size)};
}

Result<void> PrivateDir::remove(const std::string& name) const {
  if (::unlinkat(dir_.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("remove", file(name), errno);
  }
  return {};
}

Result<void> PrivateDir::rename(const std::string& from, const std::string& to) const {
  if (::renameat(dir_.fd(), from.c_str(), dir_.fd(), to.c_str()) != 0) {
    return sysError("rename", file(from), errno);
  }
  return {};
}

}  // namespace pellux::platform
