// A bind listening on several UDP ports at once, as a node serving a pool of
// ports does. Each reply leaves from the port its peer last wrote to.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wgcore/conn/std_bind.h"

namespace pellux::testnode {

class MultiPortBind final : public wgcore::conn::Bind {
 public:
  explicit MultiPortBind(std::vector<uint16_t> ports, wgcore::conn::StdNetBindOptions opts = {});

  Result<wgcore::conn::OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                    const wgcore::conn::Endpoint& ep) override;
  Result<wgcore::conn::Endpoint> ParseEndpoint(std::string_view text) override;
  int BatchSize() override;

 private:
  std::vector<uint16_t> ports_;
  wgcore::conn::StdNetBindOptions opts_;
  std::vector<std::shared_ptr<wgcore::conn::StdNetBind>> binds_;
  std::mutex mu_;
  std::map<wgcore::conn::AddrPort, size_t> lastPort_;  // remote -> index in binds_
};

}  // namespace pellux::testnode
