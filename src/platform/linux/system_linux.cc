/*
 * Asks the kernel and two system files for facts about the process and machine, and handles its
 * termination signals. The signal part depends on order: blockInterrupts masks SIGINT and SIGTERM
 * in the calling thread, threads started later inherit that mask, and the watcher's thread then
 * collects the pending signals and passes them to the callback.
 */
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/system.h"

namespace pellux::platform {

bool isElevated() {
  if (geteuid() == 0) return true;
  // CAP_NET_ADMIN is bit 12 of the effective capability set.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      // The offset skips the 7 characters of the label, and strtoull passes over the tab. A mask
      // of 0000000000001000 reads as 0x1000, which shifted right by 12 gives 1.
      unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (caps >> 12) & 1;
    }
  }
  return false;
}

Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error(std::string("executable path: ") + std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<MachineId> machineId() {
  MachineId id{"linux:", ""};
  std::ifstream f("/etc/machine-id");
  if (!f) return Error(std::string("open /etc/machine-id: ") + std::strerror(errno));
  std::getline(f, id.value, '\0');
  // An empty file sets only failbit and eofbit, so it passes here and yields an empty value.
  if (f.bad()) return Error("read /etc/machine-id: read error");
  // Written at first boot; until then the file holds this word.
  if (id.value.find("uninitialized") != std::string::npos) id.value.clear();
  return id;
}

void randomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t raiseOpenFileLimit(uint64_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < want) {
    rlimit raised = rl;
    // With a soft limit of 1024, a hard limit of 4096 and want at 65536, this gives 4096. If
    // setrlimit refuses, rl keeps the old limit and that is returned.
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, rl.rlim_max);
    if (raised.rlim_cur > rl.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur;
}

void blockInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The watcher thread takes SIGINT/SIGTERM with sigtimedwait; the signals are
// blocked in every thread (blockInterrupts), so nobody else sees them.
struct InterruptWatcher::Impl {
  std::atomic<bool> stop{false};
  std::thread thread;
};

InterruptWatcher::InterruptWatcher(std::function<void(Kind)> onSignal) : impl_(new Impl) {
  blockInterrupts();
  impl_->thread = std::thread([impl = impl_, onSignal = std::move(onSignal)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec tick{0, 100 * 1000 * 1000};
    while (!impl->stop.load()) {
      // A timeout returns -1, which matches neither signal, so stop is checked again about every
      // 100 ms.
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT) onSignal(Kind::Interrupt);
      if (sig == SIGTERM) onSignal(Kind::Terminate);
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  impl_->stop.store(true);
  // The thread reads impl until its loop ends, so it must be joined before the delete.
  impl_->thread.join();
  delete impl_;
}

}  // namespace pellux::platform
