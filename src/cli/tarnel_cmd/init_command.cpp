// tarnel init: ties a folder to a stored project (writing the project marker
// when there is none) and creates or updates the project through the server.
#include <iostream>
#include <memory>

#include "cli/tarnel_cmd/commands.hpp"
#include "cli/tarnel_cmd/init_command_line.hpp"
#include "cli/tarnel_cmd/server_access.hpp"
#include "cli/tarnel_cmd/store_projects.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/paths.hpp"
#include "common/project_marker.hpp"
#include "common/project_names.hpp"
#include "common/prompt.hpp"
#include "common/random_uuid.hpp"
#include "common/unicode.hpp"

namespace tarnel::cli {
namespace {

struct InitOptions {
  std::optional<std::string> project_root;
  std::optional<std::string> project_name;
  std::optional<std::string> project_description;
};

// The given name trimmed; a name of blanks only ends the command with
// "Project name is required.".
std::optional<std::string> normalized_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  try {
    return project::normalize_project_name(*name);
  } catch (const std::invalid_argument& e) {
    // Nothing is returned after this catch, so the function relies on fail not coming back.
    fail(e.what());
  }
}

// An absent text stays absent, but a text of blanks becomes an empty string that still counts as
// given. In init_with_marker that sends an empty description to the server.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(unicode::py_strip(*text));
}

json::Value ok_project(json::Value project) {
  json::Value out = json::Value::object();
  out["status"] = "ok";
  out["project"] = std::move(project);
  return out;
}

// Hands a failure answer back unchanged. On success the id and name come from the server's answer,
// null where it lacks them, while the root and description are repeated from the arguments.
json::Value create_project(const std::string& project_id, const std::string& root, const std::string& name,
                           const std::string& description) {
  json::Value body = {{"project_id", project_id}, {"location", root}, {"name", name}, {"description", description}};
  json::Value answer = server_request("POST", "/ui/create-project", {}, body);
  if (is_failure(answer)) return answer;
  json::Value project = json::Value::object();
  project["status"] = "created";
  project["project_root"] = root;
  project["project_id"] = answer.value("project_id", json::Value());
  project["name"] = answer.value("name", json::Value());
  project["description"] = description;
  return ok_project(std::move(project));
}

// Works from the id in the marker: creates the project if the server does not return it, updates
// it if a name or description was given, and otherwise only reports what is stored. The name is
// checked before the first request, so a blank one changes nothing.
json::Value init_with_marker(const std::string& root, const InitOptions& options) {
  const auto name = normalized_name(options.project_name);
  const auto description = trimmed(options.project_description);
  const std::string project_id = project::read_project_id(root);
  const json::Value stored = server_request("GET", "/ui/projects/" + path_segment(project_id));
  // Any failure or non-object answer leads to creation under the marker's id, so the folder keeps
  // the id it already has. Without a given name, one is suggested from the folder and the stored
  // projects.
  if (is_failure(stored) || !stored.is_object()) {
    return create_project(project_id, root,
                          name ? *name : project::suggest_project_name_for_root(root, project_id, all_stored_projects()),
                          description.value_or(""));
  }
  json::Value project = json::Value::object();
  if (name || description) {
    // Both fields are sent each time, the one not given being filled from the stored project. With
    // only --project-name, the body carries the new name and the stored description.
    json::Value body = {{"project_id", project_id},
                        {"name", name ? json::Value(*name) : stored.value("name", json::Value())},
                        {"description", description ? json::Value(*description) : stored.value("description", json::Value())}};
    const json::Value answer = server_request("POST", "/ui/update-project", {}, body);
    if (is_failure(answer)) return answer;
    project["status"] = "updated";
    project["project_root"] = root;
    const auto updated = answer.find("project");
    if (updated != answer.end() && updated->is_object()) {
      for (const auto& [key, value] : updated->items()) project[key] = value;
    }
    return ok_project(std::move(project));
  }
  project["status"] = "existing";
  project["project_root"] = root;
  // Copied after status and project_root are set, so a stored field with either of those names
  // replaces the value above.
  for (const auto& [key, value] : stored.items()) project[key] = value;
  return ok_project(std::move(project));
}

// Settles the name before anything is written, so a blank name or an ended prompt leaves no marker
// behind.
json::Value init_without_marker(const std::string& root, const InitOptions& options) {
  auto name = normalized_name(options.project_name);
  const auto description = trimmed(options.project_description);
  if (!name) {
    const std::string suggested = project::suggest_project_name_for_root(root, std::nullopt, all_stored_projects());
    // With nobody to ask, the answer is a failure whose next_command already holds the suggested
    // name, ready to be run as it stands.
    if (!can_prompt()) {
      json::Value missing = failure("Missing required project field: --project-name");
      missing["next_command"] = format_init_command(root, suggested, options.project_description);
      return missing;
    }
    std::cout << "Project name (default: " << suggested << ")\n";
    try {
      name = prompt::ask_field("> ", {.convert = [](const std::string& typed) { return project::normalize_project_name(typed); },
                                      .default_value = suggested,
                                      .error_message = "Project name is required."});
    } catch (const prompt::EndOfInput&) {
      fail("Missing required project field: --project-name");
    }
  }
  const std::string project_id = random_uuid4();
  // The marker is written before the server is asked. If creation fails the marker stays, and a
  // later init that finds it tries again with the same id instead of drawing a new one.
  project::write_project_id(root, project_id);
  return create_project(project_id, root, *name, description.value_or(""));
}

}  // namespace

CommandRunner add_init_command(CLI::App& tool) {
  auto* command = tool.add_subcommand("init", "Create or update local Tarnel setup");
  describe(*command, "Configure local project setup.");
  // The parser fills these options after this function has returned, and the runner reads them
  // later still. Shared ownership through the lambda keeps the addresses bound below valid.
  auto options = std::make_shared<InitOptions>();
  command->add_option("--project-root", options->project_root, "Project root to initialize or update.");
  command->add_option("--project-name", options->project_name, "Create or update the Tarnel project name.");
  command->add_option("--project-description", options->project_description,
                      "Create or update the Tarnel project description.");
  return [options] {
    // Without a root, a given name or description is refused, since there is no folder to apply it
    // to; with no options at all the command succeeds and reports the project as skipped.
    if (!options->project_root) {
      if (options->project_name || options->project_description) {
        json::Value missing = failure("--project-root is required when setting project metadata.");
        missing["next_command"] = format_init_command(paths::absolute("."), options->project_name.value_or("<project-name>"),
                                                      options->project_description);
        return print_json(missing);
      }
      return print_json({{"status", "ok"}, {"project", {{"status", "skipped"}}}});
    }
    const std::string root = paths::absolute(*options->project_root);
    if (!paths::is_dir(root)) return print_json(failure("Directory does not exist: " + root));
    // From here on the folder that find_project_root returned serves as the root, even if it
    // differs from the path given.
    if (const auto marker_root = project::find_project_root(root)) {
      return print_json(init_with_marker(marker_root->string(), *options));
    }
    return print_json(init_without_marker(root, *options));
  };
}

}  // namespace tarnel::cli
