#pragma once
// The two vocabularies of annotation screening.
#include <array>
#include <optional>
#include <string_view>

namespace tarnel::annotation_vocabulary {

// Decision bases the annotation agent may give a queued run. The order is the
// priority: a value's position is its rank when the queue is sorted by basis.
inline constexpr std::array<std::string_view, 5> ANNOTATION_PRIORITY_VALUES = {
    "repeated_failure", "unresolved_failure_risk", "novel_behavior", "partially_covered", "covered_by_success"};

// The only values an annotation's agent status may take.
inline constexpr std::array<std::string_view, 3> ANNOTATION_AGENT_ACTIVE_STATUS_VALUES = {"pending", "running",
                                                                                        "reevaluating"};

// Rank of a decision basis (0 first), or nullopt for an unknown value.
constexpr std::optional<std::size_t> priority_rank(std::string_view basis) {
  for (std::size_t i = 0; i < ANNOTATION_PRIORITY_VALUES.size(); ++i) {
    if (ANNOTATION_PRIORITY_VALUES[i] == basis) return i;
  }
  return std::nullopt;
}

}  // namespace tarnel::annotation_vocabulary
