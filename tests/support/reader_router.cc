/*
 * Drains a tun adapter on a thread of its own and collects the IPv4 destinations it sees. Start()
 * launches the thread, which ends when a Read fails for good, and the destructor joins it, so the
 * adapter must be closed before the router is destroyed or the join waits on. The mutex guards
 * what the thread and the test share.
 */
#include "support/reader_router.h"

#include <arpa/inet.h>

#include "wgcore/tun/tun.h"

namespace pellux::testing {

ReaderRouter::~ReaderRouter() {
  if (reader_.joinable()) reader_.join();
  --live_;
}

core::RouterFactory ReaderRouter::factory(std::atomic<ReaderRouter*>* last) {
  return
      [last](wgcore::tun::Device& adapter, const std::string&, core::DialFunc,
             std::function<void(std::string_view)>) -> Result<std::unique_ptr<core::RouterSide>> {
        auto r = std::make_unique<ReaderRouter>(adapter);
        // A borrowed pointer, good only while the returned router lives; destruction does not
        // reset it.
        if (last != nullptr) *last = r.get();
        return std::unique_ptr<core::RouterSide>(std::move(r));
      };
}

void ReaderRouter::LoadLearned(const std::vector<core::LearnedRecord>& records) {
  std::lock_guard lock(mu_);
  // learn() adds to learned_ alone, so loaded() keeps reporting exactly what was passed in here.
  loaded_ = records;
  learned_ = records;
}

std::vector<core::LearnedRecord> ReaderRouter::Learned() {
  std::lock_guard lock(mu_);
  return learned_;
}

void ReaderRouter::learn(const core::LearnedRecord& record) {
  std::lock_guard lock(mu_);
  learned_.push_back(record);
}

std::vector<core::LearnedRecord> ReaderRouter::loaded() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

std::set<std::string> ReaderRouter::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void ReaderRouter::SetTunnel(std::shared_ptr<wgcore::vodudeve::ChanTUN> dev,
                             const std::string& addr) {
  std::lock_guard lock(mu_);
  tunnel_ = std::move(dev);
  tunnelAddr_ = addr;
}

void ReaderRouter::Start() {
  reader_ = std::thread([this] { readLoop(); });
}

void ReaderRouter::readLoop() {
  constexpr int kOffset = 16;
  int batch = std::max(1, adapter_.BatchSize());
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(65535 + kOffset));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<int> sizes(batch);
  for (;;) {
    auto n = adapter_.Read(bufs, sizes, kOffset);
    if (!n.ok()) {
      if (n.error().is(wgcore::tun::kTooManySegments)) continue;
      return;  // closed (or broken): the adapter's owner is done with it
    }
    // Taken after Read returns, so a blocked read does not hold up seen().
    std::lock_guard lock(mu_);
    for (int i = 0; i < *n; ++i) {
      const uint8_t* p = bufs[i].data() + kOffset;
      // 20 bytes is the shortest IPv4 header, with the version in the top four bits: 0x45 gives 4
      // and passes, 0x60 gives 6 and is skipped. The destination is at bytes 16 to 19.
      if (sizes[i] < 20 || (p[0] >> 4) != 4) continue;
      char dst[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, p + 16, dst, sizeof dst);
      seen_.insert(dst);
    }
  }
}

}  // namespace pellux::testing
