// IndexTable: the local session indices (receiver indices of incoming
// messages) and what they name: a handshake in progress or a keypair.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "wgcore/device/keypair.h"

namespace pellux::wgcore::device {

class Peer;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;
    Handshake* handshake = nullptr;
    std::shared_ptr<Keypair> keypair;
  };

  // A fresh random index bound to the handshake.
  uint32_t NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* hs);
  void Delete(uint32_t index);
  // Rebinds an index from its handshake to the keypair derived from it.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> kp);
  // A copy of the entry; empty peer when the index is unknown.
  Entry Lookup(uint32_t index);
  // The keypair and peer for a transport message, without copying the peer.
  std::shared_ptr<Keypair> LookupKeypair(uint32_t index, Peer** peer);
  size_t Size();

 private:
  std::shared_mutex mu_;
  std::unordered_map<uint32_t, Entry> table_;
};

}  // namespace pellux::wgcore::device
