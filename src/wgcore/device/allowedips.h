// AllowedIPs: the routing table from inner addresses to peers. Two bitwise
// prefix tries (IPv4, IPv6) with path compression; lookup is longest-prefix
// match. Each peer keeps the list of its nodes so that removing a peer and
// listing its prefixes do not walk the whole trie.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "wgcore/conn/addr.h"

namespace pellux::wgcore::device {

class Peer;
struct TrieNode;

class AllowedIPs {
 public:
  AllowedIPs() = default;
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Inserting an existing prefix gives it to `peer`.
  void Insert(const conn::Prefix& prefix, Peer* peer);
  // Removes the prefix only if it belongs to `peer`.
  void Remove(const conn::Prefix& prefix, Peer* peer);
  void RemoveByPeer(Peer* peer);
  std::vector<conn::Prefix> EntriesForPeer(Peer* peer);
  // The peer owning `addr` (4 or 16 bytes), kept alive for the caller.
  std::shared_ptr<Peer> Lookup(std::span<const uint8_t> addr);
  // Whether `addr` is routed to `peer` (no reference taken).
  bool LookupIs(std::span<const uint8_t> addr, const Peer* peer);

 private:
  Peer* LookupLocked(std::span<const uint8_t> addr);
  void RemoveNodeLocked(TrieNode* node);
  TrieNode** RootFor(size_t len) { return len == 4 ? &root4_ : &root6_; }

  std::shared_mutex mu_;
  TrieNode* root4_ = nullptr;
  TrieNode* root6_ = nullptr;
};

}  // namespace pellux::wgcore::device
