/*
 * Turns stored project rows into the JSON the UI gets, and settles which projects and which user
 * id a request works with. Local mode sees every project under one fixed user id; otherwise both
 * follow from the request's identity.
 */
#include "server/ui_api/project_views.hpp"

#include "common/paths.hpp"
#include "server/auth/auth.hpp"
#include "server/ui_api/ui_answers.hpp"
#include "storage/database_manager.hpp"
#include "storage/errors.hpp"

namespace tarnel::server::ui {

json::Value project_payload(const storage::Row& project, const std::optional<std::string>& role) {
  json::Value out = json::Value::object();
  out["project_id"] = project.value("project_id", json::Value());
  out["name"] = project.value("name", json::Value());
  const auto description = storage::row_text(project, "description");
  // Sent as "" when the row has none, while a missing name goes out as null.
  out["description"] = description.value_or("");
  out["priors_latency_tier"] = project.value("priors_latency_tier", json::Value(kDefaultLatencyTier));
  const json::Value disabled = project.value("prior_injection_disabled", json::Value(false));
  // The type is tested first because get<bool>() throws on a null or a number.
  out["prior_injection_disabled"] = disabled.is_boolean() ? disabled.get<bool>() : false;
  if (role) out["role"] = *role;
  return out;
}

storage::Rows visible_projects(const auth::AuthIdentity& identity) {
  if (identity.is_local() || auth::is_local_auth_mode()) return storage::DB().get_all_projects();
  // An identity without a user id sees no projects at all, instead of falling back to the full
  // list.
  if (!identity.user_id || identity.user_id->empty()) return {};
  return storage::DB().get_projects_for_user(*identity.user_id, identity.org_id);
}

json::Value name_list(const storage::Rows& projects) {
  json::Value list = json::Value::array();
  for (const auto& project : projects) {
    list.push_back({{"project_id", project.value("project_id", json::Value())},
                    {"name", project.value("name", json::Value())}});
  }
  return list;
}

storage::Row require_project(const std::string& project_id) {
  auto project = storage::DB().get_project(project_id);
  // Thrown as a storage error, not a ui_error, so callers wanting their own status must look the
  // project up themselves.
  if (!project) throw storage::ResourceNotFoundError("Project not found.");
  return *project;
}

LocationUser location_user(const http::Request& request, const char* empty_message) {
  if (auth::is_local_auth_mode()) {
    auto identity = auth::get_request_identity(request);
    return {identity, std::string(auth::LOCAL_DEPLOYMENT_USER_ID)};
  }
  auto identity = auth::require_user_identity(request);
  std::string user_id = identity.user_id.value_or("");
  // The text comes from the caller, so each route can word its own 403.
  if (user_id.empty()) throw ui_error(403, empty_message);
  return {identity, user_id};
}

std::string absolute_location(const std::string& location) { return paths::absolute(location); }

}  // namespace tarnel::server::ui
