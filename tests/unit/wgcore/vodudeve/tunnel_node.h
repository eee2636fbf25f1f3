// The node's end of a tunnel for tests on real TUN devices: a TUN device in
// a far namespace, relaying to and from the ChanTUNs attached to a router.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "packets.h"
#include "wgcore/tun/native_tun.h"
#include "wgcore/vodudeve/chan_tun.h"

namespace pellux::wgcore::vodudeve {

// The node's end: pxn0 in the far namespace, relaying to and from ChanTUNs.
class Node {
 public:
  Node(tun::NativeTun& tun) : tun_(tun) {
    reader_ = std::thread([this] { fromServers(); });
  }
  ~Node() {
    (void)tun_.Close();
    reader_.join();
    std::lock_guard lock(mu_);
    for (auto& [a, ct] : byAddr_) (void)ct->Close();
    for (auto& ct : retired_) (void)ct->Close();
    for (auto& t : relays_) t.join();
  }
  // A new tunnel with address `a`: what it carries comes out of pxn0.
  std::shared_ptr<ChanTUN> tunnel(uint32_t a) {
    auto ct = std::make_shared<ChanTUN>();
    std::lock_guard lock(mu_);
    if (auto old = byAddr_.find(a); old != byAddr_.end()) retired_.push_back(old->second);
    byAddr_[a] = ct;
    relays_.emplace_back([this, ct] { toServers(*ct); });
    return ct;
  }

 private:
  void toServers(ChanTUN& ct) {
    std::vector<uint8_t> b(1500 + 16);
    std::span<uint8_t> bufs[1] = {b};
    int sizes[1];
    while (ct.Read(bufs, sizes, 16).ok()) {
      std::span<uint8_t> out[1] = {std::span(b).first(16 + static_cast<size_t>(sizes[0]))};
      (void)tun_.Write(out, 16);
    }
  }
  void fromServers() {
    std::vector<std::vector<uint8_t>> storage(128, std::vector<uint8_t>(1500 + 16));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(128);
    for (;;) {
      auto n = tun_.Read(bufs, sizes, 16);
      if (!n.ok()) return;
      for (int i = 0; i < *n; ++i) {
        std::span<uint8_t> pkt = bufs[i].first(16 + static_cast<size_t>(sizes[i]));
        if (sizes[i] < 20 || (pkt[16] >> 4) != 4) continue;
        std::shared_ptr<ChanTUN> ct;
        {
          std::lock_guard lock(mu_);
          auto it = byAddr_.find(testing::be32(&pkt[16 + 16]));
          if (it != byAddr_.end()) ct = it->second;
        }
        if (ct) (void)ct->Write(std::span<const std::span<uint8_t>>(&pkt, 1), 16);
      }
    }
  }

  tun::NativeTun& tun_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<ChanTUN>> byAddr_;
  std::vector<std::shared_ptr<ChanTUN>> retired_;
  std::vector<std::thread> relays_;
  std::thread reader_;
};

}  // namespace pellux::wgcore::vodudeve
