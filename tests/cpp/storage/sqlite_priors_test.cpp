// Prior records, folders, embeddings, retrievals and applied priors through the
// facade and the real SQLite backend with sqlite-vec.
#include <gtest/gtest.h>

#include <cstring>

#include "common/prior_folder_paths.hpp"
#include "common/validation_error.hpp"
#include "storage/errors.hpp"
#include "storage/sqlite/sqlite_error.hpp"
#include "storage/sqlite_facade_fixture.hpp"

namespace tarnel::storage {
namespace {

using json::Value;

// Packs the floats as raw 4-byte values in the machine's own byte order. The blob carries no
// length field, so its dimension follows from its size: vec({1, 0, 0}) is 12 bytes and vec({1, 0})
// is 8.
Bytes vec(std::initializer_list<float> values) {
  Bytes bytes(values.size() * 4);
  std::size_t i = 0;
  for (const float value : values) std::memcpy(bytes.data() + 4 * i++, &value, 4);
  return bytes;
}

// Fixture for the prior tests. Its helpers build and read data for project "p", so another project
// id in a test is there to check scoping.
class SqlitePriors : public testing::SqliteFacadeTest {
 protected:
  // Fills every text field with a filler so that a test names only what it checks. The default
  // status matters: the embedding query leaves out a prior saved as "draft".
  PriorRecord record(const std::string& prior_id, const std::string& path, const std::string& title = "t",
                     const std::string& status = "active") {
    PriorRecord prior;
    prior.prior_id = prior_id;
    prior.project_id = "p";
    prior.title = title;
    prior.summary = "s";
    prior.content = "c";
    prior.path = path;
    prior.prior_status = status;
    prior.when_to_use = "w";
    return prior;
  }

  // Keeps the order of the records, so a comparison with a list also checks the order the query
  // returned.
  TextList ids(const std::vector<PriorRecord>& records) {
    TextList out;
    for (const auto& prior : records) out.push_back(prior.prior_id);
    return out;
  }

