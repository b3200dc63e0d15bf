// The matching rules read literally: every stored output fragment against every
// input fragment with a quadratic longest-common-run table, and containment
// tested for every ordered pair of sources. Kept as the reference that the fast
// matcher is compared with.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "server/recording/dataflow_matcher.hpp"
#include "server/recording/match_text.hpp"

namespace tarnel::server::recording {

namespace {

using Words = std::vector<std::string>;

// One stored output fragment; the URL flag is computed from the raw fragment text, since only its
// words are kept for later matching.
struct OutputEntry {
  Words words;
  bool url_like = false;
};
using OutputEntries = std::vector<OutputEntry>;

// Flattens all strings into one list of tokenized fragments. Fragments without words are dropped,
// so an empty result means there is nothing to match.
std::vector<Words> fragment_words(const std::vector<std::string>& strings) {
  std::vector<Words> fragments;
  for (const auto& text : strings) {
    for (const auto& fragment : text_fragments(text)) {
      Words words = tokenize(fragment);
      if (!words.empty()) fragments.push_back(std::move(words));
    }
  }
  return fragments;
}

class LiteralEdgeMatcher final : public DataflowMatcher {
 public:
  std::vector<std::string> find_source_nodes(const json::Value& input_to_show) override {
    const auto input_fragments = fragment_words(recording_strings(input_to_show));
    if (input_fragments.empty()) return {};
    std::vector<std::pair<std::string, std::shared_ptr<const OutputEntries>>> outputs;
    {
      // Only the shared pointers are copied under the lock, so the slow comparison below runs
      // without blocking stores. A concurrent store replaces a node's pointer and leaves this
      // snapshot's entries alive and unchanged.
      std::lock_guard lock(cache_mutex_);
      for (const auto& uuid : output_order_) outputs.emplace_back(uuid, outputs_.at(uuid));
    }
    std::vector<std::string> sources;
    for (const auto& [uuid, entries] : outputs) {
      // One matching pair of output and input fragments is enough to make the node a source;
      // sources come back in the order their outputs were first stored.
      const bool matched = std::any_of(entries->begin(), entries->end(), [&](const OutputEntry& entry) {
        return std::any_of(input_fragments.begin(), input_fragments.end(), [&](const Words& fragment) {
          return is_content_match(entry.words, fragment, entry.url_like);
        });
      });
      if (matched) sources.push_back(uuid);
    }
    return sources;
  }

  // Keeps the input as a single word list rather than per fragment, because containment is
  // measured against the whole input. An input without words leaves any earlier entry for the node
  // in place.
  void store_input_strings(const std::string& node_uuid, const json::Value& input_to_show) override {
    const auto strings = recording_strings(input_to_show);
    std::string joined;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (i) joined += '\n';
      joined += strings[i];
    }
    Words words = tokenize(joined);
    if (words.empty()) return;
    std::lock_guard lock(cache_mutex_);
    inputs_[node_uuid] = std::move(words);
  }

  void store_output_strings(const std::string& node_uuid, const json::Value& output_to_show) override {
    auto entries = std::make_shared<OutputEntries>();
    for (const auto& text : recording_strings(output_to_show)) {
      for (const auto& fragment : text_fragments(text)) {
        Words words = tokenize(fragment);
        if (!words.empty()) entries->push_back(OutputEntry{std::move(words), is_url_like(fragment)});
      }
    }
    if (entries->empty()) return;
    std::lock_guard lock(cache_mutex_);
    // Must run before the assignment below, which would create the key. A node stored again keeps
    // its first position and is not listed twice.
    if (!outputs_.contains(node_uuid)) output_order_.push_back(node_uuid);
    outputs_[node_uuid] = std::move(entries);
  }

