/*
 * Encrypts small secrets under one key kept in a file on the machine and opens them again. A
 * sealed blob is a format byte, a random nonce, then the ciphertext with its tag. Both directions
 * start the library and read the key file afresh, so no key stays in memory between calls. Sealing
 * creates a missing key file and reads it back; opening does not create one.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/sealer.h"
#include "platform/system.h"

namespace pellux::platform {

namespace {

constexpr uint8_t kFormat = 0x01;
constexpr size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// These sizes fix the layout of stored blobs and of the key file, so a library with other values
// must stop the build. The overhead of a blob is 1 + 24 + 16 = 41 bytes.
static_assert(kKeyLen == 32 && kNonceLen == 24 && kTagLen == 16);

// The machine key in memory, wiped when it goes out of scope.
struct MachineKey {
  std::array<uint8_t, kKeyLen> bytes{};
  MachineKey() = default;
  // Copying is off so that the wipe in the destructor covers the one place where the key lies.
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  ~MachineKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

Error keyError(const std::string& path, const std::string& what) {
  return Error("machine key " + path + ": " + what);
}

Result<void> sodiumReady() {
  // Runs once, even with several threads, and a failure is remembered too. sodium_init returns 1
  // when the library was already started, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Error("sealing library could not start");
  return {};
}

// Reads the key. `missing` is set when the file does not exist (and nothing
// else is wrong); the caller decides whether to create it.
Result<void> readKey(const std::string& path, MachineKey& key, bool& missing) {
  missing = false;
  // O_NOFOLLOW makes a symbolic link as the last part of the path an error instead of reading its
  // target.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) missing = true;
    return keyError(path, std::strerror(err));
  }
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they concern the very file that is
  // read below.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return keyError(path, std::strerror(err));
  }
  // Only the administrators may know the key: owner root (or the user the
  // core runs as), no access for group or others.
  std::string problem;
  if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    // The mask covers all bits of group and others: 0640 & 077 is 040 and is refused, while 0600
    // and 0400 give 0 and pass.
    problem = "owned by uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = std::string("open to group or others (mode ") + mode + ")";
  } else if (st.st_size != static_cast<off_t>(kKeyLen)) {
    problem = "damaged (" + std::to_string(st.st_size) + " bytes, want 32)";
  }
  if (!problem.empty()) {
    ::close(fd);
    return keyError(path, problem);
  }
  size_t done = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all 32 are there.
  while (done < kKeyLen) {
    ssize_t n = ::read(fd, key.bytes.data() + done, kKeyLen - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At an early end of file read returns 0 and leaves errno without meaning, so EIO stands in
      // for it.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return keyError(path, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

// Creates the key file unless another process got there first: the new key
// is written to a private temporary file and hard-linked into place, which
// fails when the name already exists, so every process ends up with the
// same key.
Result<void> createKey(const std::string& path) {
  // The temporary file lies beside the final one because a hard link cannot cross file systems.
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return keyError(path, std::string("create: ") + std::strerror(errno));
  MachineKey fresh;
  randomBytes(fresh.bytes);
  Result<void> r;
  // The data is synced before the link is made, so the final name does not appear ahead of the
  // key's bytes on disk.
  if (::fchmod(fd, 0600) != 0 ||
      ::write(fd, fresh.bytes.data(), kKeyLen) != static_cast<ssize_t>(kKeyLen) ||
      ::fsync(fd) != 0) {
    r = keyError(path, std::string("write: ") + std::strerror(errno));
  }
  ::close(fd);
  // EEXIST counts as success: another process's key is in place and the fresh one is dropped.
  if (r.ok() && ::link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    r = keyError(path, std::string("create: ") + std::strerror(errno));
  }
  ::unlink(tmpl.c_str());
  if (r.ok()) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    // Syncing the directory makes the new name last through a crash. This is best effort, and a
    // path without a directory part means the current one.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return r;
}

class MachineSealer final : public Sealer {
 public:
  explicit MachineSealer(std::string path) : path_(std::move(path)) {}

  Result<Bytes> seal(ByteView plaintext, ByteView context) const override {
    PELLUX_TRY(sodiumReady());
    MachineKey key;
    bool missing = false;
    auto r = readKey(path_, key, missing);
    // Only a missing file leads to a new key. A damaged or badly owned one stays an error, since
    // replacing it would make earlier blobs impossible to open.
    if (!r.ok() && missing) {
      PELLUX_TRY(createKey(path_));
      // The key is read back from the file because createKey may have lost the race to another
      // process.
      r = readKey(path_, key, missing);
    }
    if (!r.ok()) return r.error();

    // A plaintext of 5 bytes gives a blob of 46.
    Bytes out(1 + kNonceLen + plaintext.size() + kTagLen);
    out[0] = kFormat;
    uint8_t* nonce = out.data() + 1;
    // A nonce must not repeat under the same key; 24 random bytes make that negligible without
    // keeping a counter.
    randombytes_buf(nonce, kNonceLen);
    unsigned long long len = 0;
    // The context is authenticated but not stored in the blob, so unseal must be given the same
    // bytes.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonceLen, &len, plaintext.data(),
                                               plaintext.size(), context.data(), context.size(),
                                               nullptr, nonce, key.bytes.data());
    return out;
  }

  Result<Bytes> unseal(ByteView blob, ByteView context) const override {
    PELLUX_TRY(sodiumReady());
    if (blob.empty() || blob[0] != kFormat) return Error("unknown sealed format");
    // At least 41 bytes are needed, which also keeps the subtraction for the output size from
    // wrapping. Exactly 41 is an empty plaintext.
    if (blob.size() < 1 + kNonceLen + kTagLen) return Error("sealed data too short");
    MachineKey key;
    bool missing = false;
    // A missing key is an error here, as a newly made one could not open this blob.
    PELLUX_TRY(readKey(path_, key, missing));
    Bytes out(blob.size() - 1 - kNonceLen - kTagLen);
    unsigned long long len = 0;
    const uint8_t* nonce = blob.data() + 1;
    // The tag is checked over ciphertext and context together, so a different context ends in this
    // error as well.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &len, nullptr, blob.data() + 1 + kNonceLen, blob.size() - 1 - kNonceLen,
            context.data(), context.size(), nonce, key.bytes.data()) != 0) {
      return Error("sealed data does not open (damaged, or sealed under another machine key)");
    }
    return out;
  }

 private:
  std::string path_;
};

}  // namespace

std::string machineKeyPath() {
  const char* env = std::getenv("PELLUX_MACHINE_KEY");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : kDefaultMachineKeyPath;
}

std::unique_ptr<Sealer> machineSealer() {
  return machineSealer(machineKeyPath());
}

std::unique_ptr<Sealer> machineSealer(std::string keyPath) {
  return std::make_unique<MachineSealer>(std::move(keyPath));
}

}  // namespace pellux::platform
