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

namespace {

// Writes all of `data` to `fd`, flushes it to disk when asked, and closes
// `fd` in every case.
Result<void> writeAllAndClose(int fd, const std::string& path, std::string_view data, bool sync) {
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
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("fsync", path, err);
  }
  if (::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

}  // namespace

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  // An existing file keeps its old mode through O_CREAT; enforce ours.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("chmod", path, err);
  }
  return writeAllAndClose(fd, path, data, false);
}

Result<void> writeFileInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  return writeAllAndClose(fd, path, data, true);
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

}  // namespace pellux::platform
