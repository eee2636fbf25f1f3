/*
 * Maps inner addresses to peers with two binary tries, one for 4-byte and one for 16-byte
 * addresses. A node stands for a prefix, and a stretch of bits without a fork takes up no nodes.
 * Changes and lookups walk down from the root, using the bit just after a node's prefix to choose
 * the child. A node that has a peer is also listed in that peer's trieEntries, so ownership
 * changes go through AttachPeer to keep both in step. Writers hold mu_ exclusively and readers
 * hold it shared, and that lock covers the trieEntries lists too.
 */
#include "wgcore/device/allowedips.h"

#include <cstring>

#include "wgcore/device/peer.h"

namespace pellux::wgcore::device {

struct TrieNode {
  Peer* peer = nullptr;
  TrieNode* child[2] = {nullptr, nullptr};
  TrieNode* parent = nullptr;
  int cidr = 0;
  int bitLen = 0;  // 32 or 128
  uint8_t bits[16] = {};
  size_t peerIndex = 0;  // position in peer->trieEntries
};

namespace {

// Bit 0 is the top bit of the first byte, so i = 9 reads bit 6 of b[1].
int BitAt(const uint8_t* b, int i) {
  return (b[i / 8] >> (7 - i % 8)) & 1;
}

// Leading bits `a` and `b` share, at most `max`.
int CommonBits(const uint8_t* a, const uint8_t* b, int max) {
  int n = 0;
  for (int i = 0; n < max; ++i) {
    uint8_t x = a[i] ^ b[i];
    if (x == 0) {
      n += 8;
      continue;
    }
    // x is widened to 32 bits, so 24 leading zeros are padding: x = 0x10 gives 27 - 24 = 3 shared
    // bits.
    n += __builtin_clz(static_cast<unsigned>(x)) - 24;
    break;
  }
  // Whole bytes can overshoot: two equal bytes with max = 12 count 16, which is cut to 12.
  return n < max ? n : max;
}

bool Matches(const TrieNode* n, const uint8_t* addr) {
  return CommonBits(n->bits, addr, n->cidr) >= n->cidr;
}

void AttachPeer(TrieNode* n, Peer* p) {
  if (n->peer == p) return;
  if (n->peer) {
    auto& v = n->peer->trieEntries;
    // The last entry fills the gap and has its index corrected, which avoids a search; if n is
    // itself last, the pop still removes it.
    v[n->peerIndex] = v.back();
    v[n->peerIndex]->peerIndex = n->peerIndex;
    v.pop_back();
  }
  n->peer = p;
  if (p) {
    n->peerIndex = p->trieEntries.size();
    p->trieEntries.push_back(n);
  }
}

// The node starts without a peer and unlinked: the caller must store it in its slot and may leave
// it peerless as a branch.
TrieNode* NewNode(const uint8_t* key, int cidr, int bitLen, TrieNode* parent) {
  auto* n = new TrieNode();
  n->cidr = cidr;
  n->bitLen = bitLen;
  n->parent = parent;
  conn::Addr a = bitLen == 32 ? conn::Addr::V4(std::span<const uint8_t, 4>(key, 4))
                              : conn::Addr::V6(std::span<const uint8_t, 16>(key, 16));
  conn::Prefix masked(a, cidr);
  std::memcpy(n->bits, masked.addr().Bytes().data(), bitLen / 8);
  return n;
}

void FreeTree(TrieNode* n) {
  if (!n) return;
  FreeTree(n->child[0]);
  FreeTree(n->child[1]);
  delete n;
}

}  // namespace

AllowedIPs::~AllowedIPs() {
  FreeTree(root4_);
  FreeTree(root6_);
}

void AllowedIPs::Insert(const conn::Prefix& prefix, Peer* peer) {
  if (!prefix.addr().IsValid()) return;
  std::unique_lock lock(mu_);
  const uint8_t* key = prefix.addr().Bytes().data();
  const int cidr = prefix.bits();
  const int bitLen = prefix.addr().BitLen();
  // `slot` is the link that led to the current node, so a replacement is stored the same way at
  // the root and below it.
  TrieNode** slot = RootFor(bitLen / 8);
  TrieNode* parent = nullptr;
  for (;;) {
    TrieNode* node = *slot;
    if (!node) {
      node = NewNode(key, cidr, bitLen, parent);
      *slot = node;
      AttachPeer(node, peer);
      return;
    }
    int common = CommonBits(node->bits, key, std::min(node->cidr, cidr));
    if (common == node->cidr) {
      if (node->cidr == cidr) {
        AttachPeer(node, peer);
        return;
      }
      parent = node;
      slot = &node->child[BitAt(key, node->cidr)];
      continue;
    }
    TrieNode* fresh = NewNode(key, cidr, bitLen, parent);
    AttachPeer(fresh, peer);
    if (common == cidr) {  // the new prefix contains the node's
      fresh->child[BitAt(node->bits, cidr)] = node;
      node->parent = fresh;
      *slot = fresh;
      return;
    }
    TrieNode* branch = NewNode(key, common, bitLen, parent);
    branch->child[BitAt(node->bits, common)] = node;
    branch->child[BitAt(key, common)] = fresh;
    node->parent = branch;
    fresh->parent = branch;
    *slot = branch;
    return;
  }
}

void AllowedIPs::RemoveNodeLocked(TrieNode* node) {
  AttachPeer(node, nullptr);
  // A peerless node stays only while it forks two children; otherwise its single child, or null,
  // takes its place.
  while (node && !node->peer && !(node->child[0] && node->child[1])) {
    TrieNode* child = node->child[0] ? node->child[0] : node->child[1];
    TrieNode* parent = node->parent;
    TrieNode** slot = parent ? &parent->child[parent->child[1] == node ? 1 : 0]
                             : RootFor(static_cast<size_t>(node->bitLen / 8));
    *slot = child;
    if (child) child->parent = parent;
    delete node;
    // A node that lost its only other child may now be an empty link.
    node = child ? nullptr : parent;
  }
}

void AllowedIPs::Remove(const conn::Prefix& prefix, Peer* peer) {
  if (!prefix.addr().IsValid()) return;
  std::unique_lock lock(mu_);
  const uint8_t* key = prefix.addr().Bytes().data();
  TrieNode* node = *RootFor(prefix.addr().BitLen() / 8);
  while (node && node->cidr <= prefix.bits() && Matches(node, key)) {
    if (node->cidr == prefix.bits()) {
      // RemoveNodeLocked may delete the node, so the walk must not go on from it.
      if (node->peer == peer) RemoveNodeLocked(node);
      return;
    }
    node = node->child[BitAt(key, node->cidr)];
  }
}

// The loop ends because RemoveNodeLocked first detaches the entry, which shortens the list even
// when the node stays as a branch.
void AllowedIPs::RemoveByPeer(Peer* peer) {
  std::unique_lock lock(mu_);
  while (!peer->trieEntries.empty()) RemoveNodeLocked(peer->trieEntries.back());
}

std::vector<conn::Prefix> AllowedIPs::EntriesForPeer(Peer* peer) {
  std::shared_lock lock(mu_);
  std::vector<conn::Prefix> out;
  for (TrieNode* n : peer->trieEntries) {
    conn::Addr a = n->bitLen == 32 ? conn::Addr::V4(std::span<const uint8_t, 4>(n->bits, 4))
                                   : conn::Addr::V6(std::span<const uint8_t, 16>(n->bits, 16));
    out.emplace_back(a, n->cidr);
  }
  return out;
}

Peer* AllowedIPs::LookupLocked(std::span<const uint8_t> addr) {
  if (addr.size() != 4 && addr.size() != 16) return nullptr;
  const int bitLen = static_cast<int>(addr.size() * 8);
  Peer* found = nullptr;
  TrieNode* node = *RootFor(addr.size());
  while (node && Matches(node, addr.data())) {
    if (node->peer) found = node->peer;
    // A full-length prefix leaves no next bit; BitAt would read past the address.
    if (node->cidr == bitLen) break;
    node = node->child[BitAt(addr.data(), node->cidr)];
  }
  return found;
}

std::shared_ptr<Peer> AllowedIPs::Lookup(std::span<const uint8_t> addr) {
  std::shared_lock lock(mu_);
  Peer* p = LookupLocked(addr);
  // A peer is taken out of the trie before it is destroyed, so it is alive here.
  return p ? p->shared_from_this() : nullptr;
}

bool AllowedIPs::LookupIs(std::span<const uint8_t> addr, const Peer* peer) {
  std::shared_lock lock(mu_);
  // A null `peer` compares equal for an address without a route.
  return LookupLocked(addr) == peer;
}

}  // namespace pellux::wgcore::device
