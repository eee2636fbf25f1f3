// A stand-in for the split-tunnelling router in tests of the machine's
// tunnel mode: it reads the adapter until the adapter is closed and
// remembers the IPv4 destinations of the packets it read. Rules, learned
// names and tunnels are recorded, not acted on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/net/router_side.h"

namespace pellux::testing {

class ReaderRouter final : public core::RouterSide {
 public:
  explicit ReaderRouter(wgcore::tun::Device& adapter) : adapter_(adapter) { ++live_; }
  ~ReaderRouter() override;

  // How many exist now (each joins its reader when destroyed).
  static int live() { return live_; }

  // Makes ReaderRouters; `last` (if not null) is pointed at the newest one.
  static core::RouterFactory factory(std::atomic<ReaderRouter*>* last = nullptr);

  void SetConfig(const core::RouterConfig&) override { ++configs_; }
  void LoadLearned(const std::vector<core::LearnedRecord>& records) override;
  std::vector<core::LearnedRecord> Learned() override;
  void Start() override;
  void Close() override { closed_ = true; }
  void SetTunnel(std::shared_ptr<wgcore::vodudeve::ChanTUN> dev, const std::string& addr) override;

  void learn(const core::LearnedRecord& record);
  std::vector<core::LearnedRecord> loaded() const;
  std::set<std::string> seen() const;
  int configs() const { return configs_; }
  bool closed() const { return closed_; }

 private:
  void readLoop();

  wgcore::tun::Device& adapter_;
  std::thread reader_;
  std::atomic<int> configs_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::vector<core::LearnedRecord> loaded_, learned_;
  std::set<std::string> seen_;
  std::shared_ptr<wgcore::vodudeve::ChanTUN> tunnel_;
  std::string tunnelAddr_;
  static inline std::atomic<int> live_{0};
};

}  // namespace pellux::testing
