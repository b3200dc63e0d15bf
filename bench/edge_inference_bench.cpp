// Times dataflow-edge inference over an accumulating chat: call n's input holds
// the system prompt and the whole conversation so far (every earlier user
// message and model reply), as chat agents send it. Reports, at a few call
// numbers, the server time of finalizing the call's graph update, with the
// envelope texts read, and of matching alone; the literal reading of the rules
// is timed on the sizes it can reach. A second run shape, an agent that reads
// a new document in every call, shows the cost of much new text against many
// earlier nodes. Asserts nothing; prints whether each graph came out as the
// expected chain.
//
//   edge_inference_bench [calls=1000] [repetitions=5] [literal_calls=30]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/graph/live_run_graph.hpp"
#include "server/recording/node_update.hpp"

using namespace tarnel;
using server::recording::DataflowMatcher;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSystemWords = 500;
constexpr int kUserWords = 20;
constexpr int kReplyWords = 60;

// Three shapes of run: a chat that re-sends the whole conversation; an agent
// whose every call reads a new 1,000-word document and the previous reply, so
// that most of each input is text never seen before; and an agent making many
// small unrelated calls, whose questions and replies share common words (no
// call is the source of another).
enum class Shape { kChat, kFreshDocuments, kSmallCalls };

class Chat {
 public:
  Chat(unsigned seed, Shape shape) : rng_(seed), shape_(shape) { system_ = text(kSystemWords); }

  std::string text(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      out += (i ? " " : "") + std::string("w") + std::to_string(std::uniform_int_distribution<int>(0, 4999)(rng_));
    }
    return out;
  }

  // Half common words, half rare ones.
  std::string mixed_text(int count) {
    static const char* const common[] = {"the", "a", "of", "and", "to", "in", "is", "what", "about", "says",
                                         "from", "report", "for", "on", "with", "this"};
    std::string out;
    for (int i = 0; i < count; ++i) {
      out += i ? " " : "";
      out += std::uniform_int_distribution<int>(0, 1)(rng_) ? common[std::uniform_int_distribution<int>(0, 15)(rng_)]
                                                              : text(1);
    }
    return out;
  }

  // The input envelope of the next call and the reply it gets.
  std::pair<std::string, std::string> next_call() {
    json::Value messages = json::Value::array();
    if (shape_ != Shape::kSmallCalls) messages.push_back({{"role", "system"}, {"content", system_}});
    if (shape_ == Shape::kSmallCalls) {
      messages.push_back({{"role", "user"}, {"content", "tell me what the report says about " + mixed_text(6)}});
    } else if (shape_ == Shape::kChat) {
      turns_.push_back({{"role", "user"}, {"content", text(kUserWords)}});
      for (const auto& turn : turns_) messages.push_back(turn);
    } else {
      if (!turns_.empty()) messages.push_back(turns_.back());
      messages.push_back({{"role", "user"}, {"content", "Document: " + text(1000)}});
    }
    const json::Value body = {{"model", "gpt-4o"}, {"messages", messages}};
    const json::Value input = {{"raw", {{"url", "https://api.openai.com/v1/chat/completions"}, {"body", body}}},
                               {"to_show", {{"body", body}}}};
    const std::string reply = shape_ == Shape::kSmallCalls ? mixed_text(kReplyWords) : text(kReplyWords);
    turns_.push_back({{"role", "assistant"}, {"content", reply}});
    const json::Value output = {{"raw", {{"status_code", 200}, {"content", reply}}},
                                {"to_show", {{"content", reply}}}};
    return {json::dumps(input), json::dumps(output)};
  }

 private:
  std::mt19937 rng_;
  Shape shape_;
  std::string system_;
  std::vector<json::Value> turns_;
};

struct Sample {
  double update_ms;  // the whole graph update, envelope texts included
  double match_ms;   // matching alone on the read views
};

// One run; returns per-call samples and whether the edges came out as the shape
// expects (a chain, or none for unrelated small calls).
using MatcherFactory = std::unique_ptr<DataflowMatcher> (*)();