  // Adds up each output fragment's longest match in b's input and divides by the total output
  // words. Fragments of 6 and 4 words matching 6 and 2 give 8/10 = 0.8, which is compared with the
  // threshold. Takes cache_mutex_, so the caller must not hold it.
  bool output_contained_in_input(const std::string& a, const std::string& b) override {
    std::lock_guard lock(cache_mutex_);
    const auto output = outputs_.find(a);
    const auto input = inputs_.find(b);
    if (output == outputs_.end() || input == inputs_.end() || output->second->empty() || input->second.empty()) {
      return false;
    }
    std::size_t matched = 0, total = 0;
    for (const auto& entry : *output->second) {
      matched += compute_longest_match(entry.words, input->second);
      total += entry.words.size();
    }
    return total > 0 && static_cast<double>(matched) / static_cast<double>(total) >= CONTAINMENT_THRESHOLD;
  }

  // Drops a source whose output already arrived through another source. If A fed B and node C now
  // matches both, reach_[A] holds B; when A's output is also contained in B's input, A is dropped
  // and B stays.
  std::vector<std::string> prune_sources(const std::string& node_uuid,
                                         const std::vector<std::string>& sources) override {
    std::lock_guard lock(reach_mutex_);
    for (const auto& source : sources) reach_[source].insert(node_uuid);
    // Extends reach transitively: whatever already reaches one of the sources now reaches this
    // node too. Sources dropped below still keep their reach.
    for (auto& [uuid, reached] : reach_) {
      if (std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return reached.contains(s); })) {
        reached.insert(node_uuid);
      }
    }
    std::set<std::string> dropped;
    for (const auto& a : sources) {
      for (const auto& b : sources) {
        if (a != b && reach_[a].contains(b) && output_contained_in_input(a, b)) dropped.insert(a);
      }
    }
    std::vector<std::string> kept;
    for (const auto& source : sources) {
      if (!dropped.contains(source)) kept.push_back(source);
    }
    return kept;
  }

  std::vector<std::string> record_node(const std::string& node_uuid, const json::Value& input_to_show,
                                       const json::Value* output_to_show) override {
    // Sources are looked up before this node's output is stored, otherwise a new node could match
    // its own output.
    auto sources = find_source_nodes(input_to_show);
    store_input_strings(node_uuid, input_to_show);
    if (output_to_show) store_output_strings(node_uuid, *output_to_show);
    return prune_sources(node_uuid, sources);
  }

  // The literal matcher keeps the view itself.
  struct CopiedInput final : ReadInput {
    // Used only for identity comparison in can_use.
    const LiteralEdgeMatcher* owner;
    json::Value view;
  };

  std::shared_ptr<const ReadInput> read_input(const json::Value& input_to_show) override {
    auto read = std::make_shared<CopiedInput>();
    read->owner = this;
    read->view = input_to_show;
    return read;
  }

  bool can_use(const ReadInput& input) override {
    const auto* copied = dynamic_cast<const CopiedInput*>(&input);
    return copied != nullptr && copied->owner == this;
  }

  std::vector<std::string> record_node(const std::string& node_uuid, const ReadInput& input,
                                       const json::Value* output_to_show) override {
    // This check is what makes the static_cast below valid.
    if (!can_use(input)) throw std::invalid_argument("The input was read by another matcher");
    return record_node(node_uuid, static_cast<const CopiedInput&>(input).view, output_to_show);
  }

  void clear() override {
    // Both locks are held so that the order list and the output map empty together;
    // find_source_nodes calls at() for every listed node.
    std::scoped_lock lock(reach_mutex_, cache_mutex_);
    output_order_.clear();
    outputs_.clear();
    inputs_.clear();
    reach_.clear();
  }

 private:
  std::mutex cache_mutex_;  // outputs and inputs
  std::mutex reach_mutex_;  // reach sets; may take cache_mutex_ inside, never the reverse
  std::vector<std::string> output_order_;
  // Entries are const once published; updates swap the pointer.
  std::unordered_map<std::string, std::shared_ptr<const OutputEntries>> outputs_;
  std::unordered_map<std::string, Words> inputs_;
  // Maps each source to the nodes downstream of it, direct or indirect.
  std::map<std::string, std::set<std::string>> reach_;
};

}  // namespace

std::unique_ptr<DataflowMatcher> make_literal_edge_matcher() { return std::make_unique<LiteralEdgeMatcher>(); }

}  // namespace tarnel::server::recording
