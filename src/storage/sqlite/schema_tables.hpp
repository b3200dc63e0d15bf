#pragma once
// The CREATE statements of the store, in their current form.
#include <string>

namespace tarnel::storage::sqlite::schema_sql {

std::string create_users();
extern const char* const CREATE_PROJECTS;
extern const char* const CREATE_RUNS;
extern const char* const CREATE_ORGS;
extern const char* const CREATE_PROJECT_MEMBERS;
extern const char* const CREATE_PROJECT_AGENTS;
extern const char* const CREATE_RUN_COUNT_TRIGGERS;
extern const char* const CREATE_METRIC_AND_TAG_TABLES;
extern const char* const CREATE_LLM_CALLS;
extern const char* const CREATE_ANNOTATION_AND_PRIOR_LINK_TABLES;
extern const char* const CREATE_PRIOR_RECORDS;
extern const char* const CREATE_PRIOR_FOLDERS;
extern const char* const CREATE_PRIOR_EMBEDDINGS;
extern const char* const CREATE_INDEXES;

}  // namespace tarnel::storage::sqlite::schema_sql
