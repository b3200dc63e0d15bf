// The matcher the server uses. It gives exactly the sources and pruned sources
// of the literal rules (literal_edge_matcher.cpp), in time that grows with the
// new text of a call rather than with the whole run:
//
// - Words are interned per run; every distinct string is tokenized and split
//   into fragments once, and every distinct fragment (a word sequence) gets an
//   id. A conversation re-sends its earlier messages in every call, so most of
//   an input is strings seen before.
// - Whether an output fragment matches an input fragment depends on the two
//   word sequences only. Each node keeps two bitsets over fragment ids: the
//   fragments checked against its output, and those that matched. A node whose
//   matched set meets the input's fragments is a source at once; only the
//   fragments it was never checked against are compared. Fragments that no
//   input held before are indexed together in one suffix automaton, through
//   which each output fragment runs once (the coverage rule only grows with
//   the common run; the near-identity rule only needs fragments of a similar
//   length). Other unchecked fragments run through a suffix automaton of the
//   output fragment. Identical sequences need no comparison at all.
// - Containment of a's output in b's input is a sum of longest common runs. A
//   lower bound comes for free: an output fragment found whole inside a
//   fragment that is a contiguous run of b's input words is contained whole.
//   Only when that bound does not decide is b's input word list built and run
//   through a suffix automaton; those results are memoised.
// - Reach sets are bitsets over node ordinals.
// - A short input is compared only with the nodes that hold, in some output
//   fragment, that fragment's anchor word: one word from its middle, which every
//   match contains (both rules need a common run of more than 70% of the
//   fragment's words, and every such run covers the middle), chosen as the one
//   the fewest fragments are indexed under so far. So a run of small calls
//   stays cheap to match even when every input shares common words with every
//   output. An input that extends the one before it reuses that one's string
//   ids, fragments and plain fragments.
#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <span>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/unicode.hpp"
#include "server/recording/dataflow_matcher.hpp"
#include "server/recording/match_text.hpp"
#include "server/recording/word_suffix_automaton.hpp"

