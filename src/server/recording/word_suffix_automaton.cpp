/*
 * Builds a suffix automaton one word at a time and walks it to find the longest run shared with
 * another sequence. Each edge is stored once in edges_ and reached in two ways: through a hash
 * table when following a word, and through a list per state when a state is cloned. States and
 * edges refer to each other by index, so the vectors may reallocate during building. After
 * construction the queries only read.
 */
#include "server/recording/word_suffix_automaton.hpp"

#include <algorithm>
#include <bit>

namespace tarnel::server::recording {

namespace {

// State goes in the high half and word in the low half: state 1 with word 5 gives
// 0x0000000100000005.
std::uint64_t edge_key(std::int32_t state, std::uint32_t word) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(state)) << 32) | word;
}

// The shifts carry the state's bits down into the part the mask keeps; otherwise edges for one
// word would collide across states. The mask must be a power of two minus one.
std::size_t slot_of(std::uint64_t key, std::size_t mask) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<std::size_t>(key) & mask;
}

}  // namespace

// For n words an automaton needs fewer than 2n + 1 states and 3n + 1 edges, so the reserves
// suffice. Six slots per word keep the table at most half full: 10 words give 60, rounded up to
// 64.
WordSuffixAutomaton::WordSuffixAutomaton(std::span<const std::uint32_t> words) {
  states_.reserve(2 * words.size() + 1);
  edges_.reserve(3 * words.size() + 1);
  const std::size_t table = std::bit_ceil(std::max<std::size_t>(16, 6 * words.size()));
  keys_.assign(table, 0);
  slots_.assign(table, -1);
  states_.push_back(State{});
  for (const auto word : words) extend(word, 0);
}

WordSuffixAutomaton::WordSuffixAutomaton(const std::vector<std::span<const std::uint32_t>>& sequences)
    : track_origin_(true) {
  std::size_t total = 0;
  for (const auto& sequence : sequences) total += sequence.size() + 1;
  states_.reserve(2 * total + 1);
  origin_.reserve(2 * total + 1);
  edges_.reserve(3 * total + 1);
  const std::size_t table = std::bit_ceil(std::max<std::size_t>(16, 6 * total));
  keys_.assign(table, 0);
  slots_.assign(table, -1);
  states_.push_back(State{});
  origin_.push_back(0);
  // Sequences [7, 8] and [9] are fed as 7, 8, 0xF0000000, 9. Query words stay below the
  // separators, so the run 8, 9 cannot match.
  for (std::size_t k = 0; k < sequences.size(); ++k) {
    const auto index = static_cast<std::uint32_t>(k);
    for (const auto word : sequences[k]) extend(word, index);
    // A separator of its own after each sequence keeps runs inside one.
    if (k + 1 < sequences.size()) extend(kFirstSeparator + index, index);
  }
}

// Linear probing stops at the first free slot, so the table must never fill up. Freedom is judged
// by slots_, since key 0 is valid: it is word 0 leaving state 0.
std::int32_t WordSuffixAutomaton::find_edge(std::int32_t state, std::uint32_t word) const {
  const std::uint64_t key = edge_key(state, word);
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t slot = slot_of(key, mask);; slot = (slot + 1) & mask) {
    if (slots_[slot] < 0) return -1;
    if (keys_[slot] == key) return slots_[slot];
  }
}

// Each key is placed afresh because its slot depends on the mask. Edge indices do not change, so
// edges_ is left alone.
void WordSuffixAutomaton::grow_table() {
  std::vector<std::uint64_t> old_keys = std::move(keys_);
  std::vector<std::int32_t> old_slots = std::move(slots_);
  keys_.assign(old_keys.size() * 2, 0);
  slots_.assign(old_slots.size() * 2, -1);
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    if (old_slots[i] < 0) continue;
    std::size_t slot = slot_of(old_keys[i], mask);
    while (slots_[slot] >= 0) slot = (slot + 1) & mask;
    keys_[slot] = old_keys[i];
    slots_[slot] = old_slots[i];
  }
}

