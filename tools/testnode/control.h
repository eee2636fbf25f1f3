// The node's control socket: the device's configuration protocol served on
// a Unix stream socket (mode 0600), so that the test backend can add the
// peer of a client it hands a configuration to. Requests and answers are
// those of the device's IpcHandle: "set=1\n<key=value lines>\n\n" or
// "get=1\n\n", answered "...errno=N\n\n". One connection at a time; a
// connection idle for 5 s is dropped.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "wgcore/device/device.h"

namespace pellux::testnode {

class ControlServer {
 public:
  // Listens on `path` (an existing file there is replaced).
  static Result<std::unique_ptr<ControlServer>> Listen(const std::string& path,
                                                       wgcore::device::Device& dev);
  // Stops serving, joins the server's task and removes the socket file.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer(int fd, std::string path, wgcore::device::Device& dev);
  void serve();

  int fd_;
  std::string path_;
  wgcore::device::Device& dev_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace pellux::testnode
