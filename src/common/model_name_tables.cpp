/*
 * Matches model ids, name tokens and tool URLs against constant tables and gives back display
 * names as views of string literals, which stay valid for the life of the process. Model ids are
 * tried pattern by pattern in row order, URLs go through one combined RE2 set, and tokens through
 * a hash map. Each lookup builds its own table on its first call and only reads it afterwards; a
 * pattern that RE2 rejects surfaces there as std::logic_error. Row order is part of the data in
 * both pattern tables, since an earlier row beats a later one.
 */
#include "common/model_name_tables.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnel::node_names {
namespace {

// Serves both pattern tables, which are matched differently: a model pattern must cover the whole
// id and needs no anchors, while a URL pattern is searched for at any position and so carries its
// own "^" and end condition.
struct PatternRow {
  const char* pattern;
  const char* display;
};

// Order matters: the first row that matches wins. "(?:[a-z]+\.)?" is an optional
// cloud region prefix such as "us.".
constexpr PatternRow kExactModelRows[] = {
    {R"(mistral-small-2603)", "Mistral Small 4"},
    {R"(mistral-moderation-2603)", "Mistral Moderation 2"},
    {R"(mistral-small-2506)", "Mistral Small 3.2"},
    {R"(voxtral-mini-tts-2603)", "Voxtral Mini TTS"},
    {R"(voxtral-tts-2603)", "Voxtral TTS"},
    {R"(voxtral-small-2507)", "Voxtral Small"},
    {R"(voxtral-mini-2507)", "Voxtral Mini"},
    {R"(voxtral-mini-2602)", "Voxtral Mini Transcribe 2"},
    {R"(voxtral-mini-transcribe-realtime-2602)", "Voxtral Mini Transcribe Realtime"},
    {R"(labs-leanstral-2603)", "Leanstral"},
    {R"(mistral-large-2512)", "Mistral Large 3"},
    {R"(ministral-14b-2512)", "Ministral 3 14B"},
    {R"(ministral-8b-2512)", "Ministral 3 8B"},
    {R"(ministral-3b-2512)", "Ministral 3 3B"},
    {R"(devstral-2512)", "Devstral 2"},
    {R"(labs-devstral-small-2512)", "Devstral Small 2"},
    {R"(devstral-medium-2507)", "Devstral Medium 1.0"},
    {R"(devstral-small-2507)", "Devstral Small 1.1"},
    {R"(devstral-small-2505)", "Devstral Small 1.0"},
    {R"(magistral-medium-2509)", "Magistral Medium 1.2"},
    {R"(magistral-small-2509)", "Magistral Small 1.2"},
    {R"(magistral-medium-2506)", "Magistral Medium 1.0"},
    {R"(magistral-small-2506)", "Magistral Small 1.0"},
    {R"(mistral-medium-2508)", "Mistral Medium 3.1"},
    {R"(magistral-medium-2507)", "Magistral Medium 1.1"},
    {R"(magistral-small-2507)", "Magistral Small 1.1"},
    {R"(codestral-2508)", "Codestral"},
    {R"(mistral-ocr-2512)", "OCR 3"},
    {R"(mistral-ocr-2505)", "OCR 2"},
    {R"(chatgpt-image-latest)", "ChatGPT Image"},
    {R"((?:openai/)?gpt-5\.2-chat-latest)", "GPT-5.2 Chat"},
    {R"(grok-latest)", "Grok 4.3"},
    {R"(grok-4\.3(?:-latest)?)", "Grok 4.3"},
    {R"(grok-4\.20-multi-agent(?:-latest|-0309|-beta-latest|-experimental-beta-0304|-experimental-beta-latest|-beta-0309)?)",
     "Grok 4.20 Multi-Agent Beta"},
    {R"(grok-4\.20(?:-0309)?(?:-reasoning|-non-reasoning)?)", "Grok 4.20"},
    {R"(grok-4\.20-(?:reasoning|non-reasoning)?-latest)", "Grok 4.20"},
    {R"(grok-4\.20-(?:reasoning|non-reasoning)?-gv2)", "Grok 4.20"},
    {R"(grok-4\.20(?:-beta|-beta-latest|-beta-latest-non-reasoning)?)", "Grok 4.20 Beta"},
    {R"(grok-4-1-fast(?:-reasoning|-non-reasoning)?(?:-latest)?)", "Grok 4.1 Fast"},
    {R"(grok-4-fast(?:-reasoning|-non-reasoning)?(?:-latest)?)", "Grok 4 Fast"},
    {R"(grok-4(?:-latest|-0709)?)", "Grok 4"},
    {R"(command-a-03-2025)", "Command A"},
    {R"(command-a-plus-05-2026)", "Command A+"},
    {R"(command-a-vision-07-2025)", "Command A Vision"},
    {R"(command-a-reasoning-08-2025)", "Command A Reasoning"},
    {R"(command-a-translate-08-2025)", "Command A Translate"},
    {R"((?:[a-z]+\.)?amazon\.nova-premier-v1(?::0)?)", "Amazon Nova Premier"},
    {R"((?:[a-z]+\.)?amazon\.nova-pro-v1(?::0)?)", "Amazon Nova Pro"},
    {R"((?:[a-z]+\.)?amazon\.nova-lite-v1(?::0)?)", "Amazon Nova Lite"},
    {R"((?:[a-z]+\.)?amazon\.nova-micro-v1(?::0)?)", "Amazon Nova Micro"},
    {R"((?:[a-z]+\.)?amazon\.nova-2-lite-v1(?::0)?)", "Amazon Nova 2 Lite"},
    {R"((?:[a-z]+\.)?amazon\.nova-2-sonic-v1(?::0)?)", "Amazon Nova 2 Sonic"},
    {R"((?:[a-z]+\.)?amazon\.nova-2-multimodal-embeddings-v1(?::0)?)", "Amazon Nova 2 Multimodal Embeddings"},
    {R"((?:[a-z]+\.)?amazon\.nova-sonic-v1(?::0)?)", "Amazon Nova Sonic"},
};

// Host (and path) of each known tool API. A host must follow the scheme
// directly and end at a port, path, query, fragment or the end, so a URL that
// only mentions the host elsewhere (query, user info) is not taken for it.
#define TOOL_HOST(host) R"(^https?://)" host R"((?::[0-9]+)?)"
// Without this end a longer name would match too: "/v1/parse?x=1" and "/v1/parse/" are accepted,
// "/v1/parser" is not.
#define TOOL_END R"((?:[/?#]|$))"
constexpr PatternRow kToolUrlRows[] = {
    {TOOL_HOST(R"(google\.serper\.dev)") TOOL_END, "Serper Search"},
    {TOOL_HOST(R"(scrape\.serper\.dev)") TOOL_END, "Serper Scrape"},
    {TOOL_HOST(R"(api\.search\.brave\.com)") "/res/v1/web/search" TOOL_END, "Brave Search"},
    {TOOL_HOST(R"(r\.jina\.ai)") "/", "Jina Scrape"},
    {TOOL_HOST(R"(api\.brightdata\.com)") "/request" TOOL_END, "BrightData"},
    {TOOL_HOST(R"(api\.patronus\.ai)") "/v1/evaluate" TOOL_END, "Patronus Eval"},
    {TOOL_HOST(R"(api\.contextual\.ai)") "/v1/parse" TOOL_END, "Contextual Parse"},
    {TOOL_HOST(R"(api\.contextual\.ai)") "/v1/rerank" TOOL_END, "Contextual Rerank"},
    {TOOL_HOST(R"(api\.parallel\.ai)") "/v1beta/search" TOOL_END, "Parallel Search"},
};
#undef TOOL_HOST
#undef TOOL_END

// Keys must be in lower case and unique: the lookup compares exact text, and the map built from
// this list keeps one entry per key. A value may be more than a respelling, as with "exp" ->
// "Experimental".
constexpr std::pair<std::string_view, std::string_view> kTokenOverrides[] = {
    {"airx", "AirX"},         {"aya", "Aya"},           {"awq", "AWQ"},           {"bf16", "BF16"},
    {"chatgpt", "ChatGPT"},   {"chatglm", "ChatGLM"},   {"claude", "Claude"},     {"codestral", "Codestral"},
    {"deepseek", "DeepSeek"}, {"devstral", "Devstral"}, {"exp", "Experimental"},  {"flashx", "FlashX"},
    {"fp8", "FP8"},           {"gemini", "Gemini"},     {"gemma", "Gemma"},       {"gguf", "GGUF"},
    {"glm", "GLM"},           {"gpt", "GPT"},           {"grok", "Grok"},         {"it", "IT"},
    {"kimi", "Kimi"},         {"llama", "Llama"},       {"magistral", "Magistral"}, {"medgemma", "MedGemma"},
    {"minimax", "MiniMax"},   {"mistral", "Mistral"},   {"mixtral", "Mixtral"},   {"ministral", "Ministral"},
    {"moonlight", "Moonlight"}, {"ocr", "OCR"},         {"omni", "Omni"},         {"onnx", "ONNX"},
    {"open", "Open"},         {"opus", "Opus"},         {"oss", "OSS"},           {"phi", "Phi"},
    {"pixtral", "Pixtral"},   {"pt", "PT"},             {"qwen", "Qwen"},         {"qwq", "QwQ"},
    {"sonnet", "Sonnet"},     {"tars", "TARS"},         {"tts", "TTS"},           {"ui", "UI"},
    {"vl", "VL"},             {"vlm", "VLM"},           {"voxtral", "Voxtral"},
};

// Compiled tables live for the whole process (never destroyed at exit, when a
// worker thread may still be naming a node).
struct CompiledRow {
  // Held by pointer because an RE2 object cannot be copied or moved, which a vector needs of its
  // elements.
  std::unique_ptr<RE2> pattern;
  std::string_view display;
};

// The array is taken by reference so that N comes from the table itself; a row added there needs
// no change here. The result keeps the table's order, on which first-match lookup depends.
template <std::size_t N>
std::vector<CompiledRow> compile_rows(const PatternRow (&rows)[N]) {
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; its error text goes into the exception below
  // instead.
  options.set_log_errors(false);
  std::vector<CompiledRow> compiled;
  compiled.reserve(N);
  for (const PatternRow& row : rows) {
    auto pattern = std::make_unique<RE2>(row.pattern, options);
    if (!pattern->ok()) {
      // A bad pattern is a mistake in the table, so one stops the whole build. The static being
      // initialised stays unset after the throw, and the next lookup tries again.
      throw std::logic_error(std::string("bad naming pattern ") + row.pattern + ": " + pattern->error());
    }
    compiled.push_back(CompiledRow{std::move(pattern), row.display});
  }
  return compiled;
}

}  // namespace