void WordSuffixAutomaton::add_edge(std::int32_t state, std::uint32_t word, std::int32_t target) {
  // Growth comes before the slot is computed, as it changes the mask. With 16 slots, the ninth
  // edge triggers it.
  if ((edges_.size() + 1) * 2 > keys_.size()) grow_table();
  const auto index = static_cast<std::int32_t>(edges_.size());
  edges_.push_back(Edge{word, target, states_[state].first_edge});
  states_[state].first_edge = index;
  const std::uint64_t key = edge_key(state, word);
  const std::size_t mask = keys_.size() - 1;
  std::size_t slot = slot_of(key, mask);
  while (slots_[slot] >= 0) slot = (slot + 1) & mask;
  keys_[slot] = key;
  slots_[slot] = index;
}

void WordSuffixAutomaton::extend(std::uint32_t word, std::uint32_t sequence) {
  const auto current = static_cast<std::int32_t>(states_.size());
  const std::uint32_t current_len = states_[last_].len + 1;
  states_.push_back(State{current_len, -1, -1});
  if (track_origin_) origin_.push_back(sequence);
  std::int32_t p = last_;
  // Each suffix of the text so far that could not yet be followed by this word gets an edge to the
  // new state.
  while (p >= 0 && find_edge(p, word) < 0) {
    add_edge(p, word, current);
    p = states_[p].link;
  }
  if (p < 0) {
    states_[current].link = 0;
  } else {
    const std::int32_t q = edges_[find_edge(p, word)].target;
    // Here q's longest run is exactly p's plus the word, so q can serve as the suffix link
    // unchanged.
    if (states_[p].len + 1 == states_[q].len) {
      states_[current].link = q;
    } else {
      // Otherwise q also holds longer runs that do not end here, so its shorter ones are split
      // off. For words a, b, b the last step clones the state of "a b" into one of length 1 for
      // "b".
      const auto clone = static_cast<std::int32_t>(states_.size());
      const State cloned{states_[p].len + 1, states_[q].link, -1};
      states_.push_back(cloned);
      if (track_origin_) {
        const std::uint32_t first = origin_[q];
        origin_.push_back(first);
      }
      for (std::int32_t e = states_[q].first_edge; e >= 0; e = edges_[e].next) {
        add_edge(clone, edges_[e].word, edges_[e].target);
      }
      // Only edges that led to q move to the clone. They are changed in place, so their hash
      // entries remain valid.
      for (std::int32_t e = find_edge(p, word); e >= 0 && edges_[e].target == q;) {
        edges_[e].target = clone;
        p = states_[p].link;
        e = p >= 0 ? find_edge(p, word) : -1;
      }
      states_[q].link = clone;
      states_[current].link = clone;
    }
  }
  last_ = current;
}

std::size_t WordSuffixAutomaton::longest_common_run(std::span<const std::uint32_t> words) const {
  return longest_common_run_with_source(words).length;
}

WordSuffixAutomaton::Run WordSuffixAutomaton::longest_common_run_with_source(
    std::span<const std::uint32_t> words) const {
  std::int32_t state = 0;
  std::size_t length = 0;
  Run best;
  for (const auto word : words) {
    std::int32_t edge = find_edge(state, word);
    while (edge < 0 && state != 0) {
      // Following a link shortens the match to its longest suffix that may still continue. With 1,
      // 2, 3 stored, the query 1, 2, 9, 2, 3 drops to 0 at the 9, and the best length is 2.
      state = states_[state].link;
      length = states_[state].len;
      edge = find_edge(state, word);
    }
    if (edge >= 0) {
      state = edges_[edge].target;
      ++length;
    } else {
      length = 0;
    }
    // The strict comparison keeps the earliest of equally long runs.
    if (length > best.length) {
      best.length = length;
      // Every end position of a state ends the matched run, its first one too.
      best.sequence = track_origin_ ? origin_[state] : 0;
    }
  }
  return best;
}

// Counts reserved capacity, not just the elements in use.
std::size_t WordSuffixAutomaton::memory_bytes() const {
  return states_.capacity() * sizeof(State) + origin_.capacity() * sizeof(std::uint32_t) +
         edges_.capacity() * sizeof(Edge) +
         keys_.capacity() * sizeof(std::uint64_t) + slots_.capacity() * sizeof(std::int32_t);
}

}  // namespace tarnel::server::recording