namespace tarnel::server::recording {

namespace {

using WordSeq = std::vector<std::uint32_t>;

class Bitset {
 public:
  void set(std::size_t i) {
    if (i / 64 >= words_.size()) words_.resize(i / 64 + 1, 0);
    words_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  bool test(std::size_t i) const {
    return i / 64 < words_.size() && (words_[i / 64] >> (i % 64) & 1) != 0;
  }
  bool intersects(const Bitset& other) const {
    const std::size_t n = std::min(words_.size(), other.words_.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (words_[i] & other.words_[i]) return true;
    }
    return false;
  }
  void clear() { words_.clear(); }
  std::size_t word_count() const { return words_.size(); }
  // The set bits, highest first.
  std::vector<std::uint32_t> members_descending() const {
    std::vector<std::uint32_t> members;
    for (std::size_t w = words_.size(); w-- > 0;) {
      for (std::uint64_t bits = words_[w]; bits;) {
        const int top = 63 - std::countl_zero(bits);
        bits &= ~(std::uint64_t{1} << top);
        members.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(top)));
      }
    }
    return members;
  }
  // Calls visit(i) for each bit of *this that `excluded` lacks, highest first,
  // until visit returns true.
  template <class Visit>
  bool any_unset_in(const Bitset& excluded, Visit&& visit) const {
    for (std::size_t w = words_.size(); w-- > 0;) {
      std::uint64_t bits = words_[w] & ~(w < excluded.words_.size() ? excluded.words_[w] : 0);
      while (bits) {
        const int top = 63 - std::countl_zero(bits);
        bits &= ~(std::uint64_t{1} << top);
        if (visit(w * 64 + static_cast<std::size_t>(top))) return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::uint64_t> words_;
};

struct Fragment {
  WordSeq words;
  mutable std::unique_ptr<WordSuffixAutomaton> automaton;  // built when first needed
  bool seen_in_input = false;  // no node has been compared with it before it was

  const WordSuffixAutomaton& matcher() const {
    if (!automaton) automaton = std::make_unique<WordSuffixAutomaton>(words);
    return *automaton;
  }
};

struct StringInfo {
  WordSeq words;  // tokenize(string)
  std::vector<std::uint32_t> fragments;  // ids of its non-empty fragments, in order
  std::vector<bool> fragment_url_like;
  std::vector<std::uint32_t> plain_fragments;  // fragments whose words are a run of `words`
  bool unclosed_tag = false;
};

// A node's input strings. A conversation re-sends what the previous call sent
// and adds to it, so a list usually extends the one stored just before: it then
// points to that one and keeps only its own additions. Chains are cut at a
// small depth so that walking and freeing them stays shallow.
struct StringList {
  std::shared_ptr<const StringList> prefix;
  std::vector<std::uint32_t> tail;
  std::size_t depth = 0;
};
constexpr std::size_t kMaxStringListDepth = 64;

struct OutputEntry {
  std::uint32_t fragment;
  bool url_like;
  Bitset inside;  // fragments checked to hold this entry whole
};

struct Node {
  std::string uuid;
  bool has_output = false;
  std::vector<OutputEntry> entries;
  std::size_t output_words = 0;
  std::uint64_t output_version = 0;
  Bitset checked;  // fragments compared with this output
  Bitset matched;  // fragments that matched it

  bool has_input = false;
  std::shared_ptr<const StringList> input_strings;  // when the per-string words join exactly
  WordSeq joined_input;                      // otherwise, the words of the joined text
  bool input_joined = false;
  Bitset input_plain;  // fragments that are contiguous runs of the input words
  std::uint64_t input_version = 0;

  bool has_reach = false;
  Bitset reach;
};

std::uint64_t hash_words(const WordSeq& words) {
  std::uint64_t hash = 0xcbf29ce484222325ULL ^ words.size();
  for (const auto word : words) {
    hash ^= word + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  }
  return hash;
}

class EdgeMatcher final : public DataflowMatcher {
 public:
  explicit EdgeMatcher(std::size_t max_indexed_input_words) : max_indexed_input_words_(max_indexed_input_words) {}

  std::vector<std::string> find_source_nodes(const json::Value& input_to_show) override {
    const auto strings = recording_string_views(input_to_show);
    std::lock_guard lock(mutex_);
    return uuids_of(find_sources_locked(intern_strings(strings)));
  }

  void store_input_strings(const std::string& node_uuid, const json::Value& input_to_show) override {
    const auto strings = recording_string_views(input_to_show);
    std::lock_guard lock(mutex_);
    store_input_locked(node_uuid, intern_strings(strings));
  }

  void store_output_strings(const std::string& node_uuid, const json::Value& output_to_show) override {
    const auto strings = recording_string_views(output_to_show);
    std::lock_guard lock(mutex_);
    store_output_locked(node_uuid, intern_strings(strings));
  }

  bool output_contained_in_input(const std::string& a, const std::string& b) override {
    std::lock_guard lock(mutex_);
    const auto ia = ordinals_.find(a), ib = ordinals_.find(b);
    if (ia == ordinals_.end() || ib == ordinals_.end()) return false;
    return contained_locked(ia->second, ib->second);
  }

  std::vector<std::string> prune_sources(const std::string& node_uuid,
                                         const std::vector<std::string>& sources) override {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ordinals;
    for (const auto& source : sources) ordinals.push_back(ordinal_of(source));
    return uuids_of(prune_locked(ordinal_of(node_uuid), ordinals));
  }

  std::vector<std::string> record_node(const std::string& node_uuid, const json::Value& input_to_show,
                                       const json::Value* output_to_show) override {
    const auto input_strings = recording_string_views(input_to_show);
    const auto output_strings = output_to_show ? recording_string_views(*output_to_show) : std::vector<std::string_view>{};
    std::lock_guard lock(mutex_);
    return record_node_locked(node_uuid, intern_strings(input_strings), output_to_show, output_strings);
  }

  // The input's strings interned: every later use is by id.
  struct InternedInput final : ReadInput {
    const EdgeMatcher* owner = nullptr;
    std::uint64_t generation = 0;
    std::vector<std::uint32_t> string_ids;
  };

  std::shared_ptr<const ReadInput> read_input(const json::Value& input_to_show) override {
    const auto strings = recording_string_views(input_to_show);
    auto read = std::make_shared<InternedInput>();
    read->owner = this;
    std::lock_guard lock(mutex_);
    read->generation = generation_;
    read->string_ids = intern_strings(strings);
    return read;
  }

  bool can_use(const ReadInput& input) override {
    const auto* interned = dynamic_cast<const InternedInput*>(&input);
    std::lock_guard lock(mutex_);
    return interned != nullptr && interned->owner == this && interned->generation == generation_;
  }

  std::vector<std::string> record_node(const std::string& node_uuid, const ReadInput& input,
                                       const json::Value* output_to_show) override {
    const auto* interned = dynamic_cast<const InternedInput*>(&input);
    const auto output_strings = output_to_show ? recording_string_views(*output_to_show) : std::vector<std::string_view>{};
    std::lock_guard lock(mutex_);
    if (interned == nullptr || interned->owner != this || interned->generation != generation_) {
      throw std::invalid_argument("The input was read by another matcher, or before this one was cleared");
    }
    return record_node_locked(node_uuid, interned->string_ids, output_to_show, output_strings);
  }

  void clear() override {
    std::lock_guard lock(mutex_);
    ++generation_;
    word_ids_.clear();
    string_ids_.clear();
    strings_.clear();
    fragment_ids_.clear();
    fragments_.clear();
    nodes_.clear();
    ordinals_.clear();
    string_texts_.clear();
    output_order_.clear();
    containment_memo_.clear();
    input_automaton_.reset();
    last_list_.reset();
    last_flat_.clear();
    last_plain_.clear();
    last_query_.clear();
    last_query_fragments_.clear();
    last_query_words_ = 0;
    anchor_nodes_.clear();
    output_position_.clear();
  }

 private:
  std::uint32_t intern_word(std::string&& word) {
    const auto [it, inserted] = word_ids_.try_emplace(std::move(word), static_cast<std::uint32_t>(word_ids_.size()));
    return it->second;
  }

  WordSeq intern_words(std::vector<std::string>&& words) {
    WordSeq ids;
    ids.reserve(words.size());
    for (auto& word : words) ids.push_back(intern_word(std::move(word)));
    return ids;
  }

  std::uint32_t intern_fragment(WordSeq&& words) {
    auto& bucket = fragment_ids_[hash_words(words)];
    for (const auto id : bucket) {
      if (fragments_[id].words == words) return id;
    }
    const auto id = static_cast<std::uint32_t>(fragments_.size());
    fragments_.push_back(Fragment{std::move(words), nullptr, false});
    bucket.push_back(id);
    return id;
  }

  std::uint32_t intern_string(std::string_view text) {
    if (const auto it = string_ids_.find(text); it != string_ids_.end()) return it->second;
    StringInfo info;
    info.words = intern_words(tokenize(text));
    info.unclosed_tag = has_unclosed_tag_start(text);
    for (const auto& piece : split_html_content(text)) {
      const auto values = json_strings_of_piece(piece);
      const bool plain = values.size() == 1 && values.front() == unicode::py_strip(piece);
      for (const auto& value : values) {
        WordSeq words = intern_words(tokenize(value));
        if (words.empty()) continue;
        const auto id = intern_fragment(std::move(words));
        info.fragments.push_back(id);
        info.fragment_url_like.push_back(is_url_like(value));
        if (plain) info.plain_fragments.push_back(id);
      }
    }
    const auto id = static_cast<std::uint32_t>(strings_.size());
    strings_.push_back(std::move(info));
    string_texts_.emplace_back(text);
    string_ids_.emplace(string_texts_.back(), id);
    return id;
  }

  std::vector<std::uint32_t> intern_strings(const std::vector<std::string_view>& texts) {
    std::vector<std::uint32_t> ids;
    ids.reserve(texts.size());
    // A conversation re-sends the strings of the input stored last, in order:
    // comparing them in place is cheaper than hashing them again.
    std::size_t k = 0;
    for (; k < texts.size() && k < last_flat_.size() && string_text(last_flat_[k]) == texts[k]; ++k) {
      ids.push_back(last_flat_[k]);
    }
    for (; k < texts.size(); ++k) ids.push_back(intern_string(texts[k]));
    return ids;
  }

  std::uint32_t ordinal_of(const std::string& uuid) {
    const auto [it, inserted] = ordinals_.try_emplace(uuid, static_cast<std::uint32_t>(nodes_.size()));
    if (inserted) {
      Node node;
      node.uuid = uuid;
      nodes_.push_back(std::move(node));
    }
    return it->second;
  }

  // Whether the output fragment matches the input fragment, memo bits updated.
  bool entry_matches(OutputEntry& entry, std::uint32_t input_fragment) {
    const WordSeq& output_words = fragments_[entry.fragment].words;
    const WordSeq& input_words = fragments_[input_fragment].words;
    const std::size_t o = output_words.size(), i = input_words.size();
    // A common run is at most min(o, i) long: skip pairs whose lengths already
    // rule out both the coverage rule and the product rule.
    const std::size_t shorter = std::min(o, i);
    if (!is_content_match_lengths(shorter, o, i, entry.url_like)) return false;
    const std::size_t m = entry.fragment == input_fragment
                              ? o
                              : fragments_[entry.fragment].matcher().longest_common_run(input_words);
    if (m == o) entry.inside.set(input_fragment);
    return is_content_match_lengths(m, o, i, entry.url_like);
  }

  // The fragments of this call that no input held before, indexed together: one
  // automaton over all of them answers the coverage rule for an output
  // fragment in one pass (the rule only grows with the common run), and the
  // product rule only needs fragments of a compatible length.
  struct FreshFragments {
    std::vector<std::uint32_t> ids;
    std::vector<std::pair<std::size_t, std::uint32_t>> by_length;  // (words, id), sorted
    std::unique_ptr<WordSuffixAutomaton> automaton;
    // By output fragment: its longest common run with the fresh fragments.
    // Outputs repeat fragments from node to node (a status, a model name, a
    // fixed reply), and each needs running through the automaton only once.
    std::unordered_map<std::uint32_t, WordSuffixAutomaton::Run> runs;
  };

  void index_fresh(FreshFragments& fresh) const {
    if (fresh.automaton) return;
    std::vector<std::span<const std::uint32_t>> sequences;
    for (const auto id : fresh.ids) {
      sequences.emplace_back(fragments_[id].words);
      fresh.by_length.emplace_back(fragments_[id].words.size(), id);
    }
    std::sort(fresh.by_length.begin(), fresh.by_length.end());
    fresh.automaton = std::make_unique<WordSuffixAutomaton>(sequences);
  }

  // Decides the node against every fresh fragment; true when one matches.
  bool matches_fresh(Node& node, FreshFragments& fresh) {
    index_fresh(fresh);
    for (auto& entry : node.entries) {
      const WordSeq& words = fragments_[entry.fragment].words;
      auto known = fresh.runs.find(entry.fragment);
      if (known == fresh.runs.end()) {
        known = fresh.runs.emplace(entry.fragment, fresh.automaton->longest_common_run_with_source(words)).first;
      }
      const WordSuffixAutomaton::Run run = known->second;
      if (run.length == 0) continue;
      const std::uint32_t witness = fresh.ids[run.sequence];
      if (run.length == words.size()) entry.inside.set(witness);
      // The coverage rule does not depend on the input fragment's length.
      if (is_content_match_lengths(run.length, words.size(), std::numeric_limits<std::size_t>::max(),
                                   entry.url_like)) {
        node.checked.set(witness);
        node.matched.set(witness);
        return true;
      }
    }
    // No fresh fragment passes the coverage rule; the product rule needs
    // min(o, i) / max(o, i) > 0.7.
    for (auto& entry : node.entries) {
      const std::size_t o = fragments_[entry.fragment].words.size();
      const auto low = std::lower_bound(fresh.by_length.begin(), fresh.by_length.end(),
                                        std::pair<std::size_t, std::uint32_t>{o * 7 / 10, 0});
      for (auto it = low; it != fresh.by_length.end() && it->first * 7 < o * 10; ++it) {
        if (entry_matches(entry, it->second)) {
          node.checked.set(it->second);
          node.matched.set(it->second);
          return true;
        }
      }
    }
    for (const auto id : fresh.ids) node.checked.set(id);
    return false;
  }

  std::vector<std::string> record_node_locked(const std::string& node_uuid, const std::vector<std::uint32_t>& input_ids,
                                              const json::Value* output_to_show,
                                              const std::vector<std::string_view>& output_strings) {
    auto sources = find_sources_locked(input_ids);
    store_input_locked(node_uuid, input_ids);
    if (output_to_show) store_output_locked(node_uuid, intern_strings(output_strings));
    return uuids_of(prune_locked(ordinal_of(node_uuid), sources));
  }

  // Ordinals of the source nodes, in output order.
  std::vector<std::uint32_t> find_sources_locked(const std::vector<std::uint32_t>& string_ids) {
    // An input that extends the one searched last (a conversation) adds only the
    // fragments of its new strings: those of the others were seen in that input.
    std::size_t from = 0;
    Bitset current;
    std::size_t words = 0;
    if (last_query_.size() <= string_ids.size() &&
        std::equal(last_query_.begin(), last_query_.end(), string_ids.begin())) {
      from = last_query_.size();
      current = last_query_fragments_;
      words = last_query_words_;
    }
    FreshFragments fresh;
    for (std::size_t k = from; k < string_ids.size(); ++k) {
      for (const auto fragment : strings_[string_ids[k]].fragments) {
        if (!fragments_[fragment].seen_in_input && !current.test(fragment)) fresh.ids.push_back(fragment);
        current.set(fragment);
        words += fragments_[fragment].words.size();
      }
    }
    last_query_ = string_ids;
    last_query_fragments_ = current;
    last_query_words_ = words;
    std::vector<std::uint32_t> sources;
    if (words == 0) return sources;
    std::vector<std::uint32_t> candidates;
    const bool narrowed = words <= max_indexed_input_words_ && nodes_with_an_anchor_in(string_ids, candidates);
    // The run's fragment ids grow with every call; a short input holds a few of
    // them. Testing those few bits per node then beats sweeping every word of
    // the node's bitsets. Both visit the input's fragments highest first.
    const std::vector<std::uint32_t> members = current.members_descending();
    const bool sparse = members.size() * 4 < current.word_count();
    for (const auto ordinal : narrowed ? candidates : output_order_) {
      Node& node = nodes_[ordinal];
      bool is_source = sparse ? std::any_of(members.begin(), members.end(),
                                            [&](std::uint32_t id) { return node.matched.test(id); })
                              : node.matched.intersects(current);
      if (!is_source && !fresh.ids.empty()) is_source = matches_fresh(node, fresh);
      if (!is_source) {
        const auto check = [&](std::size_t fragment) {
          const auto id = static_cast<std::uint32_t>(fragment);
          node.checked.set(id);
          for (auto& entry : node.entries) {
            if (entry_matches(entry, id)) {
              node.matched.set(id);
              return true;
            }
          }
          return false;
        };
        if (sparse) {
          for (const auto id : members) {
            if (!node.checked.test(id) && check(id)) {
              is_source = true;
              break;
            }
          }
        } else {
          is_source = current.any_unset_in(node.checked, check);
        }
      }
      if (is_source) sources.push_back(ordinal);
    }
    for (const auto id : fresh.ids) fragments_[id].seen_in_input = true;
    return sources;
  }

  // A node none of whose output fragments has its anchor word in the input is
  // never a source. For a short input the nodes that have one, in output order;
  // false when they are too many for the narrowing to pay.
  bool nodes_with_an_anchor_in(const std::vector<std::uint32_t>& string_ids, std::vector<std::uint32_t>& candidates) {
    std::vector<std::uint32_t> input_words;
    for (const auto id : string_ids) {
      for (const auto fragment : strings_[id].fragments) {
        const WordSeq& words = fragments_[fragment].words;
        input_words.insert(input_words.end(), words.begin(), words.end());
      }
    }
    std::sort(input_words.begin(), input_words.end());
    input_words.erase(std::unique(input_words.begin(), input_words.end()), input_words.end());
    const std::size_t budget = output_order_.size() / 2 + 16;
    std::size_t visited = 0;
    Bitset marked;
    for (const auto word : input_words) {
      if (word >= anchor_nodes_.size()) continue;
      for (const auto ordinal : anchor_nodes_[word]) {
        if (++visited > budget) return false;
        if (marked.test(ordinal) || !nodes_[ordinal].has_output) continue;
        marked.set(ordinal);
        candidates.push_back(ordinal);
      }
    }
    std::sort(candidates.begin(), candidates.end(),
              [&](std::uint32_t a, std::uint32_t b) { return output_position_[a] < output_position_[b]; });
    return true;
  }

  std::vector<std::string> uuids_of(const std::vector<std::uint32_t>& ordinals) const {
    std::vector<std::string> uuids;
    uuids.reserve(ordinals.size());
    for (const auto ordinal : ordinals) uuids.push_back(nodes_[ordinal].uuid);
    return uuids;
  }

  void store_input_locked(const std::string& uuid, const std::vector<std::uint32_t>& string_ids) {
    bool has_words = false, joins_exactly = true;
    for (std::size_t k = 0; k < string_ids.size(); ++k) {
      const StringInfo& info = strings_[string_ids[k]];
      has_words = has_words || !info.words.empty();
      // A "<" left open could pair with a ">" of a later string once joined.
      if (info.unclosed_tag && k + 1 < string_ids.size()) joins_exactly = false;
    }
    WordSeq joined;
    if (!joins_exactly) {
      std::string text;
      for (std::size_t k = 0; k < string_ids.size(); ++k) {
        if (k) text += '\n';
        text += string_text(string_ids[k]);
      }
      joined = intern_words(tokenize(text));
      has_words = !joined.empty();
    }
    if (!has_words) return;
    Node& node = nodes_[ordinal_of(uuid)];
    node.has_input = true;
    node.input_joined = !joins_exactly;
    node.joined_input = std::move(joined);
    node.input_strings.reset();
    node.input_plain.clear();
    if (joins_exactly) {
      // Extending the list stored last, the plain fragments of its strings are known.
      std::size_t from = 0;
      if (last_flat_.size() <= string_ids.size() && std::equal(last_flat_.begin(), last_flat_.end(), string_ids.begin())) {
        from = last_flat_.size();
        node.input_plain = last_plain_;
      }
      for (std::size_t k = from; k < string_ids.size(); ++k) {
        for (const auto fragment : strings_[string_ids[k]].plain_fragments) node.input_plain.set(fragment);
      }
      node.input_strings = share_string_list(string_ids);
      last_plain_ = node.input_plain;
    }
    ++node.input_version;
  }

  void store_output_locked(const std::string& uuid, const std::vector<std::uint32_t>& string_ids) {
    std::vector<OutputEntry> entries;
    std::size_t words = 0;
    for (const auto id : string_ids) {
      const StringInfo& info = strings_[id];
      for (std::size_t k = 0; k < info.fragments.size(); ++k) {
        entries.push_back(OutputEntry{info.fragments[k], info.fragment_url_like[k], {}});
        words += fragments_[info.fragments[k]].words.size();
      }
    }
    if (entries.empty()) return;
    const auto ordinal = ordinal_of(uuid);
    Node& node = nodes_[ordinal];
    if (!node.has_output) {
      if (output_position_.size() <= ordinal) output_position_.resize(ordinal + 1, 0);
      output_position_[ordinal] = static_cast<std::uint32_t>(output_order_.size());
      output_order_.push_back(ordinal);
    }
    for (const auto& entry : entries) {
      const std::uint32_t anchor = anchor_word(fragments_[entry.fragment].words);
      if (anchor_nodes_.size() <= anchor) anchor_nodes_.resize(anchor + 1);
      auto& nodes = anchor_nodes_[anchor];
      if (nodes.empty() || nodes.back() != ordinal) nodes.push_back(ordinal);
    }
    node.has_output = true;
    node.entries = std::move(entries);
    node.output_words = words;
    node.checked.clear();
    node.matched.clear();
    ++node.output_version;
  }

  // The word of `words` (not empty) that every common run able to match it
  // covers, the least used anchor among them. A match needs a run of m words
  // with m / o > 0.7 (the coverage rule asks 0.8, and the product rule's input
  // share is at most 1), so m >= floor(7o / 10) + 1 = m_min, and every run of
  // m_min or more words inside o covers the positions o - m_min .. m_min - 1.
  std::uint32_t anchor_word(const WordSeq& words) const {
    const std::size_t o = words.size();
    const std::size_t m_min = o * 7 / 10 + 1;
    std::uint32_t best = words[o - m_min];
    std::size_t best_uses = std::numeric_limits<std::size_t>::max();
    for (std::size_t k = o - m_min; k < m_min; ++k) {
      const std::uint32_t word = words[k];
      const std::size_t uses = word < anchor_nodes_.size() ? anchor_nodes_[word].size() : 0;
      if (uses < best_uses) {
        best = word;
        best_uses = uses;
      }
    }
    return best;
  }

  std::shared_ptr<const StringList> share_string_list(const std::vector<std::uint32_t>& string_ids) {
    std::shared_ptr<const StringList> list;
    if (last_list_ && last_list_->depth < kMaxStringListDepth && string_ids.size() >= last_flat_.size() &&
        std::equal(last_flat_.begin(), last_flat_.end(), string_ids.begin())) {
      list = std::make_shared<const StringList>(StringList{
          last_list_, std::vector<std::uint32_t>(string_ids.begin() + static_cast<std::ptrdiff_t>(last_flat_.size()),
                                                 string_ids.end()),
          last_list_->depth + 1});
    } else {
      list = std::make_shared<const StringList>(StringList{nullptr, string_ids, 0});
    }
    last_list_ = list;
    last_flat_ = string_ids;
    return list;
  }

  WordSeq input_words(const Node& node) const {
    if (node.input_joined) return node.joined_input;
    std::vector<const StringList*> chain;
    for (const StringList* part = node.input_strings.get(); part; part = part->prefix.get()) chain.push_back(part);
    WordSeq words;
    for (auto part = chain.rbegin(); part != chain.rend(); ++part) {
      for (const auto id : (*part)->tail) {
        const auto& string_words = strings_[id].words;
        words.insert(words.end(), string_words.begin(), string_words.end());
      }
    }
    return words;
  }

  bool contained_locked(std::uint32_t a, std::uint32_t b) {
    Node& out = nodes_[a];
    const Node& in = nodes_[b];
    if (!out.has_output || !in.has_input || out.output_words == 0) return false;
    const double total = static_cast<double>(out.output_words);
    // Lower bound: entries known to lie whole inside a contiguous run of b's input.
    std::size_t known = 0;
    for (const auto& entry : out.entries) {
      if (entry.inside.intersects(in.input_plain)) known += fragments_[entry.fragment].words.size();
    }
    if (static_cast<double>(known) / total >= CONTAINMENT_THRESHOLD) return true;

    const std::uint64_t key = (std::uint64_t{a} << 32) | b;
    if (const auto it = containment_memo_.find(key); it != containment_memo_.end() &&
                                                     it->second.output_version == out.output_version &&
                                                     it->second.input_version == in.input_version) {
      return it->second.contained;
    }
    if (!input_automaton_ || input_automaton_node_ != b || input_automaton_version_ != in.input_version) {
      input_automaton_ = std::make_unique<WordSuffixAutomaton>(input_words(in));
      input_automaton_node_ = b;
      input_automaton_version_ = in.input_version;
    }
    std::size_t matched = 0;
    for (const auto& entry : out.entries) matched += input_automaton_->longest_common_run(fragments_[entry.fragment].words);
    const bool contained = static_cast<double>(matched) / total >= CONTAINMENT_THRESHOLD;
    if (containment_memo_.size() >= kMaxMemoEntries) containment_memo_.clear();
    containment_memo_[key] = Containment{out.output_version, in.input_version, contained};
    return contained;
  }

  std::vector<std::uint32_t> prune_locked(std::uint32_t target, const std::vector<std::uint32_t>& sources) {
    if (sources.empty()) return {};  // no reach set can change
    Bitset source_set;
    for (const auto ordinal : sources) {
      source_set.set(ordinal);
      nodes_[ordinal].has_reach = true;
      nodes_[ordinal].reach.set(target);
    }
    for (auto& node : nodes_) {
      if (node.has_reach && node.reach.intersects(source_set)) node.reach.set(target);
    }
    std::vector<std::uint32_t> kept;
    for (const auto a : sources) {
      bool redundant = false;
      // The latest source is the likeliest to have taken in everything before it.
      for (std::size_t j = sources.size(); j-- > 0 && !redundant;) {
        const auto b = sources[j];
        redundant = b != a && nodes_[a].reach.test(b) && contained_locked(a, b);
      }
      if (!redundant) kept.push_back(a);
    }
    return kept;
  }

  std::string_view string_text(std::uint32_t id) const { return string_texts_[id]; }

  struct Containment {
    std::uint64_t output_version;
    std::uint64_t input_version;
    bool contained;
  };
  static constexpr std::size_t kMaxMemoEntries = 1 << 20;

  std::mutex mutex_;
  std::unordered_map<std::string, std::uint32_t> word_ids_;
  std::unordered_map<std::string_view, std::uint32_t> string_ids_;  // views into string_texts_
  std::vector<StringInfo> strings_;
  std::deque<std::string> string_texts_;  // every distinct string, by id; never moved
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> fragment_ids_;
  std::vector<Fragment> fragments_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::uint32_t> ordinals_;
  std::vector<std::uint32_t> output_order_;  // nodes in the order their outputs were first stored
  std::unordered_map<std::uint64_t, Containment> containment_memo_;
  std::unique_ptr<WordSuffixAutomaton> input_automaton_;  // of the input last tested for containment
  std::shared_ptr<const StringList> last_list_;  // the input strings stored last, to extend
  std::vector<std::uint32_t> last_flat_;
  Bitset last_plain_;  // the plain fragments of last_flat_'s strings
  std::vector<std::uint32_t> last_query_;  // the input strings searched last
  Bitset last_query_fragments_;            // their fragments
  std::size_t last_query_words_ = 0;       // and the words of those, counted per string
  std::vector<std::vector<std::uint32_t>> anchor_nodes_;  // by word: ordinals of nodes with an output fragment anchored there
  std::vector<std::uint32_t> output_position_;                 // by ordinal: place in output_order_
  std::size_t max_indexed_input_words_;
  std::uint64_t generation_ = 0;  // counts clear(): inputs read before it are of no use
  std::uint32_t input_automaton_node_ = 0;
  std::uint64_t input_automaton_version_ = 0;
};

}  // namespace

std::unique_ptr<DataflowMatcher> make_edge_matcher(std::size_t max_indexed_input_words) {
  return std::make_unique<EdgeMatcher>(max_indexed_input_words);
}

}  // namespace tarnel::server::recording
