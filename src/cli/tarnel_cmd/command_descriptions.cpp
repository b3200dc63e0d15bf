/*
 * Keeps long help texts in a function-local static map keyed by the sub-command's address, then
 * writes them over the short ones. describe has to run first; a command without an entry keeps its
 * short text.
 */
#include <map>

#include "cli/tarnel_cmd/commands.hpp"

namespace tarnel::cli {
namespace {

std::map<CLI::App*, std::string>& long_descriptions() {
  static std::map<CLI::App*, std::string> descriptions;
  return descriptions;
}

}  // namespace

void describe(CLI::App& command, std::string description) { long_descriptions()[&command] = std::move(description); }

void use_long_descriptions(CLI::App& tool) {
  for (auto* command : tool.get_subcommands()) {
    const auto found = long_descriptions().find(command);
    if (found != long_descriptions().end()) command->description(found->second);
  }
}

}  // namespace tarnel::cli
