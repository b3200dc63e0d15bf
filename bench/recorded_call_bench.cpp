// Times the server's side of one recorded LLM call, prepare and finalize, as an
// accumulating chat grows (every input holds the whole conversation so far).
// Runs in process against a ServerState whose flushes write nowhere, so only
// the request work is measured. Prints the median of each window of calls;
// asserts nothing.
//
// The "repeat" shape sends the same input and gets the same answer on every call
// (an agent retrying one prompt); it prints the graph's size at the end.
//
//   recorded_call_bench [calls=1000] [words_per_message=40] [chat|repeat]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/payload_view.hpp"
#include "server/internal_api/call_finalization.hpp"
#include "server/internal_api/call_preparation.hpp"
#include "server/state/server_state.hpp"

using Clock = std::chrono::steady_clock;
namespace json = tarnel::json;
using namespace tarnel::server;

namespace {

std::string message_text(int index, int words) {
  std::string text;
  for (int w = 0; w < words; ++w) text += "w" + std::to_string(index) + "x" + std::to_string(w) + " ";
  return text;
}

std::string chat_input(const std::vector<std::string>& messages) {
  json::Value body = json::Value::object();
  body["model"] = "gpt-4o";
  body["messages"] = json::Value::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    body["messages"].push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", messages[i]}});
  }
  json::Value raw = json::Value::object();
  raw["url"] = "https://api.openai.com/v1/chat/completions";
  raw["body"] = body;
  return tarnel::payload::input_envelope_json(raw, "httpx.Client.send");
}

std::string chat_output(const std::string& text) {
  json::Value raw = json::Value::object();
  raw["status_code"] = 200;
  raw["body"] = {{"choices", json::Value::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
  return tarnel::payload::output_envelope_json(raw, "httpx.Client.send");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int words = argc > 2 ? std::stoi(argv[2]) : 40;
  const bool repeat = argc > 3 && std::string(argv[3]) == "repeat";
  ServerState& state = *new ServerState(ServerStateOptions{.write_snapshot = [](const auto&) {}});
  RunAttempt attempt;
  attempt.run_id = "bench-run";
  attempt.project_id = "bench-project";
  state.start_run_attempt(attempt);

  std::vector<std::string> messages;
  std::vector<double> prepare_ms, finalize_ms;
  std::printf("%8s %14s %15s\n", "calls", "prepare_ms", "finalize_ms");
  for (int i = 1; i <= calls; ++i) {
    if (!repeat || messages.empty()) messages.push_back(message_text(2 * i, words));
    const std::string input = chat_input(messages);
    const auto start = Clock::now();
    const auto call = prepare_recorded_llm_call(state, {.run_id = "bench-run", .input_json = input,
                                                        .api_type = "httpx.Client.send"});
    const auto prepared = Clock::now();
    const std::string answer = message_text(repeat ? 1 : 2 * i + 1, words);
    FinalizeCallRequest finalize;
    finalize.run_id = "bench-run";
    finalize.node_uuid = call.node_uuid;
    // As the recording client finalizes: the prepared input, kind and suffix echoed.
    finalize.api_type = "httpx.Client.send";
    finalize.input_json = call.input_json;
    finalize.node_kind = call.node_kind;
    finalize.prompt_suffix_json = call.prompt_suffix_json;
    finalize.output_json = chat_output(answer);
    finalize.latency_seconds = 0.1;
    finalize_recorded_llm_call(state, finalize);
    const auto finalized = Clock::now();
    if (!repeat) messages.push_back(answer);
    prepare_ms.push_back(std::chrono::duration<double, std::milli>(prepared - start).count());
    finalize_ms.push_back(std::chrono::duration<double, std::milli>(finalized - prepared).count());
    if (i % (calls / 10 > 0 ? calls / 10 : 1) == 0) {
      std::printf("%8d %14.3f %15.3f\n", i, median(prepare_ms), median(finalize_ms));
      prepare_ms.clear();
      finalize_ms.clear();
    }
  }
  {
    auto guard = state.lock();
    if (const auto run = state.get_active_run("bench-run")) {
      std::printf("graph: %zu nodes, %zu edges\n", run->graph->topology().nodes.size(), run->graph->topology().edges.size());
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
