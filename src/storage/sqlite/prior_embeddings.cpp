/*
 * Keeps one embedding per prior and project and ranks priors by cosine similarity to a query
 * vector. A sync checks all its input, then removes outdated rows and upserts the new ones in one
 * transaction. The search reads only rows with the same cache key, so the key passed to both must
 * match for a stored vector to be found.
 */
#include <cmath>
#include <cstring>
#include <set>

#include "storage/sqlite/priors.hpp"

namespace tarnel::storage::sqlite::priors {

namespace {

// A vector blob: a non-empty whole number of little-endian 32-bit floats.
bool is_vector_blob(const std::vector<std::uint8_t>& bytes) { return !bytes.empty() && bytes.size() % 4 == 0; }

// True once one component is finite and not zero, so (0, 0, 1) passes and (0, 0, 0) does not. The
// bytes are copied into a float because a byte buffer need not be aligned for one.
bool has_direction(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float value = 0;
    std::memcpy(&value, bytes.data() + i, 4);
    if (value != 0.0F && std::isfinite(value)) return true;
  }
  return false;
}

}  // namespace

// Leaves out the vectors themselves, so a caller can compare keys and source hashes without
// loading the blobs.
Rows get_prior_embedding_meta_query(ConnectionPool& pool, const std::string& project_id) {
  return pool.query_all(
      "SELECT prior_id, project_id, embedding_cache_key, embedding_source_hash, updated_at FROM prior_embeddings "
      "WHERE project_id = ? ORDER BY prior_id",
      {project_id});
}

void sync_prior_embeddings_query(ConnectionPool& pool, const std::string& project_id,
                                 const std::string& embedding_cache_key, const TextList& active_prior_ids,
                                 const Rows& embeddings) {
  struct Entry {
    std::string prior_id;
    std::string source_hash;
    Blob vector;
  };
  // Everything is checked and copied before a connection is borrowed, so an invalid row throws
  // without having changed the table.
  std::vector<Entry> entries;
  for (const Row& row : embeddings) {
    const auto prior_id = row_text(row, "prior_id");
    const auto source_hash = row_text(row, "embedding_source_hash");
    const auto vector = row.find("embedding");
    if (!prior_id || !source_hash) {
      throw std::invalid_argument("A prior embedding needs text prior_id and embedding_source_hash.");
    }
    // The order matters: the kind is tested before get_binary, which throws the JSON library's own
    // error on any other kind.
    if (vector == row.end() || !vector->is_binary() || !is_vector_blob(vector->get_binary())) {
      throw std::invalid_argument("The embedding of prior " + *prior_id +
                                  " is not a non-empty list of 32-bit floats.");
    }
    entries.push_back({*prior_id, *source_hash, Blob(vector->get_binary().begin(), vector->get_binary().end())});
  }
  const std::set<std::string> active(active_prior_ids.begin(), active_prior_ids.end());
  pool.transaction([&](Connection& connection) {
    for (const Row& stored :
         connection.query_all("SELECT prior_id, embedding_cache_key FROM prior_embeddings WHERE project_id = ?",
                              {project_id})) {
      const std::string prior_id = stored["prior_id"];
      // A stored row survives only if its key matches and its prior is active. With key A and
      // active priors p1 and p3, stored p1 (A) stays, p2 (A) goes as inactive and p3 (B) goes for
      // its key. An empty active list clears the project's stored rows.
      if (active.empty() || stored["embedding_cache_key"] != embedding_cache_key || !active.count(prior_id)) {
        connection.execute("DELETE FROM prior_embeddings WHERE project_id = ? AND prior_id = ?",
                           {project_id, prior_id});
      }
    }
    // Runs after the deletions, so a row removed for its old key can come back with a new vector.
    // If a prior is listed twice, the later entry wins.
    for (const Entry& entry : entries) {
      connection.execute(
          "INSERT INTO prior_embeddings (prior_id, project_id, embedding_cache_key, embedding_source_hash, "
          "embedding, updated_at) VALUES (?, ?, ?, ?, ?, datetime('now')) ON CONFLICT (prior_id, project_id) DO "
          "UPDATE SET embedding_cache_key = excluded.embedding_cache_key, embedding_source_hash = "
          "excluded.embedding_source_hash, embedding = excluded.embedding, updated_at = excluded.updated_at",
          {entry.prior_id, project_id, embedding_cache_key, entry.source_hash, entry.vector});
    }
  });
}

Rows query_prior_embedding_scores_query(ConnectionPool& pool, const std::string& project_id,
                                        const std::string& embedding_cache_key, const Bytes& query_embedding,
                                        const std::string& base_path, std::int64_t top_k) {
  // SQLite reads a negative LIMIT as no limit, so a top_k below 1 has to stop here. A malformed
  // query vector, or one without direction, also gives an empty result, not an error.
  if (top_k <= 0 || !is_vector_blob(query_embedding) || !has_direction(query_embedding)) return {};
  const Blob query(query_embedding.begin(), query_embedding.end());
  // Only vectors of the query's dimension are compared, so one stray row cannot
  // make the whole search fail; a zero vector has no cosine distance (SQLite
  // turns the NaN into NULL) and is left out. The distance is computed once per
  // candidate (materialized), not again for the filter and the order.
  const Rows rows = pool.query_all(
      "WITH scored AS MATERIALIZED (SELECT e.prior_id, vec_distance_cosine(e.embedding, ?1) AS distance "
      "FROM prior_embeddings AS e JOIN prior_records AS r ON r.prior_id = e.prior_id AND r.project_id = e.project_id "
      "WHERE e.project_id = ?2 AND e.embedding_cache_key = ?3 AND r.prior_status = 'active' "
      "AND (?4 = '' OR substr(r.path, 1, length(?4)) = ?4) AND length(e.embedding) = length(?1)) "
      "SELECT prior_id, 1.0 - distance AS score FROM scored WHERE distance IS NOT NULL "
      "ORDER BY distance, prior_id LIMIT ?5",
      {query, project_id, embedding_cache_key, base_path, top_k});
  // Rows come nearest first, with ties ordered by prior id. The score is 1 minus the distance, so
  // a distance of 0.25 gives 0.75 and opposite vectors give -1.
  return rows;
}

}  // namespace tarnel::storage::sqlite::priors