// compute_label calls this after peeling vendor and region prefixes and before the family
// formatters, so a row here overrides a family's display. An id that fits no row costs one match
// attempt per row.
std::optional<std::string_view> exact_model_display_name(std::string_view model_id) {
  static const auto& rows = *new std::vector<CompiledRow>(compile_rows(kExactModelRows));
  for (const CompiledRow& row : rows) {
    // FullMatch ties both ends, so "mistral-large-2512-x" fits no row. "grok-4.20" fits a "Grok
    // 4.20" row and also the later "Grok 4.20 Beta" row, and gets the first; "grok-4.20-beta" fits
    // only the later one.
    if (RE2::FullMatch(model_id, *row.pattern)) return row.display;
  }
  return std::nullopt;
}

// The token is not lowered here: "gpt" gives "GPT", but "GPT" finds nothing.
std::optional<std::string_view> token_override(std::string_view lower_token) {
  // Keys and values are views of the literals above, so building the map copies no text.
  static const auto& overrides = *new std::unordered_map<std::string_view, std::string_view>(
      std::begin(kTokenOverrides), std::end(kTokenOverrides));
  const auto it = overrides.find(lower_token);
  if (it == overrides.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> tool_display_name_for_url(std::string_view url) {
  // Every call's URL is looked up: one pass over all rows, the first row that
  // matches anywhere in the URL wins.
  static const RE2::Set& rows = *[] {
    RE2::Options options;
    options.set_log_errors(false);
    // UNANCHORED lets a match start at any position, but the "^" in TOOL_HOST still ties each row
    // to the start of the URL.
    auto* set = new RE2::Set(options, RE2::UNANCHORED);
    for (const PatternRow& row : kToolUrlRows) {
      std::string error;
      // Add returns the new pattern's index, counted from 0, or -1 on error. As the rows are added
      // in order and a failure throws, that index is also the row's position in kToolUrlRows.
      if (set->Add(row.pattern, &error) < 0) throw std::logic_error(std::string("bad naming pattern ") + row.pattern + ": " + error);
    }
    // The set must be compiled after the last Add and before the first Match.
    if (!set->Compile()) throw std::logic_error("naming patterns do not compile together");
    return set;
  }();
  std::vector<int> matched;
  if (!rows.Match(url, &matched) || matched.empty()) return std::nullopt;
  return kToolUrlRows[*std::min_element(matched.begin(), matched.end())].display;
}

}  // namespace tarnel::node_names