  // Sorts the listing, so these tests do not pin the order in which the backend returns folders.
  // An empty parent lists the whole tree.
  TextList folders(const std::string& parent = "") {
    TextList paths = db_.list_folder_paths("p", parent);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Returns a one-row list that can go straight into a sync call. The source hash is a constant
  // because no test here compares it.
  Rows embedding(const std::string& prior_id, const Bytes& vector) {
    return {Row{{"prior_id", prior_id}, {"embedding_source_hash", "h"}, {"embedding", Row::binary(vector)}}};
  }

  // Reads only prior_id, so it serves score rows and embedding metadata rows alike, in the order
  // they came.
  TextList scored_ids(const Rows& rows) {
    TextList out;
    for (const Row& row : rows) out.push_back(row["prior_id"]);
    return out;
  }
};

// A canonical path is either empty, meaning the root, or a chain of segments that each end in a
// slash. Spaces, "%" and "_" are legal in a segment, which is why prefix queries have to take them
// literally.
TEST(PriorPaths, CanonicalPaths) {
  for (const char* path : {"", "a/", "a/b/", "with space/", "a_b%/"}) {
    EXPECT_TRUE(prior_paths::is_canonical_prior_path(path)) << path;
  }
  // Each entry breaks one form: no closing slash, a leading slash, an empty segment, a parent
  // step, or a segment with a leading dot. "a..b/" is refused too, although its dots do not form a
  // parent step.
  for (const char* path : {"a", "/a/", "a//b/", "a/../b/", "a..b/", "a/.hidden/", "/", "./"}) {
    EXPECT_FALSE(prior_paths::is_canonical_prior_path(path)) << path;
  }
}

TEST_F(SqlitePriors, SavingEnsuresFoldersKeepsCreatedAtAndRefusesOtherPaths) {
  PriorRecord prior = record("x", "a/b/");
  prior.aliases = {"é"};
  prior.validation_metadata = {{"ok", true}};
  prior.created_at = "2024-01-01T00:00:00+00:00";
  db_.save_prior_record(prior);
  // Saving one record at "a/b/" creates the folder and its ancestor, without any separate folder
  // call.
  EXPECT_EQ(folders(), (TextList{"a/", "a/b/"}));
  EXPECT_EQ((*pool_.query_one("SELECT aliases_json FROM prior_records"))["aliases_json"], "[\"é\"]");

  // A save without created_at must keep the stored value while the other fields are replaced. The
  // save further down gives a created_at and does overwrite it.
  prior.created_at.reset();
  prior.updated_at = "2024-02-02T00:00:00+00:00";
  prior.title = "new";
  db_.save_prior_record(prior);
  PriorRecord stored = *db_.load_prior_record("x", "p");
  EXPECT_EQ(stored.created_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(stored.title, "new");
  EXPECT_EQ(stored.aliases, TextList{"é"});
  EXPECT_EQ(stored.validation_metadata, (Value{{"ok", true}}));
  prior.created_at = "2025-01-01T00:00:00+00:00";
  db_.save_prior_record(prior);
  EXPECT_EQ(db_.load_prior_record("x", "p")->created_at, "2025-01-01T00:00:00+00:00");

  db_.save_prior_record(record("root", ""));
  EXPECT_EQ(folders(), (TextList{"a/", "a/b/"}));  // the root has no folder row

  // "a/../b/" would resolve to "b/". The save must refuse it instead of resolving it, and leave
  // neither a folder nor a record behind.
  EXPECT_THROW(db_.save_prior_record(record("bad", "a/../b/")), BadRequestError);
  EXPECT_FALSE(db_.folder_exists("p", "b/"));
  EXPECT_FALSE(db_.load_prior_record("bad", "p"));

  // One unknown field and one missing required field: validation has to collect both, hence two
  // issues instead of stopping at the first.
  Value fields = prior.to_backend_dict();
  fields["unexpected"] = 1;
  fields.erase("title");
  try {
    db_.save_prior_record(fields);
    FAIL() << "no validation error";
  } catch (const validation::ValidationError& error) {
    EXPECT_EQ(error.issues().size(), 2u);
  }
  // Damages the column behind the facade's back. Loading must raise the parse error and not pass
  // the record off as one without keywords.
  pool_.execute("UPDATE prior_records SET keywords_json = 'not json' WHERE prior_id = 'x'");
  EXPECT_THROW(db_.load_prior_record("x", "p"), json::ParseError);
}

// The paths are picked to trip a LIKE-style prefix match: "a_/" and "%/" contain wildcards, "ab/"
// shares a first letter with "a/", and "A/x/" differs from "a/x/" only in case.
TEST_F(SqlitePriors, PathPrefixesAreExactAndCaseSensitive) {
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"1", "a/"}, {"2", "a/x/"}, {"3", "ab/"}, {"4", "A/x/"}, {"5", "a_/"}, {"6", "a_/s/"}, {"7", "ab_/"},
           {"8", "%/"}, {"9", "x%/"}, {"0", ""}}) {
    db_.save_prior_record(record(id, path, "t" + id));
  }
  // With false as the last argument only records directly in the folder match; with true the
  // folders below it count as well.
  EXPECT_EQ(ids(db_.find_prior_records("p", "a/", false)), TextList{"1"});
  EXPECT_EQ(ids(db_.find_prior_records("p", "a/", true)), (TextList{"1", "2"}));
  // If "_" acted as a wildcard, "ab/" (record 3) would match here as well.
  EXPECT_EQ(ids(db_.find_prior_records("p", "a_/", true)), (TextList{"5", "6"}));
  // As a wildcard pattern this prefix would reach every path that contains a slash.
  EXPECT_EQ(ids(db_.find_prior_records("p", "%/", true)), TextList{"8"});
  EXPECT_EQ(db_.find_prior_records("p", "", true).size(), 10u);
  // The default arguments mean the root without its subfolders, so only the record with the empty
  // path is returned.
  EXPECT_EQ(ids(db_.find_prior_records("p")), TextList{"0"});
  EXPECT_EQ(folders("a/"), TextList{"a/x/"});

