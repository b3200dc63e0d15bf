// Dataflow edges found by content: the rules' edge cases on both matchers, and
// the fast matcher checked against the literal one on randomised runs.
#include <gtest/gtest.h>

#include <random>

#include "server/recording/dataflow_matcher.hpp"
#include "server/recording/match_text.hpp"

namespace tarnel::server::recording {
namespace {

using json::Value;
using Strings = std::vector<std::string>;
using Factory = std::unique_ptr<DataflowMatcher> (*)();

Value messages(const Strings& texts) {
  Value list = Value::array();
  for (const auto& text : texts) list.push_back({{"role", "user"}, {"content", text}});
  return {{"model", "gpt-x"}, {"messages", list}};
}

Value reply(const std::string& text) { return {{"id", "r1"}, {"content", text}}; }

std::string words(int from, int count, const std::string& stem = "w") {
  std::string out;
  for (int i = from; i < from + count; ++i) out += (out.empty() ? "" : " ") + stem + std::to_string(i);
  return out;
}

class EdgeRules : public ::testing::TestWithParam<Factory> {
 protected:
  std::unique_ptr<DataflowMatcher> matcher = GetParam()();

  Strings record(const std::string& uuid, const Value& input, const std::optional<Value>& output) {
    return matcher->record_node(uuid, input, output ? &*output : nullptr);
  }
};

TEST_P(EdgeRules, WholeOutputInsideALaterInputMakesASource) {
  record("a", messages({"start"}), reply(words(0, 10)));
  EXPECT_EQ(record("b", messages({"Context: " + words(0, 10) + " and more"}), std::nullopt), Strings{"a"});
}

TEST_P(EdgeRules, ShortOutputsNeedANearlyIdenticalFragment) {
  record("a", messages({"start"}), reply("alpha beta"));
  EXPECT_TRUE(record("b", messages({"alpha beta and a great many other words here"}), std::nullopt).empty());
  EXPECT_EQ(record("c", messages({"Alpha, beta!"}), std::nullopt), Strings{"a"});
}

TEST_P(EdgeRules, AUrlOutputMatchesAnyInputHoldingIt) {
  record("a", messages({"find it"}), reply("https://example.com/page"));
  EXPECT_TRUE(record("b", messages({"please open example.com and read the page in full detail"}), std::nullopt).empty());
  EXPECT_EQ(record("c", messages({"open https://example.com/page and summarise it in detail please"}), std::nullopt),
            Strings{"a"});
}

TEST_P(EdgeRules, EightOfTenContiguousWordsMatchSevenDoNot) {
  record("a", messages({"q"}), reply(words(0, 10)));
  EXPECT_EQ(record("b", messages({words(0, 8) + " x y z"}), std::nullopt), Strings{"a"});
  EXPECT_TRUE(record("c", messages({words(0, 7) + " x y z"}), std::nullopt).empty());
}

// A short input is looked up only among the outputs anchored at one of its
// words, so the anchor must be a word that every match covers. Here the
// output's rarest words sit at its ends, which a match of eight of its ten
// words leaves out.
TEST_P(EdgeRules, AMatchLeavingOutTheRarestWordsOfAnOutputIsFound) {
  for (int i = 2; i < 8; ++i) {
    for (const char* copy : {"x", "y"}) record("filler" + std::to_string(i) + copy, messages({"q"}), reply(words(i, 1)));
  }
  record("a", messages({"q"}), reply(words(0, 10)));
  EXPECT_EQ(record("b", messages({words(2, 8)}), std::nullopt), Strings{"a"});
  EXPECT_EQ(record("c", messages({words(0, 8)}), std::nullopt), Strings{"a"});
}

// After many calls the run holds far more fragments than a short input, and
// the fast matcher tests only the input's own: a fresh match, a remembered one
// and a miss must all come out as with the whole sets.
TEST_P(EdgeRules, AShortInputAfterManyCallsFindsItsSource) {
  for (int i = 0; i < 400; ++i) record("n" + std::to_string(i), messages({words(i, 3, "q")}), reply(words(i * 10, 10)));
  EXPECT_EQ(record("a", messages({"see " + words(1500, 10)}), std::nullopt), Strings{"n150"});
  EXPECT_EQ(record("b", messages({"see " + words(1500, 10)}), std::nullopt), Strings{"n150"});
  EXPECT_EQ(record("c", messages({"again " + words(1500, 10) + " and " + words(20, 10)}), std::nullopt),
            (Strings{"n2", "n150"}));
  EXPECT_TRUE(record("d", messages({"see " + words(1500, 5)}), std::nullopt).empty());
}

TEST_P(EdgeRules, BookkeepingKeysNeverMatchButToolCallIdsDo) {
  record("a", messages({"q"}), Value{{"model", words(0, 5)}, {"status", words(0, 5)}, {"id", "call_77"}});
  EXPECT_TRUE(record("b", messages({words(0, 5) + " call_77"}), std::nullopt).empty());

  record("c", messages({"q"}), Value{{"tool_calls", {{{"id", "call_99"}, {"name", "lookup"}}}}});
  const Value tool_result = {{"tool_call_id", "call_99"}, {"content", "forty two"}};
  EXPECT_EQ(record("d", tool_result, std::nullopt), Strings{"c"});
}

TEST_P(EdgeRules, LeadingPriorsBlocksAreIgnored) {
  record("a", messages({"q"}), reply("<tarnel-priors>\n" + words(0, 6) + "\n</tarnel-priors>\n\nthe real answer"));
  // The output's priors block is stripped too, so only "the real answer" counts.
  EXPECT_EQ(record("b", messages({"<tarnel-priors>\nguidance\n</tarnel-priors>\n\nthe real answer"}), std::nullopt),
            Strings{"a"});
  EXPECT_TRUE(record("c", messages({words(0, 6)}), std::nullopt).empty());
}

TEST_P(EdgeRules, HtmlPiecesAndJsonStringsAreMatchedSeparately) {
  record("a", messages({"q"}), reply(words(0, 5)));
  // Inside one long HTML text the output is still a whole piece.
  EXPECT_EQ(record("b", messages({"<p>" + words(50, 30) + "</p><p>" + words(0, 5) + "</p>"}), std::nullopt),
            Strings{"a"});
  record("c", messages({"q"}), reply("lone pair"));
  EXPECT_EQ(record("d", messages({"{\"note\": \"lone pair\", \"other\": \"" + words(60, 20) + "\"}"}), std::nullopt),
            Strings{"c"});
}

TEST_P(EdgeRules, ASourceWhoseOutputAlreadyFlowsThroughAnotherIsPruned) {
  record("a", messages({"q"}), reply(words(0, 10)));
  EXPECT_EQ(record("b", messages({words(0, 10)}), reply(words(100, 10))), Strings{"a"});
  EXPECT_EQ(record("c", messages({words(0, 10), words(100, 10)}), std::nullopt), Strings{"b"});

  // Only half of x's output reached y: z keeps both.
  record("x", messages({"q"}), reply(words(200, 10)));
  record("y", messages({words(200, 8) + " " + words(300, 20)}), reply(words(400, 10)));
  EXPECT_EQ(record("z", messages({words(200, 10), words(400, 10)}), std::nullopt), (Strings{"x", "y"}));
}

TEST_P(EdgeRules, ANewNodeIsNeverItsOwnSourceButARefinalizedOneCanBe) {
  EXPECT_TRUE(record("a", messages({words(0, 10)}), reply(words(0, 10))).empty());
  EXPECT_EQ(record("a", messages({words(0, 10)}), reply(words(0, 10))), Strings{"a"});
}

TEST_P(EdgeRules, RunsDoNotSeeEachOther) {
  record("a", messages({"q"}), reply(words(0, 10)));
  auto other_run = GetParam()();
  EXPECT_TRUE(other_run->record_node("b", messages({words(0, 10)}), nullptr).empty());
  matcher->clear();
  EXPECT_TRUE(record("c", messages({words(0, 10)}), std::nullopt).empty());
}

TEST_P(EdgeRules, ATagSpanningTwoStringsIsReadFromTheJoinedText) {
  // "<" left open in one message swallows the start of the next when joined,
  // so b's input words do not hold a's output and a stays a direct source of c.
  record("a", messages({"q"}), reply(words(0, 10)));
  record("b", messages({"see < here", words(0, 10) + " > end"}), reply(words(500, 10)));
  EXPECT_EQ(record("c", messages({words(0, 10), words(500, 10)}), std::nullopt), (Strings{"a", "b"}));
}

TEST_P(EdgeRules, AnOutputFoundInsideAJsonValueNeedNotBeInTheInputWords) {
  // Inside the JSON text the escaped line feed joins two words ("alphanbeta"),
  // so b's input words hold only half of a's output: c keeps both sources.
  record("a", messages({"q"}), reply("alpha beta gamma delta"));
  EXPECT_EQ(record("b", messages({R"({"k": "alpha\nbeta gamma delta"})"}), reply(words(0, 10))), Strings{"a"});
  EXPECT_EQ(record("c", messages({"alpha beta gamma delta", words(0, 10)}), std::nullopt), (Strings{"a", "b"}));
}

TEST_P(EdgeRules, ContainmentReadsTheInputWordsAcrossMessages) {
  // a's output is split over two of b's messages (b re-sends a's input and adds
  // one): in b's input words it is whole, so c gets b alone.
  record("a", messages({words(0, 8)}), reply(words(0, 10)));
  EXPECT_EQ(record("b", messages({words(0, 8), words(8, 2) + " more"}), reply(words(100, 10))), Strings{"a"});
  EXPECT_EQ(record("c", messages({words(0, 10), words(100, 10)}), std::nullopt), Strings{"b"});
}

TEST_P(EdgeRules, RepeatedCallsToOneAddressStayUnconnected) {
  // The same prompt sent again and again: each response echoes the address it
  // was sent to, which is no data flowing from one call into the next.
  const std::string url = "http://127.0.0.1:4242/v1/chat/completions";
  const Value input = {{"method", "POST"}, {"url", url},
                       {"body.messages", Value::array({{{"role", "user"}, {"content", "Plan a trip."}}})}};
  const Value output = {{"status_code", 200}, {"method", "POST"}, {"request_url", url},
                        {"content.choices.0.message.content", "Hello there."}};
  for (int call = 0; call < 40; ++call) {
    EXPECT_TRUE(record("c" + std::to_string(call), input, output).empty()) << call;
  }
}

// An input read ahead (as prepare reads it for finalize) is matched as its view
// is; once the matcher is cleared, it is of no use.
TEST_P(EdgeRules, AnInputReadAheadMatchesLikeItsView) {
  auto direct = GetParam()();
  const Value first = messages({"opening question here"});
  const auto ahead = matcher->read_input(first);
  EXPECT_EQ(matcher->record_node("a", *ahead, nullptr), direct->record_node("a", first, nullptr));
  const std::optional<Value> answer = reply(words(0, 10));
  EXPECT_EQ(record("b", messages({"q"}), answer), (Strings{}));
  direct->record_node("b", messages({"q"}), &*answer);
  const Value later = messages({"opening question here", words(0, 10)});
  const auto later_ahead = matcher->read_input(later);
  EXPECT_TRUE(matcher->can_use(*later_ahead));
  EXPECT_EQ(matcher->record_node("c", *later_ahead, nullptr), direct->record_node("c", later, nullptr));
  EXPECT_EQ(direct->record_node("d", later, nullptr), (Strings{"b"}));

  const auto stale = matcher->read_input(later);
  matcher->clear();
  EXPECT_FALSE(direct->can_use(*stale));
  if (GetParam() != &make_literal_edge_matcher) {
    EXPECT_FALSE(matcher->can_use(*stale));
    EXPECT_THROW(matcher->record_node("e", *stale, nullptr), std::invalid_argument);
  }
}

// The fast matcher as the server builds it, and with every input compared with
// every node (the path long inputs take).
std::unique_ptr<DataflowMatcher> make_fast_matcher() { return make_edge_matcher(); }
std::unique_ptr<DataflowMatcher> make_unindexed_matcher() { return make_edge_matcher(0); }

INSTANTIATE_TEST_SUITE_P(AllMatchers, EdgeRules,
                         ::testing::Values(&make_fast_matcher, &make_unindexed_matcher, &make_literal_edge_matcher),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Fast" : info.index == 1 ? "Unindexed" : "Literal");
                         });

// Random runs over a small vocabulary, so that partial overlaps, repeats,
// near-misses around the thresholds and pruning all happen often.
class RandomRun {
 public:
  explicit RandomRun(unsigned seed) : rng_(seed) {}

