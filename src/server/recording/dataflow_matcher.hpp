#pragma once
// The per-run state of content matching: the words of every node's output and
// input seen so far, and which nodes reach which through inferred sources.
//
// A node becomes a source of a later input when words of one of its output
// fragments reappear in one of the input's fragments (see match_text.hpp);
// sources whose output already flows into another source, whose input holds
// nearly all of it, are pruned.
//
// One object per recorded run, owned by the run's active state and dropped with
// it, so nothing of a finished or interrupted run stays behind. Every method is
// thread-safe; calls of one run may arrive on several worker threads at once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::server::recording {

class DataflowMatcher {
 public:
  virtual ~DataflowMatcher() = default;

  // Node uuids whose stored outputs match the input view, in the order the
  // nodes' outputs were first stored.
  virtual std::vector<std::string> find_source_nodes(const json::Value& input_to_show) = 0;
  // Records a node's words; storing a node again replaces its words but keeps
  // its place in the order. Views without words leave the node's entry as is.
  virtual void store_input_strings(const std::string& node_uuid, const json::Value& input_to_show) = 0;
  virtual void store_output_strings(const std::string& node_uuid, const json::Value& output_to_show) = 0;
  // Whether at least 90% of a's output words lie inside b's input words.
  virtual bool output_contained_in_input(const std::string& a, const std::string& b) = 0;
  // Updates the reach sets with `node_uuid` and drops each source whose output
  // reaches another source whose input contains it. Order is kept.
  virtual std::vector<std::string> prune_sources(const std::string& node_uuid,
                                                 const std::vector<std::string>& sources) = 0;

  // One finalized call: the sources of its input (found before its own words
  // are stored, so a new node is never its own source), its words stored, the
  // sources pruned. `output_to_show` is null when the call has no output.
  virtual std::vector<std::string> record_node(const std::string& node_uuid, const json::Value& input_to_show,
                                               const json::Value* output_to_show) = 0;

  // An input view's matching strings read ahead of record_node, by a caller
  // that has the view before the call ends (prepare, for finalize), so that the
  // view need not be kept. Only the matcher that read it can use it, and only
  // until it is cleared.
  class ReadInput {
   public:
    virtual ~ReadInput() = default;
  };
  virtual std::shared_ptr<const ReadInput> read_input(const json::Value& input_to_show) = 0;
  virtual bool can_use(const ReadInput& input) = 0;
  // record_node for an input read beforehand; throws std::invalid_argument for
  // one that this matcher cannot use.
  virtual std::vector<std::string> record_node(const std::string& node_uuid, const ReadInput& input,
                                               const json::Value* output_to_show) = 0;

  // Forgets everything of the run.
  virtual void clear() = 0;
};

// The linear-time matcher the server uses. Inputs of at most
// `max_indexed_input_words` words are compared only with the nodes that have
// an output fragment indexed under one of their words (0 compares every input
// with every node).
inline constexpr std::size_t kMaxIndexedInputWords = 512;
std::unique_ptr<DataflowMatcher> make_edge_matcher(std::size_t max_indexed_input_words = kMaxIndexedInputWords);
// The direct reading of the rules (dynamic programming over every pair of
// fragments, containment over every pair of sources): cubic on long runs, kept
// as the reference the fast matcher is tested and benchmarked against.
std::unique_ptr<DataflowMatcher> make_literal_edge_matcher();

}  // namespace tarnel::server::recording
