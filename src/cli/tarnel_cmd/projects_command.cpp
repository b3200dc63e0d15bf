// tarnel projects: lists the projects, or shows one by id or prefix.
#include <memory>

#include "cli/tarnel_cmd/commands.hpp"
#include "cli/tarnel_cmd/project_prefix.hpp"
#include "cli/tarnel_cmd/server_access.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"

namespace tarnel::cli {

// Both spellings fill the same `target`, which stays empty when neither is given. CLI11 keeps a
// reference to it, so it must outlive the parse.
CLI::Option* add_project_id_option(CLI::App& command, std::optional<std::string>& target, const std::string& help) {
  return command.add_option("--project-id,--proj-id", target, help);
}

// The shared optional outlives this function because the returned runner holds it: CLI11 writes to
// it while parsing, and the runner reads it afterwards.
CommandRunner add_projects_command(CLI::App& tool) {
  auto* command = tool.add_subcommand("projects", "List projects or fetch a single project");
  describe(*command, "List all visible projects with their project IDs, or fetch one project by ID/prefix.");
  auto project_id = std::make_shared<std::optional<std::string>>();
  command->add_option("project_id", *project_id,
                      "Optional project ID or unambiguous prefix to fetch a single project.");
  return [project_id] {
    if (!*project_id) return print_json(server_request("GET", "/ui/projects"));
    // The prefix becomes a full id before the request is built; a blank, unknown or ambiguous one
    // throws here, so the single-project request is never sent.
    const std::string full_id = resolve_project_id_prefix(**project_id);
    return print_json(server_request("GET", "/ui/projects/" + path_segment(full_id)));
  };
}

}  // namespace tarnel::cli