  // Only the leading part of a path is rewritten: "a/" becomes "c/" and "a/x/" becomes "c/x/",
  // hence the count of 2. Records and folders move through separate calls, so a full move needs
  // both.
  EXPECT_EQ(db_.relocate_prior_records("p", "a/", "c/"), 2);
  db_.relocate_folders("p", "a/", "c/");
  EXPECT_EQ(db_.load_prior_record("2", "p")->path, "c/x/");
  EXPECT_EQ(db_.load_prior_record("3", "p")->path, "ab/");
  EXPECT_EQ(db_.load_prior_record("4", "p")->path, "A/x/");
  EXPECT_TRUE(db_.folder_exists("p", "c/x/"));
  EXPECT_FALSE(db_.folder_exists("p", "a/"));

  // Deleting a folder takes its subfolders with it, while "ab/" stays.
  db_.delete_folder("p", "c/");
  EXPECT_FALSE(db_.folder_exists("p", "c/x/"));
  EXPECT_TRUE(db_.folder_exists("p", "ab/"));
  // Counts records 5 and 6: for a folder other than the root, removal covers the whole subtree.
  EXPECT_EQ(db_.remove_prior_records_at_path("p", "a_/"), 2);
  EXPECT_EQ(db_.remove_prior_records_at_path("p", ""), 1);  // the root: only records directly at it
  EXPECT_TRUE(db_.remove_prior_record("3", "p"));
  // Removing a record that is already gone reports false and does not throw.
  EXPECT_FALSE(db_.remove_prior_record("3", "p"));

