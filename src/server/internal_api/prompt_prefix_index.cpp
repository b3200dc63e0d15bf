/*
 * Files each call's digest sequence as a path in a trie whose nodes sit in one vector and link by
 * index, all under one mutex. Each node counts the recorded paths through it, and calls_ keeps the
 * sequences so that a path can be walked again and uncounted. After [p, q] and [p, r] are
 * recorded, a lookup of [p, r, s] follows two nodes and returns 2.
 */
#include "server/internal_api/prompt_prefix_index.hpp"

#include <string_view>

namespace tarnel::server {
namespace {

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::vector<PairDigest> digest_pairs(const priors_fields::Pairs& pairs) {
  std::vector<PairDigest> digests;
  digests.reserve(pairs.size());
  for (const auto& pair : pairs) {
    // Two independent hashes of the value; the key is short and hashed once.
    const std::uint64_t value_a = std::hash<std::string_view>{}(pair.value);
    const std::uint64_t value_b = fnv1a(pair.value);
    // The first half mixes the key with one value hash and the second half is the other value
    // hash. std::hash is stable only within one run of the program, so digests must not be stored
    // or sent elsewhere.
    digests.push_back({fnv1a(pair.key) ^ (value_b * 0x9E3779B97F4A7C15ULL), value_a});
  }
  return digests;
}

PromptPrefixIndex::PromptPrefixIndex() : nodes_(1) {}

std::size_t PromptPrefixIndex::longest_shared_prefix(const std::vector<PairDigest>& pairs) const {
  std::lock_guard guard(mutex_);
  std::size_t at = 0;
  std::size_t depth = 0;
  for (const auto& pair : pairs) {
    const auto it = nodes_[at].children.find(pair);
    if (it == nodes_[at].children.end()) break;
    at = it->second;
    ++depth;
  }
  return depth;
}

void PromptPrefixIndex::record(const std::string& node_uuid, std::vector<PairDigest> pairs) {
  std::lock_guard guard(mutex_);
  // Uncounting the old path first keeps a call that is recorded twice from counting twice.
  remove_locked(node_uuid);
  std::size_t at = 0;
  ++nodes_[0].count;
  for (const auto& pair : pairs) {
    auto it = nodes_[at].children.find(pair);
    if (it == nodes_[at].children.end()) {
      std::size_t slot;
      if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
        // A freed slot may still hold its old count, so it is reset before reuse.
        nodes_[slot] = TrieNode{};
      } else {
        // Growing the vector can move every node, which is why links are indexes and nodes_[at] is
        // looked up afresh afterwards.
        slot = nodes_.size();
        nodes_.emplace_back();
      }
      it = nodes_[at].children.emplace(pair, slot).first;
    }
    at = it->second;
    ++nodes_[at].count;
  }
  calls_[node_uuid] = std::move(pairs);
}

void PromptPrefixIndex::remove(const std::string& node_uuid) {
  std::lock_guard guard(mutex_);
  remove_locked(node_uuid);
}

// The caller must already hold mutex_, which is not recursive.
void PromptPrefixIndex::remove_locked(const std::string& node_uuid) {
  const auto found = calls_.find(node_uuid);
  if (found == calls_.end()) return;
  std::size_t at = 0;
  --nodes_[0].count;
  for (const auto& pair : found->second) {
    const auto it = nodes_[at].children.find(pair);
    // The child must exist: record built this path, and a node stays linked while a recorded call
    // passes through it.
    const std::size_t child = it->second;
    // With [p, q, r] and [p, x] recorded, removing the first lowers p from 2 to 1 and q to 0; q
    // and r are freed, and p and x stay.
    if (--nodes_[child].count == 0) {
      // Nothing else passes here: unlink the whole branch below.
      std::vector<std::size_t> stack{child};
      while (!stack.empty()) {
        const std::size_t slot = stack.back();
        stack.pop_back();
        for (const auto& [digest, grandchild] : nodes_[slot].children) stack.push_back(grandchild);
        nodes_[slot].children.clear();
        free_.push_back(slot);
      }
      nodes_[at].children.erase(it);
      break;
    }
    at = child;
  }
  calls_.erase(found);
}

}  // namespace tarnel::server
