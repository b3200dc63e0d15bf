#pragma once
// What the annotation records of the store take from annotation screening: the
// rebuild of an annotated run's chunk index and the reading of the steps an
// annotation agent's decision cites. Screening installs its implementation at
// start; until it does, the facade skips both steps (no chunk rows are rebuilt
// and the focus flags of the run's calls stay as they are).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "storage/rows.hpp"
#include "storage/run_graph.hpp"

namespace tarnel::storage {

class AnnotationScreeningHooks {
 public:
  virtual ~AnnotationScreeningHooks() = default;
  // Replaces the run's chunk rows of `source_version`; the number written.
  virtual std::int64_t rebuild_annotation_run_chunks(const std::string& run_id, const std::string& source_version) = 0;
  // The positive step ids a decision cites, in order of first citation.
  virtual std::vector<std::int64_t> extract_annotation_focus_step_ids(const json::Value& decision) = 0;
  // The ids of the graph's nodes with those step ids, in the graph's node order.
  virtual TextList focused_node_uuids_for_step_ids(const RunGraph& graph,
                                                   const std::vector<std::int64_t>& step_ids) = 0;
};

// Thread-safe; `hooks` may be null to uninstall.
void set_annotation_screening_hooks(std::shared_ptr<AnnotationScreeningHooks> hooks);
// The installed hooks, or null.
std::shared_ptr<AnnotationScreeningHooks> annotation_screening_hooks();

}  // namespace tarnel::storage