  // A path that is not canonical would match by prefix beyond its folder ("a" reaches "ab_/").
  EXPECT_THROW(db_.relocate_prior_records("p", "a", "c/"), BadRequestError);
  // Here the source is canonical and the target is not; both sides are checked.
  EXPECT_THROW(db_.relocate_prior_records("p", "ab_/", "../x/"), BadRequestError);
  EXPECT_THROW(db_.relocate_folders("p", "a", "z/"), BadRequestError);
  EXPECT_THROW(db_.remove_prior_records_at_path("p", "a"), BadRequestError);
  EXPECT_THROW(db_.delete_folder("p", "a"), BadRequestError);
  EXPECT_THROW(db_.create_folder("p", "/etc/"), BadRequestError);
  // The valid "b/" comes before the bad path, yet it must not exist afterwards: one bad entry
  // refuses the whole list.
  EXPECT_THROW(db_.ensure_folder_paths("p", {"b/", "a//b/"}), BadRequestError);
  // Record 7 is still in place, so the refused calls that could have reached it changed nothing.
  EXPECT_EQ(db_.load_prior_record("7", "p")->path, "ab_/");
  EXPECT_FALSE(db_.folder_exists("p", "b/"));
}

// create_folder reports an existing folder as an error, while ensure_folder_paths accepts it and
// adds only what is missing.
TEST_F(SqlitePriors, FoldersCreateOnceAndListAtAnyDepth) {
  db_.create_folder("p", "a/");
  try {
    db_.create_folder("p", "a/");
    FAIL() << "no error";
  } catch (const AlreadyExistsError& error) {
    EXPECT_STREQ(error.what(), "Folder 'a/' already exists");
  }
  db_.ensure_folder_paths("p", {"a/", "a/x/", "a/x/y/", "b/"});
  db_.ensure_folder_paths("p", {});
  // Lists descendants at every depth but not the parent itself.
  EXPECT_EQ(folders("a/"), (TextList{"a/x/", "a/x/y/"}));
  EXPECT_EQ(folders(), (TextList{"a/", "a/x/", "a/x/y/", "b/"}));
  EXPECT_TRUE(db_.list_folder_paths("other", "").empty());
}

TEST_F(SqlitePriors, CosineTopKSkipsDraftsStrayVectorsAndBreaksTiesById) {
  db_.save_prior_record(record("b", "f/"));
  db_.save_prior_record(record("a", "f/"));
  db_.save_prior_record(record("far", "g/"));
  db_.save_prior_record(record("draft", "f/", "t", "draft"));
  db_.save_prior_record(record("short", "f/"));
  db_.save_prior_record(record("zero", "f/"));
  Rows rows;
  // "a" and "b" point the same way with different lengths, so both have cosine 1. "short" has two
  // dimensions, "zero" has no direction, and "no-record" has a vector but no prior record.
  for (const auto& [id, vector] : std::vector<std::pair<std::string, Bytes>>{
           {"a", vec({1, 0, 0})}, {"b", vec({2, 0, 0})}, {"far", vec({0, 1, 0})}, {"draft", vec({1, 0, 0})},
           {"short", vec({1, 0})}, {"zero", vec({0, 0, 0})}, {"no-record", vec({1, 0, 0})}}) {
    rows.push_back(embedding(id, vector)[0]);
  }
  db_.sync_prior_embeddings("p", "model-1", {"a", "b", "far", "draft", "short", "zero", "no-record"}, rows);

  const Rows scores = db_.query_prior_embedding_scores("p", "model-1", vec({1, 0, 0}), "", 10);
  // "a" precedes "b" by id although "b" was saved first. "far" is orthogonal to the query and
  // stays in with score 0, so a low score alone removes nothing.
  EXPECT_EQ(scored_ids(scores), (TextList{"a", "b", "far"}));
  EXPECT_NEAR(scores[0]["score"].get<double>(), 1.0, 1e-6);
  EXPECT_NEAR(scores[2]["score"].get<double>(), 0.0, 1e-6);
  EXPECT_EQ(scored_ids(db_.query_prior_embedding_scores("p", "model-1", vec({1, 0, 0}), "f/", 1)), TextList{"a"});
  // A query is compared only with vectors of its own dimension, so the two-float query finds just
  // "short".
  EXPECT_EQ(scored_ids(db_.query_prior_embedding_scores("p", "model-1", vec({1, 0}), "", 10)), TextList{"short"});
  // A zero vector, a blob that is not a whole number of floats, a limit of 0 and an unused model
  // key all give an empty result, not an error.
  EXPECT_TRUE(db_.query_prior_embedding_scores("p", "model-1", vec({0, 0, 0}), "", 10).empty());
  EXPECT_TRUE(db_.query_prior_embedding_scores("p", "model-1", Bytes{1, 2, 3}, "", 10).empty());
  EXPECT_TRUE(db_.query_prior_embedding_scores("p", "model-1", vec({1, 0, 0}), "", 0).empty());
  EXPECT_TRUE(db_.query_prior_embedding_scores("p", "model-2", vec({1, 0, 0}), "", 10).empty());
}

TEST_F(SqlitePriors, SyncReplacesAndRefusesMalformedVectorsWithoutWriting) {
  // The id list names the active priors and the rows carry the vectors to store. "b" is active
  // here without a vector, which is allowed.
  db_.sync_prior_embeddings("p", "k1", {"a", "b"}, embedding("a", vec({1, 0})));
  db_.sync_prior_embeddings("p", "k1", {"b"}, embedding("b", vec({0, 1})));
  EXPECT_EQ(scored_ids(db_.get_prior_embedding_meta("p")), TextList{"b"});  // a is no longer active
  // An empty active list would clear the project, so finding "b" afterwards shows that the bad
  // vector stops the call before the old rows are lost.
  EXPECT_THROW(db_.sync_prior_embeddings("p", "k1", {}, embedding("c", Bytes{1, 2, 3})), std::invalid_argument);
  EXPECT_EQ(scored_ids(db_.get_prior_embedding_meta("p")), TextList{"b"});  // nothing written
  db_.sync_prior_embeddings("p", "k2", {}, embedding("c", vec({1, 1})));
  const Rows meta = db_.get_prior_embedding_meta("p");
  ASSERT_EQ(meta.size(), 1u);  // an empty active list clears the project first
  EXPECT_EQ(meta[0]["prior_id"], "c");
  EXPECT_EQ(meta[0]["embedding_cache_key"], "k2");
}

TEST_F(SqlitePriors, RetrievalsAndAppliedPriors) {
  add_run("r", "p");
  add_run("other", "q");
  NewPriorRetrieval retrieval;
  retrieval.inherited_prior_ids = {"old"};
  retrieval.applied_priors = Value::array({{{"prior_id", "x"}, {"title", "é"}}});
  retrieval.injection_anchor = Value{{"index", 0}};
  retrieval.latency_tier = "LOW";
  const std::string id = db_.add_prior_retrieval("r", "n1", retrieval);
  EXPECT_EQ(id.size(), 36u);
  const PriorRetrievalRecord stored = *db_.get_prior_retrieval("r", "n1");
  EXPECT_EQ(stored.inherited_prior_ids, TextList{"old"});
  EXPECT_EQ(stored.applied_priors, retrieval.applied_priors);
  EXPECT_EQ(stored.injection_anchor, retrieval.injection_anchor);
  EXPECT_EQ(stored.latency_tier, "LOW");
  EXPECT_TRUE(stored.created_at.has_value());
  EXPECT_NE((*pool_.query_one("SELECT applied_priors_json FROM prior_retrievals"))["applied_priors_json"]
                .get<std::string>()
                .find("\\u00e9"),
            std::string::npos);
  // The run and node pair is unique, and a second insert surfaces as the raw SQLite error. An
  // empty node is refused earlier, with a BadRequestError.
  EXPECT_THROW(db_.add_prior_retrieval("r", "n1"), sqlite::SqliteError);  // one retrieval per call
  EXPECT_THROW(db_.add_prior_retrieval("r", ""), BadRequestError);

  // The flush's batch keeps an already stored retrieval and adds the new one.
  db_.backend()->add_prior_retrievals_query(
      {Row{{"retrieval_id", id}, {"run_id", "r"}, {"node_uuid", "n1"}, {"latency_tier", "MEDIUM"}},
       Row{{"retrieval_id", "r2"}, {"run_id", "r"}, {"node_uuid", "n2"}, {"created_at", "2024-01-01 00:00:00"}}});
  EXPECT_EQ(db_.get_prior_retrievals_for_run("r").size(), 2u);
  // The batch carried "MEDIUM" for the stored retrieval; "LOW" remains, so a conflict skips the
  // row and does not update it.
  EXPECT_EQ(db_.get_prior_retrieval("r", "n1")->latency_tier, "LOW");

  // The repeated "x" and the empty id are dropped, and the second call adds nothing new, which
  // leaves two rows: x and y.
  db_.add_priors_applied({"x", "x", "", "y"}, "r", "n1");
  db_.add_priors_applied({"x", "y"}, "r", "n1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM priors_applied"), 2);
  EXPECT_THROW(db_.add_priors_applied({"x"}, "r", ""), BadRequestError);
  // "other" belongs to project q, and "gone" has no run row at all; an applied prior is recorded
  // for both.
  db_.add_priors_applied({"x"}, "other", "n9");
  db_.add_priors_applied({"x"}, "gone", "n9");
  EXPECT_EQ(db_.get_runs_for_prior("x").size(), 3u);
  // With a project given, only runs known to belong to it remain. This drops "other" and also
  // "gone", whose project cannot be determined.
  const Rows scoped = db_.get_runs_for_prior("x", std::string("p"));
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0], (Value{{"runId", "r"}, {"nodeUuid", "n1"}, {"name", "r"}}));
  EXPECT_EQ(db_.get_priors_applied_for_run("gone")[0]["name"], "Unknown Run");
}

}  // namespace
}  // namespace tarnel::storage
