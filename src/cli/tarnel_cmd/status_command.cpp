// tarnel status: whether the local user and the project of a folder are set up.
// Works on the store and the project marker only; no server needed.
#include <filesystem>
#include <memory>

#include "cli/tarnel_cmd/commands.hpp"
#include "cli/tarnel_cmd/store_projects.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/paths.hpp"
#include "common/project_marker.hpp"
#include "common/project_names.hpp"
#include "storage/sqlite/demo_seed.hpp"

namespace tarnel::cli {
namespace {

// The pointer refers into `projects` and holds only while that array lives unchanged; null means
// the store has no such project.
const json::Value* find_project(const json::Value& projects, const std::string& project_id) {
  for (const auto& row : projects) {
    if (row.value("project_id", json::Value()) == project_id) return &row;
  }
  return nullptr;
}

// Name and description of a stored project; for a project the store does not
// hold, a free name suggested from its folder and an empty description.
void add_name_and_description(json::Value& status, const json::Value* stored, const std::string& root,
                              const std::string& project_id, const json::Value& projects) {
  // `stored` may be null. The project list is needed in that case as well, since the suggestion is
  // made against it.
  if (stored != nullptr) {
    status["name"] = stored->value("name", json::Value());
    status["description"] = stored->value("description", json::Value());
  } else {
    status["name"] = project::suggest_project_name_for_root(root, project_id, projects);
    status["description"] = "";
  }
}

// Tries the sources in order: a project marker found from the folder, then a folder known to the
// store, then neither. The marker wins, so a folder that has both is reported as "existing".
// "status" starts as "missing" and is overwritten once a source answers.
json::Value project_status(const std::string& location) {
  json::Value status = json::Value::object();
  status["status"] = "missing";
  status["checked_path"] = location;
  // Returns before the store is read, so this answer has no "suggested_name".
  if (!paths::is_dir(location)) return status;

  const json::Value projects = all_stored_projects();
  if (const auto root = project::find_project_root(location)) {
    const std::string project_id = project::read_project_id(*root);
    const json::Value* stored = find_project(projects, project_id);
    status["status"] = "existing";
    status["project_root"] = root->string();
    status["project_id"] = project_id;
    add_name_and_description(status, stored, root->string(), project_id, projects);
    // A marker can name a project that the store does not hold. The status is still "existing",
    // but this is false and the name above is only a suggestion.
    status["db_record_present"] = stored != nullptr;
    return status;
  }
  // Reached only when no marker was found: the store still knows the folder or one enclosing it,
  // so the project id comes from there.
  if (const auto found = stored_location_for(storage::sqlite::LOCAL_DEPLOYMENT_USER_ID, location)) {
    status["status"] = "restorable";
    status["project_root"] = found->project_location;
    status["project_id"] = found->project_id;
    add_name_and_description(status, find_project(projects, found->project_id), found->project_location,
                             found->project_id, projects);
    return status;
  }
  // No project id exists yet, hence the nullopt; "status" stays "missing".
  status["suggested_name"] = project::suggest_project_name_for_root(location, std::nullopt, projects);
  return status;
}

}  // namespace

CommandRunner add_status_command(CLI::App& tool) {
  auto* command = tool.add_subcommand("status", "Inspect local Tarnel setup state");
  describe(*command, "Report whether the local Tarnel user and project are configured for a path.");
  auto path = std::make_shared<std::optional<std::string>>();
  command->add_option("--path", *path, "Path to inspect. Defaults to the current working directory.");
  return [path] {
    const std::string inspected = paths::absolute(path->value_or("."));
    // Anything that is not a directory is judged by its parent: "/work/app/main.py" is checked as
    // "/work/app", and a "/work/new" that does not exist as "/work". The answer keeps both, the
    // first as "path" and the second as "checked_path".
    const std::string location =
        paths::is_dir(inspected) ? inspected : std::filesystem::path(inspected).parent_path().string();
    json::Value project = project_status(location);
    // Has to be read before `project` is moved into the answer below.
    const bool ready = project["status"] == "existing" || project["status"] == "restorable";

    json::Value user = json::Value::object();
    user["status"] = "configured";
    user["user_id"] = storage::sqlite::LOCAL_DEPLOYMENT_USER_ID;
    user["full_name"] = storage::sqlite::LOCAL_DEPLOYMENT_NAME;
    user["email"] = "";

    json::Value out = json::Value::object();
    out["status"] = "ok";
    out["path"] = inspected;
    out["user"] = std::move(user);
    out["project"] = std::move(project);
    // "project" and "record" share one flag, so a restorable project counts as ready for both.
    out["ready"] = {{"user", true}, {"project", ready}, {"record", ready}};
    return print_json(out);
  };
}

}  // namespace tarnel::cli
