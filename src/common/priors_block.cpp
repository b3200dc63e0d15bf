/*
 * Renders priors as one tagged text block: a JSON manifest of their ids, the shared guidance, then
 * a headed section for each prior. render_priors_block checks that each entry is an object before
 * it reads members through text_member, which rejects values that are not text. The guidance is
 * loaded once per process and then shared by later calls.
 */
#include "common/priors_block.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/assets.hpp"

namespace tarnel::priors_block {
namespace {

// A prior's text member; missing and null read as empty.
std::string_view text_member(const json::Value& prior, const char* key) {
  const auto it = prior.find(key);
  if (it == prior.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("prior member \"") + key + "\" must be text");
  return it->get_ref<const std::string&>();
}

// An empty member counts as absent, so {"title": "", "name": "Retry"} gives "Retry". The returned
// view points into prior and must not outlive it.
std::string_view heading_of(const json::Value& prior) {
  for (const char* key : {"title", "name", "prior_id"}) {
    const std::string_view value = text_member(prior, key);
    if (!value.empty()) return value;
  }
  return "Untitled";
}

}  // namespace

std::string load_guidance(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("priors block guidance file not found: " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  json::Value document;
  try {
    document = json::parse_tolerant(buffer.str());
  } catch (const json::ParseError& error) {
    throw std::runtime_error("priors block guidance file " + path.string() + " is not JSON: " + error.what());
  }
  const auto it = document.is_object() ? document.find("guidance") : document.end();
  if (it == document.end() || !it->is_string()) {
    throw std::runtime_error("priors block guidance file " + path.string() + " has no text member \"guidance\"");
  }
  return it->get<std::string>();
}

const std::string& guidance() {
  // The string is never freed, so the reference stays valid even during static destruction. If
  // loading throws, the static stays uninitialised and the next call tries again.
  static const std::string& text = *new std::string(load_guidance(assets::asset_path(kGuidanceFileName)));
  return text;
}

std::string render_priors_block(std::span<const json::Value> priors, bool manual) {
  if (priors.empty()) return {};
  for (const auto& prior : priors) {
    if (!prior.is_object()) throw std::invalid_argument("each prior must be a JSON object");
  }

  json::Value manifest_priors = json::Value::array();
  for (const auto& prior : priors) {
    const std::string_view id = text_member(prior, "prior_id");
    if (!id.empty()) manifest_priors.push_back(json::Value{{"prior_id", id}});
  }
  json::Value manifest = json::Value::object();
  manifest["priors"] = std::move(manifest_priors);
  // The member is written only when true, so an ordinary block carries no "manual": false.
  if (manual) manifest["manual"] = true;

  std::string block = "<tarnel-priors>\n<!-- ";
  block += json::dumps(manifest, json::form_compact());
  block += " -->\n";
  block += guidance();
  block += "\n\n";
  bool first = true;
  for (const auto& prior : priors) {
    // The separator goes before each section but the first, so the last content is followed by
    // just one line feed and the closing tag.
    if (!first) block += "\n\n";
    first = false;
    block += "## ";
    block += heading_of(prior);
    block += '\n';
    block += text_member(prior, "content");
  }
  block += "\n</tarnel-priors>";
  return block;
}

}  // namespace tarnel::priors_block
