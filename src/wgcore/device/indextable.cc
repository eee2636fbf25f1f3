/*
 * Maps random local indices to handshakes and later to the keypairs derived from them, under one
 * reader-writer lock. An index starts with a handshake, is swapped to a keypair in place, and
 * stays until deleted.
 */
#include "wgcore/device/indextable.h"

#include "wgcore/device/crypto.h"

namespace pellux::wgcore::device {

uint32_t IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* hs) {
  for (;;) {
    uint32_t index = RandomUint32();
    if (index == 0) continue;  // 0 means "no index" in handshake state
    {
      std::shared_lock lock(mu_);
      if (table_.count(index)) continue;
    }
    std::unique_lock lock(mu_);
    // Another task may have taken the index between the two locks. The peer is moved only on the
    // insert, so retrying is fine.
    if (table_.count(index)) continue;
    table_.emplace(index, Entry{std::move(peer), hs, nullptr});
    return index;
  }
}

void IndexTable::Delete(uint32_t index) {
  std::unique_lock lock(mu_);
  table_.erase(index);
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(mu_);
  auto it = table_.find(index);
  // An index deleted meanwhile is not brought back.
  if (it == table_.end()) return;
  it->second.keypair = std::move(kp);
  it->second.handshake = nullptr;
}

IndexTable::Entry IndexTable::Lookup(uint32_t index) {
  std::shared_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return {};
  return it->second;
}

std::shared_ptr<Keypair> IndexTable::LookupKeypair(uint32_t index, Peer** peer) {
  std::shared_lock lock(mu_);
  auto it = table_.find(index);
  // An index still in its handshake yields null, and *peer is left unwritten.
  if (it == table_.end() || !it->second.keypair) return nullptr;
  *peer = it->second.peer.get();
  return it->second.keypair;
}

size_t IndexTable::Size() {
  std::shared_lock lock(mu_);
  return table_.size();
}

}  // namespace pellux::wgcore::device
