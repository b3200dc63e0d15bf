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

  // Length of the longest run of consecutive words of `words` that also occurs
  // in the automaton's sequence.
  std::size_t longest_common_run(std::span<const std::uint32_t> words) const;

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
  void extend(std::uint32_t word);

  std::vector<State> states_;
  std::vector<Edge> edges_;
  // Open addressing from (state, word) to an edge index; -1 marks a free slot.
  std::vector<std::uint64_t> keys_;
  std::vector<std::int32_t> slots_;
  std::int32_t last_ = 0;
};

}  // namespace tarnel::server::recording
