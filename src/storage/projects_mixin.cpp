/*
 * Serves project rows, tags and folder locations by checking input, running backend queries and
 * trimming the rows to the keys callers may see. Project reads go through normalize_project_row,
 * so the single-setting getters, which build on get_project, can convert values directly. Tag
 * changes look up the project, run or tag first and throw before writing. Location methods compare
 * folders through folder_prefix rather than by their stored spelling. Operations with several
 * queries keep one backend pointer throughout, and the only state held here is the mutex used by
 * upsert_project.
 */
#include "storage/projects_mixin.hpp"

#include <algorithm>

#include "common/paths.hpp"
#include "common/random_uuid.hpp"
#include "common/unicode.hpp"
#include "storage/errors.hpp"
#include "storage/project_settings.hpp"

namespace tarnel::storage {

namespace {

// The keys given out by both get_project and get_all_projects. Adding one here changes the result
// of both.
constexpr const char* kProjectKeys[] = {"project_id",          "org_id",
                                        "name",                "description",
                                        "priors_latency_tier", "prior_injection_disabled"};

// Copies just the named keys. A key the row lacks is set to null, so the result has the same shape
// whatever the backend returned, and extra columns do not leak out.
Row pick(const Row& row, std::initializer_list<const char*> keys) {
  Row out = Row::object();
  for (const char* key : keys) {
    const auto it = row.find(key);
    out[key] = it == row.end() ? json::Value() : *it;
  }
  return out;
}

Row public_tag(const Row& row) { return pick(row, {"tag_id", "name", "color"}); }

Rows public_tags(const Rows& rows) {
  Rows tags;
  for (const Row& row : rows) tags.push_back(public_tag(row));
  return tags;
}

// The absolute form of a folder with one trailing separator.
std::string folder_prefix(const std::string& path) {
  // The trailing slash makes prefix tests stop at folder borders: "/w/app/" does not match
  // "/w/application/". The root "/" already ends in one and stays as it is.
  std::string absolute = paths::absolute(path);
  if (absolute.empty() || absolute.back() != '/') absolute.push_back('/');
  return absolute;
}

}  // namespace

std::optional<Row> ProjectsMixin::get_project(const std::string& project_id) {
  auto row = backend()->get_project_query(project_id);
  if (!row) return std::nullopt;
  Row project = normalize_project_row(std::move(*row));
  Row out = Row::object();
  for (const char* key : kProjectKeys) out[key] = project[key];
  return out;
}

Rows ProjectsMixin::get_all_projects() {
  Rows projects;
  // The rows are a temporary result owned by this loop, so each can be moved from instead of
  // copied.
  for (Row& row : backend()->get_all_projects_query(std::nullopt)) {
    Row project = normalize_project_row(std::move(row));
    Row out = Row::object();
    for (const char* key : kProjectKeys) out[key] = project[key];
    out["created_at"] = project.value("created_at", json::Value());
    out["last_run_at"] = project.value("last_run_at", json::Value());
    projects.push_back(std::move(out));
  }
  return projects;
}

void ProjectsMixin::upsert_project(const std::string& project_id, const std::string& name,
                                   const OptText& description, const OptText& priors_latency_tier,
                                   const std::optional<json::Value>& prior_injection_disabled,
                                   const OptText& org_id) {
  // Held until the write is done. Releasing it after the read would let another upsert change a
  // setting in between, and this one would then put the old value back.
  std::lock_guard guard(project_upsert_mutex_);
  const std::shared_ptr<DatabaseBackend> store = backend();
  const std::optional<Row> stored = store->get_project_query(project_id);
  // Gives null both for a new project and for a missing column. The normalisers turn that null
  // into the default.
  auto stored_value = [&](const char* key) {
    if (!stored) return json::Value();
    const auto it = stored->find(key);
    return it == stored->end() ? json::Value() : *it;
  };
  // A given tier wins even if it is invalid: with "LOW" stored, no argument keeps "LOW", while
  // "fast" or empty text gives "MEDIUM".
  const std::string tier = normalize_priors_latency_tier(
      priors_latency_tier ? json::Value(*priors_latency_tier) : stored_value("priors_latency_tier"));
  // A JSON null counts as not given here, so it keeps the stored flag instead of clearing it.
  const bool flag = normalize_prior_injection_disabled(
      prior_injection_disabled && !prior_injection_disabled->is_null() ? *prior_injection_disabled
                                                                       : stored_value("prior_injection_disabled"));
  // The org id needs the wider interface, so the cast asks whether this backend has it. The result
  // is a borrowed pointer, kept alive by store.
  if (auto* access = dynamic_cast<AccessOperations*>(store.get())) {
    access->upsert_project_query(project_id, name, description, tier, flag, org_id);
  } else {
    // Backends without organisations take the row without one.
    store->upsert_project_query(project_id, name, description, tier, flag);
  }
}

void ProjectsMixin::update_project_last_run_at(const std::string& project_id) {
  backend()->update_project_last_run_at_query(project_id);
}

std::string ProjectsMixin::get_project_priors_latency_tier(const std::string& project_id) {
  const auto project = get_project(project_id);
  // The default covers only a missing project; for an existing one, normalisation has already made
  // the value a string.
  return project ? (*project)["priors_latency_tier"].get<std::string>() : DEFAULT_PRIORS_LATENCY_TIER;
}

bool ProjectsMixin::get_project_prior_injection_disabled(const std::string& project_id) {
  const auto project = get_project(project_id);
  return project && (*project)["prior_injection_disabled"].get<bool>();
}

void ProjectsMixin::delete_project(const std::string& project_id) { backend()->delete_project_query(project_id); }

Rows ProjectsMixin::get_project_tags(const std::string& project_id) {
  return public_tags(backend()->get_project_tags_query(project_id));
}

// Checks run in a fixed order: project, blank name, then duplicates, so the first failure decides
// the message. The trimmed name is stored in its original letter case, and the lower-cased form is
// used just for comparing. With "beta" stored, " Beta " is refused.
Row ProjectsMixin::create_project_tag(const std::string& project_id, const std::string& name,
                                      const std::string& color) {
  const std::shared_ptr<DatabaseBackend> store = backend();
  if (!store->get_project_query(project_id)) throw BadRequestError("Project not found.");
  const std::string trimmed(unicode::py_strip(name));
  if (trimmed.empty()) throw BadRequestError("Tag name is required.");
  const std::string folded = unicode::py_lower(trimmed);
  for (const Row& tag : store->get_project_tags_query(project_id)) {
    if (unicode::py_lower(tag["name"].get<std::string>()) == folded) {
      throw BadRequestError(kTagNameTaken);
    }
  }
  const std::string tag_id = random_uuid4();
  store->insert_project_tag_query(tag_id, project_id, trimmed, color);
  const auto stored = store->get_project_tag_query(tag_id);
  // The stored row is preferred, as it shows what the backend kept. If it cannot be read back, the
  // same three keys are built from the input.
  return stored ? public_tag(*stored) : Row{{"tag_id", tag_id}, {"name", trimmed}, {"color", color}};
}

void ProjectsMixin::delete_project_tag(const std::string& project_id, const std::string& tag_id) {
  const std::shared_ptr<DatabaseBackend> store = backend();
  const auto tag = store->get_project_tag_query(tag_id);
  // The lookup is by tag id alone, so the owner must be compared here. A tag of another project
  // gets the same message as one that does not exist.
  if (!tag || row_text(*tag, "project_id") != project_id) throw BadRequestError("Tag not found.");
  store->delete_project_tag_query(project_id, tag_id);
}

Rows ProjectsMixin::replace_run_tags(const std::string& run_id, const TextList& tag_ids) {
  const std::shared_ptr<DatabaseBackend> store = backend();
  const auto context = store->get_run_tag_context_query(run_id);
  if (!context) throw BadRequestError("Run not found.");
  const OptText project_id = row_text(*context, "project_id");
  if (!project_id || project_id->empty()) {
    throw BadRequestError("Tags can only be assigned to project-scoped runs.");
  }
  // Keeps the first of each id in the given order, so [a, b, a] becomes [a, b]. The size
  // comparison below depends on this: three ids against two found rows would be refused wrongly.
  TextList unique;
  for (const std::string& tag_id : tag_ids) {
    if (std::find(unique.begin(), unique.end(), tag_id) == unique.end()) unique.push_back(tag_id);
  }
  // Fewer rows than ids means that some id is unknown or belongs to another project. An empty list
  // skips the check and goes on to clear the run's tags.
  if (!unique.empty() && store->get_project_tags_by_ids_query(*project_id, unique).size() != unique.size()) {
    throw BadRequestError("All tags must belong to the run's project.");
  }
  store->replace_run_tags_query(run_id, unique);
  return public_tags(store->get_tags_for_runs_query({run_id}));
}

std::map<std::string, std::string> ProjectsMixin::get_project_metric_kind_map(const OptText& project_id) {
  std::map<std::string, std::string> kinds;
  if (!project_id || project_id->empty()) return kinds;
  for (const Row& row : backend()->get_project_metric_kinds_query(*project_id)) {
    // If a metric key occurs in several rows, the last one wins.
    kinds[row["metric_key"].get<std::string>()] = row["metric_kind"].get<std::string>();
  }
  return kinds;
}

void ProjectsMixin::upsert_project_location(const std::string& user_id, const std::string& project_id,
                                            const std::string& project_location) {
  const std::shared_ptr<DatabaseBackend> store = backend();
  // A folder names one project per user, however its path is written ("app" and
  // "app/"): another row of the same folder goes, or lookups would pick either.
  const std::string folder = folder_prefix(project_location);
  for (const Row& row : store->get_project_at_location_query(user_id, project_location)) {
    const OptText location = row_text(row, "project_location");
    const OptText owner = row_text(row, "project_id");
    // With "/w/app/" stored and "/w/app" given, both prefixes are "/w/app/" but the texts differ,
    // so the old row goes, whichever project it names. A row with the identical text is left to
    // the upsert.
    if (location && owner && *location != project_location && folder_prefix(*location) == folder) {
      store->delete_project_location_query(user_id, *owner, *location);
    }
  }
  store->upsert_project_location_query(user_id, project_id, project_location);
}

std::optional<std::pair<std::string, std::string>> ProjectsMixin::find_project_for_location(
    const std::string& user_id, const std::string& path) {
  // The path gets a trailing slash too, so a location contains itself. For "/w/app/src", the
  // locations "/w" and "/w/app" both match with prefix lengths 3 and 7, and the second wins.
  const std::string wanted = folder_prefix(path);
  std::optional<std::pair<std::string, std::string>> best;
  std::size_t best_length = 0;
  for (const Row& row : backend()->get_project_at_location_query(user_id, path)) {
    const OptText location = row_text(row, "project_location");
    const OptText project_id = row_text(row, "project_id");
    if (!location || !project_id) continue;
    const std::string prefix = folder_prefix(*location);
    // Nested project folders: the deepest containing folder names the project.
    if (wanted.starts_with(prefix) && (!best || prefix.size() > best_length)) {
      // Returns the location as stored, not its absolute form, so it can be passed on to
      // delete_project_location.
      best = std::make_pair(*project_id, *location);
      best_length = prefix.size();
    }
  }
  return best;
}

Rows ProjectsMixin::get_all_project_locations(const std::string& project_id) {
  return backend()->get_all_project_locations_query(project_id);
}

Rows ProjectsMixin::get_all_project_location_rows(const std::optional<TextList>& project_ids) {
  // No list and an empty list differ: the first is passed on as no filter, the second selects
  // nothing and needs no query.
  if (project_ids && project_ids->empty()) return {};
  return backend()->get_all_project_location_rows_query(project_ids);
}

void ProjectsMixin::delete_project_location(const std::string& user_id, const std::string& project_id,
                                            const std::string& project_location) {
  backend()->delete_project_location_query(user_id, project_id, project_location);
}

CountsById ProjectsMixin::get_all_project_user_counts(const std::optional<TextList>& project_ids) {
  if (project_ids && project_ids->empty()) return {};
  return backend()->get_all_project_user_counts_query(project_ids);
}

}  // namespace tarnel::storage