  std::string phrase(int min_words, int max_words) {
    static const Strings vocabulary = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta",
                                       "iota",  "kappa", "Lambda", "mu",   "nu",  "xi",   "omi", "pi"};
    std::string out;
    const int count = pick(min_words, max_words);
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + vocabulary[pick(0, static_cast<int>(vocabulary.size()) - 1)];
    return out;
  }

  // A piece of an earlier output: whole, cut, or with a word changed.
  std::string echo(const Strings& outputs) {
    const std::string& source = outputs[pick(0, static_cast<int>(outputs.size()) - 1)];
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = source.find(' ', start)) != std::string::npos; start = at + 1) {
      parts.push_back(source.substr(start, at - start));
    }
    parts.push_back(source.substr(start));
    int from = 0, to = static_cast<int>(parts.size());
    switch (pick(0, 3)) {
      case 0: break;
      case 1: from = pick(0, to - 1); break;
      case 2: to = pick(from + 1, to); break;
      default: parts[pick(0, to - 1)] = "changed"; break;
    }
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "" : " ") + parts[i];
    return out;
  }

  std::string decorate(std::string text) {
    switch (pick(0, 9)) {
      case 0: return "<b>" + text + "</b> " + phrase(1, 4);
      case 1: return "{\"a\": \"" + text + "\", \"b\": [\"" + phrase(1, 3) + "\"]}";
      case 2: return text + " <";
      case 3: return "> " + text;
      case 4: return "https://x.io/" + text;
      case 5: return "<tarnel-priors>\n" + phrase(2, 6) + "\n</tarnel-priors>\n\n" + text;
      default: return text;
    }
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(EdgeMatcher, AgreesWithTheLiteralRulesOnRandomRuns) {
  std::size_t found = 0, pruned = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomRun run(seed);
    auto fast = make_fast_matcher();
    auto unindexed = make_unindexed_matcher();
    auto literal = make_literal_edge_matcher();
    Strings outputs;
    std::string opening;
    const int calls = run.pick(2, 14);
    for (int call = 0; call < calls; ++call) {
      Strings texts;
      // Often the call re-sends the opening message and the conversation so
      // far, as chats do.
      if (!opening.empty() && run.pick(0, 2) == 0) texts.push_back(opening);
      if (run.pick(0, 1) == 0) {
        for (const auto& earlier : outputs) texts.push_back(run.pick(0, 4) ? earlier : run.echo({earlier}));
      }
      const int count = run.pick(1, 4);
      for (int k = 0; k < count; ++k) {
        std::string text = !outputs.empty() && run.pick(0, 2) > 0 ? run.echo(outputs) : run.phrase(1, 12);
        texts.push_back(run.decorate(text));
      }
      if (opening.empty()) opening = texts.front();
      const Value input = messages(texts);
      // Sometimes a call is finalized again under an earlier uuid.
      const std::string uuid = call > 2 && run.pick(0, 9) == 0 ? "n" + std::to_string(run.pick(0, call - 1))
                                                                : "n" + std::to_string(call);
      std::optional<Value> output;
      if (run.pick(0, 5) > 0) {
        Strings parts;
        const int part_count = run.pick(1, 3);
        for (int k = 0; k < part_count; ++k) parts.push_back(run.phrase(1, 9));
        output = Value{{"content", run.decorate(parts[0])}, {"extra", parts}};
        outputs.push_back(parts[0]);
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + ", call " + std::to_string(call));
      const auto sources = literal->find_source_nodes(input);
      ASSERT_EQ(fast->find_source_nodes(input), sources);
      ASSERT_EQ(unindexed->find_source_nodes(input), sources);
      const Value* out = output ? &*output : nullptr;
      const auto kept = literal->record_node(uuid, input, out);
      ASSERT_EQ(fast->record_node(uuid, input, out), kept);
      ASSERT_EQ(unindexed->record_node(uuid, input, out), kept);
      found += sources.size();
      pruned += sources.size() - kept.size();
    }
  }
  // The runs exercise both halves of the rules, not only empty answers.
  EXPECT_GT(found, 1000u);
  EXPECT_GT(pruned, 300u);
  std::printf("sources %zu pruned %zu\n", found, pruned);
}

}  // namespace
}  // namespace tarnel::server::recording
