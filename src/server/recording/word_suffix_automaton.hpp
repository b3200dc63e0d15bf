#pragma once
// A suffix automaton over a sequence of interned words: built in time linear in
// the sequence, it then finds the longest contiguous run of words that another
// sequence shares with it in time linear in that other sequence.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnel::server::recording {

class WordSuffixAutomaton {
 public:
  explicit WordSuffixAutomaton(std::span<const std::uint32_t> words);
  // Over several sequences at once; no run crosses from one into the next.
  // Word ids must stay below kFirstSeparator.
  explicit WordSuffixAutomaton(const std::vector<std::span<const std::uint32_t>>& sequences);

  static constexpr std::uint32_t kFirstSeparator = 0xF0000000u;

  // Length of the longest run of consecutive words of `words` that also occurs
  // in the automaton's sequence.
  std::size_t longest_common_run(std::span<const std::uint32_t> words) const;

  // The same, with the index of a sequence that holds such a longest run (0
  // for an automaton over one sequence; meaningless when the length is 0).
  struct Run {
    std::size_t length = 0;
    std::size_t sequence = 0;
  };
  Run longest_common_run_with_source(std::span<const std::uint32_t> words) const;

  std::size_t memory_bytes() const;

 private:
  struct State {
    std::uint32_t len = 0;
    std::int32_t link = -1;
    std::int32_t first_edge = -1;
  };
  struct Edge {
    std::uint32_t word;
    std::int32_t target;
    std::int32_t next;
  };

  std::int32_t find_edge(std::int32_t state, std::uint32_t word) const;
  void add_edge(std::int32_t state, std::uint32_t word, std::int32_t target);
  void grow_table();
  void extend(std::uint32_t word, std::uint32_t sequence);

  std::vector<State> states_;
  // Per state, the sequence of its first occurrence (over several sequences only).
  std::vector<std::uint32_t> origin_;
  bool track_origin_ = false;
  std::vector<Edge> edges_;
  // Open addressing from (state, word) to an edge index; -1 marks a free slot.
  std::vector<std::uint64_t> keys_;
  std::vector<std::int32_t> slots_;
  std::int32_t last_ = 0;
};

}  // namespace tarnel::server::recording
