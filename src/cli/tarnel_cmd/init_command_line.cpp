/*
 * Gathers plain words, starting with the command itself and adding a flag and value for each
 * option present in the order root, name, description; quoting is left to shell::join at the end.
 */
#include "cli/tarnel_cmd/init_command_line.hpp"

#include <vector>

#include "common/shell_quote.hpp"

namespace tarnel::cli {

std::string format_init_command(const std::optional<std::string>& project_root,
                                const std::optional<std::string>& project_name,
                                const std::optional<std::string>& project_description) {
  std::vector<std::string> words = {"tarnel", "init"};
  const std::pair<const char*, const std::optional<std::string>*> options[] = {
      {"--project-root", &project_root}, {"--project-name", &project_name}, {"--project-description", &project_description}};
  for (const auto& [flag, value] : options) {
    // An option holding an empty string still counts as given and keeps its flag.
    if (!value->has_value()) continue;
    words.emplace_back(flag);
    words.push_back(**value);
  }
  return shell::join(words);
}

}  // namespace tarnel::cli
