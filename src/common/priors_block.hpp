#pragma once
// The priors block: the managed text that carries priors into a prompt field.
//
//   <tarnel-priors>
//   <!-- {"priors":[{"prior_id":"a1b2c3d4"}]} -->
//   guidance text
//
//   ## heading
//   content
//   </tarnel-priors>
//
// The manifest comment lets later readers find the prior ids of a block that an
// earlier call left in a prompt. This is the one writer of the block; the
// recording client's writer produces the same bytes.
#include <filesystem>
#include <span>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::priors_block {

inline constexpr const char* kGuidanceFileName = "priors_block_guidance.json";

// The guidance text of every block, read from the packaged data file on the
// first call (thread-safe). Throws std::runtime_error when the file is missing,
// is not JSON or has no text member "guidance"; a process that depends on the
// writer calls this at start-up so that it fails there.
const std::string& guidance();

// Reads a guidance file: a JSON object whose member "guidance" is text. Throws
// std::runtime_error naming the file and the fault.
std::string load_guidance(const std::filesystem::path& path);

// Renders the block for `priors`, each a JSON object with the text members
// "prior_id", "title" or "name", and "content" (a missing or null member counts
// as empty). Priors without an id get a section but no manifest entry. `manual`
// marks a block that the agent injected itself ("manual": true in the manifest).
// An empty list gives the empty text. Throws std::invalid_argument when a prior
// is not an object or one of those members is neither text nor null.
std::string render_priors_block(std::span<const json::Value> priors, bool manual = false);

}  // namespace tarnel::priors_block
