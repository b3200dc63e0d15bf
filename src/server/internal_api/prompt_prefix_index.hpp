#pragma once
// The content pairs of a run's LLM calls, kept as a trie so that the longest run
// of leading pairs a new call shares with any earlier call is found in time
// linear in the new call alone (instead of re-reading every earlier input on
// every prepare). Pairs are compared by a 128-bit digest of key and value.
//
// Thread-safe: prepares and finalizes of one run may use it at once.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/priors_fields.hpp"

namespace tarnel::server {

struct PairDigest {
  std::uint64_t key_hash = 0;
  std::uint64_t value_hash = 0;
  auto operator<=>(const PairDigest&) const = default;
};

std::vector<PairDigest> digest_pairs(const priors_fields::Pairs& pairs);

class PromptPrefixIndex {
 public:
  PromptPrefixIndex();

  // The number of leading pairs of `pairs` that some recorded call starts with.
  std::size_t longest_shared_prefix(const std::vector<PairDigest>& pairs) const;
  // Records the content pairs of an "llm" call, replacing its earlier ones.
  void record(const std::string& node_uuid, std::vector<PairDigest> pairs);
  // Forgets a call (one of another kind, or one whose input cannot be read).
  void remove(const std::string& node_uuid);

 private:
  struct TrieNode {
    std::map<PairDigest, std::size_t> children;
    std::size_t count = 0;  // recorded sequences passing through
  };
  void remove_locked(const std::string& node_uuid);

  mutable std::mutex mutex_;
  std::vector<TrieNode> nodes_;        // [0] is the root
  std::vector<std::size_t> free_;      // reusable slots
  std::unordered_map<std::string, std::vector<PairDigest>> calls_;
};

}  // namespace tarnel::server