std::vector<Sample> run_chat(MatcherFactory make_matcher, int calls, unsigned seed, bool& chain,
                             Shape shape = Shape::kChat) {
  auto matcher = make_matcher();
  auto views_matcher = make_matcher();
  Chat chat(seed, shape);
  server::graph::LiveRunGraph graph;
  std::vector<Sample> samples;
  chain = true;
  // A second matcher gets the same calls as read views, to time matching
  // without the envelope texts.
  for (int n = 1; n <= calls; ++n) {
    auto [input, output] = chat.next_call();
    const std::string uuid = "node-" + std::to_string(n);
    server::recording::NodeUpdateRequest request{"run", uuid, input, output, "httpx.Client.send",
                                                 std::nullopt, 0.5, std::nullopt, std::nullopt};
    const json::Value input_view = json::parse_tolerant(input)["to_show"];
    const json::Value output_view = json::parse_tolerant(output)["to_show"];

    const auto start = Clock::now();
    const json::Value message = server::recording::build_graph_node_update(*matcher, request);
    const auto updated = Clock::now();
    const auto same_edges = views_matcher->record_node(uuid, input_view, &output_view);
    const auto matched = Clock::now();

    std::vector<std::string> edges = message["incoming_edges"].get<std::vector<std::string>>();
    graph.add_node(server::graph::IncomingNode::from_dict(message["node"]), edges);
    const bool linked = shape != Shape::kSmallCalls && n > 1;
    const std::vector<std::string> expected =
        linked ? std::vector<std::string>{"node-" + std::to_string(n - 1)} : std::vector<std::string>{};
    if (edges != expected || same_edges != edges) chain = false;
    samples.push_back({std::chrono::duration<double, std::milli>(updated - start).count(),
                       std::chrono::duration<double, std::milli>(matched - updated).count()});
  }
  const std::size_t expected_edges = shape == Shape::kSmallCalls ? 0 : static_cast<std::size_t>(calls - 1);
  if (graph.topology().edges.size() != expected_edges) chain = false;
  return samples;
}

void report(const char* name, const std::vector<std::vector<Sample>>& runs, const std::vector<int>& checkpoints) {
  for (const int call : checkpoints) {
    std::vector<double> update, match;
    for (const auto& samples : runs) {
      // The five calls up to the checkpoint, in every repetition.
      for (int n = std::max(1, call - 4); n <= call && n <= static_cast<int>(samples.size()); ++n) {
        update.push_back(samples[n - 1].update_ms);
        match.push_back(samples[n - 1].match_ms);
      }
    }
    if (update.empty()) continue;
    std::sort(update.begin(), update.end());
    std::sort(match.begin(), match.end());
    const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf("%-8s call %5d  update median %8.3f ms (min %8.3f, max %8.3f)   matching median %8.3f ms (min %8.3f, max %8.3f)\n",
                name, call, median(update), update.front(), update.back(), median(match), match.front(), match.back());
  }
}

// Runs `repetitions` runs of one shape with the server's matcher and reports
// them; true when every graph came out as the shape expects.
bool time_shape(const char* name, Shape shape, unsigned seed, int calls, int repetitions,
                const std::vector<int>& checkpoints) {
  std::vector<std::vector<Sample>> runs;
  bool expected = true;
  for (int r = 0; r < repetitions; ++r) {
    bool as_expected = false;
    runs.push_back(run_chat(+[] { return server::recording::make_edge_matcher(); }, calls,
                            seed + static_cast<unsigned>(r), as_expected, shape));
    expected = expected && as_expected;
  }
  report(name, runs, checkpoints);
  return expected;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  // The literal rules are cubic over such a chat: 40 calls take minutes.
  const int literal_calls = argc > 3 ? std::atoi(argv[3]) : 30;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("accumulating chat: %d-word system prompt, %d-word user turns, %d-word replies\n", kSystemWords,
              kUserWords, kReplyWords);

  std::vector<int> checkpoints;
  for (const int call : {1, 10, 20, 30, 50, 100, 250, 500, 750, 1000}) {
    if (call <= calls) checkpoints.push_back(call);
  }
  const bool fast_chain = time_shape("fast", Shape::kChat, 1000, calls, repetitions, checkpoints);
  std::printf("fast: graph is a chain of %d edges: %s\n", calls - 1, fast_chain ? "yes" : "NO");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory so far: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  std::printf("agent reading a new 1000-word document in every call, with the previous reply\n");
  const bool fresh_chain = time_shape("fresh", Shape::kFreshDocuments, 2000, calls, repetitions, checkpoints);
  std::printf("fresh: graph is a chain of %d edges: %s\n", calls - 1, fresh_chain ? "yes" : "NO");

  std::printf("agent making small unrelated calls whose questions and replies share common words\n");
  const bool small_unlinked = time_shape("small", Shape::kSmallCalls, 3000, calls, repetitions, checkpoints);
  std::printf("small: graph has no edges: %s\n", small_unlinked ? "yes" : "NO");

  if (literal_calls > 0) {
    std::vector<int> literal_points;
    for (const int call : checkpoints) {
      if (call <= literal_calls) literal_points.push_back(call);
    }
    std::vector<std::vector<Sample>> literal_runs;
    bool literal_chain = true;
    for (int r = 0; r < std::min(repetitions, 2); ++r) {
      bool chain = false;
      literal_runs.push_back(run_chat(&server::recording::make_literal_edge_matcher, literal_calls, 1000 + r, chain));
      literal_chain = literal_chain && chain;
    }
    report("literal", literal_runs, literal_points);
    std::printf("literal: graph is a chain of %d edges: %s\n", literal_calls - 1, literal_chain ? "yes" : "NO");
  }
  return 0;
}
