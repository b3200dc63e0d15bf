/*
 * Turns an optional project or user id into a bound equality condition on the run row, where none
 * and "" both add nothing; clause and value are appended together, so placeholders and params stay
 * in step.
 */
#include "storage/sqlite/run_sql.hpp"

namespace tarnel::storage::sqlite::run_sql {

bool given(const std::optional<std::string>& id) { return id.has_value() && !id->empty(); }

void Conditions::project(const std::optional<std::string>& project_id) {
  if (!given(project_id)) return;
  add("r.project_id = ?");
  params.emplace_back(*project_id);
}

void Conditions::user(const std::optional<std::string>& user_id) {
  if (!given(user_id)) return;
  add("r.user_id = ?");
  params.emplace_back(*user_id);
}

}  // namespace tarnel::storage::sqlite::run_sql
